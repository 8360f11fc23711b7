#include "setup/format.h"

#include "setup/console.h"
#include "setup/format_core.h"

namespace format_detail {

namespace {
const char digit_table[] = "0123456789ABCDEF";
}

void put_number(sink& out, uint32_t num, int base, int64_t width, int64_t precision, int flags) {
  if (flags & align_left) flags &= ~pad_zero;
  char pad = (flags & pad_zero) ? '0' : ' ';
  char case_bit = (flags & lower_hex) ? 0x20 : 0;
  char sign = 0;
  if (flags & signed_value) {
    if (static_cast<int32_t>(num) < 0) {
      sign = '-';
      num = 0u - num;
    } else if (flags & show_plus) {
      sign = '+';
    } else if (flags & show_space) {
      sign = ' ';
    }
    if (sign) --width;
  }
  if (flags & alt_form) width -= base == 16 ? 2 : base == 8 ? 1 : 0;

  char digits[32];
  int n = 0;
  if (num == 0) {
    digits[n++] = '0';
  } else {
    while (num != 0) {
      digits[n++] = static_cast<char>(digit_table[num % static_cast<uint32_t>(base)] | case_bit);
      num /= static_cast<uint32_t>(base);
    }
  }
  if (precision < n) precision = n;
  width -= precision;

  if (!(flags & (pad_zero | align_left))) out.pad(' ', width);
  if (sign) out.put(sign);
  if (flags & alt_form) {
    if (base == 8) {
      out.put('0');
    } else if (base == 16) {
      out.put('0');
      out.put(static_cast<char>('X' | case_bit));
    }
  }
  if (!(flags & align_left)) out.pad(pad, width);
  int64_t zeros = precision - n;
  out.pad('0', zeros);
  while (n > 0 && !out.full()) out.put(digits[--n]);
  out.pad(' ', width);
}

}  // namespace format_detail

namespace {

// Arguments as 32-bit slots of a va_list; a string or pointer is an offset in setup's segment.
struct va_args {
  va_list* ap;
  int32_t next_int() { return va_arg(*ap, int32_t); }
  uint32_t next_uint() { return va_arg(*ap, uint32_t); }
  const char* next_string() { return va_arg(*ap, const char*); }
  int* next_count() { return va_arg(*ap, int*); }
};

}  // namespace

char* format_number(char* out, char* end, uint32_t num, int base, int width, int precision, int flags) {
  if (base < 2 || base > 16) return nullptr;
  format_detail::sink s{out, end};
  format_detail::put_number(s, num, base, width, precision, flags);
  return s.p;
}

int format_va(char* buf, size_t size, const char* fmt, va_list args) {
  va_list ap;
  va_copy(ap, args);
  va_args reader{&ap};
  int n = format_detail::format_core(buf, size, fmt, reader);
  va_end(ap);
  return n;
}

int format_to_buffer(char* buf, size_t size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = format_va(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

namespace {
// In setup's zeroed data, not on the stack: setup_main ends the heap only 0x200 bytes below its stack
// pointer, and a full heap (the VESA and BIOS mode lists) reaches that limit, so a 1 KiB frame here
// would write over the very entries the video menu is printing. Setup prints from one place at a
// time, so one buffer serves every call.
char con_printf_buffer[con_printf_buffer_bytes];
}  // namespace

int con_printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = format_va(con_printf_buffer, sizeof con_printf_buffer, fmt, ap);
  va_end(ap);
  con_puts(con_printf_buffer);
  return n;
}
