#!/usr/bin/env python3
"""Reads a built image file the way its peers do and checks that its header fields, PE/COFF fields and
pieces agree with each other: check_header.py IMAGE RELEASE_STRING"""
import struct
import sys


def main():
    path, release = sys.argv[1], sys.argv[2]
    d = open(path, "rb").read()
    problems = []

    def expect(what, got, want):
        if got != want:
            problems.append(f"{what}: {got!r}, expected {want!r}")

    u8 = lambda o: d[o]
    u16 = lambda o: struct.unpack_from("<H", d, o)[0]
    u32 = lambda o: struct.unpack_from("<I", d, o)[0]
    u64 = lambda o: struct.unpack_from("<Q", d, o)[0]

    expect("MZ", d[:2], b"MZ")
    pe = u32(0x3C)
    expect("PE signature", d[pe:pe + 4], b"PE\0\0")
    expect("sentinel bytes", d[0x1EF:0x1F1], b"\xff\xff")
    expect("boot_flag", u16(0x1FE), 0xAA55)
    expect("header", d[0x202:0x206], b"HdrS")
    expect("version", u16(0x206), 0x020D)
    expect("jump", (d[0x200], 0x202 + d[0x201]), (0xEB, 0x268))

    setup_sects, syssize = u8(0x1F1), u32(0x1F4)
    pm = (setup_sects + 1) * 512
    opt = pe + 24
    sections = {}
    for i in range(u16(pe + 6)):
        s = opt + u16(pe + 20) + 40 * i
        name = d[s:s + 8].rstrip(b"\0").decode()
        sections[name] = struct.unpack_from("<IIII", d, s + 8)  # vsize, vaddr, raw size, raw ptr
    expect("sections", list(sections), [".setup", ".reloc", ".text", ".bss"])
    if list(sections) == [".setup", ".reloc", ".text", ".bss"]:
        text, bss, reloc = sections[".text"], sections[".bss"], sections[".reloc"]
        expect(".text at (setup_sects + 1) * 512", (text[1], text[3]), (pm, pm))
        expect(".text size = syssize * 16", (text[0], text[2]), (syssize * 16, syssize * 16))
        expect("file length", len(d), pm + syssize * 16)
        expect(".bss starts at the file end", bss[1], len(d))
        expect(".bss end = SizeOfImage", bss[1] + bss[0], u32(opt + 56))
        expect("SizeOfImage = init_size", u32(opt + 56), u32(0x260))
        expect(".reloc is the setup part's last 32 bytes", (reloc[1], reloc[0]), (pm - 32, 32))
        expect(".reloc block", struct.unpack_from("<IIH", d, pm - 32), (pm - 32 + 10, 10, 0))
        expect(".reloc fill", d[pm - 22:pm], bytes(22))
    expect("AddressOfEntryPoint", u32(opt + 16), pm + 0x210)
    expect("handover_offset", u32(0x264), 0x390 - 0x200)

    off, length = u32(0x248), u32(0x24C)
    expect("payload is a gzip member", d[pm + off:pm + off + 3], b"\x1f\x8b\x08")
    if pm + off + length > len(d) - 4:
        problems.append("payload runs past the protected-mode part")
    if b"\x55\xaa\x5a\x5a" not in d[0x268:pm - 32]:
        problems.append("no setup_signature in the setup part")

    at = u16(0x20E) + 0x200
    got = d[at:d.index(b"\0", at)].decode("latin-1")
    expect("release string", got, release)

    print(f"setup_sects {setup_sects}, syssize {syssize:#x}, init_size {u32(0x260):#x}, "
          f"payload {off:#x}+{length:#x}, pref_address {u64(0x258):#x}, release {got!r}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
