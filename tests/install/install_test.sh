#!/usr/bin/env bash
# install_test.sh <build folder> <module built: 0|1> <expected files under the staging root...>
# Installs the build into a staging folder (DESTDIR, default prefix) and checks the layout:
# every expected file, the udev rule's ids and uaccess tag, nothing of the tests or the
# virtual token; with the module, p11-kit lists it from the installed module file.
set -euo pipefail
build=$1
with_module=$2
shift 2
stage=$(mktemp -d)
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$stage cmake --install "$build" >"$stage.log" || { cat "$stage.log" >&2; fail "install"; }

for f in "$@"; do
  [ -e "$stage/$f" ] || fail "missing $f"
done

rule=$stage/etc/udev/rules.d/70-hollowmere-token.rules
grep -Eq '^SUBSYSTEM=="usb", .*ATTR\{idVendor\}=="1209", ATTR\{idProduct\}=="0713", TAG\+="uaccess"$' \
  "$rule" || fail "udev rule: $(cat "$rule")"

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

if [ "$with_module" = 1 ]; then
  module=$stage/usr/local/share/p11-kit/modules/hollowmere.module
  grep -qx 'module: /usr/local/lib/libHollowmere.so' "$module" || fail "module file: $(cat "$module")"
  # This private mount namespace (isolate.sh) shows the staged prefix as /usr/local and the
  # staged module folder as p11-kit's, so p11-kit loads the module as an installed system would.
  mount --bind "$stage/usr/local" /usr/local
  mount --bind "$stage/usr/local/share/p11-kit/modules" /usr/share/p11-kit/modules
  listing=$(p11-kit list-modules 2>&1) || true
  grep -q '^hollowmere: /usr/local/lib/libHollowmere.so' <<<"$listing" ||
    fail "p11-kit does not list the module: $listing"
fi
echo "install layout ok"
