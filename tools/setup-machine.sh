#!/usr/bin/env bash
# Installs the build and test dependencies (Debian, as root, or through sudo). Packages already present
# are skipped, so a set-up machine costs one dpkg query per package.
set -euo pipefail
packages=(
  build-essential cmake ninja-build clang
  libgtest-dev libgmock-dev libbenchmark-dev zlib1g-dev
  dpkg-dev openssl python3 python3-unicorn kmod
  pigz zopfli
  qemu-system-x86 qemu-utils seabios ovmf
  grub-pc-bin grub-efi-amd64-bin grub-common xorriso mtools dosfstools
)
sudo=""; [ "$(id -u)" -eq 0 ] || sudo=sudo
updated=0
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
update_once() {
  if [ "$updated" = 0 ]; then $sudo apt-get update -qq; updated=1; fi
}
install_missing() {
  local missing=() p
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    update_once
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
install_missing "${packages[@]}"

# The sanitizer and fuzzer runtime of the clang just installed, whichever release that is: its own
# package where the release splits it out (libclang-rt-N-dev), the common one otherwise.
major=$(clang -dumpversion | cut -d. -f1)
runtime=libclang-rt-$major-dev
if ! installed "$runtime"; then
  update_once
  apt-cache show "$runtime" > /dev/null 2>&1 || runtime=libclang-common-$major-dev
  install_missing "$runtime"
fi
