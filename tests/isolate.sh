#!/usr/bin/env bash
# isolate.sh [VAR=value...] <program> [args...]
# Runs a program in private IPC, mount and PID namespaces with fresh tmpfs on /tmp, /dev/shm,
# /run/user and the user's home folder, so that the module's fixed IPC names and paths never
# meet another test's and nothing is left behind. Paths under /tmp or the home folder that must stay visible
# (a checkout or build folder that lives there) are bound back into the fresh folders.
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
# Fresh folders: /tmp, /dev/shm, and the home folder that the password database gives the user
# (the module keeps the user's own folder there, found without the environment). Paths under
# them that must stay visible are bound back into the fresh ones.
home=$(getent passwd "$(id -u)" | cut -d: -f6) || home=
fresh=(/tmp)
case "$home" in
  "" | / | /tmp | /tmp/*) ;;
  *) [ -d "$home" ] && fresh+=("$home") ;;
esac
# The home folder itself is never bound back: a program started there keeps it as its working
# folder all the same.
staged=()
for i in "${!fresh[@]}"; do
  for p in "${keep[@]}"; do
    case "$p" in "${fresh[$i]}"/*) staged+=("$i:$p") ;; esac
    [ "$i" -ne 0 ] || [ "$p" != /tmp ] || staged+=("0:$p")
  done
done
if [ ${#staged[@]} -gt 0 ]; then
  mount -t tmpfs -o mode=0700 hm-old /mnt
  for i in "${!fresh[@]}"; do
    mkdir -p "/mnt/$i"
    mount --rbind "${fresh[$i]}" "/mnt/$i"
  done
fi
mount -t tmpfs -o mode=1777 hm-tmp /tmp
[ ${#fresh[@]} -lt 2 ] || mount -t tmpfs -o mode=0700 hm-home "$home"
mount -t tmpfs -o mode=1777 hm-shm /dev/shm
# The users' runtime folders, fresh and empty: a test that plays a desktop session makes the
# user's own (the module keeps the value of the user's keys there while processes run).
if [ -d /run/user ]; then
  mount -t tmpfs -o mode=0755 hm-run /run/user
fi
for entry in "${staged[@]+"${staged[@]}"}"; do
  i=${entry%%:*}
  p=${entry#*:}
  mkdir -p "$p"
  mount --bind "/mnt/$i${p#"${fresh[$i]}"}" "$p"
done
exec "$@"
