// The module-file reader on a small object made here record by record, and on every way the file's
// offsets can lead outside it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "elf_reader.h"

namespace {

using namespace kp::elf;

// A relocatable object: null section, .shstrtab, .strtab, .symtab (null symbol, "init_module"
// defined in .text, "printk" undefined), .text and .rela.text (one relocation to printk).
struct TinyObject {
  std::vector<uint8_t> bytes;
  // These are the positions of the entries in the sh array below, with 0 left for the null
  // section. A new section needs a constant here, an entry there and a higher e_shnum.
  static constexpr unsigned shstrtab = 1, strtab = 2, symtab = 3, text = 4, rela_text = 5;

  // Lays the records out one after another and notes where each starts, because the headers
  // written at the end hold those offsets. After the 64-byte file header come 44 bytes of section
  // names and 20 of symbol names, so the symbols start at 128, the code at 200, the relocation at
  // 216 and the section headers at 240.
  TinyObject() {
    const char names[] = "\0.shstrtab\0.strtab\0.symtab\0.text\0.rela.text";
    const char strings[] = "\0init_module\0printk";
    // Leaves zero bytes for the file header, which can be filled in only once the offset of the
    // section headers is known.
    append_at(sizeof(file_header), names, sizeof names);
    uint64_t names_at = sizeof(file_header);
    uint64_t strings_at = bytes.size();
    append(strings, sizeof strings);
    uint64_t symbols_at = bytes.size();
    symbol syms[3] = {};
    syms[1] = symbol{1, 0x12, 0, text, 0, 16};  // global function
    // 13 is where "printk" starts in strings: the leading zero byte, the 11 letters of
    // "init_module" and its end take up 0 to 12.
    syms[2] = symbol{13, 0x10, 0, shn_undef, 0, 0};
    append(syms, sizeof syms);
    uint64_t text_at = bytes.size();
    uint8_t code[16] = {0xe8};
    append(code, sizeof code);
    uint64_t rela_at = bytes.size();
    // The upper 32 bits of the info word are the symbol index, 2 for printk, and the lower 32 the
    // relocation type, 4.
    rela r{1, (uint64_t{2} << 32) | 4, -4};
    append(&r, sizeof r);

    section_header sh[6] = {};
    // The first number of each entry is the offset of its name in names: ".shstrtab" starts at 1
    // and its end is at 10, so ".strtab" starts at 11, and so on up to ".rela.text" at 33.
    sh[shstrtab] = {1, 3, 0, 0, names_at, sizeof names, 0, 0, 1, 0};
    sh[strtab] = {11, 3, 0, 0, strings_at, sizeof strings, 0, 0, 1, 0};
    sh[symtab] = {19, sht_symtab, 0, 0, symbols_at, sizeof syms, strtab, 1, 8, sizeof(symbol)};
    sh[text] = {27, 1, 6, 0, text_at, sizeof code, 0, 0, 16, 0};
    // For relocations sh_link is the symbol table their indexes refer to and sh_info the section
    // they apply to. Two of the cases below break one link each.
    sh[rela_text] = {33, sht_rela, 0, 0, rela_at, sizeof r, symtab, text, 8, sizeof(rela)};
    uint64_t sections_at = bytes.size();
    append(sh, sizeof sh);

    file_header h = {};
    std::memcpy(h.e_ident, magic, sizeof magic);
    h.e_ident[ident_class] = class_64;
    h.e_ident[ident_data] = data_lsb;
    h.e_type = type_relocatable;
    h.e_machine = machine_x86_64;
    h.e_shoff = sections_at;
    h.e_ehsize = sizeof h;
    h.e_shentsize = sizeof(section_header);
    h.e_shnum = 6;
    h.e_shstrndx = shstrtab;
    std::memcpy(bytes.data(), &h, sizeof h);
  }

  file_header& header() { return *reinterpret_cast<file_header*>(bytes.data()); }
  // Finds the table through e_shoff as it stands in the bytes, so a case that moves e_shoff must
  // not call this afterwards. The reference is lost when bytes is resized.
  section_header& section(unsigned i) {
    return reinterpret_cast<section_header*>(bytes.data() + header().e_shoff)[i];
  }

