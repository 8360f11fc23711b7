#!/usr/bin/env python3
"""Turns the firmware_call test application's ELF into an EFI application: objcopy writes the PE32+
file, and the image is marked relocatable (it addresses everything relative to RIP and so needs no
base relocation, but firmware loads an image whose relocation information is marked stripped only at
its ImageBase).

usage: make_efi_app.py OBJCOPY READELF ELF EFI"""
import struct
import subprocess
import sys

IMAGE_FILE_RELOCS_STRIPPED = 0x0001


def main():
    objcopy, readelf, elf, efi = sys.argv[1:5]
    relocs = subprocess.run([readelf, "-r", "-W", elf], check=True, capture_output=True, text=True).stdout
    if "R_X86_64_" in relocs:
        sys.exit(f"{elf} needs run-time relocations:\n{relocs}")
    subprocess.run([objcopy, "--target=efi-app-x86_64", "-j", ".text", "-j", ".data", elf, efi], check=True)
    image = bytearray(open(efi, "rb").read())
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if image[pe:pe + 4] != b"PE\0\0":
        sys.exit(f"{efi}: no PE signature")
    characteristics = pe + 4 + 18  # in the COFF file header after the signature
    value = struct.unpack_from("<H", image, characteristics)[0]
    struct.pack_into("<H", image, characteristics, value & ~IMAGE_FILE_RELOCS_STRIPPED)
    open(efi, "wb").write(image)


if __name__ == "__main__":
    main()
