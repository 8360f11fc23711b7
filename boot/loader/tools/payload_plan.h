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

// True when the member is one the loader's reader takes (FLG 0: no optional field) and inflates, with
// its trailer's CRC-32 and ISIZE right, to exactly data.
bool member_holds(const std::vector<uint8_t>& member, const std::vector<uint8_t>& data);

// Clears the header's MTIME: an encoder that records when it ran would make two builds of the same
// kernel proper differ (the trailer's CRC-32 covers the inflated bytes, not the header).
void clear_member_time(std::vector<uint8_t>& member);

// One encoder's member.
struct Candidate {
  std::string encoder;
  std::vector<uint8_t> member;
};
// The smallest candidate; of equal sizes, the first. Only the members' bytes decide, so two builds of
// the same kernel proper with the same encoders choose the same member.
size_t choose_payload(const std::vector<Candidate>& candidates);

struct Inplace {
  uint64_t unpacked = 0;  // bytes the member inflates to (as far as it inflates)
  // Largest value, at any moment of inflation, of (bytes written) - (offset in the member of the
  // first byte not yet read). The output start must lie more than this below the member.
  int64_t max_lead = 0;
  bool complete = false;  // the deflate stream ended
};
// Follows inflation one input byte at a time, the way the loader's reader takes the member apart.
Inplace measure_inplace(const uint8_t* member, uint64_t length);

struct LoadSegment {
  uint64_t offset = 0;  // p_offset
  uint64_t to = 0;      // p_paddr - phys_base: where the loader places it, from the output address
  uint64_t filesz = 0;
  uint64_t memsz = 0;
};

struct Kernel {
  uint64_t phys_base = 0;  // lowest p_paddr of the PT_LOAD segments, also e_entry
  uint64_t run_span = 0;   // highest p_paddr + p_memsz, less phys_base
  std::vector<LoadSegment> loads;
};
// The kernel proper as the loader will place it. False with the problem named when the loader could
// not start it: not an ELF64 x86-64 file, no PT_LOAD segment, a segment outside the file, entry not
// at the lowest p_paddr, that address not a multiple of 2 MiB, segments overlapping in memory, or
// moves the loader cannot order.
bool read_kernel(const std::vector<uint8_t>& elf, Kernel& kernel, std::string& why);

// What the loader's link fixed, measured from the loader start.
struct LoaderLink {
  uint64_t payload_offset = 0;
  uint64_t payload_length = 0;
  uint64_t span_bytes = 0;  // loader_span_bytes: code, data, heap, stack and page tables
};
// The smallest loader_copy_offset, a multiple of 4096 and at least one page, that lets inflation run
// in place (more than inplace_excess between the output and every unread payload byte) and places
// every segment's file bytes where the loader may write them: below the payload's end or above the
// loader's span in the copy. Such an offset always exists; false with the reason only when init_size
// would not fit its 32-bit header field.
bool choose_copy_offset(const Kernel& kernel, int64_t inplace_excess, const LoaderLink& link, uint64_t& offset,
                        std::string& why);

}  // namespace plan
