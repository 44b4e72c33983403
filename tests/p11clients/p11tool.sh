#!/usr/bin/env bash
# GnuTLS p11tool: the token is listed; with an RSA key generated on it, p11tool's own sign
# test passes.
. "$(dirname "$0")/common.sh"
start_token
export HOME=$WORK/home
mkdir -p "$HOME"
T="p11tool --provider $MODULE"

step "list-tokens"
run $T --list-tokens >"$WORK/tokens.txt"
expect_grep "Manufacturer: Vazazir Ozoruduzaved Ud., Ivu." "$WORK/tokens.txt" "token manufacturer"
url=$(grep -m1 -o 'URL: pkcs11:.*' "$WORK/tokens.txt" | cut -c6-)
[ -n "$url" ] || fail "no token URL"

step "list-all"
# A fresh token holds no objects: p11tool says so (and exits non-zero).
$T --list-all "$url" >"$WORK/all.txt" 2>&1 || true
expect_grep "No matching objects found\|Object 0" "$WORK/all.txt" "list-all"

step "generate-privkey rsa"
if ! GNUTLS_PIN=$PIN $T --login --generate-privkey rsa --bits 2048 --label hm-p11tool "$url" \
     >"$WORK/gen.txt" 2>"$WORK/gen.err"; then
  cat "$WORK/gen.err" >&2
  fail "generate-privkey"
fi
step "test-sign"
GNUTLS_PIN=$PIN $T --login --test-sign "$url;object=hm-p11tool" >"$WORK/sign.txt" 2>&1 ||
  fail "test-sign"
expect_grep "Verifying against public key in the token... ok" "$WORK/sign.txt" "test-sign"
echo "p11tool scenario passed"
