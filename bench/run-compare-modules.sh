#!/usr/bin/env bash
# The module of this checkout against the module of another commit (default: HEAD~1), call by
# call on one fresh virtual token: hm_bench_calls, run in private namespaces.
# Usage: bench/run-compare-modules.sh [commit, default HEAD~1] [build folder, default build/plain] [rounds, default 21]
# A round's token figures move by a tenth from one round to the next on a shared machine (where
# the scheduler puts the client and the virtual token): the ratios want many rounds.
# HM_FIGURES_JOBS: build jobs for the two modules (default 3), as bench/measure-figures.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-HEAD~1}
build=${2:-build/plain}
rounds=${3:-21}
jobs=${HM_FIGURES_JOBS:-3}
ninja -C "$build" -j"$jobs" Hollowmere hm_bench_calls hollowmere-vtoken >/dev/null
commit=$(git rev-parse --short "$base")
# Inside the build folder: the benchmark runs with a private /tmp.
basedir=$build/base-$commit
if [ ! -f "$basedir/build/p11/libHollowmere.so" ]; then
  rm -rf "$basedir"
  mkdir -p "$basedir"
  git archive "$commit" | tar -x -C "$basedir"
  cmake -S "$basedir" -B "$basedir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DHM_BUILD_TESTS=OFF >/dev/null
  ninja -C "$basedir/build" -j"$jobs" Hollowmere >/dev/null
fi
echo "A: $commit   B: this checkout"
exec tests/isolate.sh "$build/bench/hm_bench_calls" "$basedir/build/p11/libHollowmere.so" \
     "$build/p11/libHollowmere.so" "$rounds"
