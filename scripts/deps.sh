#!/usr/bin/env bash
# Installs the Debian packages that building (and, with "test", testing) needs.
# Only missing packages are installed.
set -euo pipefail

BUILD_PKGS="g++ make cmake pkg-config zlib1g-dev libgtk2.0-dev libminizip-dev libmspack-dev libbinio-dev libgme-dev libarchive-dev libasound2-dev"
TEST_PKGS="googletest libgtest-dev xvfb xauth xdotool imagemagick sox zip 7zip gcab gzip jlha-utils lhasa unar cc65 binutils-m68k-linux-gnu nasm binutils-arm-none-eabi z80asm"
FUZZ_PKGS="clang libclang-rt-14-dev"

want="$BUILD_PKGS"
[ "${1:-}" = "test" ] && want="$want $TEST_PKGS"
[ "${1:-}" = "fuzz" ] && want="$want $FUZZ_PKGS"

missing=""
for p in $want; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ]; then
  SUDO=""
elif command -v sudo >/dev/null 2>&1; then
  SUDO="sudo"
else
  echo "These packages are missing:$missing" >&2
  echo "Install them as root (apt-get install$missing); neither root nor sudo is available here." >&2
  exit 1
fi

echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q || { echo "apt-get update failed" >&2; exit 1; }
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing </dev/null \
  || { echo "apt-get install failed for:$missing" >&2; exit 1; }
