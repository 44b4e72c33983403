#!/usr/bin/env bash
# Runs a command in private namespaces (tests/isolate.sh) beside a fresh virtual token whose
# buttons are pressed OK (HOLLOWMERE_VUSB_DIR) and a SoftHSM2 configuration with an empty token
# folder (SOFTHSM2_CONF); HM_BENCH_WORK names the scratch folder. The command's standard error
# goes to HM_BENCH_STDERR when set (the module echoes its log there), else where the caller's
# goes, never reopened: a reopened /dev/stderr that is a file would be truncated. Tracefs is
# mounted in the private mount namespace when it is not already, so that the benchmarks can
# count system calls on its tracepoints (bench/SyscallCounter.h).
# Usage: bench/with-tokens.sh <build folder> <command> [arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
exec tests/isolate.sh /bin/bash -c '
  set -euo pipefail
  build=$1
  shift
  work=$(mktemp -d /tmp/hm-bench-XXXXXX)
  mkdir -m 0700 "$work/bus" "$work/softhsm"
  printf "directories.tokendir = %s\nobjectstore.backend = file\n" "$work/softhsm" >"$work/softhsm2.conf"
  export SOFTHSM2_CONF=$work/softhsm2.conf HOLLOWMERE_VUSB_DIR=$work/bus HM_BENCH_WORK=$work
  # The runtime folder a desktop session has: the module keeps the value in use there.
  [ ! -d /run/user ] || mkdir -p -m 0700 "/run/user/$(id -u)"
  [ -e /sys/kernel/tracing/events ] || mount -t tracefs nodev /sys/kernel/tracing 2>/dev/null || true
  mkfifo "$work/ready"
  "$build/vtoken/hollowmere-vtoken" serve --dir "$work/bus" --fresh --ready-fd 3 3>"$work/ready" 2>/dev/null &
  read -r -t 20 line <"$work/ready"
  "$build/vtoken/hollowmere-vtoken" --dir "$work/bus" buttons auto-ok >/dev/null
  if [ -n "${HM_BENCH_STDERR:-}" ]; then
    "$@" 2>"$HM_BENCH_STDERR" || status=$?
  else
    "$@" || status=$?
  fi
  "$build/vtoken/hollowmere-vtoken" --dir "$work/bus" stop >/dev/null 2>&1 || true
  exit ${status:-0}
' bench "$@"
