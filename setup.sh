#!/usr/bin/env bash
# Installs the Debian 12 packages that building, the demo and the tests need.
# Only missing packages are installed; a machine that has them all is left alone.
set -euo pipefail
PACKAGES=(
  g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev
  libssl-dev libmbedtls-dev libtinyxml-dev
  qt6-base-dev libgl-dev
  util-linux
  opensc gnutls-bin python3-pykcs11 libengine-pkcs11-openssl p11-kit p11-kit-modules libp11-kit-dev softhsm2 openssl
  fonts-wqy-microhei
  libusb-1.0-0-dev umockdev libumockdev-dev
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
