/*
 * Parses an ELF64 file held in memory into a header, named sections, named symbols and relocations
 * that carry their symbol's name. read_object works in passes: section headers are bounds-checked
 * first, then sections are named, then symbols are read, and relocations come last because they
 * look up symbols already collected. An empty return string means success; otherwise it holds the
 * error text, and out may be partly filled.
 */
#include "elf_reader.h"

#include <cstring>

namespace kp::elf {

namespace {

// True when [offset, offset + count * size) lies inside a file of file_size bytes.
bool inside(uint64_t file_size, uint64_t offset, uint64_t count, uint64_t size) {
  // Testing the offset first keeps the subtraction from wrapping, and dividing avoids an overflow
  // in count * size. With 100 bytes, offset 40 and size 24, the room is 60, so a count of 2 fits
  // and 3 does not.
  if (offset > file_size) return false;
  uint64_t room = file_size - offset;
  return size == 0 || count <= room / size;
}

template <typename Record>
Record record_at(const std::vector<uint8_t>& bytes, uint64_t offset) {
  Record r;
  // Copying avoids an unaligned access, as a record may start at any byte. The caller must have
  // checked the range.
  std::memcpy(&r, bytes.data() + offset, sizeof r);
  return r;
}

// The NUL-terminated name at `offset` in a string table section, or false when it leaves the table.
bool name_at(const std::vector<uint8_t>& bytes, const section_header& table, uint64_t offset,
             std::string& name) {
  // A name table that holds no file bytes (NOBITS) was not bounds-checked with the others.
  if (table.sh_type == sht_nobits || !inside(bytes.size(), table.sh_offset, 1, table.sh_size)) return false;
  // Also rejects an empty table, so the search below has at least one byte.
  if (offset >= table.sh_size) return false;
  const char* start = reinterpret_cast<const char*>(bytes.data() + table.sh_offset + offset);
  const void* end = std::memchr(start, 0, table.sh_size - offset);
  if (!end) return false;
  name.assign(start, static_cast<const char*>(end));
  return true;
}

}  // namespace

std::string read_object(const std::vector<uint8_t>& bytes, Object& out) {
  out = Object{};
  const uint64_t size = bytes.size();
  if (size < sizeof(file_header)) return "shorter than an ELF header";
  out.header = record_at<file_header>(bytes, 0);
  const file_header& h = out.header;
  if (std::memcmp(h.e_ident, magic, sizeof magic) != 0 || h.e_ident[ident_class] != class_64 ||
      h.e_ident[ident_data] != data_lsb)
    return "not a little-endian ELF64 file";
  // A file without sections is accepted with just its header filled in.
  if (h.e_shnum == 0) return "";
  if (h.e_shentsize < sizeof(section_header)) return "section headers shorter than the format's";
  if (!inside(size, h.e_shoff, h.e_shnum, h.e_shentsize)) return "section headers outside the file";
  if (h.e_shstrndx >= h.e_shnum) return "section name table is not a section";

  std::vector<section_header> headers;
  for (unsigned i = 0; i < h.e_shnum; i++) {
    // The step is the file's own entry size, which may exceed the record's 64 bytes.
    headers.push_back(record_at<section_header>(bytes, h.e_shoff + uint64_t{i} * h.e_shentsize));
    const section_header& s = headers.back();
    if (s.sh_type != sht_nobits && !inside(size, s.sh_offset, 1, s.sh_size))
      return "section " + std::to_string(i) + " lies outside the file";
  }
  const section_header& names = headers[h.e_shstrndx];
  for (unsigned i = 0; i < headers.size(); i++) {
    Section s{i, "", headers[i]};
    if (!name_at(bytes, names, headers[i].sh_name, s.name))
      return "section " + std::to_string(i) + " has its name outside the name table";
    out.sections.push_back(s);
  }

  // First symbol of each symbol table in out.symbols, for the relocations that refer to it.
  std::vector<size_t> first_symbol(headers.size(), 0);
  std::vector<size_t> symbol_count(headers.size(), 0);
  for (unsigned i = 0; i < headers.size(); i++) {
    const section_header& s = headers[i];
    if (s.sh_type != sht_symtab) continue;
    if (s.sh_link >= headers.size()) return "symbol table " + std::to_string(i) + " has no names";
    // Symbols of several tables share one list, so each table's starting position is kept.
    first_symbol[i] = out.symbols.size();
    symbol_count[i] = s.sh_size / sizeof(symbol);
    for (size_t n = 0; n < symbol_count[i]; n++) {
      Symbol sym{"", record_at<symbol>(bytes, s.sh_offset + n * sizeof(symbol))};
      if (!name_at(bytes, headers[s.sh_link], sym.record.st_name, sym.name))
        return "symbol " + std::to_string(n) + " has its name outside its string table";
      out.symbols.push_back(sym);
    }
  }

  for (unsigned i = 0; i < headers.size(); i++) {
    const section_header& s = headers[i];
    if (s.sh_type != sht_rela) continue;
    if (s.sh_info >= headers.size() || s.sh_link >= headers.size() ||
        headers[s.sh_link].sh_type != sht_symtab)
      return "relocation section " + std::to_string(i) + " names no section or symbol table";
    // A trailing partial record is ignored: a size of 50 yields records at 0 and 24.
    for (uint64_t off = 0; off + sizeof(rela) <= s.sh_size; off += sizeof(rela)) {
      Relocation r{s.sh_info, "", record_at<rela>(bytes, s.sh_offset + off)};
      uint32_t index = r.record.symbol_index();
      // The index counts within the linked table, so it is checked against that table's count, not
      // the whole list.
      if (index >= symbol_count[s.sh_link])
        return "relocation in section " + std::to_string(i) + " names a symbol that is not there";
      // If the linked table starts at 10 in the list, index 3 takes the name of entry 13.
      r.symbol = out.symbols[first_symbol[s.sh_link] + index].name;
      out.relocations.push_back(r);
    }
  }
  return "";
}

}  // namespace kp::elf
