"""The sections, symbols and relocations of a module file, as the C++ reader kp_elf (elf/) reads them
from the file's records: the ELF layout is known there only."""
import subprocess

class Section:
    def __init__(self, index, name, kind, flags, offset, size, link, info, entsize, data):
        self.index, self.name, self.kind, self.flags = index, name, kind, flags
        self.offset, self.size, self.link, self.info, self.entsize = offset, size, link, info, entsize
        self.data = data


class Symbol:
    def __init__(self, name, value, size, bind, kind, shndx, defined):
        self.name, self.value, self.size, self.shndx = name, value, size, shndx
        self.bind, self.kind, self.defined = bind, kind, defined


class Elf:
    def __init__(self, blob, reader):
        result = subprocess.run([reader, "-"], input=blob, capture_output=True)
        if result.returncode != 0:
            raise ValueError(result.stderr.decode().strip())
        self.sections, self.symbols, self._relocations = [], [], []
        for line in result.stdout.decode().splitlines():
            kind, *fields = line.split("\t")
            if kind == "file":
                self.type, self.machine, relocatable = map(int, fields)
                self.relocatable_x86_64 = relocatable == 1
            elif kind == "section":
                index, name, *numbers = fields
                sh_type, flags, offset, size, link, info, entsize, file_bytes = map(int, numbers)
                data = blob[offset:offset + file_bytes]
                self.sections.append(Section(int(index), name, sh_type, flags, offset, size, link,
                                             info, entsize, data))
            elif kind == "symbol":
                name, *numbers = fields
                value, size, bind, sym_type, shndx, defined = map(int, numbers)
                self.symbols.append(Symbol(name, value, size, bind, sym_type, shndx, defined == 1))
            elif kind == "rela":
                target, offset, name, r_type, addend = fields
                self._relocations.append((int(target), int(offset), name, int(r_type), int(addend)))

    def section(self, name):
        for sec in self.sections:
            if sec.name == name:
                return sec
        return None

    def undefined_symbols(self):
        return sorted({s.name for s in self.symbols if not s.defined and s.name})

    def relocations(self, target):
        """(offset, symbol name, type, addend) of the relocations that apply to the named section."""
        return [(offset, name, r_type, addend)
                for index, offset, name, r_type, addend in self._relocations
                if self.sections[index].name == target]


def cstr(table, offset):
    end = table.index(b"\0", offset)
    return table[offset:end].decode()
