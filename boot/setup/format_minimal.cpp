// A small formatter behind con_printf and format_to_buffer: the flags "-" and "0", a decimal width,
// and the conversions c, s, d, u, x, X and %. Both are weak, so the full formatter replaces them
// wherever it is linked. Output beyond the buffer (con_printf's 256 bytes) is dropped.
#include <stdarg.h>

#include "video_env.h"

namespace {

struct sink {
  char* buf;
  int size;  // room, terminator included
  int n;
  void put(char c) {
    // The last byte stays free for the terminator: a size of 256 stores at most 255 characters. n
    // also counts dropped ones.
    if (n < size - 1) buf[n] = c;
    ++n;
  }
};

void pad(sink& out, int count, char c) {
  for (int i = 0; i < count; ++i) out.put(c);
}

void format(sink& out, const char* fmt, va_list args) {
  for (; *fmt; ++fmt) {
    if (*fmt != '%') {
      out.put(*fmt);
      continue;
    }
    ++fmt;
    bool left = false, zero = false;
    // Zeros before the width are taken here as flags, so "%08x" gives zero fill and width 8.
    for (;; ++fmt) {
      if (*fmt == '-')
        left = true;
      else if (*fmt == '0')
        zero = true;
      else
        break;
    }
    int width = 0;
    while (*fmt >= '0' && *fmt <= '9') width = 10 * width + (*fmt++ - '0');
    // Room for the longest number, the 11 characters of -2147483648; len marks the end, not a
    // terminator.
    char text[12];
    int len = 0;
    bool negative = false;
    const char* str = text;
    switch (*fmt) {
      case 'c':
        text[len++] = static_cast<char>(va_arg(args, int));
        break;
      case 's':
        str = va_arg(args, const char*);
        while (str[len]) ++len;
        break;
      case 'd':
      case 'u':
      case 'x':
      case 'X': {
        uint32_t v = va_arg(args, uint32_t);
        if (*fmt == 'd' && static_cast<int32_t>(v) < 0) {
          negative = true;
          // Negating as unsigned also works for the lowest value: 0x80000000 stays 2147483648.
          v = 0u - v;
        }
        unsigned base = (*fmt == 'x' || *fmt == 'X') ? 16 : 10;
        const char* digits = *fmt == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        char rev[11];
        int k = 0;
        // Runs at least once, so that 0 prints as one digit. Digits come out lowest first and are
        // reversed below.
        do {
          rev[k++] = digits[v % base];
          v /= base;
        } while (v);
        if (negative) text[len++] = '-';
        while (k) text[len++] = rev[--k];
        break;
      }
      case '%':
        text[len++] = '%';
        break;
      case 0:
        out.put('%');
        // Going on would let the loop step past the terminator.
        return;
      default:
        out.put('%');
        text[len++] = *fmt;
        break;
    }
    int fill = width > len ? width - len : 0;
    // Zero fill goes between sign and digits: "%05d" with -42 gives -0042. Strings are excluded
    // because str then points elsewhere, and "-" overrides "0".
    if (!left && zero && str == text) {
      int i = 0;
      if (negative) out.put(text[i++]);
      pad(out, fill, '0');
      for (; i < len; ++i) out.put(text[i]);
      continue;
    }
    if (!left) pad(out, fill, ' ');
    for (int i = 0; i < len; ++i) out.put(str[i]);
    if (left) pad(out, fill, ' ');
  }
}

}  // namespace

__attribute__((weak)) int format_to_buffer(char* buf, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  sink out{buf, 0x7fffffff, 0};
  format(out, fmt, args);
  va_end(args);
  buf[out.n] = 0;
  return out.n;
}

__attribute__((weak)) int con_printf(const char* fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  sink out{buf, sizeof buf, 0};
  format(out, fmt, args);
  va_end(args);
  buf[out.n < out.size ? out.n : out.size - 1] = 0;
  con_puts(buf);
  // The length before any cut, so it can exceed what was printed.
  return out.n;
}
