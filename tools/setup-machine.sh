#!/usr/bin/env bash
# Installs the build and test dependencies (Debian, as root). Packages already present are skipped.
set -euo pipefail
packages=(
  build-essential cmake ninja-build clang libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  dpkg-dev openssl python3 kmod
  pigz zopfli libdeflate-tools
  qemu-system-x86 qemu-utils seabios ovmf
  grub-pc-bin grub-efi-amd64-bin grub-common xorriso mtools dosfstools
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
