#!/usr/bin/env bash
# Installs what is missing, builds, and runs a real PKCS#11 client session (pkcs11-tool and
# OpenSSL) against the module and a fresh virtual token. "--token-demo" runs the token driver
# demo instead; "--trace" shows the module's log on standard error.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
./build.sh plain
if [ "${1:-}" = "--token-demo" ]; then
  shift
  exec tests/isolate.sh build/plain/demo/hollowmere-demo "$@"
fi
exec tests/isolate.sh demo/client-session.sh build/plain/vtoken/hollowmere-vtoken \
  build/plain/p11/libHollowmere.so "$@"
