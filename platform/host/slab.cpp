// kmalloc size classes and kfree, with every live block tracked so that tests find leaks.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "kp/slab.h"
#include "kp_host/model.h"
#include "model_internal.h"

// Models the slab allocator on top of malloc: both allocation entry points end in allocate, which
// records the block in a mutex-guarded table, and kfree accepts just the pointers found there. The
// size-class caches serve as size limits and hold no memory of their own. Whatever remains in the
// table counts as live until it is freed or forgotten.
struct kmem_cache {
  std::size_t object_size;
};

namespace {
// From index 3 on, class n holds 2^n bytes (index 5 is 32); indexes 1 and 2 hold the in-between
// sizes 96 and 192.
kmem_cache size_classes[KMALLOC_SHIFT_HIGH + 1] = {
    {0}, {96}, {192}, {8}, {16}, {32}, {64}, {128}, {256}, {512}, {1024}, {2048}, {4096}, {8192}};

std::mutex slab_mutex;
std::map<const void*, std::size_t> live;

// Blocks the caller did not ask to be zeroed are filled with this, so code that relies on zeroing
// it did not ask for shows up in tests.
constexpr unsigned char kPoison = 0xa5;

void* allocate(const char* service, std::size_t size, gfp_t flags) {
  if ((flags & __GFP_WAIT) && !kp::host::local_irqs_enabled())
    kp::host::report_misuse(std::string(service) + ": sleeping allocation with local interrupts off");
  if (kp::host::should_fail(service)) return nullptr;
  // A zero-byte request still gets a block of its own, so it has a unique key in the table.
  void* block = std::malloc(size ? size : 1);
  if (!block) return nullptr;
  std::memset(block, (flags & __GFP_ZERO) ? 0 : kPoison, size);
  std::lock_guard<std::mutex> guard(slab_mutex);
  live[block] = size;
  return block;
}
}  // namespace

extern "C" {
kmem_cache* kmalloc_caches[KMALLOC_SHIFT_HIGH + 1] = {
    nullptr,           &size_classes[1],  &size_classes[2],  &size_classes[3],  &size_classes[4],
    &size_classes[5],  &size_classes[6],  &size_classes[7],  &size_classes[8],  &size_classes[9],
    &size_classes[10], &size_classes[11], &size_classes[12], &size_classes[13]};

void* kmem_cache_alloc_trace(kmem_cache* cache, gfp_t flags, size_t size) {
  // A 100-byte request from the 192-byte class passes and gets exactly 100 bytes, not 192.
  if (!cache || size > cache->object_size) {
    kp::host::report_misuse("kmem_cache_alloc_trace: size does not fit the cache");
    return nullptr;
  }
  return allocate("kmem_cache_alloc_trace", size, flags);
}

void* __kmalloc(size_t size, gfp_t flags) { return allocate("__kmalloc", size, flags); }

void kfree(const void* ptr) {
  if (!ptr) return;
  {
    std::lock_guard<std::mutex> guard(slab_mutex);
    auto it = live.find(ptr);
    if (it == live.end()) {
      kp::host::report_misuse("kfree: block not allocated or already freed");
      return;
    }
    // Erased before the free: afterwards malloc could give the same address to another thread,
    // whose new entry would then be lost.
    live.erase(it);
  }
  std::free(const_cast<void*>(ptr));
}
}

namespace kp::host {
std::size_t live_allocations() {
  std::lock_guard<std::mutex> guard(slab_mutex);
  return live.size();
}
// Live blocks stay in the table across a reset, so leaks remain countable until
// forget_slab_blocks.
void reset_slab_records() {}
void forget_slab_blocks() {
  std::lock_guard<std::mutex> guard(slab_mutex);
  for (const auto& [block, size] : live) std::free(const_cast<void*>(block));
  live.clear();
}
}  // namespace kp::host
