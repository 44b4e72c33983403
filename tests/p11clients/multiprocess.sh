#!/usr/bin/env bash
# Two processes on one token: one holds a logged-in session while the other signs; then a
# signature started before an unplug fails with an error code (no crash) and works again
# after the re-plug. Every signature is verified by OpenSSL.
. "$(dirname "$0")/common.sh"
. "$(dirname "$0")/keypair.sh"
CLIENT=$(readlink -f "$3")
start_token
gen_keypair
head -c 3000 /dev/urandom >"$WORK/data.bin"
verify() {
  openssl dgst -sha256 -verify "$WORK/pub.pem" -signature "$1" "$WORK/data.bin" >/dev/null ||
    fail "OpenSSL does not verify $1"
}
expect_line() {
  local line=""
  read -r -t 60 line <&"${CO[0]}" || fail "no '$1' from the client"
  [ "$line" = "$1" ] || fail "client said '$line', expected '$1'"
}

step "a second process signs while the first holds a session"
coproc CO { "$CLIENT" hold "$MODULE" "$PIN" 2>>"$WORK/stderr.log"; }
expect_line held
"$CLIENT" sign "$MODULE" "$PIN" "$WORK/data.bin" "$WORK/sig1.bin" 2>>"$WORK/stderr.log" ||
  fail "second process could not sign"
verify "$WORK/sig1.bin"
echo go >&"${CO[1]}"
wait "$CO_PID" || fail "the holding process lost its session"

step "unplug between C_SignInit and C_Sign, then re-plug"
coproc CO { "$CLIENT" unplug "$MODULE" "$PIN" "$WORK/data.bin" "$WORK/sig2.bin" \
              2>>"$WORK/stderr.log"; }
expect_line inited
"$VTOKEN" --dir "$BUS" unplug >/dev/null || fail "unplug"
echo go >&"${CO[1]}"
read -r -t 120 line <&"${CO[0]}" || fail "no answer after the unplug"
echo "$line"
expect_line refused
"$VTOKEN" --dir "$BUS" plug >/dev/null || fail "plug"
echo go >&"${CO[1]}"
wait "$CO_PID" || fail "signing after the re-plug failed ($?)"
verify "$WORK/sig2.bin"
echo "multi-process scenario passed"
