// The formatter itself, over any source of argument slots: format_va reads them from a va_list; the
// fuzz target from a bounded array. Args provides next_int() (a 32-bit slot as a signed int),
// next_uint(), next_string() and next_count() (a pointer to the int that "%n" fills).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bootlib/string.h"
#include "setup/format.h"

namespace format_detail {

// Output into [p, end): characters past end are dropped, so nothing is ever written beyond it.
struct sink {
  char* p;
  char* end;
  bool full() const { return p >= end; }
  void put(char c) {
    if (p < end) *p++ = c;
  }
  // c while width is above 0 (and the buffer has room); width ends at 0 or below.
  void pad(char c, int64_t& width) {
    while (width > 0 && !full()) {
      put(c);
      --width;
    }
    if (width > 0) width = 0;
  }
};

void put_number(sink& out, uint32_t num, int base, int64_t width, int64_t precision, int flags);

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits without an overflow test: the value wraps as a 32-bit number.
inline int32_t read_digits(const char*& f) {
  uint32_t v = 0;
  while (is_digit(*f)) v = v * 10 + static_cast<uint32_t>(*f++ - '0');
  return static_cast<int32_t>(v);
}

template <class Args>
int format_core(char* buf, size_t size, const char* fmt, Args& args) {
  if (size == 0) return 0;
  sink out{buf, buf + size - 1};
  for (const char* f = fmt; *f; ++f) {
    if (*f != '%') {
      out.put(*f);
      continue;
    }
    int flags = 0;
    for (bool more = true; more;) {
      switch (*++f) {
        case '-': flags |= align_left; break;
        case '+': flags |= show_plus; break;
        case ' ': flags |= show_space; break;
        case '#': flags |= alt_form; break;
        case '0': flags |= pad_zero; break;
        default: more = false;
      }
    }
    int64_t width = -1;
    if (is_digit(*f)) {
      width = read_digits(f);
    } else if (*f == '*') {
      ++f;
      int64_t w = args.next_int();
      if (w < 0) {
        flags |= align_left;
        w = -w;
      }
      width = w;
    }
    int64_t precision = -1;
    if (*f == '.') {
      ++f;
      if (is_digit(*f)) {
        precision = read_digits(f);
      } else if (*f == '*') {
        ++f;
        int64_t p = args.next_int();
        precision = p < 0 ? 0 : p;
      } else {
        precision = 0;
      }
    }
    char qualifier = 0;
    if (*f == 'h' || *f == 'l' || *f == 'L') qualifier = *f++;

    int base = 10;
    switch (*f) {
      case 'c': {
        int64_t room = width - 1;
        if (!(flags & align_left)) out.pad(' ', room);
        out.put(static_cast<char>(args.next_int()));
        out.pad(' ', room);  // only with align_left is anything left here
        continue;
      }
      case 's': {
        const char* s = args.next_string();
        int64_t len = static_cast<int64_t>(boot::strnlen(s, static_cast<size_t>(precision)));
        int64_t room = width - len;
        if (!(flags & align_left)) out.pad(' ', room);
        for (int64_t i = 0; i < len && !out.full(); ++i) out.put(s[i]);
        out.pad(' ', room);
        continue;
      }
      case 'p':
        if (width == -1) {
          width = 8;
          flags |= pad_zero;
        }
        put_number(out, args.next_uint(), 16, width, precision, flags);
        continue;
      case 'n':
        *args.next_count() = static_cast<int>(out.p - buf);
        continue;
      case '%': out.put('%'); continue;
      case 'o': base = 8; break;
      case 'x': flags |= lower_hex; base = 16; break;
      case 'X': base = 16; break;
      case 'd':
      case 'i': flags |= signed_value; break;
      case 'u': break;
      default:
        out.put('%');
        if (*f)
          out.put(*f);
        else
          --f;  // the format ends here
        continue;
    }
    uint32_t num = args.next_uint();
    if (qualifier == 'h')
      num = (flags & signed_value) ? static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(num))) : (num & 0xffff);
    put_number(out, num, base, width, precision, flags);
  }
  *out.p = 0;
  return static_cast<int>(out.p - buf);
}

}  // namespace format_detail
