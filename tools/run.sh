#!/usr/bin/env bash
# Main job: sets up the machine, builds the image and what the boot driver uses (image_tool, and the test
# loader for BOOT_VIA=testloader; tools/test.sh builds everything), then boots the image with the sample
# kernel in QEMU through GRUB on a BIOS (the 32-bit entry) and prints the sample kernel's report line.
# Exits non-zero when the build fails or the kernel does not report success.
#   BOOT_JOBS          cores to use for the build (default: all)
#   BOOT_CMDLINE       the kernel command line (default: console=ttyS0)
#   BOOT_VIA           the way in, a --via of tests/boot/qemu_boot.py (default: grub); grub-efi boots
#                      through GRUB on OVMF (the 32-bit entry, after GRUB ends boot services),
#                      seabios-kernel through QEMU -kernel and setup, ovmf-kernel through QEMU -kernel on
#                      OVMF (the UEFI stub's PE/COFF entry), ovmf-shell through OVMF's shell starting the
#                      image with load options, testloader through the test loader (multiboot) at the
#                      32-bit entry
#   BOOT_GRUB_COMMAND  the grub.cfg command that loads the image, for grub and grub-efi (a --grub-command
#                      of tests/boot/qemu_boot.py): BOOT_GRUB_COMMAND=linux16 boots through setup,
#                      BOOT_VIA=grub-efi BOOT_GRUB_COMMAND=linuxefi through the handover entry
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup-machine.sh
jobs=${BOOT_JOBS:-$(nproc)}
cmake -S . -B build -G Ninja
targets=(bootimage image_tool)
via=(--via "${BOOT_VIA:-grub}")
[ -n "${BOOT_GRUB_COMMAND:-}" ] && via+=(--grub-command "$BOOT_GRUB_COMMAND")
if [ "${BOOT_VIA:-grub}" = testloader ]; then
  targets+=(test_loader)
  via+=(--test-loader build/tests/boot/test_loader/test_loader.elf)
fi
cmake --build build -j "$jobs" --target "${targets[@]}"
python3 tests/boot/qemu_boot.py --image build/images/bootimage --image-tool build/tests/boot/image_tool "${via[@]}" \
  --cmdline "${BOOT_CMDLINE:-console=ttyS0}" --expect report
