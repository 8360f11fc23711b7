// parse_unsigned on arbitrary text: byte 0 picks the base (0 or 2 to 16). The stop position always lies
// inside the string, and for base 10 the value matches a plain wrapping reference.
#include <cstdint>
#include <string>

#include "bootlib/string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned base = data[0] % 16;
  if (base == 1) base = 16;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const char* s = text.c_str();
  const char* end = nullptr;
  uint64_t v = boot::parse_unsigned(s, &end, base);
  if (end < s || end > s + text.size()) __builtin_trap();
  if (base == 10) {
    uint64_t ref = 0;
    const char* q = s;
    while (*q >= '0' && *q <= '9') ref = ref * 10 + static_cast<uint64_t>(*q++ - '0');
    if (ref != v || q != end) __builtin_trap();
  }
  return 0;
}
