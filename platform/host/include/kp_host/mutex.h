// Host model of the sleeping locks: what tests use to look at a mutex.
#pragma once

#include <string>

struct mutex;

namespace kp::host {
bool mutex_is_locked(const struct mutex* lock);
// How many times, since the program started, a thread found a mutex taken and began to wait for
// it: what a test watches to know that a thread has come as far as a lock another one holds.
unsigned long mutex_waits();
// The lock name __mutex_init was given for the record at this address, or "" when none.
std::string mutex_name(const struct mutex* lock);
}  // namespace kp::host
