#include "loader/output_range.h"

#include "boot/boot_params.h"
#include "boot/link_words.h"
#include "loader/console.h"
#include "loader/unpack.h"

namespace {

// True when [a, a + an) and [b, b + bn) share a byte, for any values: a range whose end would lie past
// 2^64 reaches to the end of the address space instead of wrapping to its start.
bool ranges_meet(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) {
  if (an == 0 || bn == 0) return false;
  return a <= b ? b - a < an : a - b < bn;
}

// True when the usable entries of the map, joined where they touch or overlap, cover every byte of
// [first, first + bytes). The map may be in any order: each pass moves `at` to the end of an entry
// that holds it, until the range is covered or no entry holds `at`.
bool covered_by_ram(const e820_entry* map, unsigned entries, uint64_t first, uint64_t bytes) {
  uint64_t at = first;
  uint64_t left = bytes;
  for (bool moved = true; moved;) {
    moved = false;
    for (unsigned i = 0; i < entries; ++i) {
      const e820_entry e = map[i];  // packed: read by value
      if (e.range_type != e820_usable || e.base_addr > at || at - e.base_addr >= e.range_size) continue;
      uint64_t room = e.range_size - (at - e.base_addr);  // from at to the entry's end
      // An entry reaching past 2^64 ends at the end of the address space, which no range passes.
      if (room > ~at) return left - 1 <= ~at;
      if (room >= left) return true;
      at += room;
      left -= room;
      moved = true;
    }
  }
  return false;
}

}  // namespace

output_range_fault find_output_address_fault(uint64_t output) {
  if (output & (output_alignment - 1)) return output_range_fault::misaligned;
  if (output > output_address_limit) return output_range_fault::too_high;
  return output_range_fault::none;
}

output_range_fault find_output_range_fault(const boot_params& params, memory_range output, memory_range at_load) {
  // A full array (a count of 128, or more than the array holds) may not be the whole map: the ranges
  // beyond it are lost on the way through setup and carried in setup_data on the UEFI paths, which the
  // loader does not read. Then a range the array does not cover is not proven outside RAM.
  unsigned entries = params.e820_entries;
  bool whole_map = entries != 0 && entries < e820_map_entries;
  if (whole_map && !covered_by_ram(params.e820_map, entries, output.first, output.bytes))
    return output_range_fault::outside_ram;

  uint64_t initrd = uint64_t{params.ext_ramdisk_image} << 32 | params.hdr.ramdisk_image;
  uint64_t initrd_bytes = uint64_t{params.ext_ramdisk_size} << 32 | params.hdr.ramdisk_size;
  if (ranges_meet(output.first, output.bytes, initrd, initrd_bytes) ||
      ranges_meet(at_load.first, at_load.bytes, initrd, initrd_bytes))
    return output_range_fault::over_initrd;
  return output_range_fault::none;
}

void halt_on_output_fault(output_range_fault fault) {
  switch (fault) {
    case output_range_fault::misaligned: fatal_halt("Destination address inappropriately aligned");
    case output_range_fault::too_high: fatal_halt("Destination address too large");
    case output_range_fault::outside_ram: fatal_halt("Not enough usable memory to unpack the kernel");
    case output_range_fault::over_initrd: fatal_halt("Kernel would be unpacked over the initrd");
    case output_range_fault::none: break;
  }
}

void check_output_range(boot_params* params, uint64_t output, uint64_t load, uint64_t load_bytes) {
  start_console(params);
  halt_on_output_fault(find_output_address_fault(output));
  halt_on_output_fault(find_output_range_fault(*params, {output, unpack_init_size}, {load, load_bytes}));
}