 private:
  void append_at(size_t at, const void* data, size_t n) {
    bytes.resize(at);
    append(data, n);
  }
  void append(const void* data, size_t n) {
    auto p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
  }
};

TEST(ElfReader, ReadsSectionsSymbolsAndRelocationsByName) {
  TinyObject o;
  Object obj;
  ASSERT_EQ(read_object(o.bytes, obj), "");
  EXPECT_EQ(obj.header.e_type, type_relocatable);
  ASSERT_EQ(obj.sections.size(), 6u);
  EXPECT_EQ(obj.sections[TinyObject::text].name, ".text");
  EXPECT_EQ(obj.sections[TinyObject::rela_text].name, ".rela.text");
  ASSERT_EQ(obj.symbols.size(), 3u);
  EXPECT_EQ(obj.symbols[1].name, "init_module");
  EXPECT_EQ(obj.symbols[1].record.binding(), 1u);
  EXPECT_EQ(obj.symbols[1].record.kind(), 2u);
  EXPECT_EQ(obj.symbols[2].name, "printk");
  EXPECT_EQ(obj.symbols[2].record.st_shndx, shn_undef);
  ASSERT_EQ(obj.relocations.size(), 1u);
  EXPECT_EQ(obj.relocations[0].target, TinyObject::text);
  EXPECT_EQ(obj.relocations[0].symbol, "printk");
  EXPECT_EQ(obj.relocations[0].record.type(), 4u);
  EXPECT_EQ(obj.relocations[0].record.r_addend, -4);
}

TEST(ElfReader, RefusesEveryOffsetThatLeavesTheFile) {
  struct Case {
    const char* what;
    std::function<void(TinyObject&)> spoil;
    const char* error;
  };
  // The expected text also fixes which check fires first. An offset of ~0ull - 4 plus the 16 bytes
  // of .text wraps round to 11, so a plain comparison of the sum with the file size would accept
  // it. A name table cut to 30 bytes still holds the first three names, but ".text" starts at 27
  // and loses its end, hence section 4.
  const Case cases[] = {
      {"truncated header", [](TinyObject& o) { o.bytes.resize(63); }, "shorter than an ELF header"},
      {"32-bit class", [](TinyObject& o) { o.header().e_ident[ident_class] = 1; },
       "not a little-endian ELF64 file"},
      {"section table past the end", [](TinyObject& o) { o.header().e_shoff = o.bytes.size() - 64; },
       "section headers outside the file"},
      {"section count overflowing the table", [](TinyObject& o) { o.header().e_shnum = 0xffff; },
       "section headers outside the file"},
      {"short section headers", [](TinyObject& o) { o.header().e_shentsize = 40; },
       "section headers shorter than the format's"},
      {"name table index", [](TinyObject& o) { o.header().e_shstrndx = 6; },
       "section name table is not a section"},
      {"section bytes past the end",
       [](TinyObject& o) { o.section(TinyObject::text).sh_size = 1ull << 40; },
       "section 4 lies outside the file"},
      {"section offset wrapping",
       [](TinyObject& o) { o.section(TinyObject::text).sh_offset = ~0ull - 4; },
       "section 4 lies outside the file"},
      {"section name outside the table", [](TinyObject& o) { o.section(TinyObject::text).sh_name = 500; },
       "section 4 has its name outside the name table"},
      {"unterminated name table", [](TinyObject& o) { o.section(TinyObject::shstrtab).sh_size = 30; },
       "section 4 has its name outside the name table"},
      {"name table of no file bytes, placed past the end",
       [](TinyObject& o) {
         // A section without file bytes may carry an offset beyond the file, so the name lookup
         // must not follow it. Even the empty name of section 0 then has no table to lie in.
         o.section(TinyObject::shstrtab).sh_type = sht_nobits;
         o.section(TinyObject::shstrtab).sh_offset = 1ull << 40;
       },
       "section 0 has its name outside the name table"},
      {"symbol names in no table", [](TinyObject& o) { o.section(TinyObject::symtab).sh_link = 9; },
       "symbol table 3 has no names"},
      {"symbol name outside its table",
       [](TinyObject& o) { o.section(TinyObject::strtab).sh_size = 5; },
       "symbol 1 has its name outside its string table"},
      {"relocations of no section", [](TinyObject& o) { o.section(TinyObject::rela_text).sh_info = 6; },
       "relocation section 5 names no section or symbol table"},
      {"relocations against a table that holds no symbols",
       [](TinyObject& o) { o.section(TinyObject::rela_text).sh_link = TinyObject::text; },
       "relocation section 5 names no section or symbol table"},
      {"relocation of a symbol past the table",
       [](TinyObject& o) { o.section(TinyObject::symtab).sh_size = 2 * sizeof(symbol); },
       "relocation in section 5 names a symbol that is not there"},
  };
  for (const auto& c : cases) {
    // A fresh object for each case keeps one case's damage out of the next.
    TinyObject o;
    c.spoil(o);
    Object obj;
    EXPECT_EQ(read_object(o.bytes, obj), c.error) << c.what;
  }
}

}  // namespace
