#!/usr/bin/env bash
# build.sh <variant> [target...]: configures and builds one variant into build/<variant>;
# given targets, only those and what they need.
# Variants: plain (RelWithDebInfo), asan (AddressSanitizer + UndefinedBehaviorSanitizer),
# tsan (ThreadSanitizer; README, "Running under ThreadSanitizer").
set -euo pipefail
cd "$(dirname "$0")"
variant=${1:-plain}
if [ $# -gt 0 ]; then shift; fi
targets=("$@")
case "$variant" in
  plain) extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)  extra=(-DCMAKE_BUILD_TYPE=Debug -DHM_SANITIZE=ON) ;;
  tsan)  extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DHM_TSAN=ON) ;;
  *) echo "unknown variant $variant" >&2; exit 2 ;;
esac
cmake -S . -B "build/$variant" -G Ninja "${extra[@]}" >/dev/null
cmake --build "build/$variant" -j"$(nproc)" ${targets[@]+--target "${targets[@]}"}
