#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test three times: plain, sanitized
# (AddressSanitizer and UndefinedBehaviorSanitizer) and under ThreadSanitizer (README,
# "Running under ThreadSanitizer").
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
jobs=$(nproc)
for variant in plain asan tsan; do
  echo "=== $variant build"
  ./build.sh "$variant"
  echo "=== $variant tests"
  (cd "build/$variant" && ctest -j"$jobs" --output-on-failure --timeout 600)
done
