// The module-file reader on arbitrary bytes: it reads nothing outside the file (ASan watches every
// access), and whatever it accepts lies inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "elf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  kp::elf::Object obj;
  if (!kp::elf::read_object(bytes, obj).empty()) return 0;
  for (const auto& s : obj.sections) {
    if (s.header.sh_type == kp::elf::sht_nobits) continue;
    if (s.header.sh_offset > size || s.header.sh_size > size - s.header.sh_offset) std::abort();
  }
  for (const auto& r : obj.relocations)
    if (r.target >= obj.sections.size()) std::abort();
  return 0;
}
