#!/usr/bin/env bash
# build.sh <variant>: configures and builds one variant into build/<variant>.
# Variants: plain (RelWithDebInfo), asan (AddressSanitizer + UndefinedBehaviorSanitizer),
# tsan (ThreadSanitizer; README, "Running under ThreadSanitizer").
set -euo pipefail
cd "$(dirname "$0")"
variant=${1:-plain}
case "$variant" in
  plain) extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)  extra=(-DCMAKE_BUILD_TYPE=Debug -DHM_SANITIZE=ON) ;;
  tsan)  extra=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DHM_TSAN=ON) ;;
  *) echo "unknown variant $variant" >&2; exit 2 ;;
esac
cmake -S . -B "build/$variant" -G Ninja "${extra[@]}" >/dev/null
cmake --build "build/$variant" -j"$(nproc)"
