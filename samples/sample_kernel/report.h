// The sample kernel's one report line, built from what it found. Kept apart from the hardware so that
// its format, which the boot tests parse, is tested on the host.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace sample {

// The setup_data list is followed for at most this many records: a longer list is taken for a loop.
inline constexpr unsigned setup_data_shown = 16;

struct findings {
  bool ok;
  uint64_t entry;        // where the kernel runs
  uint64_t boot_params;  // RSI at entry
  uint16_t version;
  const char* cmdline;   // null: none
  size_t cmdline_max;    // at most this many bytes are shown
  unsigned e820_entries;
  uint64_t initrd_address, initrd_bytes;
  uint32_t initrd_crc;
  uint8_t video_type, video_mode, text_cols, text_rows;
  uint32_t fb_base;
  uint16_t fb_width, fb_height, fb_depth;
  char efi_signature[4];  // all zero: none
  // Fields added after `fb`, in the order of the line.
  uint16_t vid_mode;
  uint8_t cursor_col, cursor_row;
  uint32_t alt_mem_k;
  uint8_t eddbuf_entries, edd_mbr_sig_buf_entries;
  uint32_t fb_size;
  uint16_t fb_line_bytes;
  unsigned setup_data_count;  // records on the setup_data list, in list order:
  uint32_t setup_data_types[setup_data_shown];
  const char* failed;     // comma-separated names of failed checks, or null
};

// Writes the NUL-terminated line, newline included, into out; returns its length (cut to size - 1).
size_t format_report(const findings& f, char* out, size_t size);

}  // namespace sample
