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
# The client runs as a coprocess. Bash closes the coprocess's descriptors and unsets CO and
# CO_PID as soon as it reaps the process, which may come before the script reads its last line
# or waits for it (a client that ends quickly, a shell descheduled on a busy machine). The pid
# and copies of both descriptors are kept in the script's own variables at once, and the
# client's exit status stays with bash for `wait "$client_pid"`.
client_pid=""
client_out=""
client_in=""
start_client() {
  coproc CO { "$CLIENT" "$@" 2>>"$WORK/stderr.log"; }
  client_pid=${CO_PID:-}
  [ -n "$client_pid" ] && [ -n "${CO[0]:-}" ] && [ -n "${CO[1]:-}" ] ||
    fail "the $1 client ended as it started"
  exec {client_out}<&"${CO[0]}" {client_in}>&"${CO[1]}"
}
# Waits for the client's end; its exit status, its descriptors closed.
end_client() {
  local rc=0
  exec {client_in}>&- {client_out}<&-
  wait "$client_pid" || rc=$?
  return "$rc"
}
expect_line() {
  local line=""
  read -r -t 120 line <&"$client_out" || fail "no '$1' from the client"
  [ "$line" = "$1" ] || fail "client said '$line', expected '$1'"
}

step "a second process signs while the first holds a session"
start_client hold "$MODULE" "$PIN"
expect_line held
"$CLIENT" sign "$MODULE" "$PIN" "$WORK/data.bin" "$WORK/sig1.bin" 2>>"$WORK/stderr.log" ||
  fail "second process could not sign"
verify "$WORK/sig1.bin"
echo go >&"$client_in"
end_client || fail "the holding process lost its session"

step "unplug between C_SignInit and C_Sign, then re-plug"
start_client unplug "$MODULE" "$PIN" "$WORK/data.bin" "$WORK/sig2.bin"
expect_line inited
"$VTOKEN" --dir "$BUS" unplug >/dev/null || fail "unplug"
echo go >&"$client_in"
read -r -t 120 line <&"$client_out" || fail "no answer after the unplug"
echo "$line"
expect_line refused
"$VTOKEN" --dir "$BUS" plug >/dev/null || fail "plug"
echo go >&"$client_in"
rc=0
end_client || rc=$?
[ "$rc" -eq 0 ] || fail "signing after the re-plug failed ($rc)"
verify "$WORK/sig2.bin"
echo "multi-process scenario passed"
