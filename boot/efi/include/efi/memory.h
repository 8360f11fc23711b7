// Firmware memory services: the memory map, and whole-page blocks of loader data at addresses the
// stub picks from it (highest below a limit, or first in map order). Nothing here prints; callers
// report failures.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/uefi.h"

// Descriptors are read only when the reported descriptor size holds the three fields read (type,
// physical_start, number_of_pages); a smaller size makes the map count as empty.
inline constexpr uint64_t memory_map_min_descriptor_bytes = offsetof(efi_memory_descriptor, number_of_pages) + 8;

// The number of whole descriptors in map_size bytes; 0 when descriptor_size is too small to read.
inline uint64_t memory_map_descriptor_count(uint64_t map_size, uint64_t descriptor_size) {
  if (descriptor_size < memory_map_min_descriptor_bytes) return 0;
  return map_size / descriptor_size;
}

inline const efi_memory_descriptor* memory_map_descriptor(const void* map, uint64_t descriptor_size, uint64_t i) {
  return reinterpret_cast<const efi_memory_descriptor*>(static_cast<const uint8_t*>(map) + i * descriptor_size);
}

// Pages for size bytes: 1 to 4096 give 1.
inline uint64_t page_count(uint64_t size) { return size / efi_page_bytes + (size % efi_page_bytes != 0); }

// On success *map is a pool buffer the caller frees with FreePool, *map_size the bytes of descriptors
// in it; version and key are stored only where given. On failure nothing is held.
efi_status fetch_memory_map(void** map, uint64_t* map_size, uint64_t* descriptor_size, uint32_t* version,
                            uint64_t* key);
// size bytes (whole pages) at the highest address aligned to align (at least 4096) whose block ends
// at or below max.
efi_status alloc_pages_top_down(uint64_t size, uint64_t align, uint64_t* address, uint64_t max);
// size bytes (whole pages) at the aligned start of the first conventional region in map order that
// holds them and that the firmware grants.
efi_status alloc_pages_bottom_up(uint64_t size, uint64_t align, uint64_t* address);
// Frees a block from one of the allocators, given the same byte size; size 0 does nothing.
void release_pages(uint64_t size, uint64_t address);
