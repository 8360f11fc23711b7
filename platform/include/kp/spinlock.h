// Spin locks. The lock word is the same on every build, so records that embed a lock keep their
// layout; the host model's locks are real locks on the same word.
#pragma once

#include "types.h"

struct raw_spinlock {
  u32 slock;
};
typedef raw_spinlock raw_spinlock_t;

struct spinlock {
  raw_spinlock rlock;
};
typedef spinlock spinlock_t;
static_assert(sizeof(spinlock_t) == 4);

KP_EXTERN_C_BEGIN
void _raw_spin_lock(raw_spinlock_t* lock);
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t* lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t* lock, unsigned long flags);
void _raw_spin_lock_irq(raw_spinlock_t* lock);
void _raw_spin_unlock_irq(raw_spinlock_t* lock);
KP_EXTERN_C_END

// A lock at file scope (its name is the module file's symbol).
#define DEFINE_SPINLOCK(x) spinlock_t x KP_SYMBOL(x) = {{0}}

static inline void spin_lock_init(spinlock_t* lock) { lock->rlock.slock = 0; }

static inline void spin_lock(spinlock_t* lock) { _raw_spin_lock(&lock->rlock); }

// A plain release is one store with release ordering.
static inline void spin_unlock(spinlock_t* lock) {
  __atomic_store_n(&lock->rlock.slock, 0u, __ATOMIC_RELEASE);
}

#define spin_lock_irqsave(lock, flags) ((flags) = _raw_spin_lock_irqsave(&(lock)->rlock))

static inline void spin_unlock_irqrestore(spinlock_t* lock, unsigned long flags) {
  _raw_spin_unlock_irqrestore(&lock->rlock, flags);
}

static inline void spin_lock_irq(spinlock_t* lock) { _raw_spin_lock_irq(&lock->rlock); }
static inline void spin_unlock_irq(spinlock_t* lock) { _raw_spin_unlock_irq(&lock->rlock); }

static inline bool spin_is_locked(const spinlock_t* lock) {
  return __atomic_load_n(&lock->rlock.slock, __ATOMIC_RELAXED) != 0;
}
