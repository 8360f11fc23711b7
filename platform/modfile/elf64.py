"""Just enough of the ELF64 little-endian format to read the sections and symbols of module files."""
import struct

SHT_SYMTAB = 2
SHT_RELA = 4
SHN_UNDEF = 0


class Section:
    def __init__(self, index, name, kind, flags, offset, size, link, info, entsize, data):
        self.index, self.name, self.kind, self.flags = index, name, kind, flags
        self.offset, self.size, self.link, self.info, self.entsize = offset, size, link, info, entsize
        self.data = data


class Symbol:
    def __init__(self, name, value, size, info, shndx):
        self.name, self.value, self.size, self.shndx = name, value, size, shndx
        self.bind, self.kind = info >> 4, info & 0xF


class Elf:
    def __init__(self, blob):
        if blob[:4] != b"\x7fELF" or blob[4] != 2 or blob[5] != 1:
            raise ValueError("not a little-endian ELF64 file")
        self.blob = blob
        (self.type, self.machine, _, _, _, shoff, _, _, _, _, shentsize, shnum,
         shstrndx) = struct.unpack_from("<HHIQQQIHHHHHH", blob, 16)
        raw = []
        for i in range(shnum):
            raw.append(struct.unpack_from("<IIQQQQIIQQ", blob, shoff + i * shentsize))
        names = raw[shstrndx]
        strtab = blob[names[4]:names[4] + names[5]]
        self.sections = []
        for i, (name, kind, flags, _, off, size, link, info, _, entsize) in enumerate(raw):
            data = blob[off:off + size] if kind != 8 else b""  # SHT_NOBITS has no bytes
            self.sections.append(Section(i, cstr(strtab, name), kind, flags, off, size, link, info,
                                         entsize, data))
        self.symbols = []
        for sec in self.sections:
            if sec.kind != SHT_SYMTAB:
                continue
            names = self.sections[sec.link].data
            for off in range(0, sec.size, 24):
                name, info, _, shndx, value, size = struct.unpack_from("<IBBHQQ", sec.data, off)
                self.symbols.append(Symbol(cstr(names, name), value, size, info, shndx))

    def section(self, name):
        for sec in self.sections:
            if sec.name == name:
                return sec
        return None

    def undefined_symbols(self):
        return sorted({s.name for s in self.symbols if s.shndx == SHN_UNDEF and s.name})

    def relocations(self, target):
        """(offset, symbol name, type, addend) of the relocations that apply to the named section."""
        out = []
        symtab = [s for s in self.sections if s.kind == SHT_SYMTAB]
        for sec in self.sections:
            if sec.kind != SHT_RELA or self.sections[sec.info].name != target:
                continue
            for off in range(0, sec.size, 24):
                r_offset, r_info, addend = struct.unpack_from("<QQq", sec.data, off)
                sym = self.symbols[r_info >> 32] if symtab else None
                out.append((r_offset, sym.name if sym else "", r_info & 0xFFFFFFFF, addend))
        return out


def cstr(table, offset):
    end = table.index(b"\0", offset)
    return table[offset:end].decode()
