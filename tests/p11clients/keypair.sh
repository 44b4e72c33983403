# Sourced after start_token: an RSA-2048 key pair "hm-key" (id 01) generated on the token with
# pkcs11-tool and its public key in $WORK/pub.pem; any failure fails the scenario.
gen_keypair() {
  if ! pkcs11-tool --module "$MODULE" --login --pin "$PIN" --keypairgen --key-type rsa:2048 \
       --id 01 --label hm-key >"$WORK/gen.txt" 2>"$WORK/gen.err"; then
    cat "$WORK/gen.err" >&2
    fail "key pair generation"
  fi
  pkcs11-tool --module "$MODULE" --read-object --type pubkey --id 01 -o "$WORK/pub.der" \
    2>>"$WORK/stderr.log" || fail "public key read back"
  openssl pkey -pubin -inform DER -in "$WORK/pub.der" -out "$WORK/pub.pem" ||
    fail "public key is not a valid RSA key"
}
