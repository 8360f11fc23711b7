/*
 * Packs a kernel image as a gzip member and works out how far above the output address the
 * loader's copy must sit, so that unpacking in place destroys nothing still needed. On the packing
 * side, members are built, compared by size, checked by inflating them again and measured for how
 * far output runs ahead of input. On the layout side, read_kernel reduces an ELF file to segments
 * relative to its lowest address, and choose_copy_offset takes that result to pick the offset. No
 * state is shared: everything passes through arguments and results.
 */
#include "payload_plan.h"

#include <zlib.h>

#include "boot/elf64.h"
#include "boot/layout.h"
#include "boot/gzip.h"
#include "loader/placement.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace plan {

namespace {

// Window bits of 15 + 16 make zlib write the gzip header and trailer itself. The buffer is sized
// from deflateBound, so a single Z_FINISH call can complete the stream.
std::vector<uint8_t> zlib_member(const std::vector<uint8_t>& data, int mem_level, int strategy) {
  z_stream s{};
  deflateInit2(&s, 9, Z_DEFLATED, 15 + 16, mem_level, strategy);
  std::vector<uint8_t> out(deflateBound(&s, data.size()) + 64);
  s.next_in = const_cast<Bytef*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

}  // namespace

std::vector<uint8_t> gzip_member(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> best;
  for (int mem_level : {9})
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED}) {
      auto m = zlib_member(data, mem_level, strategy);
      // The strict comparison keeps the earlier strategy when two members are equally long.
      if (best.empty() || m.size() < best.size()) best = std::move(m);
    }
  return best;
}

