#!/usr/bin/env bash
# OpenSSL 3 with the pkcs11 engine: a SHA-256 signature made with a token key and verified by
# plain OpenSSL; data that OpenSSL encrypted to the token key decrypted by the engine.
. "$(dirname "$0")/common.sh"
. "$(dirname "$0")/keypair.sh"
start_token
engine=""
for candidate in /usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so /usr/lib/*/engines-3/pkcs11.so; do
  [ -e "$candidate" ] && engine=$candidate && break
done
[ -n "$engine" ] || fail "the pkcs11 engine is not installed"
gen_keypair

cat >"$WORK/openssl.cnf" <<CONF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
dynamic_path = $engine
MODULE_PATH = $MODULE
PIN = $PIN
init = 0
CONF
key="pkcs11:object=hm-key;type=private"

step "dgst -sign through the engine, verified by plain OpenSSL"
head -c 2000 /dev/urandom >"$WORK/data.bin"
OPENSSL_CONF=$WORK/openssl.cnf run openssl dgst -engine pkcs11 -keyform engine -sha256 \
  -sign "$key" -out "$WORK/sig.bin" "$WORK/data.bin" >/dev/null || fail "engine signature"
openssl dgst -sha256 -verify "$WORK/pub.pem" -signature "$WORK/sig.bin" "$WORK/data.bin" \
  >"$WORK/verify.txt" || fail "OpenSSL does not verify the engine's signature"
expect_grep "Verified OK" "$WORK/verify.txt" "verification"

step "pkeyutl -decrypt of data OpenSSL encrypted"
head -c 32 /dev/urandom >"$WORK/secret.bin"
openssl pkeyutl -encrypt -pubin -inkey "$WORK/pub.pem" -in "$WORK/secret.bin" \
  -out "$WORK/secret.enc"
OPENSSL_CONF=$WORK/openssl.cnf run openssl pkeyutl -engine pkcs11 -keyform engine \
  -inkey "$key" -decrypt -in "$WORK/secret.enc" -out "$WORK/secret.dec" || fail "engine decrypt"
cmp -s "$WORK/secret.bin" "$WORK/secret.dec" || fail "decrypted data differs"
echo "OpenSSL engine scenario passed"
