// Integer module parameters: text to value with base detection, value to text.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "kp/module.h"

namespace {
// Parses a whole number with base detection (0x hex, leading 0 octal, else decimal); one trailing
// line feed is allowed, nothing else may follow.
int parse_long(const char* text, long long low, long long high, long long* out) {
  if (!text || !*text) return -EINVAL;
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int base = 10;
  // "0x10" is read as 16 and "010" as 8. A lone "0" stays decimal, since skipping its only digit
  // would leave nothing to parse.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0' && p[1]) {
    base = 8;
    ++p;
  }
  unsigned long long value = 0;
  const char* digits = p;
  for (; *p && *p != '\n'; ++p) {
    int d;
    if (*p >= '0' && *p <= '9') d = *p - '0';
    else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
    else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
    else return -EINVAL;
    if (d >= base) return -EINVAL;
    // Tested before multiplying, because unsigned overflow would wrap unnoticed. In base 10,
    // 1844674407370955161 may still take the digit 5 but not 6.
    if (value > (ULLONG_MAX - d) / base) return -ERANGE;
    value = value * base + d;
  }
  // Catches a sign or "0x" with no digit behind it.
  if (p == digits) return -EINVAL;
  if (*p == '\n' && p[1]) return -EINVAL;
  long long v;
  if (negative) {
    if (value > static_cast<unsigned long long>(LLONG_MAX) + 1) return -ERANGE;
    // The magnitude of LLONG_MIN is one more than LLONG_MAX, so it cannot be converted and then
    // negated like the others.
    v = value == static_cast<unsigned long long>(LLONG_MAX) + 1 ? LLONG_MIN
                                                                : -static_cast<long long>(value);
  } else {
    if (value > static_cast<unsigned long long>(LLONG_MAX)) return -ERANGE;
    v = static_cast<long long>(value);
  }
  if (v < low || v > high) return -ERANGE;
  *out = v;
  return 0;
}
}  // namespace

extern "C" {
// The parameter is written only after parsing succeeds, so a refused text leaves the old value.
// 2147483648 gives -ERANGE.
int param_set_int(const char* value, const param_record* record) {
  long long v;
  int error = parse_long(value, INT_MIN, INT_MAX, &v);
  if (error) return error;
  *static_cast<int*>(record->value_ptr) = static_cast<int>(v);
  return 0;
}

int param_get_int(char* buffer, const param_record* record) {
  return std::sprintf(buffer, "%d", *static_cast<const int*>(record->value_ptr));
}

int param_set_uint(const char* value, const param_record* record) {
  // Any leading minus is refused here as -EINVAL; parse_long alone would accept "-0" and answer
  // -ERANGE for "-1".
  if (value && *value == '-') return -EINVAL;
  long long v;
  int error = parse_long(value, 0, UINT_MAX, &v);
  if (error) return error;
  *static_cast<unsigned*>(record->value_ptr) = static_cast<unsigned>(v);
  return 0;
}

int param_get_uint(char* buffer, const param_record* record) {
  return std::sprintf(buffer, "%u", *static_cast<const unsigned*>(record->value_ptr));
}

// The addresses of these two tables also mark a parameter as an integer: restore_initial_values
// compares against them.
const param_operations param_ops_int = {param_set_int, param_get_int, nullptr};
const param_operations param_ops_uint = {param_set_uint, param_get_uint, nullptr};
}
