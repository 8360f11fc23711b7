// Sleeping locks on the kernel proper's record: the count word is the lock, the owner word names
// the holding thread, so that misuse is reported instead of deadlocking a test.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "kp/mutex.h"
#include "kp_host/model.h"
#include "kp_host/mutex.h"

namespace {
// A distinct address per thread serves as its identity in the owner word.
thread_local char thread_tag;

// The kernel proper keeps lock names for its lock validator only; the model keeps them for tests.
std::mutex names_mutex;
std::map<const struct mutex*, std::string> names;

std::atomic<unsigned long> waits{0};
}  // namespace

extern "C" {
void __mutex_init(struct mutex* lock, const char* name, struct lock_class_key* key) {
  (void)key;
  if (!name) kp::host::report_misuse("__mutex_init without a lock name");
  {
    std::lock_guard<std::mutex> guard(names_mutex);
    names[lock] = name ? name : "";
  }
  lock->count = 1;
  lock->wait_lock.rlock.slock = 0;
  lock->wait_list.next = &lock->wait_list;
  lock->wait_list.prev = &lock->wait_list;
  lock->owner = nullptr;
  lock->osq = 0;
}

void mutex_lock(struct mutex* lock) {
  if (!kp::host::local_irqs_enabled()) kp::host::report_misuse("mutex_lock with local interrupts off");
  if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == &thread_tag) {
    kp::host::report_misuse("mutex_lock of a mutex its holder already holds");
    return;
  }
  for (bool waiting = false;; waiting = true) {
    s32 expected = 1;
    if (__atomic_compare_exchange_n(&lock->count, &expected, 0, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      break;
    if (!waiting) waits++;
    std::this_thread::yield();
  }
  __atomic_store_n(&lock->owner, static_cast<void*>(&thread_tag), __ATOMIC_RELAXED);
}

void mutex_unlock(struct mutex* lock) {
  if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != &thread_tag) {
    kp::host::report_misuse("mutex_unlock by a thread that does not hold the mutex");
    return;
  }
  __atomic_store_n(&lock->owner, static_cast<void*>(nullptr), __ATOMIC_RELAXED);
  __atomic_store_n(&lock->count, 1, __ATOMIC_RELEASE);
}
}

namespace kp::host {
std::string mutex_name(const struct mutex* lock) {
  std::lock_guard<std::mutex> guard(names_mutex);
  auto it = names.find(lock);
  return it == names.end() ? std::string() : it->second;
}

unsigned long mutex_waits() { return waits.load(); }

bool mutex_is_locked(const struct mutex* lock) {
  return __atomic_load_n(&lock->count, __ATOMIC_ACQUIRE) != 1;
}
}  // namespace kp::host
