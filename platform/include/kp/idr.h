// The ID allocator: maps small non-negative numbers to pointers.
#pragma once

#include "spinlock.h"
#include "types.h"

struct idr_layer;

// The kernel proper's record; a module only defines it (empty) and passes its address.
struct idr {
  idr_layer* hint;
  idr_layer* top;
  int layers;
  int cur;
  spinlock_t lock;
  int id_free_cnt;
  idr_layer* id_free;
};
static_assert(offsetof(idr, lock) == 24);
static_assert(offsetof(idr, id_free) == 32);
static_assert(sizeof(idr) == 40);

#define DEFINE_IDR(name) struct idr name KP_SYMBOL(name) = {nullptr, nullptr, 0, 0, {{0}}, 0, nullptr}

KP_EXTERN_C_BEGIN
// Reserves memory (allocation flags gfp) so that the next idr_alloc with a non-sleeping flag word
// need not allocate.
void idr_preload(gfp_t gfp);
// Lowest free number in [start, end) (end <= 0: no upper limit) now mapped to ptr, or -ENOSPC,
// -ENOMEM, -EINVAL.
int idr_alloc(struct idr* idr, void* ptr, int start, int end, gfp_t gfp);
void idr_remove(struct idr* idr, int id);
KP_EXTERN_C_END

// Ends the section idr_preload began; the kernel proper only re-enables preemption here.
static inline void idr_preload_end(void) {}

#ifndef GFP_NOWAIT
#define GFP_NOWAIT 0u
#endif
