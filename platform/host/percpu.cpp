// Per-CPU blocks over a configurable set of possible processors. Each possible processor has its own
// arena; a per-CPU pointer is an offset into the arenas plus kBase, and `__per_cpu_offset[cpu]` is
// that processor's arena address minus kBase.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "kp/percpu.h"
#include "kp_host/model.h"
#include "kp_host/net.h"
#include "model_internal.h"

namespace {
// Keeps the block at arena offset 0 from having a null per-CPU pointer; its pointer is 0x1000.
constexpr unsigned long kBase = 0x1000;
constexpr std::size_t kArenaSize = 1 << 20;

std::mutex percpu_mutex;
cpumask possible{};
void* arenas[NR_CPUS] = {};
// The ascending key order is what lets __alloc_percpu find gaps in one pass.
std::map<std::size_t, std::size_t> blocks;  // offset in the arena -> size
// Each thread picks its own processor; -1 means it has not chosen and runs on the lowest possible
// one.
thread_local int running_cpu = -1;

int lowest_possible() {
  return static_cast<int>(find_next_bit(possible.bits, NR_CPUS, 0));
}

// Frees the old arenas, so no block may be in use: set_possible_cpus checks that first. Numbers
// out of range are skipped and duplicates set the same bit again.
void configure(const std::vector<int>& cpus) {
  for (auto& arena : arenas) {
    std::free(arena);
    arena = nullptr;
  }
  possible = {};
  int highest = -1;
  for (int cpu : cpus) {
    if (cpu < 0 || cpu >= NR_CPUS) continue;
    possible.bits[cpu / KP_BITS_PER_LONG] |= 1ul << (cpu % KP_BITS_PER_LONG);
    highest = std::max(highest, cpu);
  }
  // One past the highest number, not a count: processors 0 and 2 give 3, an empty set gives 0.
  nr_cpu_ids = highest + 1;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu) {
    __per_cpu_offset[cpu] = 0;
    if (possible.bits[cpu / KP_BITS_PER_LONG] >> (cpu % KP_BITS_PER_LONG) & 1) {
      arenas[cpu] = std::aligned_alloc(64, kArenaSize);
      // Adding a per-CPU pointer cancels kBase: pointer 0x1040 lands 0x40 bytes into this
      // processor's arena.
      __per_cpu_offset[cpu] = reinterpret_cast<unsigned long>(arenas[cpu]) - kBase;
    }
  }
}

// Sets up four processors during static initialization. The offsets and nr_cpu_ids defined further
// down are zeroed before any constructor runs, so their definitions do not wipe what is written
// here.
struct DefaultCpus {
  DefaultCpus() { configure({0, 1, 2, 3}); }
} default_cpus;
}  // namespace

extern "C" {
unsigned long __per_cpu_offset[NR_CPUS];
unsigned long this_cpu_off;  // the host model reads the offset through kp_host_this_cpu_off
const cpumask* const cpu_possible_mask = &possible;
int nr_cpu_ids;

unsigned long find_next_bit(const unsigned long* bitmap, unsigned long size, unsigned long offset) {
  for (unsigned long bit = offset; bit < size; ++bit)
    if (bitmap[bit / KP_BITS_PER_LONG] >> (bit % KP_BITS_PER_LONG) & 1) return bit;
  // The size itself means that no set bit was found at or after the offset.
  return size;
}

void* __alloc_percpu(size_t size, size_t align) {
  if (kp::host::should_fail("__alloc_percpu")) return nullptr;
  if (!size || size > kArenaSize || !align || (align & (align - 1))) return nullptr;
  std::lock_guard<std::mutex> guard(percpu_mutex);
  // First fit between the blocks in use.
  std::size_t candidate = 0;
  // With blocks of 24 bytes at 0 and 8 bytes at 64, a request for 16 bytes aligned to 8 moves past
  // the first block to 24 and stops there, as 24 + 16 fits below 64.
  for (const auto& [offset, length] : blocks) {
    if (candidate + size <= offset) break;
    candidate = (offset + length + align - 1) & ~(align - 1);
  }
  if (candidate + size > kArenaSize) return nullptr;
  blocks[candidate] = size;
  // A reused range may hold an earlier block's data, so it is cleared in the arena of each
  // possible processor.
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (arenas[cpu]) std::memset(static_cast<char*>(arenas[cpu]) + candidate, 0, size);
  return reinterpret_cast<void*>(kBase + candidate);
}

void free_percpu(void* ptr) {
  if (!ptr) return;
  std::lock_guard<std::mutex> guard(percpu_mutex);
  // Only the exact pointer from __alloc_percpu matches; one into the middle of a block is reported
  // as misuse. Null is ignored above.
  auto it = blocks.find(reinterpret_cast<unsigned long>(ptr) - kBase);
  if (it == blocks.end()) {
    kp::host::report_misuse("free_percpu: block not allocated or already freed");
    return;
  }
  blocks.erase(it);
}

unsigned long kp_host_this_cpu_off(void) { return __per_cpu_offset[kp::host::current_cpu()]; }
}

namespace kp::host {
void set_possible_cpus(const std::vector<int>& cpus) {
  std::lock_guard<std::mutex> guard(percpu_mutex);
  if (!blocks.empty()) {
    report_misuse("set_possible_cpus with per-CPU blocks in use");
    return;
  }
  configure(cpus);
}

std::vector<int> possible_cpus() {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < NR_CPUS; ++cpu)
    if (possible.bits[cpu / KP_BITS_PER_LONG] >> (cpu % KP_BITS_PER_LONG) & 1) cpus.push_back(cpu);
  return cpus;
}

void set_current_cpu(int cpu) {
  // A refused processor leaves the thread's earlier choice in place.
  if (cpu < 0 || cpu >= NR_CPUS || !arenas[cpu]) {
    report_misuse("set_current_cpu: processor " + std::to_string(cpu) + " is not possible");
    return;
  }
  running_cpu = cpu;
}

int current_cpu() {
  // The chosen processor may have lost its arena in a later set_possible_cpus, so the choice is
  // checked on each call.
  if (running_cpu < 0 || !arenas[running_cpu]) return lowest_possible();
  return running_cpu;
}

void forget_percpu_blocks() {
  std::lock_guard<std::mutex> guard(percpu_mutex);
  // Drops only the records; the arenas stay, and set_possible_cpus is allowed again.
  blocks.clear();
}

std::size_t live_percpu_blocks() {
  std::lock_guard<std::mutex> guard(percpu_mutex);
  return blocks.size();
}
}  // namespace kp::host
