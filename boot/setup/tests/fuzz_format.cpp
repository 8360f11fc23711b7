// Arbitrary format strings and arguments: the formatter never writes past its destination (an
// exact-size heap block), always leaves a NUL-terminated result of the length it returns, and takes
// its arguments only from the ones given (an exact-size block, read through a bounded reader).
//
// Input: byte 0 the destination size, then the format up to a NUL, then argument slots of 4 bytes;
// string arguments are the NUL-separated pieces of whatever follows a 0xff 0xff marker.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "setup/format_core.h"

namespace {

struct FuzzArgs {
  std::vector<uint32_t> slots;
  std::vector<std::unique_ptr<char[]>> strings;
  size_t next_slot = 0, next_str = 0;
  int counts[8] = {};
  size_t next_count_slot = 0;

  uint32_t take() { return next_slot < slots.size() ? slots[next_slot++] : 0; }
  int32_t next_int() { return static_cast<int32_t>(take()); }
  uint32_t next_uint() { return take(); }
  const char* next_string() {
    take();
    return next_str < strings.size() ? strings[next_str++].get() : "";
  }
  int* next_count() {
    take();
    return &counts[next_count_slot++ % 8];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t buffer_size = data[0];
  size_t i = 1;
  std::string fmt;
  while (i < size && data[i] != 0) fmt += static_cast<char>(data[i++]);
  ++i;
  FuzzArgs args;
  std::string rest(reinterpret_cast<const char*>(data) + (i < size ? i : size), i < size ? size - i : 0);
  size_t marker = rest.find("\xff\xff");
  std::string slot_bytes = rest.substr(0, marker);
  for (size_t k = 0; k + 4 <= slot_bytes.size(); k += 4) {
    uint32_t v;
    std::memcpy(&v, slot_bytes.data() + k, 4);
    args.slots.push_back(v);
  }
  if (marker != std::string::npos) {
    std::string pool = rest.substr(marker + 2);
    size_t start = 0;
    for (;;) {
      size_t end = pool.find('\0', start);
      std::string piece = pool.substr(start, end == std::string::npos ? std::string::npos : end - start);
      auto s = std::make_unique<char[]>(piece.size() + 1);
      std::memcpy(s.get(), piece.c_str(), piece.size() + 1);
      args.strings.push_back(std::move(s));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }

  auto buffer = std::make_unique<char[]>(buffer_size);
  int n = format_detail::format_core(buffer.get(), buffer_size, fmt.c_str(), args);
  if (buffer_size == 0) {
    if (n != 0) __builtin_trap();
    return 0;
  }
  if (n < 0 || static_cast<size_t>(n) >= buffer_size) __builtin_trap();
  // "%c" of 0 may put a NUL inside, so only the terminator's place is checked
  if (buffer[static_cast<size_t>(n)] != 0) __builtin_trap();
  for (int c : args.counts)
    if (c < 0 || c > n) __builtin_trap();
  return 0;
}
