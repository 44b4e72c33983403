#!/usr/bin/env bash
# Runs hm_bench_multiprocess: our module against a fresh virtual token, SoftHSM2 with a token in
# a temporary folder, 1 to 8 processes at once.
# Usage: bench/run-multiprocess-bench.sh [build folder, default build/plain] [ms per round] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
exec tests/isolate.sh /bin/bash -c '
  set -euo pipefail
  build=$1
  shift
  work=$(mktemp -d /tmp/hm-bench-XXXXXX)
  mkdir -m 0700 "$work/bus" "$work/softhsm"
  printf "directories.tokendir = %s\nobjectstore.backend = file\n" "$work/softhsm" >"$work/softhsm2.conf"
  export SOFTHSM2_CONF=$work/softhsm2.conf HOLLOWMERE_VUSB_DIR=$work/bus
  mkfifo "$work/ready"
  "$build/vtoken/hollowmere-vtoken" serve --dir "$work/bus" --fresh --ready-fd 3 3>"$work/ready" 2>/dev/null &
  read -r -t 20 line <"$work/ready"
  "$build/vtoken/hollowmere-vtoken" --dir "$work/bus" buttons auto-ok >/dev/null
  "$build/bench/hm_bench_multiprocess" "$build/p11/libHollowmere.so" /usr/lib/softhsm/libsofthsm2.so "$@" 2>/dev/null || status=$?
  "$build/vtoken/hollowmere-vtoken" --dir "$work/bus" stop >/dev/null 2>&1 || true
  exit ${status:-0}
' bench "$build" "${@:2}"
