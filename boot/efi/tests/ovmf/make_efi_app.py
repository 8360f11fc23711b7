#!/usr/bin/env python3
"""Turns the firmware_call test application's ELF into an EFI application: objcopy writes the PE32+
file, and the image is marked relocatable (it addresses everything relative to RIP and so needs no
base relocation, but firmware loads an image whose relocation information is marked stripped only at
its ImageBase).

usage: make_efi_app.py OBJCOPY READELF ELF EFI LAYOUT.h

LAYOUT.h holds the PE/COFF offsets and the flag as #define lines, generated from the records."""
import re
import struct
import subprocess
import sys


def main():
    objcopy, readelf, elf, efi, layout_file = sys.argv[1:6]
    layout = {name: int(value, 16)
              for name, value in re.findall(r"^#define (\w+) (0x[0-9a-f]+)$", open(layout_file).read(), re.M)}
    relocs = subprocess.run([readelf, "-r", "-W", elf], check=True, capture_output=True, text=True).stdout
    if "R_X86_64_" in relocs:
        sys.exit(f"{elf} needs run-time relocations:\n{relocs}")
    subprocess.run([objcopy, "--target=efi-app-x86_64", "-j", ".text", "-j", ".data", elf, efi], check=True)
    image = bytearray(open(efi, "rb").read())
    pe = struct.unpack_from("<I", image, layout["DOS_E_LFANEW"])[0]
    coff = pe + layout["PE_SIGNATURE_BYTES"]
    if image[pe:coff] != b"PE\0\0":
        sys.exit(f"{efi}: no PE signature")
    characteristics = coff + layout["COFF_CHARACTERISTICS"]
    value = struct.unpack_from("<H", image, characteristics)[0]
    struct.pack_into("<H", image, characteristics, value & ~layout["COFF_RELOCS_STRIPPED"])
    open(efi, "wb").write(image)


if __name__ == "__main__":
    main()
