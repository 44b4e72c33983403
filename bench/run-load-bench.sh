#!/usr/bin/env bash
# Runs hm_bench_load: our module with a fresh virtual token on the bus, SoftHSM2 with a token
# folder, each loaded in fresh processes; then once more with an empty bus.
# Usage: bench/run-load-bench.sh [build folder, default build/plain] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
rounds=${2:-15}
exec bench/with-tokens.sh "$build" /bin/bash -c '
  set -euo pipefail
  build=$1 rounds=$2
  modules=("$build/p11/libHollowmere.so" /usr/lib/softhsm/libsofthsm2.so)
  softhsm2-util --init-token --free --label bench --so-pin 5678 --pin 1234 >/dev/null
  echo "== a token on the bus (our C_Initialize connects it before it returns)"
  "$build/bench/hm_bench_load" "${modules[@]}" "$rounds" || status=$?
  echo "== no token on the bus"
  mkdir -m 0700 "$HM_BENCH_WORK/empty-bus"
  HOLLOWMERE_VUSB_DIR=$HM_BENCH_WORK/empty-bus "$build/bench/hm_bench_load" "${modules[@]}" "$rounds" || status=$?
  exit ${status:-0}
' load "$build" "$rounds"
