#!/usr/bin/env bash
# Boots an image through GRUB on a BIOS, which loads the protected-mode part itself and enters the
# loader at entry_32bit, on a processor given by QEMU's -cpu option.
#   cpu_check_boot.sh IMAGE WORKDIR CPU fit|unfit LOADER_ELF [cleared|kept]
# fit: the tiny kernel proper must be reached (its line on COM1 and exit status 33), with the
# boot_params scratch word holding the return address the 32-bit entry pushed. With a last argument
# GRUB first sets bit 34 (execute-disable off) of IA32_MISC_ENABLE, and the kernel must find it
# cleared, or kept, as the loader's processor check decides for this processor.
# unfit: the loader must halt in halt_forever (read from LOADER_ELF) with nothing written after
# GRUB's boot line: the monitor shows the processor halted just past the loader's hlt.
set -euo pipefail
image=$1 work=$2 cpu=$3 want=$4 elf=$5 misc=${6:-}
rm -rf "$work"; mkdir -p "$work/iso/boot/grub"
cp "$image" "$work/iso/boot/bootimage"
preset=""
[ -n "$misc" ] && preset="insmod wrmsr
  wrmsr 0x1a0 0x400000001"
cat > "$work/iso/boot/grub/grub.cfg" <<CFG
serial --unit=0 --speed=115200
terminal_input serial
terminal_output serial
set timeout=0
menuentry "image" {
  $preset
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
  # The registers are read once GRUB has handed over, until the processor is seen halted (a loaded
  # machine may take seconds to get there); the judge below reads the halted reading.
  (for _ in $(seq 150); do grep -q "grub: booting the image" "$work/serial.txt" 2>/dev/null && break; sleep 0.1; done
   for _ in $(seq 20); do sleep 0.5; echo "info registers"; sleep 0.2
     grep -q 'HLT=1' "$work/monitor.txt" 2>/dev/null && break; done
   echo quit) | timeout 30 qemu-system-x86_64 -accel tcg -cpu "$cpu" -m 256 \
    -display none -monitor stdio -no-reboot -serial file:"$work/serial.txt" \
    -device isa-debug-exit,iobase=0xf4,iosize=0x04 -cdrom "$work/boot.iso" > "$work/monitor.txt" 2>&1
  rc=$?
fi
set -e
after=$(sed -n '/grub: booting the image/,$p' "$work/serial.txt" | tail -n +2 | tr -d '\r\n')
case $want in
  fit)
    line=$(grep -a -o 'tiny kernel: ok.*' "$work/serial.txt" | tr -d '\r' | head -n 1)
    if [ $rc -ne 33 ] || [ -z "$line" ]; then
      echo "expected the kernel to run on $cpu (status $rc)"; cat "$work/serial.txt"; exit 1
    fi
    scratch=$(sed -n 's/.*scratch=\(0x[0-9a-f]*\).*/\1/p' <<<"$line")
    start=$(sed -n 's/.*code32_start=\(0x[0-9a-f]*\).*/\1/p' <<<"$line")
    menable=$(sed -n 's/.*misc_enable=\(0x[0-9a-f]*\).*/\1/p' <<<"$line")
    ret=$(nm "$elf" | awk '$3 == "entry_32bit_scratch_return" { print $1 }')
    if [ $((scratch - start)) -ne $((0x$ret)) ]; then
      echo "scratch $scratch is not code32_start $start + 0x$ret"; exit 1
    fi
    xd=$(( (menable >> 34) & 1 ))
    if [ "$misc" = cleared ] && [ $xd -ne 0 ]; then echo "bit 34 of IA32_MISC_ENABLE still set ($menable)"; exit 1; fi
    if [ "$misc" = kept ] && [ $xd -ne 1 ]; then echo "bit 34 of IA32_MISC_ENABLE was cleared ($menable)"; exit 1; fi
    echo "reached the kernel on $cpu: $line"; exit 0 ;;
  unfit)
    halt=$(nm "$elf" | awk '$3 == "halt_forever" { print $1 }')
    eip=$(grep 'HLT=1' "$work/monitor.txt" | grep -o 'EIP=[0-9a-f]*' | head -n 1 | cut -d= -f2)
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
