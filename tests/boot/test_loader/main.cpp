// The test loader: a multiboot program that QEMU -kernel starts with the image file as its first
// module (and an initrd as the second). It loads the image's protected-mode part where its command line
// says, builds a boot_params record the way a boot loader of the boot protocol does, and enters the
// part at its 32-bit or its 64-bit entry.
//
// Its own command line (QEMU -append): words before "--" are its options, the rest is the kernel's.
//   load=ADDR        where the protected-mode part goes (default: code32_start of the image)
//   align=N          kernel_alignment written into the record (default: the image's)
//   entry=32|64      which entry to use (default 32)
//   keep             set KEEP_SEGMENTS; the table then has no data descriptor at 0x18, and DS, ES
//                    and SS hold another flat selector, so a loader that reloads them faults
//   sentinel=cleared build the record from the image's bytes before 0x1f1 (bringing the 0xff sentinel)
//                    and fill the ranges the sentinel rule clears with junk
//   sentinel=kept    sentinel 0, with a pattern (0xa5) in unused ranges that must survive
//   initrd=ADDR      move the initrd (the second module) to ADDR before the record names it, even
//                    into the range the loader will write: the loader must refuse that
//   initrd=tables    the same, to the first page boundary after the loaded part: where the 32-bit
//                    entry builds its first page tables
//   initrd=stack_top the same, to the first page boundary at or above load + loader_stack_top (the
//                    end of the memory the 32-bit entry uses at the load address)
//   df               enter with the direction flag set (EFLAGS 0x402), which no entry may rely on
//   mono             describe a monochrome text screen (mode 7, text memory at 0xb0000): the VGA's
//                    memory window is moved there so that what the loader writes can be read back
#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/layout.h"

extern "C" {
// The record handed to the image; the boot tests find it by this name to read it back.
alignas(4096) boot_params tl_boot_params;
void tl_main(const struct multiboot_info* mbi);
[[noreturn]] void tl_enter32(uint32_t entry, uint32_t boot_params, uint32_t data_selector, uint32_t eflags);
[[noreturn]] void tl_enter64(uint32_t entry, uint32_t boot_params, uint32_t pml4, uint32_t rflags);
extern const uint64_t tl_gdt[7];
extern uint64_t tl_gdt_copy[7];
void* memset(void* d, int c, size_t n);
void* memcpy(void* d, const void* s, size_t n);
}

struct __attribute__((packed)) multiboot_info {
  uint32_t flags;
  uint32_t mem_lower, mem_upper;
  uint32_t boot_device;
  uint32_t cmdline;
  uint32_t mods_count, mods_addr;
  uint32_t syms[4];
  uint32_t mmap_length, mmap_addr;
};
struct __attribute__((packed)) multiboot_module {
  uint32_t start, end, string, reserved;
};
struct __attribute__((packed)) multiboot_mmap_entry {
  uint32_t size;  // of the rest of the entry
  uint64_t base, length;
  uint32_t type;
};

