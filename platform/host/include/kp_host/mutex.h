// Host model of the sleeping locks: what tests use to look at a mutex.
#pragma once

struct mutex;

namespace kp::host {
bool mutex_is_locked(const struct mutex* lock);
}  // namespace kp::host
