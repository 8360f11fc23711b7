// The ID allocator: a table per allocator record, lowest free number first.
#include <map>
#include <mutex>

#include "kp/idr.h"
#include "kp/slab.h"
#include "kp_host/model.h"

namespace {
// Hands out the lowest free number at or above a start, keeping a map from number to pointer for
// each allocator address. One mutex guards all the tables.
std::mutex idr_mutex;
std::map<const struct idr*, std::map<int, void*>> tables;
}  // namespace

extern "C" {
void idr_preload(gfp_t gfp) {
  if ((gfp & __GFP_WAIT) && !kp::host::local_irqs_enabled())
    kp::host::report_misuse("idr_preload: sleeping allocation with local interrupts off");
}

int idr_alloc(struct idr* idr, void* ptr, int start, int end, gfp_t gfp) {
  if ((gfp & __GFP_WAIT) && !kp::host::local_irqs_enabled())
    kp::host::report_misuse("idr_alloc: sleeping allocation with local interrupts off");
  if (start < 0) return -EINVAL;
  if (kp::host::should_fail("idr_alloc")) return -ENOMEM;
  // The limit is exclusive; an end of 0 or less allows numbers up to 0x7fffffff, which still fit
  // the int returned.
  const long limit = end > 0 ? end : 0x80000000l;
  std::lock_guard<std::mutex> guard(idr_mutex);
  auto& table = tables[idr];
  long id = start;
  // Steps over the unbroken run of used numbers: with 3, 4 and 6 taken and start 3, id stops at 5.
  for (auto it = table.lower_bound(start); it != table.end() && it->first == id; ++it) id++;
  if (id >= limit) return -ENOSPC;
  table[static_cast<int>(id)] = ptr;
  return static_cast<int>(id);
}

void idr_remove(struct idr* idr, int id) {
  std::lock_guard<std::mutex> guard(idr_mutex);
  auto& table = tables[idr];
  if (!table.erase(id)) kp::host::report_misuse("idr_remove of a number not in use");
}
}