namespace {

constexpr uint16_t com1 = 0x3f8;
constexpr uint8_t exit_loader_error = 0x12;  // QEMU exit status 37: the test set-up itself failed

inline void outb(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
inline uint8_t inb(uint16_t port) {
  uint8_t v;
  asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
  return v;
}

void puts(const char* s) {
  for (; *s; ++s) {
    for (int i = 0; i < 0xffff && !(inb(com1 + 5) & 0x20); ++i) {
    }
    outb(com1, static_cast<uint8_t>(*s));
  }
}

void puthex(uint64_t v) {
  char d[19] = "0x";
  int n = 0;
  uint64_t t = v;
  do {
    ++n;
    t >>= 4;
  } while (t);
  for (int i = 0; i < n; ++i) d[2 + n - 1 - i] = "0123456789abcdef"[(v >> (4 * i)) & 0xf];
  d[2 + n] = '\0';
  puts(d);
}

[[noreturn]] void fail(const char* message, uint64_t value = 0) {
  puts("test loader: ");
  puts(message);
  puts(" ");
  puthex(value);
  puts("\n");
  outb(0xf4, exit_loader_error);
  for (;;) asm volatile("cli; hlt");
}

bool starts_with(const char* s, const char* prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}

size_t length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

uint64_t number(const char* s) {
  uint64_t v = 0;
  int base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  for (;; ++s) {
    int d;
    if (*s >= '0' && *s <= '9') d = *s - '0';
    else if (base == 16 && *s >= 'a' && *s <= 'f') d = *s - 'a' + 10;
    else if (base == 16 && *s >= 'A' && *s <= 'F') d = *s - 'A' + 10;
    else break;
    v = v * base + d;
  }
  return v;
}

struct options {
  uint64_t load = 0;
  uint64_t align = 0;
  uint64_t initrd = 0;
  enum { at_address, at_tables, at_stack_top } initrd_place = at_address;
  int entry = 32;
  bool keep = false;
  bool mono = false;
  bool df = false;
  enum { plain, cleared, kept } sentinel = plain;
  const char* kernel_cmdline = "";
};

// Splits the test loader's command line in place.
options parse(char* line) {
  options o;
  char* p = line;
  while (*p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    char* word = p;
    while (*p && *p != ' ') ++p;
    const bool more = *p != '\0';
    *p = '\0';
    if (word[0] == '-' && word[1] == '-' && word[2] == '\0') {
      o.kernel_cmdline = more ? p + 1 : "";
      break;
    }
    if (starts_with(word, "load=")) o.load = number(word + 5);
    else if (starts_with(word, "align=")) o.align = number(word + 6);
    else if (starts_with(word, "initrd=tables") && word[13] == '\0') o.initrd_place = options::at_tables;
    else if (starts_with(word, "initrd=stack_top") && word[16] == '\0') o.initrd_place = options::at_stack_top;
    else if (starts_with(word, "initrd=")) o.initrd = number(word + 7);
    else if (starts_with(word, "entry=")) o.entry = static_cast<int>(number(word + 6));
    else if (starts_with(word, "keep") && word[4] == '\0') o.keep = true;
    else if (starts_with(word, "mono") && word[4] == '\0') o.mono = true;
    else if (starts_with(word, "df") && word[2] == '\0') o.df = true;
    else if (starts_with(word, "sentinel=cleared")) o.sentinel = options::cleared;
    else if (starts_with(word, "sentinel=kept")) o.sentinel = options::kept;
    if (more) ++p;
  }
  return o;
}

alignas(4096) uint64_t page_tables[6][512];
char command_line[4096];
char own_line[4096];

void fill(uint8_t* b, unsigned first, unsigned last, uint8_t value) {
  for (unsigned i = first; i <= last; ++i) b[i] = value;
}

}  // namespace

extern "C" void* memset(void* d, int c, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(d);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(c);
  return d;
}

// Moves front to back or back to front as the overlap needs.
extern "C" void* memcpy(void* d, const void* s, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(d);
  const uint8_t* q = static_cast<const uint8_t*>(s);
  if (p < q) {
    for (size_t i = 0; i < n; ++i) p[i] = q[i];
  } else {
    for (size_t i = n; i-- > 0;) p[i] = q[i];
  }
  return d;
}

extern "C" void tl_main(const multiboot_info* mbi) {
  if (!(mbi->flags & (1u << 3)) || mbi->mods_count < 1) fail("no image module");
  if (mbi->flags & (1u << 2)) {
    const char* line = reinterpret_cast<const char*>(mbi->cmdline);
    size_t n = length(line);
    if (n >= sizeof own_line) n = sizeof own_line - 1;
    memcpy(own_line, line, n);
  }
  options o = parse(own_line);

  const multiboot_module* mods = reinterpret_cast<const multiboot_module*>(mbi->mods_addr);
  const uint8_t* image = reinterpret_cast<const uint8_t*>(mods[0].start);
  const uint32_t image_bytes = mods[0].end - mods[0].start;
  if (image_bytes < 0x268) fail("image too short", image_bytes);
  setup_header hdr;
  memcpy(&hdr, image + 0x1f1, sizeof hdr);
  if (hdr.boot_flag != boot_flag_signature || hdr.header != setup_header_magic) fail("image has no setup_header");
  const uint32_t pm_offset = (hdr.setup_sects ? hdr.setup_sects : 4) * 512u + 512u;
  const uint32_t pm_bytes = hdr.syssize * 16u;
  if (pm_offset + uint64_t{pm_bytes} > image_bytes) fail("protected-mode part runs past the image", pm_bytes);

  const uint64_t load = o.load ? o.load : hdr.code32_start;
  const uint64_t align = o.align ? o.align : hdr.kernel_alignment;
  if (load + pm_bytes > 0x100000000ull) fail("load address beyond 4 GiB", load);

  // Nothing the loader writes may cover this program, its modules or the record.
  uint64_t output = (load + align - 1) & ~(align - 1);
  if (output < KERNEL_DEFAULT_ALIGNMENT) output = KERNEL_DEFAULT_ALIGNMENT;
  extern char tl_image_start[], tl_image_end[];
  uint64_t mine_start = reinterpret_cast<uintptr_t>(tl_image_start), mine_end = reinterpret_cast<uintptr_t>(tl_image_end);
  for (uint32_t i = 0; i < mbi->mods_count; ++i)
    if (mods[i].end > mine_end) mine_end = mods[i].end;
  auto overlaps = [&](uint64_t a, uint64_t b) { return a < mine_end && mine_start < b; };
  if (overlaps(output, output + hdr.init_size) || overlaps(load, load + pm_bytes))
    fail("the loader's ranges cover the test loader or its modules", output);

  memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(load)), image + pm_offset, pm_bytes);

  // The record.
  uint8_t* rb = reinterpret_cast<uint8_t*>(&tl_boot_params);
  memset(&tl_boot_params, 0, sizeof tl_boot_params);
  if (o.sentinel == options::cleared) {
    memcpy(rb, image, 0x1f1);  // brings the 0xff at 0x1ef and 0x1f0, and PE header bytes
    fill(rb, 0x268, 0x28f, 0x5a);
    fill(rb, 0xcd0, 0xcff, 0x5a);
    fill(rb, 0xeec, 0xfff, 0x5a);
    tl_boot_params.ext_cmd_line_ptr = 0x5a5a5a5a;  // must be cleared before the loader looks at the command line
    tl_boot_params.ext_ramdisk_image = 0x5a5a5a5a;
    tl_boot_params.kbd_status = 0x5a;
  } else if (o.sentinel == options::kept) {
    fill(rb, 0xcd0, 0xcff, 0xa5);
    fill(rb, 0xeec, 0xfff, 0xa5);
  }
  tl_boot_params.hdr = hdr;
  tl_boot_params.hdr.type_of_loader = 0xff;
  tl_boot_params.hdr.code32_start = static_cast<uint32_t>(load);
  tl_boot_params.hdr.kernel_alignment = static_cast<uint32_t>(align);
  if (o.keep) tl_boot_params.hdr.loadflags |= loadflag_keep_segments;
  size_t n = length(o.kernel_cmdline);
  if (n >= sizeof command_line) n = sizeof command_line - 1;
  memcpy(command_line, o.kernel_cmdline, n);
  command_line[n] = '\0';
  tl_boot_params.hdr.cmd_line_ptr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(command_line));
  constexpr uint64_t page = 4096;
  if (o.initrd_place == options::at_tables) o.initrd = (load + pm_bytes + page - 1) & ~(page - 1);
  if (o.initrd_place == options::at_stack_top)
    o.initrd = (load + pm_bytes + LOADER_HEAP_BYTES + LOADER_STACK_BYTES + page - 1) & ~(page - 1);
  if (mbi->mods_count >= 2) {
    uint32_t initrd = mods[1].start;
    const uint32_t initrd_bytes = mods[1].end - mods[1].start;
    if (o.initrd) {
      // Anywhere but over the loaded part, this program, its modules or the record.
      if (o.initrd + initrd_bytes > 0x100000000ull || overlaps(o.initrd, o.initrd + initrd_bytes) ||
          (o.initrd < load + pm_bytes && load < o.initrd + initrd_bytes))
        fail("initrd= covers the loaded part, the test loader or its modules", o.initrd);
      initrd = static_cast<uint32_t>(o.initrd);
      memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(initrd)), reinterpret_cast<const void*>(mods[1].start),
             initrd_bytes);
    }
    tl_boot_params.hdr.ramdisk_image = initrd;
    tl_boot_params.hdr.ramdisk_size = initrd_bytes;
  }
  if (mbi->flags & (1u << 6)) {
    unsigned count = 0;
    for (uint32_t at = mbi->mmap_addr; at < mbi->mmap_addr + mbi->mmap_length && count < e820_map_entries;) {
      const multiboot_mmap_entry* e = reinterpret_cast<const multiboot_mmap_entry*>(at);
      e820_entry& out = tl_boot_params.e820_map[count++];
      out.base_addr = e->base;
      out.range_size = e->length;
      out.range_type = e->type;
      at += e->size + 4;
    }
    tl_boot_params.e820_entries = static_cast<uint8_t>(count);
  }
  // The colour text screen the BIOS left, cleared, cursor at the top left; or the same memory seen
  // at the monochrome address (graphics controller register 6, memory map 10b: 0xb0000-0xb7fff).
  if (o.mono) {
    outb(0x3ce, 6);
    outb(0x3cf, static_cast<uint8_t>((inb(0x3cf) & ~0x0c) | 0x08));
  }
  volatile uint16_t* text = reinterpret_cast<volatile uint16_t*>(o.mono ? 0xb0000 : 0xb8000);
  for (int i = 0; i < 80 * 25; ++i) text[i] = 0x0720;
  tl_boot_params.screen_info.bios_video_mode = o.mono ? bios_video_mode_mono : 3;
  tl_boot_params.screen_info.text_cols = 80;
  tl_boot_params.screen_info.text_rows = 25;
  tl_boot_params.screen_info.video_type = video_type_vga;
  tl_boot_params.screen_info.font_height = 16;

  memcpy(tl_gdt_copy, tl_gdt, sizeof tl_gdt_copy);
  const uint32_t flags = o.df ? 0x402 : 0x2;  // bit 1 is always set; interrupts stay off
  const uint32_t bp = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&tl_boot_params));
  if (o.entry == 64) {
    memset(page_tables, 0, sizeof page_tables);
    page_tables[0][0] = reinterpret_cast<uintptr_t>(page_tables[1]) | 0x7;
    for (int i = 0; i < 4; ++i) page_tables[1][i] = reinterpret_cast<uintptr_t>(page_tables[2 + i]) | 0x7;
    for (uint64_t m = 0; m < 2048; ++m) page_tables[2 + m / 512][m % 512] = (m << 21) | 0x83;
    tl_enter64(static_cast<uint32_t>(load) + LOADER_ENTRY_64BIT, bp,
               static_cast<uint32_t>(reinterpret_cast<uintptr_t>(page_tables[0])), flags);
  }
  if (o.keep) {
    tl_gdt_copy[3] = 0;  // no data descriptor at 0x18 for a loader that should not load one
    tl_enter32(static_cast<uint32_t>(load) + LOADER_ENTRY_32BIT, bp, 0x30, flags);
  }
  tl_enter32(static_cast<uint32_t>(load) + LOADER_ENTRY_32BIT, bp, BOOT_DATA_SELECTOR, flags);
}
