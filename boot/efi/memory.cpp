// Firmware memory services over the memory map.
#include "efi/memory.h"

#include "efi/firmware.h"

namespace {

constexpr uint64_t first_map_allowance = 0x500;  // 32 descriptors of the published size
// Added on top of every size tried, because allocating the buffer from the pool can itself add an
// entry to the map. The first buffer is therefore 0x500 + 0x28 = 0x528 bytes.
constexpr uint64_t map_slack = 0x28;

// Anything below a page, 0 and 1 included, becomes 4096. Larger values pass unchanged and must be
// powers of two, since both allocators round with ~(align - 1).
uint64_t effective_alignment(uint64_t align) { return align < efi_page_bytes ? efi_page_bytes : align; }

// End of a usable region, or 0 when it is not usable or its end does not fit in 64 bits.
uint64_t usable_region_end(const efi_memory_descriptor* d, uint64_t pages) {
  if (d->type != efi_conventional_memory || d->number_of_pages < pages) return 0;
  uint64_t start = d->physical_start;
  // Divides instead of multiplying so that the test itself cannot overflow. One page at
  // 0xfffffffffffff000 is rejected: (~0 - start) / 4096 is 0, and its end would wrap to 0.
  if (d->number_of_pages > (~0ull - start) / efi_page_bytes) return 0;
  return start + d->number_of_pages * efi_page_bytes;
}

efi_status allocate_at(uint64_t address, uint64_t pages) {
  // AllocatePages takes the wanted address through a pointer it may also write, so it gets a local
  // copy.
  uint64_t a = address;
  return call_firmware<&firmware_access::allocate_pages>(efi_allocate_address, efi_loader_data, pages, &a);
}

}  // namespace

efi_status fetch_memory_map(void** map, uint64_t* map_size, uint64_t* descriptor_size, uint32_t* version,
                            uint64_t* key) {
  uint64_t allowance = first_map_allowance;
  for (;;) {
    uint64_t buffer_size = allowance + map_slack;
    efi_memory_descriptor* buffer = nullptr;
    efi_status status = allocate_pool_buffer(buffer_size, &buffer);
    if (status != efi_success) return status;
    // size goes in as the buffer's capacity and comes back as the bytes used or needed. The
    // results stay in locals, so a failed call leaves the caller's variables untouched.
    uint64_t size = buffer_size, got_key = 0, got_descriptor_size = 0;
    uint32_t got_version = 0;
    status = call_firmware<&firmware_access::get_memory_map>(&size, buffer, &got_key, &got_descriptor_size,
                                                             &got_version);
    if (status == efi_buffer_too_small) {
      free_pool_buffer(buffer);
      // size now holds what the firmware needs; the next round adds the slack again and allocates
      // a fresh buffer.
      allowance = size;
      continue;
    }
    if (status != efi_success) {
      free_pool_buffer(buffer);
      return status;
    }
    // The firmware cannot have written past the buffer; a larger count is not believed.
    if (size > buffer_size) size = buffer_size;
    if (key) *key = got_key;
    if (version) *version = got_version;
    *map = buffer;
    *map_size = size;
    *descriptor_size = got_descriptor_size;
    return efi_success;
  }
}

efi_status alloc_pages_top_down(uint64_t size, uint64_t align, uint64_t* address, uint64_t max) {
  void* map;
  uint64_t map_size, descriptor_size;
  efi_status status = fetch_memory_map(&map, &map_size, &descriptor_size, nullptr, nullptr);
  if (status != efi_success) return status;
  const uint64_t pages = page_count(size);
  align = effective_alignment(align);
  const uint64_t count = memory_map_descriptor_count(map_size, descriptor_size);

  // Each pass rescans the same map snapshot for the highest candidate under max. With a nonzero
  // size a refusal makes the next candidate lower than the last, so the loop ends in a grant or
  // with nothing left.
  for (;;) {
    uint64_t best = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const efi_memory_descriptor* d = memory_map_descriptor(map, descriptor_size, i);
      uint64_t end = usable_region_end(d, pages);
      if (end == 0) continue;
      if (end > max) end = max;
      uint64_t start = d->physical_start;
      // size > end is tested first, so that end - size cannot wrap.
      if (size > end || start > end - size) continue;
      // Rounds down to the alignment: end 0x9f000, size 0x2000 and align 0x4000 give 0x9d000, then
      // 0x9c000.
      uint64_t candidate = (end - size) & ~(align - 1);
      // Rounding may have dropped below the region's start. Address 0 is refused because best uses
      // 0 for "nothing found".
      if (candidate < start || candidate == 0 || candidate <= best) continue;
      best = candidate;
    }
    if (best == 0) {
      free_pool_buffer(map);
      return efi_not_found;
    }
    if (allocate_at(best, pages) == efi_success) {
      *address = best;
      free_pool_buffer(map);
      return efi_success;
    }
    // Refused: every later try must end at or below the refused address, so the scan ends.
    max = best;
  }
}

efi_status alloc_pages_bottom_up(uint64_t size, uint64_t align, uint64_t* address) {
  void* map;
  uint64_t map_size, descriptor_size;
  efi_status status = fetch_memory_map(&map, &map_size, &descriptor_size, nullptr, nullptr);
  if (status != efi_success) return status;
  align = effective_alignment(align);
  const uint64_t pages = page_count(size);
  const uint64_t count = memory_map_descriptor_count(map_size, descriptor_size);

  for (uint64_t i = 0; i < count; ++i) {
    const efi_memory_descriptor* d = memory_map_descriptor(map, descriptor_size, i);
    uint64_t end = usable_region_end(d, pages);
    if (end == 0) continue;
    // Address 0 is never handed out: a region there gives its first candidate at align.
    uint64_t start = d->physical_start == 0 ? 8 : d->physical_start;
    // Skips a region whose start would wrap past 64 bits when rounded up.
    if (start > ~0ull - (align - 1)) continue;
    // A region at 0 enters as 8, so with align 0x1000 it gives 0x1007, then 0x1000.
    uint64_t candidate = (start + align - 1) & ~(align - 1);
    // The first test keeps end - candidate from wrapping when rounding up passed the region's end.
    if (candidate > end || size > end - candidate) continue;
    if (allocate_at(candidate, pages) == efi_success) {
      *address = candidate;
      free_pool_buffer(map);
      return efi_success;
    }
  }
  free_pool_buffer(map);
  return efi_not_found;
}

void release_pages(uint64_t size, uint64_t address) {
  if (size == 0) return;
  // The page count is derived again from size, so callers must pass the byte size they allocated
  // with.
  call_firmware<&firmware_access::free_pages>(address, page_count(size));
}
