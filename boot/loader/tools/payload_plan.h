// Build-side planning of the loader's payload: compressing the kernel proper into one gzip member,
// measuring how far in-place inflation lets the output run ahead of the payload bytes it has read,
// and the kernel proper's link address and run span.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace plan {

// One gzip member: FLG 0, MTIME 0, XFL 2, OS 3, deflate at level 9 with the largest window and memory.
std::vector<uint8_t> gzip_member(const std::vector<uint8_t>& data);

struct Inplace {
  uint64_t unpacked = 0;  // bytes the member inflates to (as far as it inflates)
  // Largest value, at any moment of inflation, of (bytes written) - (offset in the member of the
  // first byte not yet read). The output start must lie more than this below the member.
  int64_t max_lead = 0;
  bool complete = false;  // the deflate stream ended
};
// Follows inflation one input byte at a time, the way the loader's reader takes the member apart.
Inplace measure_inplace(const uint8_t* member, uint64_t length);

struct KernelSpan {
  uint64_t phys_base = 0;  // lowest p_paddr of the PT_LOAD segments
  uint64_t run_span = 0;   // highest p_paddr + p_memsz, less phys_base
};
// False with a reason when the file is no ELF64 with a PT_LOAD segment.
bool kernel_span(const std::vector<uint8_t>& elf, KernelSpan& span, std::string& why);

}  // namespace plan
