#!/usr/bin/env bash
# Runs hm_bench_module: our module against a fresh virtual token, SoftHSM2 with a token in a
# temporary folder. Usage: bench/run-module-bench.sh [build folder, default build/plain] [rounds]
# Each row: best and median of the interleaved rounds of each module, the ratio of the medians,
# the log lines our module writes per call and the goal (5 x SoftHSM + 3 us per log line).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
rounds=${2:-11}
HM_BENCH_STDERR=/dev/null exec bench/with-tokens.sh "$build" "$build/bench/hm_bench_module" \
  "$build/p11/libHollowmere.so" /usr/lib/softhsm/libsofthsm2.so "$rounds"
