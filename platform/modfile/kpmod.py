#!/usr/bin/env python3
"""The build's part of a module file: its module record, the module information the build computes
(srcversion, depends, intree, vermagic), the export table with version checksums, the import version
entries, the checks on the linked file and its signature."""
import argparse
import hashlib
import json
import os
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import elf64  # noqa: E402

# The kernel proper of each release (releases.json, which the build reads too): the tag its version
# checksums start with, its version magic, and the module information entries a module built for it
# carries after its own (in this order, before srcversion).
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "releases.json")) as _f:
    RELEASES = json.load(_f)

SIGNATURE_MAGIC = b"~Module signature appended~\n"
# The record between the signature and the magic: algorithm, hash, key id type, signer length, key id
# length, 3 bytes padding, signature length (big-endian).
SIGNATURE_RECORD = struct.Struct(">BBBBB3xI")
PKEY_ID_PKCS7 = 2

# Sections a module file may not carry: nothing would run static constructors, unwind or use them.
FORBIDDEN_SECTIONS = (".init_array", ".ctors", ".fini_array", ".dtors", ".eh_frame", ".tbss",
                      ".tdata", ".gcc_except_table")


def version_checksum(release, name):
    """The one rule for every symbol's version checksum, the platform's and the modules' exports:
    CRC-32 (IEEE 802.3) of the release tag and the symbol name."""
    return zlib.crc32(f"{RELEASES[release]['tag']}:{name}".encode()) & 0xFFFFFFFF


def source_version(paths):
    digest = hashlib.md5()
    for path in paths:
        with open(path, "rb") as f:
            digest.update(f.read())
    return digest.hexdigest().upper()[:24]


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_if_changed(path, text):
    if os.path.exists(path):
        with open(path) as f:
            if f.read() == text:
                return
    with open(path, "w") as f:
        f.write(text)


def read_records(path):
    """Where the fields of the module file's records lie, as kp_module_records prints them from the
    platform's records: {"record.field": (offset, size)}."""
    out = {}
    with open(path) as f:
        for line in f:
            name, offset, size = line.split()
            out[name] = (int(offset), int(size))
    return out


def read_services(path):
    with open(path) as f:
        return {line.strip() for line in f if line.strip() and not line.startswith("#")}


def cmd_host_record(args):
    write_if_changed(args.out, f'''// Generated: module record of "{args.name}" for the host build.
#include "kp/module.h"

extern "C" int init_module(void) __attribute__((weak));
extern "C" void cleanup_module(void) __attribute__((weak));

extern "C" {{
module __this_module = {{
    .state = 0, .reserved = 0, .list_linkage = {{nullptr, nullptr}}, .name = "{args.name}",
    .init = init_module, .exit = cleanup_module}};
}}
''')


