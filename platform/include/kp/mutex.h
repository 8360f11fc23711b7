// Sleeping locks. The record has the kernel proper's layout, since modules embed it in their own
// records and the kernel proper initialises and takes it in place.
#pragma once

#include "spinlock.h"
#include "types.h"

// Identifies a lock class for the lock validator; the kernel proper is built without it.
struct lock_class_key {};

struct mutex {
  s32 count;  // 1: unlocked, 0: locked, negative: locked with sleepers
  spinlock_t wait_lock;
  struct {
    void* next;
    void* prev;
  } wait_list;
  void* owner;
  s32 osq;
};
static_assert(offsetof(mutex, count) == 0);
static_assert(offsetof(mutex, wait_lock) == 4);
static_assert(offsetof(mutex, wait_list) == 8);
static_assert(offsetof(mutex, owner) == 24);
static_assert(offsetof(mutex, osq) == 32);
static_assert(sizeof(mutex) == 40);

KP_EXTERN_C_BEGIN
void __mutex_init(struct mutex* lock, const char* name, struct lock_class_key* key);
void mutex_lock(struct mutex* lock);
void mutex_unlock(struct mutex* lock);
KP_EXTERN_C_END

// The lock name is the text of the argument, as the kernel proper's macro gives it.
#define mutex_init(lock)                  \
  do {                                    \
    static struct lock_class_key kp_key_ KP_LOCAL_SYMBOL(__key); \
    __mutex_init((lock), #lock, &kp_key_); \
  } while (0)

#define DEFINE_MUTEX(name) \
  struct mutex name KP_SYMBOL(name) = {1, {{0}}, {&name.wait_list, &name.wait_list}, nullptr, 0}
