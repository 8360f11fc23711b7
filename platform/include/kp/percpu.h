// Per-CPU data. A per-CPU pointer plus a processor's entry of `__per_cpu_offset` is that processor's
// instance; `this_cpu_off` is the running processor's entry, read through the per-CPU segment.
#pragma once

#include "types.h"

#define NR_CPUS 64
#define KP_BITS_PER_LONG 64

struct cpumask {
  unsigned long bits[NR_CPUS / KP_BITS_PER_LONG];
};

KP_EXTERN_C_BEGIN
extern unsigned long __per_cpu_offset[NR_CPUS];
extern unsigned long this_cpu_off;
extern const cpumask* const cpu_possible_mask;
extern int nr_cpu_ids;
// First set bit at or after offset in a bitmap of size bits, or size when there is none.
unsigned long find_next_bit(const unsigned long* bitmap, unsigned long size, unsigned long offset);
void* __alloc_percpu(size_t size, size_t align);
void free_percpu(void* ptr);
#if KP_HOSTED
// The host model has no per-CPU segment: the running processor is the calling thread's.
unsigned long kp_host_this_cpu_off(void);
#endif
KP_EXTERN_C_END

static inline unsigned long kp_this_cpu_offset(void) {
#if KP_HOSTED
  return kp_host_this_cpu_off();
#else
  unsigned long offset;
  asm volatile("movq %%gs:this_cpu_off, %0" : "=r"(offset));
  return offset;
#endif
}

template <typename T>
static inline T* kp_percpu_at(T* ptr, unsigned long offset) {
  return reinterpret_cast<T*>(reinterpret_cast<unsigned long>(ptr) + offset);
}

#define per_cpu_ptr(ptr, cpu) kp_percpu_at((ptr), __per_cpu_offset[(cpu)])
#define this_cpu_ptr(ptr) kp_percpu_at((ptr), kp_this_cpu_offset())

static inline int cpumask_next(int n, const cpumask* mask) {
  return (int)find_next_bit(mask->bits, (unsigned long)nr_cpu_ids, (unsigned long)(n + 1));
}

// Every possible processor once, in ascending number.
#define for_each_possible_cpu(cpu) \
  for ((cpu) = -1; (cpu) = cpumask_next((cpu), cpu_possible_mask), (cpu) < nr_cpu_ids;)

template <typename T>
static inline T* alloc_percpu_of(void) {
  return static_cast<T*>(__alloc_percpu(sizeof(T), alignof(T)));
}