// Accepts only a member without optional header fields, since flg must be 0, with nothing after
// its trailer.
bool member_holds(const std::vector<uint8_t>& member, const std::vector<uint8_t>& data) {
  gzip_member_header h;
  if (member.size() < sizeof h + sizeof(gzip_member_trailer)) return false;
  std::memcpy(&h, member.data(), sizeof h);
  if (!gzip_header_opens_member(h) || h.flg != 0) return false;
  // The extra byte exposes a member that unpacks to more than data: total_out then differs or the
  // stream does not end. It also keeps the buffer non-empty when data is empty.
  std::vector<uint8_t> out(data.size() + 1);
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;  // gzip framing: zlib checks the trailer
  z.next_in = const_cast<Bytef*>(member.data());
  z.avail_in = static_cast<uInt>(member.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  bool whole = rc == Z_STREAM_END && z.avail_in == 0 && z.total_out == data.size();
  inflateEnd(&z);
  return whole && std::memcmp(out.data(), data.data(), data.size()) == 0;
}

// The trailer's CRC-32 covers only the unpacked data, so changing the time leaves it valid.
void clear_member_time(std::vector<uint8_t>& member) {
  if (member.size() >= sizeof(gzip_member_header))
    std::memset(member.data() + offsetof(gzip_member_header, mtime), 0, sizeof(gzip_member_header::mtime));
}

// The first of equally small candidates wins. An empty list also gives 0, which is then no valid
// index.
size_t choose_payload(const std::vector<Candidate>& candidates) {
  size_t chosen = 0;
  for (size_t i = 1; i < candidates.size(); ++i)
    if (candidates[i].member.size() < candidates[chosen].member.size()) chosen = i;
  return chosen;
}

// Finds the largest value of bytes written minus bytes consumed. With the member that many bytes
// above the output, writing never passes the next unread byte. The result stays incomplete when
// the header is refused or the deflate stream breaks off; the trailer is not checked.
Inplace measure_inplace(const uint8_t* member, uint64_t length) {
  Inplace r;
  gzip_member_header header;
  if (length < sizeof header) return r;
  std::memcpy(&header, member, sizeof header);
  if (!gzip_header_opens_member(header)) return r;
  uint64_t pos = sizeof header;
  if (header.flg & gzip_flag_fname) {
    while (pos < length && member[pos] != 0) ++pos;
    if (pos == length) return r;
    ++pos;
  }
  // Negative window bits select raw deflate, because the header has already been stepped over by
  // hand.
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return r;
  std::vector<uint8_t> out(1 << 20);
  uint64_t written = 0;
  // Before any output the lead is negative: with a 10-byte header and no name it starts at -10.
  r.max_lead = static_cast<int64_t>(0) - static_cast<int64_t>(pos);
  while (pos < length) {
    s.next_in = const_cast<Bytef*>(member + pos);
    // One input byte per round ties the output to the exact byte that released it; larger pieces
    // would hide peaks in between.
    s.avail_in = 1;
    int rc;
    do {  // everything this byte lets out, in as many output pieces as it takes
      s.next_out = out.data();
      s.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&s, Z_NO_FLUSH);
      written += out.size() - s.avail_out;
    } while (rc == Z_OK && s.avail_out == 0);
    if (s.avail_in == 0) ++pos;
    r.max_lead = std::max(r.max_lead, static_cast<int64_t>(written) - static_cast<int64_t>(pos));
    if (rc == Z_STREAM_END) {
      r.complete = true;
      break;
    }
    // Z_BUF_ERROR only means that no progress was possible, as when the last piece exactly filled
    // the buffer and nothing was left to let out.
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  r.unpacked = written;
  inflateEnd(&s);
  return r;
}

namespace {

constexpr uint64_t page_bytes = 4096;
constexpr uint64_t output_alignment = KERNEL_MIN_ALIGNMENT;  // what the loader's output address has at least

// Needs a power of two in to: 0x1001 aligned to 0x1000 gives 0x2000.
uint64_t align_up(uint64_t v, uint64_t to) { return (v + to - 1) & ~(to - 1); }

std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace

// On refusal, why holds the reason and kernel is left untouched, as it is filled only after the
// last check.
bool read_kernel(const std::vector<uint8_t>& elf, Kernel& kernel, std::string& why) {
  elf64_header h;
  if (elf.size() < sizeof h || (std::memcpy(&h, elf.data(), sizeof h), !elf_has_magic(h))) {
    why = "not an ELF file";
    return false;
  }
  if (h.e_ident[elf_ident_class] != elf_class_64) {
    why = "not an ELF64 file (class byte " + std::to_string(h.e_ident[elf_ident_class]) + ")";
    return false;
  }
  if (h.e_ident[elf_ident_data] != elf_data_lsb) {
    why = "not a little-endian ELF file";
    return false;
  }
  if (h.e_machine != elf_machine_x86_64) {
    why = "not an x86-64 file (machine " + std::to_string(h.e_machine) + ")";
    return false;
  }
  constexpr uint64_t entry = sizeof(elf64_program_header);
  // The offset is compared first so that the subtraction cannot wrap.
  if (h.e_phentsize != entry || h.e_phoff > elf.size() || uint64_t{h.e_phnum} * entry > elf.size() - h.e_phoff) {
    why = "program header table outside the file";
    return false;
  }
  std::vector<elf64_program_header> loads;
  for (uint16_t i = 0; i < h.e_phnum; ++i) {
    elf64_program_header ph;
    std::memcpy(&ph, elf.data() + h.e_phoff + i * entry, sizeof ph);
    if (ph.p_type != pt_load) continue;
    if (ph.p_offset > elf.size() || ph.p_filesz > elf.size() - ph.p_offset) {
      why = "PT_LOAD segment " + std::to_string(i) + " lies outside the file";
      return false;
    }
    // The second test catches an address range that wraps past 2^64.
    if (ph.p_filesz > ph.p_memsz || ph.p_paddr + ph.p_memsz < ph.p_paddr) {
      why = "PT_LOAD segment " + std::to_string(i) + " has a bad size";
      return false;
    }
    loads.push_back(ph);
  }
  if (loads.empty()) {
    why = "no PT_LOAD segment";
    return false;
  }
  uint64_t low = UINT64_MAX, high = 0;
  for (const auto& ph : loads) {
    low = std::min(low, ph.p_paddr);
    high = std::max(high, ph.p_paddr + ph.p_memsz);
  }
  if (h.e_entry != low) {
    why = "entry " + hex(h.e_entry) + " is not the lowest p_paddr " + hex(low) +
          " (the loader starts the kernel at its first byte)";
    return false;
  }
  if (low % output_alignment != 0) {
    why = "lowest p_paddr " + hex(low) + " is not a multiple of 2 MiB";
    return false;
  }
  // Compares memory sizes, so a zero-filled tail running into another segment counts as overlap
  // too.
  for (size_t i = 0; i < loads.size(); ++i)
    for (size_t j = i + 1; j < loads.size(); ++j)
      if (loads[i].p_memsz && loads[j].p_memsz &&
          ranges_overlap(loads[i].p_paddr, loads[i].p_memsz, loads[j].p_paddr, loads[j].p_memsz)) {
        why = "PT_LOAD segments at " + hex(loads[i].p_paddr) + " and " + hex(loads[j].p_paddr) + " overlap";
        return false;
      }
  // The loader moves the segments inside the unpacked image; the build refuses what it would refuse.
  std::vector<segment_move> moves;
  // Destinations are relative to the lowest address: with low at 0x1000000, a segment for
  // 0x1002000 moves to 0x2000.
  for (const auto& ph : loads)
    if (ph.p_filesz) moves.push_back({ph.p_offset, ph.p_paddr - low, ph.p_filesz});
  order_segment_moves(moves.data(), static_cast<unsigned>(moves.size()));
  if (!moves_in_safe_order(moves.data(), static_cast<unsigned>(moves.size()))) {
    why = "its segments cannot be moved into place in any order the loader uses";
    return false;
  }
  kernel.phys_base = low;
  kernel.run_span = high - low;
  kernel.loads.clear();
  for (const auto& ph : loads) kernel.loads.push_back({ph.p_offset, ph.p_paddr - low, ph.p_filesz, ph.p_memsz});
  return true;
}

// Picks the smallest page-aligned distance from the output to the loader's copy that meets both
// the in-place lead and the segment destinations.
bool choose_copy_offset(const Kernel& kernel, int64_t inplace_excess, const LoaderLink& link, uint64_t& offset,
                        std::string& why) {
  const uint64_t payload_end = link.payload_offset + link.payload_length;  // from the copy base
  const uint64_t excess = inplace_excess > 0 ? static_cast<uint64_t>(inplace_excess) : 0;
  uint64_t floor = page_bytes;
  // Example: excess 0x5800 and payload offset 0x1000 leave 0x4800, rounded up to 0x5000, which
  // puts the payload at 0x6000.
  if (excess > link.payload_offset + page_bytes) floor = align_up(excess - link.payload_offset, page_bytes);
  auto fits = [&](uint64_t c) {
    for (const auto& s : kernel.loads) {
      if (s.filesz == 0) continue;
      // A segment may cover payload bytes, which are used up by the time segments move, but not
      // the rest of the copy behind them.
      bool below_payload_end = s.to + s.filesz <= c + payload_end;
      bool above_loader = s.to >= c + link.span_bytes;
      if (!below_payload_end && !above_loader) return false;
    }
    return true;
  };
  // Raising the offset helps only when a segment's end drops below the payload's end, so those
  // points and the floor suffice. A segment ending at 0x9400 with payload_end 0x3000 gives 0x6400,
  // rounded to 0x7000.
  std::vector<uint64_t> candidates = {floor};
  for (const auto& s : kernel.loads)
    if (s.filesz && s.to + s.filesz > payload_end)
      candidates.push_back(std::max(floor, align_up(s.to + s.filesz - payload_end, page_bytes)));
  std::sort(candidates.begin(), candidates.end());
  // The largest candidate puts every segment below the payload's end, so one always fits.
  offset = *std::find_if(candidates.begin(), candidates.end(), fits);
  // The memory must hold both the loader's copy and the running kernel, including its zero-filled
  // tails.
  uint64_t init_size = std::max(offset + link.span_bytes, kernel.run_span);
  if (init_size > 0xffffffffu) {
    why = "init_size " + hex(init_size) + " does not fit its 32-bit header field";
    return false;
  }
  return true;
}

}  // namespace plan
