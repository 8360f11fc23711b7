// Reads the records of a module file (elf64.h) with every offset checked against the file, for the
// module-file build and its checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "elf64.h"

namespace kp::elf {

struct Section {
  unsigned index;
  std::string name;
  section_header header;
};

struct Symbol {
  std::string name;
  symbol record;
};

struct Relocation {
  unsigned target;     // index of the section the relocation applies to
  std::string symbol;  // name of the symbol it refers to ("" for a section symbol)
  rela record;
};

struct Object {
  file_header header;
  std::vector<Section> sections;
  std::vector<Symbol> symbols;  // every symbol table's entries, in table and index order
  std::vector<Relocation> relocations;
};

// Reads a little-endian ELF64 file. Returns "" and fills `out`, or says what is wrong with the
// file: nothing is read from outside it.
std::string read_object(const std::vector<uint8_t>& bytes, Object& out);

}  // namespace kp::elf
