/*
 * Compares, searches and measures NUL-terminated strings, reads numbers from text, and copies or
 * fills memory, with no state kept between calls. The substring search measures both strings
 * first, then compares raw bytes at each offset. The number parsers stop at the first character
 * that is no digit and let large values wrap. The copy and fill routines move eight bytes at a
 * time and finish the remainder singly.
 */
#include "bootlib/string.h"

namespace boot {
BOOTLIB_BUILD_BEGIN

int mem_differs(const void* a, const void* b, size_t n) {
#if BOOT_SETUP16
  auto* p = static_cast<const uint8_t*>(a);
  auto* q = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return 1;
  return 0;
#else
  bool differ;
  asm volatile("repe cmpsb" : "=@ccne"(differ), "+S"(a), "+D"(b), "+c"(n) : : "memory", "cc");
  return differ ? 1 : 0;
#endif
}

// Positive when s1 sorts first, the reverse of strcmp: "a" against "b" gives 1. A shorter string's
// NUL differs from the other's byte, so the loop ends there.
int string_compare(const char* s1, const char* s2) {
  for (size_t i = 0;; ++i) {
    auto c1 = static_cast<uint8_t>(s1[i]);
    auto c2 = static_cast<uint8_t>(s2[i]);
    if (c1 == 0 && c2 == 0) return 0;
    int d = c2 - c1;
    if (d != 0) return d;
  }
}

int strncmp(const char* s1, const char* s2, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto c1 = static_cast<uint8_t>(s1[i]);
    auto c2 = static_cast<uint8_t>(s2[i]);
    if (c1 != c2) return c1 < c2 ? -1 : 1;
    if (c1 == 0) return 0;
  }
  return 0;
}

size_t strnlen(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) ++n;
  return n;
}

size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

char* strstr(const char* haystack, const char* needle) {
  size_t l2 = strlen(needle);
  if (l2 == 0) return const_cast<char*>(haystack);
  size_t l1 = strlen(haystack);
  // With l2 at least 1, l1 - i falls to l2 - 1 and ends the loop before it can wrap below 0.
  for (size_t i = 0; l1 - i >= l2; ++i)
    if (mem_differs(haystack + i, needle, l2) == 0) return const_cast<char*>(haystack + i);
  return nullptr;
}

uint32_t parse_decimal(const char* s) {
  uint32_t value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) value = value * 10 + static_cast<uint32_t>(*s - '0');
  return value;
}

namespace {

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex_prefix(const char* s) { return s[0] == '0' && (s[1] == 'x' || s[1] == 'X'); }

}  // namespace

uint64_t parse_unsigned(const char* s, const char** end, unsigned base) {
  if (base == 0) {
    // A hex digit must follow the prefix: "0xg" is read as octal 0 and *end is left at the x.
    if (is_hex_prefix(s) && digit_value(s[2]) >= 0)
      base = 16;
    else if (s[0] == '0')
      base = 8;
    else
      base = 10;
  }
  if (base == 16 && is_hex_prefix(s)) s += 2;
  uint64_t value = 0;
  for (;; ++s) {
    int d = digit_value(*s);
    if (d < 0 || static_cast<unsigned>(d) >= base) break;
    value = value * base + static_cast<unsigned>(d);
  }
  if (end) *end = s;
  return value;
}

#if !BOOT_SETUP_RULES
// Copies upward, so dst may overlap src from below but not from above. For n = 13, one quadword
// moves, then rcx is reloaded for the last 5 bytes.
void* memcpy(void* dst, const void* src, size_t n) {
  void* d = dst;
  size_t words = n / 8;
  size_t bytes = n % 8;
  asm volatile("rep movsq\n\t"
               "mov %[bytes], %%rcx\n\t"
               "rep movsb"
               : "+D"(d), "+S"(src), "+c"(words)
               : [bytes] "r"(bytes)
               : "memory");
  return dst;
}

void* memset(void* dst, int value, size_t n) {
  void* d = dst;
  uint64_t pattern = 0x0101010101010101ull * static_cast<uint8_t>(value);
  size_t words = n / 8;
  size_t bytes = n % 8;
  asm volatile("rep stosq\n\t"
               "mov %[bytes], %%rcx\n\t"
               "rep stosb"
               : "+D"(d), "+c"(words)
               : "a"(pattern), [bytes] "r"(bytes)
               : "memory");
  return dst;
}
#endif

BOOTLIB_BUILD_END
}  // namespace boot
