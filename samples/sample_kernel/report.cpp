/*
 * Turns a findings record into a single text line in a buffer the caller owns, without allocating
 * or using library formatting. format_report appends the fields in a fixed order through a writer,
 * whose helpers all end in put. Characters that don't fit are dropped but still counted, so no
 * step has to check for space and the cut is settled once at the end.
 */
#include "report.h"

namespace sample {
namespace {

struct writer {
  char* out;
  size_t size;
  size_t n = 0;

  // Keeps the last byte free for the terminator while n goes on counting the full length. With
  // size 4, only indexes 0 to 2 are stored, yet five characters leave n at 5.
  void put(char c) {
    if (n + 1 < size) out[n] = c;
    ++n;
  }
  void str(const char* s) {
    while (*s) put(*s++);
  }
  // At least min_digits digits (at most 20), most significant first.
  void digits(uint64_t v, unsigned base, int min_digits) {
    // Twenty digits hold the largest 64-bit value in decimal. Digits come out lowest first and are
    // then emitted backwards: 0x20b with min_digits 4 is stored as b, 0, 2, 0 and printed as 020b.
    // The do loop makes zero print as one digit.
    char d[20];
    int k = 0;
    do {
      d[k++] = "0123456789abcdef"[v % base];
      v /= base;
    } while ((v || k < min_digits) && k < static_cast<int>(sizeof d));
    while (k) put(d[--k]);
  }
  void hex(uint64_t v, int min_digits = 1) { digits(v, 16, min_digits); }
  void hex0x(uint64_t v, int min_digits = 1) {
    str("0x");
    hex(v, min_digits);
  }
  void dec(uint64_t v) { digits(v, 10, 1); }
  // Quoted, with '"' and '\' escaped and bytes outside printable ASCII as \xHH, so that the line
  // stays one line whatever the command line holds.
  void quoted(const char* s, size_t max) {
    put('"');
    for (size_t i = 0; s && i < max && s[i]; ++i) {
      // Where char is signed, a byte such as 0xe9 would reach hex as a huge sign-extended number;
      // as unsigned it prints \xe9.
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        put('\\');
        put(static_cast<char>(c));
      } else if (c < 0x20 || c > 0x7e) {
        str("\\x");
        hex(c, 2);
      } else {
        put(static_cast<char>(c));
      }
    }
    put('"');
  }
};

}  // namespace

size_t format_report(const findings& f, char* out, size_t size) {
  writer w{out, size};
  w.str(f.ok ? "sample kernel: ok" : "sample kernel: fail");
  w.str(" entry=");
  w.hex0x(f.entry);
  w.str(" boot_params=");
  w.hex0x(f.boot_params);
  w.str(" version=");
  w.hex0x(f.version, 4);
  w.str(" cmdline=");
  w.quoted(f.cmdline, f.cmdline_max);
  w.str(" e820=");
  w.dec(f.e820_entries);
  w.str(" initrd=");
  w.hex0x(f.initrd_address);
  w.put('+');
  w.hex0x(f.initrd_bytes);
  w.str(" initrd_crc=");
  w.hex(f.initrd_crc, 8);
  w.str(" video_type=");
  w.hex0x(f.video_type, 2);
  w.str(" efi=");
  if (f.efi_signature[0] || f.efi_signature[1] || f.efi_signature[2] || f.efi_signature[3]) {
    // Blanks and unprintable bytes become '?', so the field stays one word of four characters.
    for (char c : f.efi_signature) w.put(c > 0x20 && c < 0x7f ? c : '?');
  } else {
    w.str("none");
  }
  w.str(" video_mode=");
  w.hex0x(f.video_mode, 2);
  w.str(" text=");
  w.dec(f.text_cols);
  w.put('x');
  w.dec(f.text_rows);
  w.str(" fb=");
  w.hex0x(f.fb_base);
  w.put(':');
  w.dec(f.fb_width);
  w.put('x');
  w.dec(f.fb_height);
  w.put('x');
  w.dec(f.fb_depth);
  w.str(" vid_mode=");
  w.hex0x(f.vid_mode, 4);
  w.str(" cursor=");
  w.dec(f.cursor_col);
  w.put(',');
  w.dec(f.cursor_row);
  w.str(" alt_mem_k=");
  w.dec(f.alt_mem_k);
  w.str(" eddbuf_entries=");
  w.dec(f.eddbuf_entries);
  w.str(" edd_mbr_sig_buf_entries=");
  w.dec(f.edd_mbr_sig_buf_entries);
  w.str(" fb_size=");
  w.hex0x(f.fb_size);
  w.str(" fb_line_bytes=");
  w.dec(f.fb_line_bytes);
  w.str(" setup_data=");
  // The count is capped at the array's size, so the loop below can't read past setup_data_types.
  const unsigned shown = f.setup_data_count < setup_data_shown ? f.setup_data_count : setup_data_shown;
  w.dec(shown);
  w.str(" setup_data_types=");
  if (shown == 0) w.str("none");
  for (unsigned i = 0; i < shown; ++i) {
    if (i) w.put(',');
    w.dec(f.setup_data_types[i]);
  }
  if (f.failed && f.failed[0]) {
    w.str(" failed=");
    w.str(f.failed);
  }
  w.put('\n');
  // A line that was cut gets its terminator in the last byte, and its newline is lost with the
  // rest.
  if (size) out[w.n < size ? w.n : size - 1] = '\0';
  return w.n < size ? w.n : size - 1;
}

}  // namespace sample
