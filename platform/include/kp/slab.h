// Memory allocation. kmalloc of a size known at compile time goes to the matching size class of
// `kmalloc_caches` through kmem_cache_alloc_trace; other sizes go through __kmalloc.
#pragma once

#include "types.h"

#define __GFP_WAIT 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_ZERO 0x8000u
#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)

struct kmem_cache;

// Size classes 2^3 .. 2^13; index n serves sizes up to 2^n (1 and 2 are the 96- and 192-byte classes).
#define KMALLOC_SHIFT_HIGH 13
#define KMALLOC_MAX_CACHE_SIZE (1ul << KMALLOC_SHIFT_HIGH)

KP_EXTERN_C_BEGIN
extern kmem_cache* kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
void* kmem_cache_alloc_trace(kmem_cache* cache, gfp_t flags, size_t size);
void* __kmalloc(size_t size, gfp_t flags);
void kfree(const void* ptr);
KP_EXTERN_C_END

static constexpr int kmalloc_index(size_t size) {
  if (!size) return 0;
  if (size <= 8) return 3;
  if (size > 64 && size <= 96) return 1;
  if (size > 128 && size <= 192) return 2;
  for (int shift = 4; shift <= KMALLOC_SHIFT_HIGH; ++shift)
    if (size <= (1ul << shift)) return shift;
  return -1;
}

static inline __attribute__((always_inline)) void* kmalloc(size_t size, gfp_t flags) {
  if (__builtin_constant_p(size) && size && size <= KMALLOC_MAX_CACHE_SIZE)
    return kmem_cache_alloc_trace(kmalloc_caches[kmalloc_index(size)], flags, size);
  return __kmalloc(size, flags);
}

static inline __attribute__((always_inline)) void* kzalloc(size_t size, gfp_t flags) {
  return kmalloc(size, flags | __GFP_ZERO);
}