def cmd_services(args):
    """The platform's services: the C-linkage symbols the host model of the release defines, and
    the C library routines the platform offers."""
    out = subprocess.run(["nm", "-g", "--defined-only", "--format=posix", args.library],
                         check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2 and not parts[0].endswith(":") and not parts[0].startswith("_Z"):
            names.add(parts[0])
    names |= read_services(args.c_library)
    write_if_changed(args.out, "".join(f"{n}\n" for n in sorted(names)))


def cmd_modpost(args):
    release = RELEASES[args.release]
    with open(args.object, "rb") as f:
        obj = elf64.Elf(f.read(), args.elf_reader)
    defined = {s.name for s in obj.symbols if s.defined and s.name}
    services = read_services(args.services)

    imports = [n for n in obj.undefined_symbols() if n != "__this_module"]
    unknown = [n for n in imports if n not in services]
    if unknown:
        sys.exit(f"{args.name}: calls what the platform does not offer: {', '.join(unknown)}")

    exports_section = obj.section(".kp_exports")
    exports = sorted(set(filter(None, exports_section.data.decode().split("\0")))) if exports_section else []
    missing = [n for n in exports if n not in defined]
    if missing:
        sys.exit(f"{args.name}: exports what it does not define with C linkage: {', '.join(missing)}")
    name_length = read_records(args.records)["module.name"][1]
    if len(args.name) >= name_length or any(len(n) >= name_length for n in imports):
        sys.exit(f"{args.name}: a name does not fit its record")

    init = "init_module" if "init_module" in defined else "nullptr"
    exit_ = "cleanup_module" if "cleanup_module" in defined else "nullptr"
    lines = [f"// Generated: the build's part of module {args.name} for release {release['tag']}.",
             '#include "kp/module.h"', ""]
    if init != "nullptr":
        lines.append('extern "C" int init_module(void);')
    if exit_ != "nullptr":
        lines.append('extern "C" void cleanup_module(void);')
    lines += ['extern "C" {',
              '[[gnu::section(".gnu.linkonce.this_module"), gnu::used]] module __this_module = {',
              f'    .state = 0, .reserved = 0, .list_linkage = {{nullptr, nullptr}}, .name = "{args.name}",',
              f"    .init = {init}, .exit = {exit_}}};", "}", ""]
    entries = [tuple(e) for e in release["info"]] + [
        ("srcversion", source_version(args.sources)), ("depends", ""),
                                  ("intree", "Y"), ("vermagic", release["vermagic"])]
    for tag, value in entries:
        lines.append(f"MODULE_INFO({tag}, {c_string(value)});")
    lines.append("")
    if imports:
        lines.append('[[gnu::section("__versions"), gnu::used, gnu::aligned(8)]] '
                     "static const kp_modversion kp_versions[] KP_SYMBOL(kp_versions) = {")
        for name in imports:
            lines.append(f"    {{0x{version_checksum(args.release, name):08x}, {c_string(name)}}},")
        lines.append("};")
    if exports:
        lines.append("")
        for name in exports:
            lines.append(f'extern "C" char {name}[];')
        for i, name in enumerate(exports):
            lines.append(f'[[gnu::section("__ksymtab_strings"), gnu::used, gnu::aligned(1)]] '
                         f"static const char kp_ksymtab_name_{i}[] KP_SYMBOL(kp_ksymtab_name_{i}) = "
                         f"{c_string(name)};")
        lines.append('[[gnu::section("__ksymtab"), gnu::used, gnu::aligned(8)]] '
                     "static const kp_kernel_symbol kp_ksymtab[] KP_SYMBOL(kp_ksymtab) = {")
        for i, name in enumerate(exports):
            lines.append(f"    {{{name}, kp_ksymtab_name_{i}}},")
        lines.append("};")
        lines.append('[[gnu::section("__kcrctab"), gnu::used, gnu::aligned(8)]] '
                     "static const kp_symbol_crc kp_kcrctab[] KP_SYMBOL(kp_kcrctab) = {")
        for name in exports:
            lines.append(f"    0x{version_checksum(args.release, name):08x},")
        lines.append("};")
    write_if_changed(args.out, "\n".join(lines) + "\n")
    if args.symvers:
        write_if_changed(args.symvers, "".join(
            f"0x{version_checksum(args.release, n):08x}\t{n}\t{args.name}\n" for n in exports))


def sign(blob, key):
    """Appends a PKCS#7 detached signature of the file (SHA-256, signer named by issuer and serial
    number, no certificates), the signature record and the magic text."""
    result = subprocess.run(
        ["openssl", "cms", "-sign", "-signer", key, "-inkey", key, "-binary", "-noattr",
         "-nocerts", "-nosmimecap", "-outform", "DER", "-md", "sha256"],
        input=blob, capture_output=True, check=True)
    signature = result.stdout
    record = SIGNATURE_RECORD.pack(0, 0, PKEY_ID_PKCS7, 0, 0, len(signature))
    return blob + signature + record + SIGNATURE_MAGIC


def cmd_finish(args):
    with open(args.input, "rb") as f:
        obj = elf64.Elf(f.read(), args.elf_reader)
    if not obj.relocatable_x86_64:
        sys.exit(f"{args.input}: not a relocatable x86-64 object")
    bad = [s.name for s in obj.sections if s.name.startswith(FORBIDDEN_SECTIONS) and s.size]
    if bad:
        sys.exit(f"{args.input}: sections a module cannot have: {', '.join(bad)}")
    if obj.section(".gnu.linkonce.this_module") is None or obj.section(".modinfo") is None:
        sys.exit(f"{args.input}: no module record or module information")
    stripped = args.output + ".tmp"
    # Debug information refers to the export names, so it goes together with their section.
    subprocess.run(["objcopy", "--strip-debug", "--remove-section=.kp_exports", args.input,
                    stripped], check=True)
    with open(stripped, "rb") as f:
        blob = f.read()
    os.remove(stripped)
    if args.key:
        blob = sign(blob, args.key)
    with open(args.output, "wb") as f:
        f.write(blob)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("host-record")
    p.add_argument("--name", required=True)
    p.add_argument("--out", required=True)
    p = sub.add_parser("services")
    p.add_argument("--library", required=True)
    p.add_argument("--c-library", required=True)
    p.add_argument("--out", required=True)
    p = sub.add_parser("modpost")
    p.add_argument("--name", required=True)
    p.add_argument("--release", required=True, choices=sorted(RELEASES))
    p.add_argument("--object", required=True)
    p.add_argument("--services", required=True)
    p.add_argument("--sources", nargs="+", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--symvers")
    p.add_argument("--records", required=True)
    p.add_argument("--elf-reader", required=True)
    p = sub.add_parser("finish")
    p.add_argument("--input", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--key")
    p.add_argument("--elf-reader", required=True)
    args = parser.parse_args()
    {"host-record": cmd_host_record, "services": cmd_services, "modpost": cmd_modpost,
     "finish": cmd_finish}[args.command](args)


if __name__ == "__main__":
    main()
