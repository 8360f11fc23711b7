// sample_kernel_seal IN OUT: writes the checksums of the kernel's loadable segments into its
// .segment_sums section, so that the kernel can check how the loader placed it.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boot/elf64.h"
#include "segment_sums.h"

namespace {

// Returns the exit status, so that main can report and leave in one statement.
int fail(const std::string& m) {
  fprintf(stderr, "sample_kernel_seal: error: %s\n", m.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: sample_kernel_seal IN OUT");
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string text = buf.str();
  std::vector<uint8_t> file(text.begin(), text.end());
  if (file.size() < sizeof(elf64_header)) return fail("not an ELF64 file");
  elf64_header eh;
  memcpy(&eh, file.data(), sizeof eh);
  if (!elf_has_magic(eh) || eh.e_ident[elf_ident_class] != elf_class_64)
    return fail("not an ELF64 file");
  // Compares len with the room left after off instead of adding the two, since a sum of 64-bit
  // header values could wrap. The test of off comes first to keep the subtraction from wrapping:
  // in a 100-byte file, off 90 and len 20 fail because only 10 bytes remain.
  auto in_file = [&](uint64_t off, uint64_t len) { return off <= file.size() && len <= file.size() - off; };
  if (!in_file(eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(elf64_program_header)) ||
      !in_file(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(elf64_section_header)) || eh.e_shstrndx >= eh.e_shnum)
    return fail("header tables outside the file");

  std::vector<elf64_section_header> sh(eh.e_shnum);
  memcpy(sh.data(), file.data() + eh.e_shoff, sh.size() * sizeof(elf64_section_header));
  const elf64_section_header& names = sh[eh.e_shstrndx];
  const elf64_section_header* table = nullptr;
  for (const elf64_section_header& s : sh) {
    // The name offset must lie inside the string table before it is used, and the comparison stops
    // at the table's end even if the last name has no terminator.
    if (s.sh_name < names.sh_size && in_file(names.sh_offset, names.sh_size) &&
        strncmp(reinterpret_cast<const char*>(file.data() + names.sh_offset + s.sh_name), ".segment_sums",
                names.sh_size - s.sh_name) == 0)
      table = &s;
  }
  if (!table || table->sh_size < sizeof(sample::segment_table) || !in_file(table->sh_offset, table->sh_size))
    return fail("no .segment_sums section");
  // The table may itself lie in a loadable segment, so it is zeroed before any sum is taken. The
  // sums then don't depend on what it held, and sealing a sealed file again gives the same result.
  memset(file.data() + table->sh_offset, 0, sizeof(sample::segment_table));

  sample::segment_table t{};
  t.magic = sample::segment_table_magic;
  // Offsets count from the lowest physical address of a loadable segment, so they hold wherever
  // the kernel is placed: segments at 0x1000000 and 0x1200000 get 0 and 0x200000, to which the
  // kernel adds its run base.
  uint64_t base = ~uint64_t{0};
  std::vector<elf64_program_header> ph(eh.e_phnum);
  memcpy(ph.data(), file.data() + eh.e_phoff, ph.size() * sizeof(elf64_program_header));
  for (const elf64_program_header& p : ph)
    if (p.p_type == pt_load && p.p_paddr < base) base = p.p_paddr;
  for (const elf64_program_header& p : ph) {
    if (p.p_type != pt_load) continue;
    if (t.count == sample::segment_table_slots) return fail("more loadable segments than the table holds");
    if (!in_file(p.p_offset, p.p_filesz)) return fail("segment outside the file");
    sample::segment_sum& s = t.segment[t.count++];
    s.offset = p.p_paddr - base;
    // Only bytes present in the file are summed; memory a segment has beyond them is not covered.
    s.bytes = p.p_filesz;
    s.crc = sample::crc32_finish(sample::crc32_feed(sample::crc32_start, file.data() + p.p_offset, p.p_filesz));
  }
  // Stored after the last sum, because filling it in earlier would change the bytes of a segment
  // that contains it.
  memcpy(file.data() + table->sh_offset, &t, sizeof t);

  // Opened only once all checks have passed, so rejected input leaves an existing output file as
  // it was.
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  if (!out) return fail("cannot write output");
  return 0;
}
