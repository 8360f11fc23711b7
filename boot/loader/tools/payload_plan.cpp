#include "payload_plan.h"

#include <zlib.h>

#include "boot/elf64.h"
#include "boot/gzip.h"

#include <algorithm>
#include <cstring>

namespace plan {

namespace {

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
      if (best.empty() || m.size() < best.size()) best = std::move(m);
    }
  return best;
}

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
  z_stream s{};
  if (inflateInit2(&s, -15) != Z_OK) return r;
  std::vector<uint8_t> out(1 << 20);
  uint64_t written = 0;
  r.max_lead = static_cast<int64_t>(0) - static_cast<int64_t>(pos);
  while (pos < length) {
    s.next_in = const_cast<Bytef*>(member + pos);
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
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
  }
  r.unpacked = written;
  inflateEnd(&s);
  return r;
}

bool kernel_span(const std::vector<uint8_t>& elf, KernelSpan& span, std::string& why) {
  elf64_header h;
  if (elf.size() < sizeof h) {
    why = "not an ELF64 file";
    return false;
  }
  std::memcpy(&h, elf.data(), sizeof h);
  if (!elf_has_magic(h) || h.e_ident[elf_ident_class] != elf_class_64) {
    why = "not an ELF64 file";
    return false;
  }
  constexpr uint64_t entry = sizeof(elf64_program_header);
  if (h.e_phentsize != entry || h.e_phoff > elf.size() || uint64_t{h.e_phnum} * entry > elf.size() - h.e_phoff) {
    why = "program header table outside the file";
    return false;
  }
  uint64_t low = UINT64_MAX, high = 0;
  for (uint16_t i = 0; i < h.e_phnum; ++i) {
    elf64_program_header ph;
    std::memcpy(&ph, elf.data() + h.e_phoff + i * entry, sizeof ph);
    if (ph.p_type != pt_load) continue;
    uint64_t paddr = ph.p_paddr;
    uint64_t memsz = ph.p_memsz;
    low = std::min(low, paddr);
    high = std::max(high, paddr + memsz);
  }
  if (low == UINT64_MAX) {
    why = "no PT_LOAD segment";
    return false;
  }
  span.phys_base = low;
  span.run_span = high - low;
  return true;
}

}  // namespace plan
