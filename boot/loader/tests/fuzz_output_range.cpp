// Feeds arbitrary records and ranges to the loader's range check and compares its verdict with a
// reference that sorts and merges the usable entries in 128-bit arithmetic, where nothing wraps.
// Input: the output range's first byte and length, the same for the memory used at the load address
// (8 bytes each), then the record's bytes (the rest zero). The seeds beside it are the host test's
// table of cases in this form.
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

bool meet(u128 a, u128 an, u128 b, u128 bn) {
  u128 a_end = std::min(a + an, address_space), b_end = std::min(b + bn, address_space);
  return an != 0 && bn != 0 && a < b_end && b < a_end;
}

output_range_fault reference(const boot_params& p, uint64_t first, uint64_t bytes, memory_range at_load) {
  unsigned entries = p.e820_entries;
  if (entries != 0 && entries < e820_map_entries) {  // a full array may not be the whole map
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
  if (meet(a, n, first, bytes) || meet(a, n, at_load.first, at_load.bytes)) return output_range_fault::over_initrd;
  return output_range_fault::none;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t words[4];
  if (size < sizeof words) return 0;
  std::memcpy(words, data, sizeof words);
  const uint64_t first = words[0], bytes = words[1];
  const memory_range at_load{words[2], words[3]};
  if (bytes == 0) return 0;
  boot_params p{};
  std::memcpy(&p, data + sizeof words, std::min(size - sizeof words, sizeof p));
  if (find_output_range_fault(p, {first, bytes}, at_load) != reference(p, first, bytes, at_load)) std::abort();
  return 0;
}
