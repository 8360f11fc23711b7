#include "payload_plan.h"

#include <zlib.h>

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
  if (length <= 9 || member[0] != 0x1f || member[1] != 0x8b || member[2] != 0x08) return r;
  uint64_t pos = 10;
  if (member[3] & 0x08) {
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

namespace {
template <typename T>
T get(const std::vector<uint8_t>& b, uint64_t at) {
  T v{};
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
}  // namespace

bool kernel_span(const std::vector<uint8_t>& elf, KernelSpan& span, std::string& why) {
  if (elf.size() < 64 || std::memcmp(elf.data(), "\x7f" "ELF", 4) != 0 || elf[4] != 2) {
    why = "not an ELF64 file";
    return false;
  }
  uint64_t phoff = get<uint64_t>(elf, 0x20);
  uint16_t phentsize = get<uint16_t>(elf, 0x36);
  uint16_t phnum = get<uint16_t>(elf, 0x38);
  if (phentsize != 56 || phoff > elf.size() || uint64_t{phnum} * 56 > elf.size() - phoff) {
    why = "program header table outside the file";
    return false;
  }
  uint64_t low = UINT64_MAX, high = 0;
  for (uint16_t i = 0; i < phnum; ++i) {
    uint64_t ph = phoff + i * 56u;
    if (get<uint32_t>(elf, ph) != 1) continue;
    uint64_t paddr = get<uint64_t>(elf, ph + 0x18);
    uint64_t memsz = get<uint64_t>(elf, ph + 0x28);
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
