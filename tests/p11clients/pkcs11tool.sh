#!/usr/bin/env bash
# pkcs11-tool against a fresh virtual token: information, slots, mechanisms, objects before and
# after login, an RSA-2048 key pair generated on the token, a SHA256-RSA-PKCS signature
# verified by OpenSSL with the public key read back, the tool's own verify, a digest equal to
# sha256sum's, a generic secret key generated and then listed by a fresh run, and the tool's
# self test with exactly the errors the module must give.
. "$(dirname "$0")/common.sh"
start_token
P="pkcs11-tool --module $MODULE"

step "show-info"
run $P --show-info >"$WORK/info.txt"
expect_grep "Cryptoki version 2.20" "$WORK/info.txt" "Cryptoki version"
expect_grep "Vazazir Ozoruduzaved Ud., Ivu." "$WORK/info.txt" "manufacturer"
expect_grep "Quillmark PKCS#11 Library. (ver 1.20)" "$WORK/info.txt" "library"

step "list-slots"
run $P --list-slots >"$WORK/slots.txt"
expect_grep "VZ SLOT 1" "$WORK/slots.txt" "slot name"
expect_grep "token flags" "$WORK/slots.txt" "token present"
expect_grep "pin min/max        : 4/16" "$WORK/slots.txt" "PIN limits"
# This token's SO PIN is never verified by the module: it reads as locked, the user's as usable.
expect_grep "token flags        : login required, SO PIN locked, token initialized, PIN initialized" \
  "$WORK/slots.txt" "token flags"

step "list-mechanisms"
run $P --list-mechanisms >"$WORK/mechs.txt"
expect_grep "RSA-PKCS-KEY-PAIR-GEN" "$WORK/mechs.txt" "key pair mechanism"
expect_grep "SHA256-RSA-PKCS" "$WORK/mechs.txt" "SHA256-RSA-PKCS"

step "list-objects before login"
run $P --list-objects >"$WORK/objs0.txt"
if grep -q "Private Key Object" "$WORK/objs0.txt"; then fail "private object listed without login"; fi

step "hash SHA256 equals sha256sum"
head -c 1000 /dev/urandom >"$WORK/data.bin"
run $P --hash -m SHA256 -i "$WORK/data.bin" -o "$WORK/hash.bin"
[ "$(xxd -p -c 64 "$WORK/hash.bin")" = "$(sha256sum "$WORK/data.bin" | cut -d' ' -f1)" ] ||
  fail "digest differs from sha256sum"

step "login with a wrong PIN is refused"
if run $P --login --pin 000000 --list-objects >"$WORK/wrong.txt" 2>&1; then
  fail "wrong PIN accepted"
fi

step "keypairgen rsa:2048"
if ! $P --login --pin "$PIN" --keypairgen --key-type rsa:2048 --id 01 --label hm-key \
     >"$WORK/gen.txt" 2>"$WORK/gen.err"; then
  cat "$WORK/gen.err" >&2
  fail "key pair generation"
fi
expect_grep "Private Key Object" "$WORK/gen.txt" "generated private key"
expect_grep "Public Key Object" "$WORK/gen.txt" "generated public key"

step "list-objects after login"
run $P --login --pin "$PIN" --list-objects >"$WORK/objs1.txt"
expect_grep "Private Key Object" "$WORK/objs1.txt" "private key listed after login"
run $P --list-objects >"$WORK/objs2.txt"
if grep -q "Private Key Object" "$WORK/objs2.txt"; then fail "private key listed without login"; fi

step "sign SHA256-RSA-PKCS, verified by OpenSSL"
run $P --login --pin "$PIN" --sign -m SHA256-RSA-PKCS --id 01 -i "$WORK/data.bin" -o "$WORK/sig.bin"
[ "$(stat -c %s "$WORK/sig.bin")" = 256 ] || fail "signature is not 256 bytes"
run $P --read-object --type pubkey --id 01 -o "$WORK/pub.der"
openssl pkey -pubin -inform DER -in "$WORK/pub.der" -out "$WORK/pub.pem"
openssl dgst -sha256 -verify "$WORK/pub.pem" -signature "$WORK/sig.bin" "$WORK/data.bin" \
  >"$WORK/ossl.txt" || fail "OpenSSL does not verify the token's signature"
expect_grep "Verified OK" "$WORK/ossl.txt" "OpenSSL verification"

step "verify with the token's public key"
run $P --verify -m SHA256-RSA-PKCS --id 01 -i "$WORK/data.bin" --signature-file "$WORK/sig.bin" \
  >"$WORK/verify.txt"
expect_grep "Signature is valid" "$WORK/verify.txt" "pkcs11-tool verify"
printf 'x' | cat - "$WORK/data.bin" >"$WORK/data2.bin"
if run $P --verify -m SHA256-RSA-PKCS --id 01 -i "$WORK/data2.bin" \
     --signature-file "$WORK/sig.bin" >"$WORK/verify2.txt"; then
  grep -q "Signature is valid" "$WORK/verify2.txt" && fail "changed data verified"
fi

step "keygen GENERIC:32, listed by a fresh run"
# Private: the module keeps no secret key in the public area, where its value would be readable
# without the PIN (the tool asks for a public one unless told).
run $P --login --pin "$PIN" --keygen --key-type GENERIC:32 --label hm-secret --id 05 --private \
  >"$WORK/keygen.txt" || fail "generic secret key generation"
expect_grep "Secret Key Object; Generic secret length 32" "$WORK/keygen.txt" "generated secret key"
run $P --login --pin "$PIN" --list-objects --type secrkey >"$WORK/secrets.txt"
expect_grep "Secret Key Object; Generic secret length 32" "$WORK/secrets.txt" "secret key listed again"
expect_grep "label:      hm-secret" "$WORK/secrets.txt" "secret key's label"
expect_grep "ID:         05" "$WORK/secrets.txt" "secret key's id"
run $P --login --pin "$PIN" --delete-object --type secrkey --id 05 || fail "secret key not deleted"
run $P --login --pin "$PIN" --list-objects --type secrkey >"$WORK/secrets2.txt"
if grep -q "hm-secret" "$WORK/secrets2.txt"; then fail "deleted secret key still listed"; fi

step "self test"
# The module refuses two of the tool's checks, as it should: a zero-length C_GenerateRandom and
# multi-part signing with CKM_RSA_PKCS. Those two errors, by their messages, and no other.
$P --login --pin "$PIN" --test >"$WORK/test.txt" 2>"$WORK/test.err" || true
cat "$WORK/test.txt"
expect_grep "Decryption (currently only for RSA)" "$WORK/test.txt" "self test ran to its end"
# The tool's own lines on standard error, without the module log (one dated line each).
log_line=$'^(\e\\[[0-9;]*m)?[0-9]{4}-[0-9]{2}-[0-9]{2} '
{ grep -v -E "$log_line" "$WORK/test.err" | grep -i -E "err|fail" || true; } >"$WORK/test-errors.txt"
cat >"$WORK/test-expected.txt" <<'END'
  ERR: C_GenerateRandom(buf1,0) failed: CKR_ARGUMENTS_BAD (0x7)
  ERR: C_SignUpdate failed: CKR_MECHANISM_INVALID (0x70)
END
diff -u "$WORK/test-expected.txt" "$WORK/test-errors.txt" >&2 || fail "self test errors differ"
[ "$(tail -n 1 "$WORK/test.txt")" = "2 errors" ] || fail "self test counted other errors"

echo "pkcs11-tool scenario passed"
