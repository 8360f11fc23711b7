// The sample kernel proper: checks how it was started and placed, prints one report line on COM1 and
// ends the QEMU run through the isa-debug-exit port. Its report line is a contract with the boot tests
// (README.md).
#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"
#include "report.h"
#include "segment_sums.h"

extern "C" {
__attribute__((visibility("hidden"))) extern const sample::segment_table sample_segment_sums;
void* memset(void* d, int c, size_t n);
void* memcpy(void* d, const void* s, size_t n);
void sample_main(const boot_params* bp, uint64_t run_base, uint64_t entry_rflags, uint64_t entry_rsp);
}

namespace {

constexpr uint16_t com1 = 0x3f8;
constexpr uint16_t debug_exit_port = 0xf4;
constexpr uint8_t exit_passed = 0x10;  // QEMU exits with status 33
constexpr uint8_t exit_failed = 0x11;  // status 35
constexpr uint64_t rflags_if = 1u << 9, rflags_df = 1u << 10;

inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}
inline uint64_t rdmsr(uint32_t msr) {
  uint32_t lo, hi;
  asm volatile("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
  return (uint64_t{hi} << 32) | lo;
}

void serial_init() {
  outb(com1 + 1, 0x00);  // no interrupts
  outb(com1 + 3, 0x80);  // divisor latch
  outb(com1 + 0, 0x01);  // 115200
  outb(com1 + 1, 0x00);
  outb(com1 + 3, 0x03);  // 8N1
  outb(com1 + 2, 0xc7);
  outb(com1 + 4, 0x03);
}

void serial_write(const char* s) {
  for (; *s; ++s) {
    if (*s == '\n') {
      for (int i = 0; i < 0xffff && !(inb(com1 + 5) & 0x20); ++i) asm volatile("pause");
      outb(com1, '\r');
    }
    for (int i = 0; i < 0xffff && !(inb(com1 + 5) & 0x20); ++i) asm volatile("pause");
    outb(com1, static_cast<uint8_t>(*s));
  }
}

// Comma-separated names of failed checks.
struct failures {
  char text[256] = {};
  size_t n = 0;
  void add(const char* name) {
    if (n && n + 1 < sizeof text) text[n++] = ',';
    while (*name && n + 1 < sizeof text) text[n++] = *name++;
    text[n] = '\0';
  }
  bool any() const { return n != 0; }
};

// Whole blank-separated word `word` on the command line.
bool has_word(const char* cmdline, size_t max, const char* word) {
  size_t wl = 0;
  while (word[wl]) ++wl;
  for (size_t i = 0; i < max && cmdline[i];) {
    while (i < max && cmdline[i] == ' ') ++i;
    size_t j = i;
    while (j < max && cmdline[j] && cmdline[j] != ' ') ++j;
    if (j - i == wl) {
      size_t k = 0;
      while (k < wl && cmdline[i + k] == word[k]) ++k;
      if (k == wl) return true;
    }
    i = j;
  }
  return false;
}

bool range_is(const boot_params* bp, unsigned first, unsigned last, uint8_t value) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(bp);
  for (unsigned i = first; i <= last; ++i)
    if (b[i] != value) return false;
  return true;
}

char report[4096 + 512];

}  // namespace

extern "C" void* memset(void* d, int c, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(d);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(c);
  return d;
}

extern "C" void* memcpy(void* d, const void* s, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(d);
  const uint8_t* q = static_cast<const uint8_t*>(s);
  for (size_t i = 0; i < n; ++i) p[i] = q[i];
  return d;
}

