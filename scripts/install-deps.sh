#!/usr/bin/env bash
# Installs the Debian packages that a build or a test run needs, only when one is
# missing. usage: install-deps.sh images|tests
set -euo pipefail
case "${1:-}" in
  images) packages=(clang lld cmake ninja-build) ;;
  tests) packages=(clang lld cmake ninja-build libgtest-dev libgmock-dev googletest
                   libbenchmark-dev libpixman-1-dev pkg-config libclang-rt-14-dev qemu-system-x86 ovmf seabios python3
                   vgabios busybox-static grub-efi-amd64-bin grub-common uefitool-cli) ;;
  *) echo "usage: $0 images|tests" >&2; exit 2 ;;
esac
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
