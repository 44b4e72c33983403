#!/usr/bin/env bash
# install_test.sh <source folder> <build folder> <module built: 0|1> <hollowmere-vtoken>
#                 <expected files under the staging root...>
# Runs in private namespaces (isolate.sh). Three parts:
# 1. The build installed into a staging folder (DESTDIR, default prefix): every expected file,
#    the udev rule's ids and uaccess tag, nothing of the tests or the virtual token.
# 2. The install folders the system reads are settings: a scratch configure of the source with
#    other values (and one with the /usr prefix) puts the system files there.
# 3. With the module: the build installed for real with the default prefix, over an overlay
#    of /etc and a tmpfs on /usr/local in this mount namespace (the machine's own folders are
#    never written); p11-kit lists the module from where the install put its entry, and
#    pkcs11-tool sees a fresh virtual token through p11-kit-proxy.
set -euo pipefail
src=$1
build=$2
with_module=$3
vtoken=$4
shift 4
work=$(mktemp -d)
stage=$work/stage
fail() { echo "FAIL: $*" >&2; exit 1; }

# ---- 1. staged layout ---------------------------------------------------------------------
DESTDIR=$stage cmake --install "$build" >"$work/install.log" || { cat "$work/install.log" >&2; fail "install"; }

for f in "$@"; do
  [ -e "$stage/$f" ] || fail "missing $f"
done

rule=$stage/etc/udev/rules.d/70-hollowmere-token.rules
grep -Eq '^SUBSYSTEM=="usb", .*ATTR\{idVendor\}=="1209", ATTR\{idProduct\}=="0713", TAG\+="uaccess"$' \
  "$rule" || fail "udev rule: $(cat "$rule")"
module_file=$stage/etc/pkcs11/modules/hollowmere.module
grep -qx 'module: /usr/local/lib/libHollowmere.so' "$module_file" || fail "module file: $(cat "$module_file")"

# Nothing of the tests or the virtual token leaves the build.
strays=$(find "$stage" \( -iname '*test*' -o -iname '*vtoken*' -o -iname '*demo*' -o -iname '*bench*' \) -print)
[ -z "$strays" ] || fail "installed but not a deliverable: $strays"
# Every installed file is one of the expected ones (directories aside).
while IFS= read -r f; do
  rel=${f#"$stage"/}
  found=0
  for e in "$@"; do
    case "$rel" in "$e"|"$e".*|usr/local/lib/JW_RODezoz_Resources/*) found=1 ;; esac
  done
  [ $found = 1 ] || fail "unexpected installed file $rel"
done < <(find "$stage" -type f -o -type l)

# ---- 2. the folders are settings ------------------------------------------------------------
# Only configured: the system files need nothing built.
system_files() {  # <scratch build> <staging root> <cmake arguments...>
  local scratch=$1 root=$2
  shift 2
  cmake -S "$src" -B "$scratch" -G Ninja -DHM_BUILD_TESTS=OFF "$@" >"$scratch.log" 2>&1 ||
    { cat "$scratch.log" >&2; fail "configure $*"; }
  DESTDIR=$root cmake --install "$scratch" --component system >>"$scratch.log" 2>&1 ||
    { cat "$scratch.log" >&2; fail "install of the system files $*"; }
  (cd "$root" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
}
got=$(system_files "$work/set" "$work/set-root" -DCMAKE_INSTALL_PREFIX=/opt/hm \
  -DHM_AUTOSTART_DIR=share/autostart -DHM_UDEV_RULES_DIR=/srv/udev \
  -DHM_P11KIT_MODULES_DIR=/srv/p11)
want="opt/hm/share/autostart/jw_BHM_monitord.desktop srv/p11/hollowmere.module srv/udev/70-hollowmere-token.rules "
[ "$got" = "$want" ] || fail "with settings: got '$got', want '$want'"
grep -qx 'module: /opt/hm/lib/libHollowmere.so' "$work/set-root/srv/p11/hollowmere.module" ||
  fail "module file with settings: $(cat "$work/set-root/srv/p11/hollowmere.module")"

p11kit_package=$(pkg-config --variable=p11_module_configs p11-kit-1)
[ -n "$p11kit_package" ] || fail "pkg-config does not know p11-kit-1"
got=$(system_files "$work/usr" "$work/usr-root" -DCMAKE_INSTALL_PREFIX=/usr)
want="etc/xdg/autostart/jw_BHM_monitord.desktop ${p11kit_package#/}/hollowmere.module usr/lib/udev/rules.d/70-hollowmere-token.rules "
want=$(tr ' ' '\n' <<<"$want" | grep . | sort | tr '\n' ' ')
[ "$got" = "$want" ] || fail "prefix /usr: got '$got', want '$want'"

# ---- 3. installed for real, in this mount namespace only ----------------------------------
if [ "$with_module" = 1 ]; then
  mkdir -p "$work/etc-upper" "$work/etc-work"
  # The folders the install writes in /etc are made in the upper layer first: the overlay then
  # writes into them as they are, and never copies a folder of /etc up, which an ordinary
  # user's namespace cannot (the folder's owner is not mapped there).
  for f in "$@"; do
    case "$f" in etc/*) mkdir -p "$work/etc-upper/$(dirname "${f#etc/}")" ;; esac
  done
  mount -t overlay hm-etc -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
  mount -t tmpfs hm-usr-local /usr/local
  cmake --install "$build" >"$work/real.log" 2>&1 || { cat "$work/real.log" >&2; fail "install"; }
  [ -f /etc/pkcs11/modules/hollowmere.module ] || fail "no p11-kit entry in /etc/pkcs11/modules"
  [ -f /etc/xdg/autostart/jw_BHM_monitord.desktop ] || fail "no autostart entry"
  [ -f /etc/udev/rules.d/70-hollowmere-token.rules ] || fail "no udev rule"

  listing=$(p11-kit list-modules 2>&1) || true
  grep -q '^hollowmere: /usr/local/lib/libHollowmere.so' <<<"$listing" ||
    fail "p11-kit does not list the module: $listing"

  export HOLLOWMERE_VUSB_DIR=$work/bus
  mkdir -m 0700 "$HOLLOWMERE_VUSB_DIR"
  mkfifo "$work/ready"
  "$vtoken" serve --dir "$HOLLOWMERE_VUSB_DIR" --state "$work/token.state" --fresh --ready-fd 3 \
    3>"$work/ready" 2>>"$work/vtoken.log" &
  read -r -t 30 line <"$work/ready" && [ "$line" = ready ] || fail "virtual token: $(cat "$work/vtoken.log")"
  trap '"$vtoken" --dir "$HOLLOWMERE_VUSB_DIR" stop >/dev/null 2>&1 || true' EXIT
  proxy=$(find /usr/lib /lib -name p11-kit-proxy.so -print -quit 2>/dev/null)
  [ -n "$proxy" ] || fail "p11-kit-proxy.so is not installed"
  slots=$(pkcs11-tool --module "$proxy" -L 2>&1) || fail "pkcs11-tool: $slots"
  grep -q 'VZ SLOT 1' <<<"$slots" && grep -q 'Vazazir Ozoruduzaved' <<<"$slots" || fail "the virtual token is not seen through p11-kit-proxy: $slots"
fi
echo "install ok"
