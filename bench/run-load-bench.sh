#!/usr/bin/env bash
# Runs hm_bench_load: our module with a fresh virtual token on the bus, SoftHSM2 with a token
# folder, each loaded in fresh processes. Usage: bench/run-load-bench.sh [build folder, default
# build/plain] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/plain}
rounds=${2:-15}
exec tests/isolate.sh /bin/bash -c '
  set -euo pipefail
  build=$1
  rounds=$2
  work=$(mktemp -d /tmp/hm-bench-XXXXXX)
  mkdir -m 0700 "$work/bus" "$work/softhsm"
  printf "directories.tokendir = %s\nobjectstore.backend = file\n" "$work/softhsm" >"$work/softhsm2.conf"
  export SOFTHSM2_CONF=$work/softhsm2.conf HOLLOWMERE_VUSB_DIR=$work/bus
  softhsm2-util --init-token --free --label bench --so-pin 5678 --pin 1234 >/dev/null
  mkfifo "$work/ready"
  "$build/vtoken/hollowmere-vtoken" serve --dir "$work/bus" --fresh --ready-fd 3 3>"$work/ready" 2>/dev/null &
  read -r -t 20 line <"$work/ready"
  echo "== a token on the bus (our C_Initialize connects it before it returns)"
  "$build/bench/hm_bench_load" "$build/p11/libHollowmere.so" /usr/lib/softhsm/libsofthsm2.so "$rounds" || status=$?
  echo "== no token on the bus"
  mkdir -m 0700 "$work/empty-bus"
  HOLLOWMERE_VUSB_DIR=$work/empty-bus \
    "$build/bench/hm_bench_load" "$build/p11/libHollowmere.so" /usr/lib/softhsm/libsofthsm2.so "$rounds" || status=$?
  "$build/vtoken/hollowmere-vtoken" --dir "$work/bus" stop >/dev/null 2>&1 || true
  exit ${status:-0}
' bench "$build" "$rounds"
