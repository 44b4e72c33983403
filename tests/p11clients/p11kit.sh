#!/usr/bin/env bash
# p11-kit: the module registered in a per-user module file under a temporary HOME;
# p11-kit lists it with its token, and pkcs11-tool through the p11-kit proxy sees the slot.
# p11-kit reads no per-user configuration for root: as root, the scenario runs itself again as
# an unprivileged user (inside the test's own namespaces). In the user namespace of an ordinary
# user no other uid exists to become; a user namespace of its own inside it maps the one uid
# there is as nobody's.
if [ "$(id -u)" = 0 ]; then
  keep=(PATH="$PATH" LD_PRELOAD="${LD_PRELOAD:-}" ASAN_OPTIONS="${ASAN_OPTIONS:-}")
  if setpriv --reuid=65534 --regid=65534 --clear-groups true 2>/dev/null; then
    exec setpriv --reuid=65534 --regid=65534 --clear-groups --reset-env env "${keep[@]}" "$0" "$@"
  fi
  exec unshare --user --map-user=65534 --map-group=65534 \
    env -i HOME=/nonexistent USER=nobody LOGNAME=nobody "${keep[@]}" "$0" "$@"
fi
. "$(dirname "$0")/common.sh"
start_token
export HOME=$WORK/home
mkdir -p "$HOME/.config/pkcs11/modules"
printf 'module: %s\ncritical: no\n' "$(readlink -f "$MODULE")" \
  >"$HOME/.config/pkcs11/modules/hollowmere.module"

step "p11-kit list-modules"
run p11-kit list-modules >"$WORK/modules.txt"
expect_grep "hollowmere" "$WORK/modules.txt" "module listed"
expect_grep "Quillmark PKCS#11 Library." "$WORK/modules.txt" "library description"
expect_grep "Vazazir Ozoruduzaved Ud., Ivu." "$WORK/modules.txt" "manufacturer"
expect_grep "token:" "$WORK/modules.txt" "token listed"
expect_grep "so-pin-locked" "$WORK/modules.txt" "SO PIN reads as locked"
expect_grep "user-pin-initialized" "$WORK/modules.txt" "user PIN initialised"

step "pkcs11-tool through the proxy"
proxy=""
for candidate in /usr/lib/x86_64-linux-gnu/p11-kit-proxy.so /usr/lib/*/p11-kit-proxy.so; do
  [ -e "$candidate" ] && proxy=$candidate && break
done
[ -n "$proxy" ] || fail "p11-kit-proxy.so not found"
run pkcs11-tool --module "$proxy" --list-slots >"$WORK/slots.txt"
expect_grep "VZ SLOT 1" "$WORK/slots.txt" "slot through the proxy"
expect_grep "token flags" "$WORK/slots.txt" "token through the proxy"
echo "p11-kit scenario passed"
