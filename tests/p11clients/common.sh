# Shared part of the client scenarios: a fresh virtual token on a private bus (buttons
# auto-OK), the module, and small assertion helpers. Sourced by each scenario, which runs
# inside tests/isolate.sh with: <hollowmere-vtoken> <libHollowmere.so>.
set -euo pipefail
VTOKEN=$(readlink -f "$1")
MODULE=$(readlink -f "$2")
PIN=${HM_TEST_USER_PIN:-730518}
WORK=$(mktemp -d /tmp/hm-client-XXXXXX)
BUS=$WORK/bus
mkdir -m 0700 "$BUS"
export HOLLOWMERE_VUSB_DIR=$BUS

# AddressSanitizer and UndefinedBehaviorSanitizer reports also go to files in $WORK
# (<path>.<pid>): a client may drop its standard error, or exit as a refusal would.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$WORK/sanitizer"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$WORK/sanitizer:print_stacktrace=1"

# ThreadSanitizer build: its runtime goes into each foreign client itself (it must be the
# first library of the process that loads the module); a shell running under it would crash.
if [ -n "${HM_CLIENT_PRELOAD:-}" ]; then
  for client in pkcs11-tool p11tool openssl /usr/bin/python3; do
    eval "$client() { LD_PRELOAD=\$HM_CLIENT_PRELOAD command $client \"\$@\"; }"
  done
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

# Runs a command with its module log (standard error) kept apart; its output on stdout.
run() {
  "$@" 2>>"$WORK/stderr.log"
}

start_token() {
  local ready=$WORK/ready
  mkfifo "$ready"
  "$VTOKEN" serve --dir "$BUS" --fresh --ready-fd 3 3>"$ready" 2>>"$WORK/vtoken.log" &
  VTOKEN_PID=$!
  local line=""
  read -r -t 20 line <"$ready" || true
  [ "$line" = "ready" ] || fail "virtual token did not get ready"
  "$VTOKEN" --dir "$BUS" buttons auto-ok >/dev/null
}

stop_token() {
  if [ -n "${VTOKEN_PID:-}" ]; then
    "$VTOKEN" --dir "$BUS" stop >/dev/null 2>&1 || kill "$VTOKEN_PID" 2>/dev/null || true
    wait "$VTOKEN_PID" 2>/dev/null || true
    VTOKEN_PID=
  fi
}
# A sanitizer report in any program's output (kept in $WORK) fails the scenario: the programs
# that wrote it may still have exited as expected.
finish() {
  local rc=$?
  stop_token
  local reports
  reports=$(grep -rlE --devices=skip \
    "WARNING: ThreadSanitizer|ERROR: AddressSanitizer|runtime error: |UndefinedBehaviorSanitizer" \
    "$WORK" 2>/dev/null || true)
  if [ -n "$reports" ]; then
    for f in $reports; do cat "$f" >&2; done
    echo "FAIL: sanitizer report in $reports" >&2
    exit 1
  fi
  exit "$rc"
}
trap finish EXIT

# expect_grep <pattern> <file> <what>
expect_grep() {
  grep -q -- "$1" "$2" || { cat "$2" >&2; fail "$3"; }
}
