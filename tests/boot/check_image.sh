#!/usr/bin/env bash
# Offline checks of an image file with tools that read it the way its peers do.
#   check_image.sh pe IMAGE     objdump reads a PE32+ image with the four sections in order
#   check_image.sh grub IMAGE   GRUB finds the x86 boot-protocol header
#   check_image.sh efi IMAGE    GRUB takes it for an x86-64 EFI application
#   check_image.sh crc IMAGE TOOL  the CRC-32 register run over the whole file, its CRC included, ends at 0
#                                  (TOOL: image_tool, which uses the image build's own register)
set -euo pipefail
what=$1 image=$2 tool=${3:-}
case $what in
  pe)
    out=$(objdump -x "$image" 2>/dev/null)
    grep -q 'file format pei-x86-64' <<<"$out" || { echo "not read as pei-x86-64"; exit 1; }
    grep -qE 'Magic[[:space:]]+020b[[:space:]]+\(PE32\+\)' <<<"$out" || { echo "not PE32+"; exit 1; }
    grep -qE 'Subsystem[[:space:]]+0000000a' <<<"$out" || { echo "not an EFI application"; exit 1; }
    names=$(objdump -h "$image" 2>/dev/null | awk '$1 ~ /^[0-9]+$/ {print $2}' | tr '\n' ' ')
    [ "$names" = ".setup .reloc .text .bss " ] || { echo "sections: $names"; exit 1; }
    echo "PE32+ with sections $names"
    ;;
  grub)
    grub-file --is-x86-linux "$image"
    echo "grub-file: x86 boot-protocol header"
    ;;
  efi)
    grub-file --is-x86_64-efi "$image"
    echo "grub-file: x86-64 EFI application"
    ;;
  crc)
    "$tool" crc "$image"
    ;;
  *) echo "unknown check $what"; exit 2 ;;
esac
