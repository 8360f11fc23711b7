// Setup's formatted output: a small printf of its own (no floating point, no 64-bit argument).
//
// Every form takes the size of its destination and truncates: at most size - 1 characters are stored,
// then the NUL, and the count returned (and stored by "%n") is the number of characters stored.
// con_printf formats into a 1024-byte buffer in setup's zeroed data (not on the stack, which lies just
// above the heap); a longer message is cut at 1023 characters.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

enum format_flag : int {
  pad_zero = 0x01,
  signed_value = 0x02,
  show_plus = 0x04,
  show_space = 0x08,
  align_left = 0x10,
  lower_hex = 0x20,
  alt_form = 0x40,
};

inline constexpr size_t con_printf_buffer_bytes = 1024;

int con_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int format_to_buffer(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int format_va(char* buf, size_t size, const char* fmt, va_list args);
// Stores the number into [out, end) (no NUL); the pointer just past the last character stored, or
// null when base lies outside 2..16.
char* format_number(char* out, char* end, uint32_t num, int base, int width, int precision, int flags);
