/*
 * Looks up options by running a small state machine over the command line, one byte at a time
 * through a memory window. A blank starts a new word, and a mismatch skips the rest of the current
 * one. The wrappers without an address get it from cmdline_address, which dereferences
 * boot_params_ptr, so that pointer must be set before they are called.
 */
#include "bootlib/cmdline.h"

#include "boot/boot_params.h"
#include "hw/phys_mem.h"

BOOTLIB_BUILD_BEGIN

uint64_t cmdline_window_base;
boot_params* boot_params_ptr;

namespace {

constexpr uint32_t window_last = 0xffff;

// NUL is excluded because it ends the line; the other control characters separate words just as a
// space does.
bool is_blank(uint8_t c) { return c >= 0x01 && c <= 0x20; }

}  // namespace

int32_t cmdline_get_value_at(uint64_t address, const char* name, char* buffer, int32_t size) {
  if (address == 0) return -1;
  cmdline_window_base = address & ~uint64_t{0xf};
  hw::MemWindow window(cmdline_window_base);

  enum { word_start, comparing, skipping, copying } state = word_start;
  const char* n = name;
  char* out = buffer;
  int32_t length = -1;

  // The offset is 32 bits wide so that it can reach 0x10000 and end the loop; 16 bits would wrap
  // to 0. Address 0x12345 gives base 0x12340 and first offset 5.
  for (uint32_t o = static_cast<uint32_t>(address & 0xf); o <= window_last;) {
    uint8_t c = window.read8(static_cast<uint16_t>(o));
    ++o;
    if (c == 0) break;
    bool blank = is_blank(c);
    switch (state) {
      case word_start:
        if (blank) break;
        n = name;
        state = comparing;
        [[fallthrough]];
      case comparing:
        // The '=' counts only once the whole name has matched. Resetting out and length here lets
        // a later occurrence replace an earlier one.
        if (c == '=' && *n == 0) {
          out = buffer;
          length = 0;
          state = copying;
        } else if (blank) {
          state = word_start;
        } else if (*n != 0 && c == static_cast<uint8_t>(*n)) {
          ++n;
        } else {
          state = skipping;
        }
        break;
      case skipping:
        if (blank) state = word_start;
        break;
      case copying:
        if (blank) {
          state = word_start;
        } else {
          if (length < size - 1) *out++ = static_cast<char>(c);
          // Counts bytes that no longer fit too, so the caller can detect truncation.
          ++length;
        }
        break;
    }
  }
  // With no match, out still points at the start and the buffer becomes an empty string.
  if (size > 0) *out = 0;
  return length;
}

int32_t cmdline_has_flag_at(uint64_t address, const char* name) {
  if (address == 0) return -1;
  cmdline_window_base = address & ~uint64_t{0xf};
  hw::MemWindow window(cmdline_window_base);
  const uint32_t first = static_cast<uint32_t>(address & 0xf);

  enum { word_start, comparing, skipping } state = word_start;
  const char* n = name;
  int32_t start = 0;

  for (uint32_t o = first; o <= window_last;) {
    uint8_t c = window.read8(static_cast<uint16_t>(o));
    ++o;
    // Taken after the increment, so the first byte is position 1 and 0 stays free for "not found".
    // In "quiet debug", debug gives 7.
    int32_t position = static_cast<int32_t>(o - first);
    bool blank = is_blank(c);
    switch (state) {
      case word_start:
        if (c == 0) return 0;
        if (blank) break;
        start = position;
        n = name;
        state = comparing;
        [[fallthrough]];
      case comparing:
        if (*n == 0) {
          // A match needs the terminator after the word, so a longer word with the same beginning
          // is skipped.
          if (c == 0 || blank) return start;
          state = skipping;
        } else if (c == 0) {
          return 0;
        } else if (blank) {
          state = word_start;
        } else if (c == static_cast<uint8_t>(*n)) {
          ++n;
        } else {
          state = skipping;
        }
        break;
      case skipping:
        if (c == 0) return 0;
        if (blank) state = word_start;
        break;
    }
  }
  return 0;
}

uint64_t cmdline_address() {
#if BOOT_SETUP_RULES
  uint32_t address = boot_params_ptr->hdr.cmd_line_ptr;
  // Address 0 makes the lookups return -1.
  return address > 0xfffff ? 0 : address;
#else
  return boot_params_cmdline_address(*boot_params_ptr);
#endif
}

int32_t cmdline_get_value(const char* name, char* buffer, int32_t size) {
  return cmdline_get_value_at(cmdline_address(), name, buffer, size);
}

int32_t cmdline_has_flag(const char* name) { return cmdline_has_flag_at(cmdline_address(), name); }

BOOTLIB_BUILD_END
