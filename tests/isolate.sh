#!/usr/bin/env bash
# isolate.sh [VAR=value...] <program> [args...]
# Runs a program in private IPC, mount and PID namespaces with fresh tmpfs on /tmp and
# /dev/shm, so that the module's fixed IPC names and /tmp paths never meet another test's
# and nothing is left behind. Paths under /tmp that must stay visible (a checkout or build
# folder that lives there) are bound back into the fresh /tmp.
set -eu
# An ordinary user gets the same namespaces inside a user namespace of its own, where it is
# root (this needs unprivileged user namespaces, the default of current kernels).
if [ -z "${HM_ISOLATED:-}" ]; then
  export HM_ISOLATED=1
  as_user=()
  [ "$(id -u)" -eq 0 ] || as_user=(--user --map-root-user)
  exec unshare "${as_user[@]+"${as_user[@]}"}" --ipc --mount --pid --fork --mount-proc \
    --propagation private "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd -P)
keep=("$(dirname "$here")" "$(pwd -P)")
# Leading VAR=value arguments are environment settings for the program.
while [ $# -gt 0 ] && [[ "$1" == [A-Za-z_]*=* ]]; do
  export "$1"
  shift
done
prog=$(readlink -f "$1" 2>/dev/null || echo "$1")
keep+=("$(dirname "$prog")")
under_tmp=()
for p in "${keep[@]}"; do
  case "$p" in /tmp|/tmp/*) under_tmp+=("$p") ;; esac
done
if [ ${#under_tmp[@]} -gt 0 ]; then
  mount -t tmpfs -o mode=0700 hm-old /mnt
  mkdir -p /mnt/old
  mount --rbind /tmp /mnt/old
fi
mount -t tmpfs -o mode=1777 hm-tmp /tmp
mount -t tmpfs -o mode=1777 hm-shm /dev/shm
for p in "${under_tmp[@]+"${under_tmp[@]}"}"; do
  mkdir -p "$p"
  mount --bind "/mnt/old${p#/tmp}" "$p"
done
exec "$@"
