#!/usr/bin/env bash
# Installs what is missing, builds the module, the dialog library and the virtual token, and
# runs a real PKCS#11 client session (pkcs11-tool and OpenSSL) against the module and a fresh
# virtual token. "--token-demo" builds and runs the token driver demo instead; "--trace" shows
# the module's log on standard error.
set -euo pipefail
cd "$(dirname "$0")"
./setup.sh
# Only what the demo runs: the tests are built by run-tests.sh.
if [ "${1:-}" = "--token-demo" ]; then
  shift
  ./build.sh plain hollowmere-demo
  exec tests/isolate.sh build/plain/demo/hollowmere-demo "$@"
fi
./build.sh plain Hollowmere JW_RODezoz hollowmere-vtoken
exec tests/isolate.sh demo/client-session.sh build/plain/vtoken/hollowmere-vtoken \
  build/plain/p11/libHollowmere.so "$@"
