#!/usr/bin/env bash
# Boots an image through GRUB's BIOS "linux" command, which enters the loader at entry_32bit, on a
# processor given by QEMU's -cpu option.
#   cpu_check_boot.sh IMAGE WORKDIR CPU fit|unfit [LOADER_ELF]
# fit: the tiny kernel proper must be reached (its line on COM1 and exit status 33).
# unfit: the loader must halt in halt_forever (read from LOADER_ELF) with nothing written after
# GRUB's boot line: the monitor shows the processor halted just past the loader's hlt.
set -euo pipefail
image=$1 work=$2 cpu=$3 want=$4 elf=${5:-}
rm -rf "$work"; mkdir -p "$work/iso/boot/grub"
cp "$image" "$work/iso/boot/bootimage"
cat > "$work/iso/boot/grub/grub.cfg" <<'CFG'
serial --unit=0 --speed=115200
terminal_input serial
terminal_output serial
set timeout=0
menuentry "image" {
  linux /boot/bootimage earlyprintk=ttyS0
  echo "grub: booting the image"
  boot
}
CFG
grub-mkrescue -o "$work/boot.iso" "$work/iso" >/dev/null 2>&1
set +e
if [ "$want" = fit ]; then
  timeout 20 qemu-system-x86_64 -accel tcg -cpu "$cpu" -m 256 -display none -monitor none -no-reboot \
    -serial file:"$work/serial.txt" -device isa-debug-exit,iobase=0xf4,iosize=0x04 -cdrom "$work/boot.iso"
  rc=$?
else
  (sleep 6; echo "info registers"; echo quit) | timeout 20 qemu-system-x86_64 -accel tcg -cpu "$cpu" -m 256 \
    -display none -monitor stdio -no-reboot -serial file:"$work/serial.txt" \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 -cdrom "$work/boot.iso" > "$work/monitor.txt" 2>&1
  rc=$?
fi
set -e
after=$(sed -n '/grub: booting the image/,$p' "$work/serial.txt" | tail -n +2 | tr -d '\r\n')
case $want in
  fit)
    if [ $rc -eq 33 ] && grep -q "tiny kernel: ok" "$work/serial.txt"; then echo "reached the kernel on $cpu"; exit 0; fi
    echo "expected the kernel to run on $cpu (status $rc)"; cat "$work/serial.txt"; exit 1 ;;
  unfit)
    halt=$(nm "$elf" | awk '$3 == "halt_forever" { print $1 }')
    eip=$(grep -o 'EIP=[0-9a-f]*' "$work/monitor.txt" | head -n 1 | cut -d= -f2)
    halted=$(grep -c 'HLT=1' "$work/monitor.txt" || true)
    # GRUB loads the protected-mode part at 1 MiB or at its preferred address, 16 MiB.
    at_halt=no
    for start in 0x100000 0x1000000; do
      [ -n "$eip" ] && [ $((0x$eip)) -eq $((start + 0x$halt + 1)) ] && at_halt=yes
    done
    if [ $rc -eq 0 ] && grep -q "grub: booting the image" "$work/serial.txt" && [ -z "$after" ] \
       && [ "$halted" -ge 1 ] && [ $at_halt = yes ]; then
      echo "halted silently in halt_forever on $cpu"; exit 0
    fi
    echo "expected a silent halt on $cpu (status $rc, EIP $eip, output after boot: '$after')"
    cat "$work/monitor.txt"; exit 1 ;;
esac
