// get_random_bytes: scripted bytes first, then a fixed pseudo-random sequence, so tests repeat.
#include <cstdint>
#include <deque>
#include <mutex>

#include "kp/random.h"
#include "kp_host/net.h"
#include "model_internal.h"

namespace {
// Serves random bytes from two sources under one mutex: the scripted queue is drained first, then
// a xorshift generator continues from its own state.
std::mutex random_mutex;
std::deque<std::uint8_t> scripted;
constexpr std::uint64_t kSeed = 0x9e3779b97f4a7c15ull;
std::uint64_t state = kSeed;

// Callers hold random_mutex. Scripted bytes leave state untouched, so the generated sequence
// starts at the same byte however many were scripted.
std::uint8_t next_byte() {
  if (!scripted.empty()) {
    std::uint8_t b = scripted.front();
    scripted.pop_front();
    return b;
  }
  // State must stay nonzero, since zero would map to itself forever.
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return static_cast<std::uint8_t>(state >> 24);
}
}  // namespace

extern "C" void get_random_bytes(void* buffer, int count) {
  // Held for the whole buffer, so concurrent callers cannot interleave their bytes.
  std::lock_guard<std::mutex> guard(random_mutex);
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (int i = 0; i < count; ++i) out[i] = next_byte();
}

namespace kp::host {
void script_random_bytes(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(random_mutex);
  scripted.assign(bytes.begin(), bytes.end());
}
}  // namespace kp::host

namespace kp::host {
void reset_random_records() {
  std::lock_guard<std::mutex> guard(random_mutex);
  scripted.clear();
  state = kSeed;
}
}  // namespace kp::host
