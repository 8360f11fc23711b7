// Arbitrary command lines, names and buffer sizes for the value lookup. The command line fills its
// window to the end (no NUL unless the input has one), so a read past the window stops the run in the
// simulated memory, and the buffer is exactly `size` bytes, so a write past it trips ASan.
#include <cstring>
#include <memory>

#include "fuzz_cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzCommandLine in(data, size);
  int32_t buffer_size = in.buffer_size;
  auto buffer = std::make_unique<char[]>(static_cast<size_t>(buffer_size));
  int32_t n = cmdline_get_value_at(in.address, in.name.c_str(), buffer.get(), buffer_size);
  if (in.address == 0 && n != -1) __builtin_trap();
  if (n >= 0 && buffer_size > 0) {
    size_t stored = strnlen(buffer.get(), static_cast<size_t>(buffer_size));
    if (stored >= static_cast<size_t>(buffer_size)) __builtin_trap();  // no NUL
    if (stored > static_cast<size_t>(n)) __builtin_trap();
  }
  return 0;
}
