// Decoding of 8-byte segment descriptors, so that tests state what a table entry means (base, limit,
// type and access, flags) instead of repeating its bits.
#pragma once

#include <cstdint>
#include <ostream>

struct SegmentDescriptor {
  uint32_t base;
  uint32_t limit;         // 20 bits, in units the granularity flag names
  uint8_t type;           // access bits 0-3: for code or data accessed, read/write, execute...; else the system type
  bool code_or_data;      // S: a code or data segment rather than a system one
  uint8_t privilege;      // DPL
  bool present;
  bool available;         // AVL
  bool long_mode;         // L
  bool default_32;        // D/B
  bool granularity_4k;    // G
  bool operator==(const SegmentDescriptor&) const = default;
};

inline SegmentDescriptor decode_segment_descriptor(uint64_t d) {
  SegmentDescriptor s;
  s.base = static_cast<uint32_t>((d >> 16 & 0xffffff) | (d >> 56 & 0xff) << 24);
  s.limit = static_cast<uint32_t>((d & 0xffff) | (d >> 48 & 0xf) << 16);
  s.type = static_cast<uint8_t>(d >> 40 & 0xf);
  s.code_or_data = (d >> 44 & 1) != 0;
  s.privilege = static_cast<uint8_t>(d >> 45 & 3);
  s.present = (d >> 47 & 1) != 0;
  s.available = (d >> 52 & 1) != 0;
  s.long_mode = (d >> 53 & 1) != 0;
  s.default_32 = (d >> 54 & 1) != 0;
  s.granularity_4k = (d >> 55 & 1) != 0;
  return s;
}

inline void PrintTo(const SegmentDescriptor& s, std::ostream* os) {
  *os << std::hex << "{base " << s.base << ", limit " << s.limit << ", type " << unsigned{s.type}
      << (s.code_or_data ? ", code/data" : ", system") << ", dpl " << unsigned{s.privilege}
      << (s.present ? ", present" : "") << (s.available ? ", avl" : "") << (s.long_mode ? ", L" : "")
      << (s.default_32 ? ", D" : "") << (s.granularity_4k ? ", G" : "") << "}" << std::dec;
}
