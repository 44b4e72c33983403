#!/usr/bin/env bash
# A short real-client session: pkcs11-tool loads libHollowmere.so and works with a fresh
# virtual token (buttons pressed OK automatically): list the slot, log in, generate an RSA-2048
# key pair on the token, sign, and verify the signature with OpenSSL, printing each step.
# Usage: client-session.sh <hollowmere-vtoken> <libHollowmere.so> [--trace]
set -euo pipefail
VTOKEN=$(readlink -f "$1")
MODULE=$(readlink -f "$2")
TRACE=${3:-}
PIN=730518
WORK=$(mktemp -d /tmp/hm-demo-XXXXXX)
export HOLLOWMERE_VUSB_DIR=$WORK/bus
mkdir -m 0700 "$HOLLOWMERE_VUSB_DIR"
log=$WORK/module.log
[ "$TRACE" = "--trace" ] && log=/dev/stderr
P=(pkcs11-tool --module "$MODULE")

step() { printf '\n== %s\n' "$*"; }
cleanup() {
  "$VTOKEN" --dir "$HOLLOWMERE_VUSB_DIR" stop >/dev/null 2>&1 || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

step "start a fresh virtual token"
mkfifo "$WORK/ready"
"$VTOKEN" serve --dir "$HOLLOWMERE_VUSB_DIR" --fresh --ready-fd 3 3>"$WORK/ready" 2>>"$WORK/vtoken.log" &
read -r -t 20 line <"$WORK/ready" && [ "$line" = ready ] || { echo "virtual token failed" >&2; exit 1; }
"$VTOKEN" --dir "$HOLLOWMERE_VUSB_DIR" buttons auto-ok

step "list the slot"
"${P[@]}" --list-slots 2>>"$log"

step "log in and generate an RSA-2048 key pair on the token"
"${P[@]}" --login --pin "$PIN" --keypairgen --key-type rsa:2048 --id 01 --label demo-key 2>>"$log"

step "sign 1 KiB of data with SHA256-RSA-PKCS on the token"
head -c 1024 /dev/urandom >"$WORK/data.bin"
"${P[@]}" --login --pin "$PIN" --sign -m SHA256-RSA-PKCS --id 01 -i "$WORK/data.bin" \
  -o "$WORK/signature.bin" 2>>"$log"
echo "signature: $(stat -c %s "$WORK/signature.bin") bytes"

step "read the public key back and verify the signature with OpenSSL"
"${P[@]}" --read-object --type pubkey --id 01 -o "$WORK/public.der" 2>>"$log"
openssl pkey -pubin -inform DER -in "$WORK/public.der" -out "$WORK/public.pem"
openssl dgst -sha256 -verify "$WORK/public.pem" -signature "$WORK/signature.bin" "$WORK/data.bin"
