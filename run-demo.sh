#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
./build.sh plain
exec tests/isolate.sh build/plain/demo/hollowmere-demo "$@"
