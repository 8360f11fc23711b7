// Feeds arbitrary records and ranges to the loader's range check and compares its verdict with a
// reference that sorts and merges the usable entries in 128-bit arithmetic, where nothing wraps.
// Input: the range's first byte and length (8 bytes each), then the record's bytes (the rest zero).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "boot/boot_params.h"
#include "loader/output_range.h"

namespace {

using u128 = unsigned __int128;
constexpr u128 address_space = u128{1} << 64;

output_range_fault reference(const boot_params& p, uint64_t first, uint64_t bytes) {
  unsigned entries = std::min<unsigned>(p.e820_entries, e820_map_entries);
  bool may_continue = entries == e820_map_entries && p.hdr.setup_data != 0;
  if (entries != 0 && !may_continue) {
    std::vector<std::pair<u128, u128>> ram;  // [base, end), end at most 2^64
    for (unsigned i = 0; i < entries; ++i) {
      const e820_entry e = p.e820_map[i];
      if (e.range_type == e820_usable && e.range_size != 0)
        ram.push_back({e.base_addr, std::min(u128{e.base_addr} + e.range_size, address_space)});
    }
    std::sort(ram.begin(), ram.end());
    u128 at = first, last = u128{first} + bytes;
    for (const auto& r : ram)
      if (r.first <= at && r.second > at) at = r.second;
    if (at < last || last > address_space) return output_range_fault::outside_ram;
  }
  u128 a = u128{p.ext_ramdisk_image} << 32 | p.hdr.ramdisk_image;
  u128 n = u128{p.ext_ramdisk_size} << 32 | p.hdr.ramdisk_size;
  u128 a_end = std::min(a + n, address_space), end = std::min(u128{first} + bytes, address_space);
  if (n != 0 && bytes != 0 && a < end && first < a_end) return output_range_fault::over_initrd;
  return output_range_fault::none;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t first = 0, bytes = 0;
  if (size < 16) return 0;
  std::memcpy(&first, data, 8);
  std::memcpy(&bytes, data + 8, 8);
  if (bytes == 0) return 0;
  boot_params p{};
  std::memcpy(&p, data + 16, std::min(size - 16, sizeof p));
  if (find_output_range_fault(p, first, bytes) != reference(p, first, bytes)) std::abort();
  return 0;
}