extern "C" void sample_main(const boot_params* bp, uint64_t run_base, uint64_t entry_rflags, uint64_t) {
  serial_init();
  failures failed;
  sample::findings f{};
  f.entry = run_base;
  f.boot_params = reinterpret_cast<uint64_t>(bp);

  if (!(rdmsr(0xc0000080) & (1u << 10))) failed.add("long_mode");
  if (entry_rflags & rflags_if) failed.add("interrupts_on");
  if (entry_rflags & rflags_df) failed.add("direction_flag");

  // "HdrS" marks the record; boot_flag is not checked, since boot loaders need not copy it (GRUB does not).
  const bool have_record = bp && bp->hdr.header == setup_header_magic;
  if (!have_record) failed.add("boot_params");

  // The placed segments, each against the checksum the build recorded.
  const sample::segment_table& sums = sample_segment_sums;
  if (sums.magic != sample::segment_table_magic || sums.count == 0 || sums.count > sample::segment_table_slots) {
    failed.add("segment_table");
  } else {
    for (uint32_t i = 0; i < sums.count; ++i) {
      const sample::segment_sum& s = sums.segment[i];
      const uint8_t* at = reinterpret_cast<const uint8_t*>(run_base + s.offset);
      if (sample::crc32_with_hole(at, s.bytes, reinterpret_cast<const uint8_t*>(&sums), sizeof sums) != s.crc) {
        failed.add("segments");
        break;
      }
    }
  }

  if (have_record) {
    const setup_header& h = bp->hdr;
    f.version = h.version;
    // The output address the loader must have chosen: its own start rounded up to kernel_alignment,
    // and no lower than the address the kernel is linked for.
    const uint64_t align = h.kernel_alignment;
    if (align == 0 || (align & (align - 1))) {
      failed.add("kernel_alignment");
    } else {
      uint64_t expected = (uint64_t{h.code32_start} + align - 1) & ~(align - 1);
      if (expected < SAMPLE_KERNEL_BASE) expected = SAMPLE_KERNEL_BASE;
      if (run_base != expected) failed.add("output_address");
    }

    const uint64_t cmdline = boot_params_cmdline_address(*bp);
    f.cmdline = reinterpret_cast<const char*>(cmdline);
    f.cmdline_max = 4096;
    f.e820_entries = bp->e820_entries;
    f.initrd_address = uint64_t{h.ramdisk_image} | (uint64_t{bp->ext_ramdisk_image} << 32);
    f.initrd_bytes = uint64_t{h.ramdisk_size} | (uint64_t{bp->ext_ramdisk_size} << 32);
    if (f.initrd_bytes) {
      f.initrd_crc = sample::crc32_finish(
          sample::crc32_feed(sample::crc32_start, reinterpret_cast<const uint8_t*>(f.initrd_address), f.initrd_bytes));
    }
    const screen_info& si = bp->screen_info;
    f.video_type = si.video_type;
    f.video_mode = si.bios_video_mode;
    f.text_cols = si.text_cols;
    f.text_rows = si.text_rows;
    f.fb_base = si.fb_base;
    f.fb_width = si.fb_width;
    f.fb_height = si.fb_height;
    f.fb_depth = si.fb_depth;
    memcpy(f.efi_signature, bp->efi_info.loader_signature, 4);
    f.vid_mode = h.vid_mode;
    f.cursor_col = si.cursor_col;
    f.cursor_row = si.cursor_row;
    f.alt_mem_k = bp->alt_mem_k;
    f.eddbuf_entries = bp->eddbuf_entries;
    f.edd_mbr_sig_buf_entries = bp->edd_mbr_sig_buf_entries;
    f.fb_size = si.fb_size;
    f.fb_line_bytes = si.fb_line_bytes;
    // A list that has not ended after the records the report can show is taken for a loop.
    uint64_t at = h.setup_data;
    while (at && f.setup_data_count < sample::setup_data_shown) {
      const setup_data* record = reinterpret_cast<const setup_data*>(at);
      f.setup_data_types[f.setup_data_count++] = record->type;
      at = record->next;
    }
    if (at) failed.add("setup_data_list");

    // Checks that a boot test asks for on the command line.
    if (f.cmdline) {
      if (has_word(f.cmdline, f.cmdline_max, "sample.sentinel=cleared")) {
        bool clear = true;
        for (const boot_params_range& r : sentinel_clear_ranges) clear = clear && range_is(bp, r.first, r.last, 0);
        if (!clear) failed.add("sentinel_cleared");
      }
      if (has_word(f.cmdline, f.cmdline_max, "sample.sentinel=kept")) {
        if (!range_is(bp, 0xcd0, 0xcff, 0xa5) || !range_is(bp, 0xeec, 0xfff, 0xa5)) failed.add("sentinel_kept");
      }
      if (has_word(f.cmdline, f.cmdline_max, "sample.scratch")) {
        const uint64_t start = h.code32_start, end = start + uint64_t{h.syssize} * 16;
        if (bp->scratch < start || bp->scratch >= end) failed.add("scratch");
      }
    }
  }

  f.ok = !failed.any();
  f.failed = failed.text;
  sample::format_report(f, report, sizeof report);
  serial_write(report);
  outb(debug_exit_port, f.ok ? exit_passed : exit_failed);
}
