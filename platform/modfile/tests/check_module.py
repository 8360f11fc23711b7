#!/usr/bin/env python3
"""Checks one module file of the platform's format, one aspect per run (each a CTest test):

  modinfo    kmod's modinfo reads every expected entry; the .modinfo section holds exactly the
             expected entries in their order
  imports    every undefined symbol is a platform service and has an import version entry with the
             checksum of the one rule, and no entry is there for anything else
  record     module record (load name, init and exit entries), parameter records of the release's
             layout, kernel code model (no SSE registers, no start-up or unwind sections)
  exports    the export table holds the expected symbols in name order with their checksums
  names      every function and record the module defines has its plain name in the symbol table
             (what a symbol lookup and a backtrace show): no C++-mangled name, and the expected
             names among them
  signature  signed: the appended signature verifies with the build's key and modinfo shows its
             fields; unsigned: there is none
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import elf64  # noqa: E402
import kpmod  # noqa: E402

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what)
    if not condition:
        failures.append(what)


def run(*cmd, data=None):
    return subprocess.run(cmd, check=True, capture_output=True, input=data).stdout


def module_bytes(blob):
    """The file without its appended signature."""
    if not blob.endswith(kpmod.SIGNATURE_MAGIC):
        return blob, None
    end = len(blob) - len(kpmod.SIGNATURE_MAGIC)
    record = end - kpmod.SIGNATURE_RECORD.size
    _, _, id_type, signer_len, key_len, sig_len = kpmod.SIGNATURE_RECORD.unpack(blob[record:end])
    start = record - sig_len
    return blob[:start], (id_type, signer_len, key_len, blob[start:record])


SRCVERSION = re.compile(r"^[0-9A-F]{24}$")


def value_matches(expected, actual):
    return SRCVERSION.match(actual) is not None if expected == "<srcversion>" else expected == actual


def check_modinfo(args, obj):
    expected = [e.split("=", 1) for e in args.entry]
    raw = obj.section(".modinfo").data.split(b"\0")
    entries = [e.decode().split("=", 1) for e in raw if e]
    check([t for t, _ in entries] == [t for t, _ in expected],
          f"module information tags in order: {[t for t, _ in entries]}")
    for (tag, want), (got_tag, got) in zip(expected, entries):
        check(tag == got_tag and value_matches(want, got), f"entry {tag}={got!r}")
    types = {e[1].split(":")[0]: e[1].split(":", 1)[1] for e in entries if e[0] == "parmtype"}
    for tag, want in expected:
        shown = run("modinfo", "-F", tag, args.module).decode().rstrip("\n")
        if tag == "parm":
            # modinfo shows the parameter's description followed by its type in brackets.
            name = want.split(":")[0]
            want = f"{want} ({types[name]})" if name in types else want
        check(value_matches(want, shown), f"modinfo -F {tag}: {shown!r}")


def check_imports(args, obj):
    services = kpmod.read_services(args.services)
    undefined = obj.undefined_symbols()
    check(bool(undefined), f"{len(undefined)} undefined symbols")
    unknown = [n for n in undefined if n not in services]
    check(not unknown, f"every undefined symbol is a platform service (not: {unknown})")
    dump = run("modprobe", "--dump-modversions", args.module).decode().split("\n")
    versions = {}
    for line in filter(None, dump):
        crc, name = line.split("\t")
        versions[name] = int(crc, 16)
    check(sorted(versions) == undefined,
          f"import version entries are exactly the undefined symbols "
          f"(extra: {sorted(set(versions) - set(undefined))}, missing: {sorted(set(undefined) - set(versions))})")
    wrong = [n for n, crc in versions.items() if crc != kpmod.version_checksum(args.release, n)]
    check(not wrong, f"import checksums follow the rule (not: {wrong})")
    if args.imports:
        want = sorted(args.imports)
        check(undefined == want,
              f"imports exactly the expected services (extra: {sorted(set(undefined) - set(want))}, "
              f"missing: {sorted(set(want) - set(undefined))})")


def relocation_at(obj, section, offset):
    for r_offset, name, _, addend in obj.relocations(section):
        if r_offset == offset:
            return name, addend
    return None, None


def field(records, name, data, base=0, signed=False):
    """The little-endian value of a record's field, placed as the platform's records place it."""
    offset, size = records[name]
    return int.from_bytes(data[base + offset:base + offset + size], "little", signed=signed)


def check_record(args, obj):
    records = kpmod.read_records(args.records)
    check(obj.relocatable_x86_64, "relocatable x86-64 object")
    record = obj.section(".gnu.linkonce.this_module")
    check(record is not None and record.size >= records["module"][1], "module record present")
    if record is None:
        return
    name_at, name_length = records["module.name"]
    name = record.data[name_at:name_at + name_length].split(b"\0")[0].decode()
    check(name == args.name, f"load name {name!r}")
    init, _ = relocation_at(obj, record.name, records["module.init"][0])
    exit_, _ = relocation_at(obj, record.name, records["module.exit"][0])
    check(init == "init_module", f"init entry {init!r}")
    check(exit_ == "cleanup_module", f"exit entry {exit_!r}")
    defined = {s.name for s in obj.symbols if s.defined}
    check("init_module" in defined and "cleanup_module" in defined, "both entries defined in the file")

    params = obj.section("__param")
    size = records["param"][1]
    count = params.size // size if params else 0
    check(params is None or params.size % size == 0, f"{count} parameter record(s) of {size} bytes")
    # The 3.18 layout has a one-byte initialisation level and a flags byte, the 3.10 one a two-byte
    # level and no flags.
    check(records["param.init_level"][1] == (1 if args.release == "318" else 2) and
          ("param.flags" in records) == (args.release == "318"),
          f"parameter records of the {args.release} layout")
    for i in range(count):
        base = i * size
        ops, _ = relocation_at(obj, "__param", base + records["param.ops"][0])
        permission = field(records, "param.permission", params.data, base)
        level = field(records, "param.init_level", params.data, base, signed=True)
        flags = field(records, "param.flags", params.data, base) if "param.flags" in records else 0
        check(ops in ("param_ops_int", "param_ops_uint"), f"parameter {i}: operations {ops!r}")
        check(level == -1 and flags == 0, f"parameter {i}: initialisation level -1, no flags")
        check(relocation_at(obj, "__param", base + records["param.name"][0])[0] is not None and
              relocation_at(obj, "__param", base + records["param.value"][0])[0] is not None,
              f"parameter {i}: name and value pointers relocated (permission {permission:o})")
    if args.permission is not None:
        perms = [field(records, "param.permission", params.data, i * size) for i in range(count)]
        check(perms == [int(p, 8) for p in args.permission], f"parameter permissions {[oct(p) for p in perms]}")

    bad = [s.name for s in obj.sections if s.name.startswith(kpmod.FORBIDDEN_SECTIONS) and s.size]
    check(not bad, f"no start-up or unwind sections ({bad})")
    check(obj.section(".kp_exports") is None, "no build-only sections left")
    code = run("objdump", "-d", args.module).decode()
    check(re.search(r"%[xyz]mm[0-9]", code) is None, "general registers only")
    # Kernel code model: code and data addresses are sign-extended 32-bit, never 64-bit absolute
    # loads through the global offset table.
    relocs = {t for sec in obj.sections if sec.name.startswith(".rela.text")
              for _, _, t, _ in obj.relocations(sec.name[5:])}
    check(not relocs & {9, 41, 42}, "no GOT-relative relocations in the code")


def check_exports(args, obj):
    table = obj.section("__ksymtab")
    crcs = obj.section("__kcrctab")
    if not args.export:
        check(table is None and crcs is None, "exports nothing")
        return
    records = kpmod.read_records(args.records)
    entry = records["kernel_symbol"][1]
    names = []
    for i in range(table.size // entry):
        name_sym, addend = relocation_at(obj, "__ksymtab", i * entry + records["kernel_symbol.name"][0])
        strings = obj.section("__ksymtab_strings")
        if name_sym == "" or name_sym == "__ksymtab_strings":
            names.append(elf64.cstr(strings.data, addend))
        else:
            sym = next(s for s in obj.symbols if s.name == name_sym)
            names.append(elf64.cstr(strings.data, sym.value + addend))
        value, _ = relocation_at(obj, "__ksymtab", i * entry + records["kernel_symbol.value"][0])
        check(value == names[-1], f"export {i}: value {value!r} is the symbol named {names[-1]!r}")
    check(names == sorted(args.export) and names == sorted(names), f"exports in name order: {names}")
    crc = records["symbol_crc"][1]
    values = [int.from_bytes(crcs.data[i:i + crc], "little")
              for i in range(0, crcs.size, crc)] if crcs else []
    check(values == [kpmod.version_checksum(args.release, n) for n in names],
          "export checksums follow the rule")


def check_names(args, obj):
    own = [s for s in obj.symbols if s.defined and s.name]
    check(any(s.name == "init_module" for s in own), f"{len(own)} symbols defined by the module")
    mangled = sorted(s.name for s in own if s.name.startswith("_Z"))
    check(not mangled, f"no mangled names (not: {mangled})")
    names = {s.name for s in own}
    missing = sorted(set(args.symbol) - names)
    check(not missing, f"the expected names are there (missing: {missing})")


def check_signature(args, blob):
    body, sig = module_bytes(blob)
    info = run("modinfo", args.module).decode()
    if not args.key:
        check(sig is None, "no appended signature")
        check("sig_id" not in info, "modinfo shows no signature")
        return
    check(sig is not None, "appended signature present")
    if sig is None:
        return
    id_type, signer_len, key_len, der = sig
    check((id_type, signer_len, key_len) == (kpmod.PKEY_ID_PKCS7, 0, 0), "signature record: PKCS#7")
    tmp = args.module + ".check"
    with open(tmp + ".body", "wb") as f:
        f.write(body)
    with open(tmp + ".sig", "wb") as f:
        f.write(der)
    result = subprocess.run(["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in",
                             tmp + ".sig", "-content", tmp + ".body", "-certfile", args.key,
                             "-nointern", "-noverify", "-out", os.devnull],
                            capture_output=True, text=True)
    os.remove(tmp + ".body")
    os.remove(tmp + ".sig")
    check(result.returncode == 0, f"signature verifies with the build's key ({result.stderr.strip()})")
    subject = run("openssl", "x509", "-in", args.key, "-noout", "-subject", "-nameopt",
                  "multiline").decode()
    cn = re.search(r"commonName\s*=\s*(.+)", subject).group(1).strip()
    fields = {k: run("modinfo", "-F", k, args.module).decode().strip()
              for k in ("sig_id", "signer", "sig_key", "sig_hashalgo", "signature")}
    check(fields["sig_id"] == "PKCS#7", f"sig_id {fields['sig_id']!r}")
    check(fields["signer"] == cn, f"signer {fields['signer']!r}")
    check(fields["sig_hashalgo"] == "sha256", f"sig_hashalgo {fields['sig_hashalgo']!r}")
    check(re.fullmatch(r"([0-9A-F]{2}:)*[0-9A-F]{2}", fields["sig_key"]) is not None,
          f"sig_key {fields['sig_key']!r}")
    check(len(fields["signature"]) > 100, "signature bytes shown")
    # The signature covers the module as built: the file without it is a module file of its own.
    elf64.Elf(body, args.elf_reader)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("aspect", choices=["modinfo", "imports", "record", "exports", "names", "signature"])
    p.add_argument("--module", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--release", required=True, choices=sorted(kpmod.RELEASES))
    p.add_argument("--services")
    p.add_argument("--entry", action="append", default=[], help="tag=value, in order")
    p.add_argument("--export", action="append", default=[])
    p.add_argument("--symbol", action="append", default=[], help="a name the module must define")
    p.add_argument("--imports", nargs="*", help="the exact set of services the module calls")
    p.add_argument("--permission", action="append", help="octal permission of each parameter")
    p.add_argument("--key", help="the signing key file, for a signed module")
    p.add_argument("--elf-reader", required=True, help="the kp_elf tool")
    p.add_argument("--records", required=True, help="the release's record layouts (kp_module_records)")
    args = p.parse_args()
    with open(args.module, "rb") as f:
        blob = f.read()
    body, _ = module_bytes(blob)
    obj = elf64.Elf(body, args.elf_reader)
    {"modinfo": lambda: check_modinfo(args, obj), "imports": lambda: check_imports(args, obj),
     "record": lambda: check_record(args, obj), "exports": lambda: check_exports(args, obj),
     "names": lambda: check_names(args, obj),
     "signature": lambda: check_signature(args, blob)}[args.aspect]()
    if failures:
        sys.exit(f"{len(failures)} check(s) failed")


if __name__ == "__main__":
    main()
