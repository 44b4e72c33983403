#!/usr/bin/env bash
# Runs hm_bench_multiprocess: our module against a fresh virtual token, SoftHSM2 with a token in
# a temporary folder, 1 to 8 processes at once: open + find + close, verify and digest. The
# modules' log echo (the standard error of the benchmark's children) goes to /dev/null; the
# benchmark's own messages keep the caller's standard error.
# Usage: bench/run-multiprocess-bench.sh [build folder, default build/plain] [ms per round] [rounds]
#        [workload: a part of its name]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
HM_BENCH_MODULE_LOG=/dev/null exec bench/with-tokens.sh "$build" "$build/bench/hm_bench_multiprocess" \
  "$build/p11/libHollowmere.so" /usr/lib/softhsm/libsofthsm2.so "${@:2}"
