// Spin locks, local interrupt state, delays and the tick counter.
//
// A lock word holds 0 when free and its owner's thread number when taken, so that a thread taking a
// lock it already holds is reported instead of spinning for ever.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "kp/delay.h"
#include "kp/spinlock.h"
#include "kp_host/model.h"
#include "model_internal.h"

namespace {
constexpr unsigned long kInterruptFlag = 0x200;  // IF in the saved flags word

thread_local bool irqs_enabled = true;
std::atomic<unsigned> next_thread_number{1};
thread_local unsigned thread_number = 0;
std::atomic<std::uint64_t> waited_ns{0};
std::atomic<unsigned> resched_calls{0};

unsigned self() {
  if (!thread_number) thread_number = next_thread_number++;
  return thread_number;
}

void take(raw_spinlock_t* lock) {
  unsigned me = self();
  if (__atomic_load_n(&lock->slock, __ATOMIC_RELAXED) == me) {
    kp::host::report_misuse("spin lock taken again by its holder");
    std::fprintf(stderr, "kp host model: recursive spin lock\n");
    std::abort();
  }
  for (;;) {
    unsigned expected = 0;
    if (__atomic_compare_exchange_n(&lock->slock, &expected, me, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
      return;
    std::this_thread::yield();
  }
}

void release(raw_spinlock_t* lock) {
  if (__atomic_load_n(&lock->slock, __ATOMIC_RELAXED) == 0)
    kp::host::report_misuse("spin lock released that was not held");
  __atomic_store_n(&lock->slock, 0u, __ATOMIC_RELEASE);
}
}  // namespace

extern "C" {
void _raw_spin_lock(raw_spinlock_t* lock) { take(lock); }

unsigned long _raw_spin_lock_irqsave(raw_spinlock_t* lock) {
  unsigned long flags = irqs_enabled ? kInterruptFlag : 0;
  irqs_enabled = false;
  take(lock);
  return flags;
}

void _raw_spin_unlock_irqrestore(raw_spinlock_t* lock, unsigned long flags) {
  release(lock);
  irqs_enabled = (flags & kInterruptFlag) != 0;
}

void _raw_spin_lock_irq(raw_spinlock_t* lock) {
  irqs_enabled = false;
  take(lock);
}

void _raw_spin_unlock_irq(raw_spinlock_t* lock) {
  release(lock);
  irqs_enabled = true;
}

volatile unsigned long jiffies = 0;

void __const_udelay(unsigned long xloops) {
  // xloops is microseconds times 2^32 / 10^6; round up so that no wait is shortened.
  waited_ns += (static_cast<std::uint64_t>(xloops) * 1000 + KP_UDELAY_MULT - 1) / KP_UDELAY_MULT;
}

void __udelay(unsigned long usecs) { waited_ns += static_cast<std::uint64_t>(usecs) * 1000; }

int _cond_resched(void) {
  if (!irqs_enabled) kp::host::report_misuse("_cond_resched with local interrupts off");
  ++resched_calls;
  return 0;
}
}

namespace kp::host {
bool local_irqs_enabled() { return irqs_enabled; }
void set_local_irqs_enabled(bool on) { irqs_enabled = on; }
std::uint64_t delayed_nanoseconds() { return waited_ns; }
void advance_jiffies(unsigned long ticks) { jiffies = jiffies + ticks; }
unsigned cond_resched_calls() { return resched_calls; }
void reset_time_records() {
  waited_ns = 0;
  resched_calls = 0;
}
}  // namespace kp::host
