// The boot parameter record of the x86 boot protocol (version 2.13) and the records inside it.
//
// One 4096-byte record travels along every way into the image; setup and the UEFI stub write it, the
// loader reads a few fields, updates the cursor and hands it to the kernel proper unchanged in place.
// Every record here is packed and little-endian: the offsets are the format, and each one is checked.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Text screen or frame buffer description: the first 64 bytes of boot_params.
struct __attribute__((packed)) screen_info {
  uint8_t cursor_col;
  uint8_t cursor_row;
  uint16_t extended_memory_kib;
  uint16_t video_page;
  uint8_t bios_video_mode;  // low 7 bits; 7 is the monochrome text mode
  uint8_t text_cols;
  uint8_t video_flags;      // bit 0: text cursor hidden
  uint8_t unused_09;
  uint16_t ega_info;
  uint8_t unused_0c[2];
  uint8_t text_rows;
  uint8_t video_type;       // see video_type_* below
  uint16_t font_height;
  uint16_t fb_width;
  uint16_t fb_height;
  uint16_t fb_depth;
  uint32_t fb_base;
  uint32_t fb_size;         // 64 KiB units from setup, bytes from the UEFI stub
  uint8_t unused_20[4];
  uint16_t fb_line_bytes;
  uint8_t red_bits;
  uint8_t red_shift;
  uint8_t green_bits;
  uint8_t green_shift;
  uint8_t blue_bits;
  uint8_t blue_shift;
  uint8_t reserved_bits;
  uint8_t reserved_shift;
  uint16_t vbe_pm_segment;
  uint16_t vbe_pm_offset;
  uint16_t fb_pages;
  uint16_t vbe_mode_attributes;
  uint32_t video_capabilities;  // see video_capability_* below
  uint8_t unused_3a[6];
};

inline constexpr uint8_t video_type_vga = 0x01;
inline constexpr uint8_t video_type_vesa = 0x23;
inline constexpr uint8_t video_type_efi = 0x70;
inline constexpr uint8_t bios_video_mode_mono = 7;
// video_capabilities: the frame buffer is described as it is, the kernel proper applies no corrections.
inline constexpr uint32_t video_capability_skip_quirks = 1u << 0;

// Firmware memory map and system table, written by the UEFI stub before it leaves boot services.
struct __attribute__((packed)) efi_info {
  char loader_signature[4];  // "EL64"
  uint32_t system_table_low;
  uint32_t descriptor_size;
  uint32_t descriptor_version;
  uint32_t memory_map_low;
  uint32_t memory_map_bytes;
  uint32_t system_table_high;
  uint32_t memory_map_high;
};

// One memory range. 128 of these sit at offset 0x2d0, so their 64-bit fields are not 8-byte aligned.
struct __attribute__((packed)) e820_entry {
  uint64_t base_addr;
  uint64_t range_size;
  uint32_t range_type;
};

enum e820_type : uint32_t {
  e820_usable = 1,
  e820_reserved = 2,
  e820_acpi_reclaimable = 3,
  e820_acpi_nvs = 4,
  e820_unusable = 5,
};

// Header of one record of the setup_data list; `len` bytes of data follow it.
struct __attribute__((packed)) setup_data {
  uint64_t next;  // address of the next record, 0 ends the list
  uint32_t type;
  uint32_t len;
  uint8_t data[];
};

enum setup_data_type : uint32_t {
  setup_data_e820_extension = 1,
  setup_data_rom = 3,
};

// The boot protocol header: stored in the image from file offset 0x1f1 and copied into boot_params at
// the same offset. Offsets in the comments are those of the file and of boot_params.
struct __attribute__((packed)) setup_header {
  uint8_t setup_sects;            // 0x1f1
  uint16_t root_flags;            // 0x1f2
  uint32_t syssize;               // 0x1f4, 16-byte units
  uint16_t ram_size;              // 0x1f8
  uint16_t vid_mode;              // 0x1fa, see video_mode_normal below
  uint16_t root_dev;              // 0x1fc
  uint16_t boot_flag;             // 0x1fe, 0xaa55
  uint8_t jump[2];                // 0x200
  uint32_t header;                // 0x202, "HdrS"
  uint16_t version;               // 0x206
  uint32_t realmode_swtch;        // 0x208
  uint16_t start_sys_seg;         // 0x20c
  uint16_t kernel_version;        // 0x20e
  uint8_t type_of_loader;         // 0x210
  uint8_t loadflags;              // 0x211
  uint16_t setup_move_size;       // 0x212
  uint32_t code32_start;          // 0x214
  uint32_t ramdisk_image;         // 0x218
  uint32_t ramdisk_size;          // 0x21c
  uint32_t bootsect_kludge;       // 0x220
  uint16_t heap_end_ptr;          // 0x224
  uint8_t ext_loader_ver;         // 0x226
  uint8_t ext_loader_type;        // 0x227
  uint32_t cmd_line_ptr;          // 0x228
  uint32_t initrd_addr_max;       // 0x22c
  uint32_t kernel_alignment;      // 0x230
  uint8_t relocatable_kernel;     // 0x234
  uint8_t min_alignment;          // 0x235
  uint16_t xloadflags;            // 0x236
  uint32_t cmdline_size;          // 0x238
  uint32_t hardware_subarch;      // 0x23c
  uint64_t hardware_subarch_data; // 0x240
  uint32_t payload_offset;        // 0x248
  uint32_t payload_length;        // 0x24c
  uint64_t setup_data;            // 0x250
  uint64_t pref_address;          // 0x258
  uint32_t init_size;             // 0x260
  uint32_t handover_offset;       // 0x264
};

inline constexpr uint32_t setup_header_magic = 0x53726448;  // "HdrS"
inline constexpr uint16_t boot_protocol_version = 0x020d;
inline constexpr uint16_t boot_flag_signature = 0xaa55;
// The last initialised u32 of the setup program: setup_entry finds it only when the whole setup part
// was loaded.
inline constexpr uint32_t setup_signature_magic = 0x5a5aaa55;

// vid_mode: the ordinary 80x25 text screen.
inline constexpr uint16_t video_mode_normal = 0xffff;

// loadflags
inline constexpr uint8_t loadflag_loaded_high = 1u << 0;
inline constexpr uint8_t loadflag_keep_segments = 1u << 6;
inline constexpr uint8_t loadflag_can_use_heap = 1u << 7;

// xloadflags
inline constexpr uint16_t xlf_kernel_64 = 1u << 0;
inline constexpr uint16_t xlf_can_be_loaded_above_4g = 1u << 1;
inline constexpr uint16_t xlf_efi_handover_32 = 1u << 2;
inline constexpr uint16_t xlf_efi_handover_64 = 1u << 3;
inline constexpr uint16_t xlf_efi_kexec = 1u << 4;

// The EDD drive parameter table as int 13h AH=48h fills it. The caller sets buffer_size to the room it
// gives, the BIOS to what it filled. The EDD 1.1 fields are named; the EDD 2.0 and 3.0 fields after them
// (the device parameter table extension pointer, the host bus and device path) travel unread.
struct __attribute__((packed)) edd_drive_params {
  uint16_t buffer_size;
  uint16_t info_flags;            // see edd_info_* below
  uint32_t cylinders;
  uint32_t heads;
  uint32_t sectors_per_track;
  uint64_t total_sectors;
  uint16_t bytes_per_sector;
  uint8_t reserved_1a[48];
};
inline constexpr unsigned edd_params_bytes = 74;
inline constexpr unsigned edd_params_v1_bytes = offsetof(edd_drive_params, reserved_1a);  // the EDD 1.1 table
inline constexpr uint16_t edd_info_chs_valid = 1u << 1;  // cylinders, heads and sectors_per_track hold

// One BIOS hard disk's EDD data; setup fills these from int 13h AH=41h, 48h and 08h.
struct __attribute__((packed)) edd_device_info {
  uint8_t drive_number;           // 0x80 to 0x8f
  uint8_t edd_version;            // AH of AH=41h
  uint16_t api_support;           // CX of AH=41h
  uint16_t chs_max_cylinder;      // AH=08h: CH + ((CL & 0xc0) << 2)
  uint8_t chs_max_head;           // AH=08h: DH
  uint8_t chs_sectors_per_track;  // AH=08h: CL & 0x3f
  struct edd_drive_params drive_params;
};

inline constexpr unsigned e820_map_entries = 128;
inline constexpr unsigned eddbuf_records = 6;
inline constexpr unsigned edd_mbr_sig_slots = 16;

struct __attribute__((packed)) boot_params {
  struct screen_info screen_info;              // 0x000
  uint8_t apm_bios_info[20];                   // 0x040
  uint8_t unused_054[12];                      // 0x054
  uint32_t ist_info[4];                        // 0x060
  uint8_t unused_070[48];                      // 0x070
  uint8_t sys_desc_table[16];                  // 0x0a0
  uint8_t unused_0b0[16];                      // 0x0b0
  uint32_t ext_ramdisk_image;                  // 0x0c0
  uint32_t ext_ramdisk_size;                   // 0x0c4
  uint32_t ext_cmd_line_ptr;                   // 0x0c8
  uint8_t unused_0cc[244];                     // 0x0cc
  struct efi_info efi_info;                    // 0x1c0
  uint32_t alt_mem_k;                          // 0x1e0
  uint32_t scratch;                            // 0x1e4
  uint8_t e820_entries;                        // 0x1e8
  uint8_t eddbuf_entries;                      // 0x1e9
  uint8_t edd_mbr_sig_buf_entries;             // 0x1ea
  uint8_t kbd_status;                          // 0x1eb
  uint8_t unused_1ec[3];                       // 0x1ec
  uint8_t sentinel;                            // 0x1ef
  uint8_t unused_1f0;                          // 0x1f0
  struct setup_header hdr;                     // 0x1f1
  uint8_t unused_268[40];                      // 0x268
  uint32_t edd_mbr_sig_buffer[edd_mbr_sig_slots];   // 0x290
  struct e820_entry e820_map[e820_map_entries];     // 0x2d0
  uint8_t unused_cd0[48];                      // 0xcd0
  struct edd_device_info eddbuf[eddbuf_records];    // 0xd00
  uint8_t unused_eec[276];                     // 0xeec
};

// Sentinel rule: a boot loader that copied the image's bytes before 0x1f1 into its record brings the
// stored 0xff of `sentinel` along, and with it image bytes in fields it never meant to fill. The loader
// then zeroes these ranges (first and last offset, inclusive) before it reads any other field.
struct boot_params_range {
  uint16_t first;
  uint16_t last;
};
inline constexpr boot_params_range sentinel_clear_ranges[] = {
    {0x0c0, 0x1bf}, {0x1eb, 0x1f0}, {0x268, 0x28f}, {0xcd0, 0xcff}, {0xeec, 0xfff},
};

static_assert(sizeof(screen_info) == 64);
static_assert(sizeof(efi_info) == 32);
static_assert(sizeof(e820_entry) == 20);
static_assert(sizeof(setup_data) == 16);
static_assert(sizeof(setup_header) == 119);
static_assert(sizeof(edd_drive_params) == edd_params_bytes);
static_assert(edd_params_v1_bytes == 26 && edd_info_chs_valid == 0x0002);
static_assert(sizeof(edd_device_info) == 82);
static_assert(offsetof(edd_device_info, edd_version) == 1);
static_assert(offsetof(edd_device_info, api_support) == 2);
static_assert(offsetof(edd_device_info, chs_max_cylinder) == 4);
static_assert(offsetof(edd_device_info, chs_max_head) == 6);
static_assert(offsetof(edd_device_info, chs_sectors_per_track) == 7);
static_assert(offsetof(edd_device_info, drive_params) == 8);
static_assert(sizeof(boot_params) == 4096);

#define BOOT_CHECK(record, field, offset) static_assert(offsetof(record, field) == (offset), #field)
BOOT_CHECK(screen_info, cursor_col, 0x00);
BOOT_CHECK(screen_info, cursor_row, 0x01);
BOOT_CHECK(screen_info, extended_memory_kib, 0x02);
BOOT_CHECK(screen_info, video_page, 0x04);
BOOT_CHECK(screen_info, bios_video_mode, 0x06);
BOOT_CHECK(screen_info, text_cols, 0x07);
BOOT_CHECK(screen_info, video_flags, 0x08);
BOOT_CHECK(screen_info, ega_info, 0x0a);
BOOT_CHECK(screen_info, text_rows, 0x0e);
BOOT_CHECK(screen_info, video_type, 0x0f);
BOOT_CHECK(screen_info, font_height, 0x10);
BOOT_CHECK(screen_info, fb_width, 0x12);
BOOT_CHECK(screen_info, fb_height, 0x14);
BOOT_CHECK(screen_info, fb_depth, 0x16);
BOOT_CHECK(screen_info, fb_base, 0x18);
BOOT_CHECK(screen_info, fb_size, 0x1c);
BOOT_CHECK(screen_info, fb_line_bytes, 0x24);
BOOT_CHECK(screen_info, red_bits, 0x26);
BOOT_CHECK(screen_info, red_shift, 0x27);
BOOT_CHECK(screen_info, green_bits, 0x28);
BOOT_CHECK(screen_info, green_shift, 0x29);
BOOT_CHECK(screen_info, blue_bits, 0x2a);
BOOT_CHECK(screen_info, blue_shift, 0x2b);
BOOT_CHECK(screen_info, reserved_bits, 0x2c);
BOOT_CHECK(screen_info, reserved_shift, 0x2d);
BOOT_CHECK(screen_info, vbe_pm_segment, 0x2e);
BOOT_CHECK(screen_info, vbe_pm_offset, 0x30);
BOOT_CHECK(screen_info, fb_pages, 0x32);
BOOT_CHECK(screen_info, vbe_mode_attributes, 0x34);
BOOT_CHECK(screen_info, video_capabilities, 0x36);

BOOT_CHECK(efi_info, loader_signature, 0x00);
BOOT_CHECK(efi_info, system_table_low, 0x04);
BOOT_CHECK(efi_info, descriptor_size, 0x08);
BOOT_CHECK(efi_info, descriptor_version, 0x0c);
BOOT_CHECK(efi_info, memory_map_low, 0x10);
BOOT_CHECK(efi_info, memory_map_bytes, 0x14);
BOOT_CHECK(efi_info, system_table_high, 0x18);
BOOT_CHECK(efi_info, memory_map_high, 0x1c);

BOOT_CHECK(e820_entry, base_addr, 0);
BOOT_CHECK(e820_entry, range_size, 8);
BOOT_CHECK(e820_entry, range_type, 16);

BOOT_CHECK(edd_drive_params, buffer_size, 0x00);
BOOT_CHECK(edd_drive_params, info_flags, 0x02);
BOOT_CHECK(edd_drive_params, cylinders, 0x04);
BOOT_CHECK(edd_drive_params, heads, 0x08);
BOOT_CHECK(edd_drive_params, sectors_per_track, 0x0c);
BOOT_CHECK(edd_drive_params, total_sectors, 0x10);
BOOT_CHECK(edd_drive_params, bytes_per_sector, 0x18);

BOOT_CHECK(setup_data, next, 0);
BOOT_CHECK(setup_data, type, 8);
BOOT_CHECK(setup_data, len, 12);
BOOT_CHECK(setup_data, data, 16);

BOOT_CHECK(boot_params, screen_info, 0x000);
BOOT_CHECK(boot_params, apm_bios_info, 0x040);
BOOT_CHECK(boot_params, ist_info, 0x060);
BOOT_CHECK(boot_params, sys_desc_table, 0x0a0);
BOOT_CHECK(boot_params, ext_ramdisk_image, 0x0c0);
BOOT_CHECK(boot_params, ext_ramdisk_size, 0x0c4);
BOOT_CHECK(boot_params, ext_cmd_line_ptr, 0x0c8);
BOOT_CHECK(boot_params, efi_info, 0x1c0);
BOOT_CHECK(boot_params, alt_mem_k, 0x1e0);
BOOT_CHECK(boot_params, scratch, 0x1e4);
BOOT_CHECK(boot_params, e820_entries, 0x1e8);
BOOT_CHECK(boot_params, eddbuf_entries, 0x1e9);
BOOT_CHECK(boot_params, edd_mbr_sig_buf_entries, 0x1ea);
BOOT_CHECK(boot_params, kbd_status, 0x1eb);
BOOT_CHECK(boot_params, sentinel, 0x1ef);
BOOT_CHECK(boot_params, hdr, 0x1f1);
BOOT_CHECK(boot_params, edd_mbr_sig_buffer, 0x290);
BOOT_CHECK(boot_params, e820_map, 0x2d0);
BOOT_CHECK(boot_params, eddbuf, 0xd00);

BOOT_CHECK(boot_params, hdr.setup_sects, 0x1f1);
BOOT_CHECK(boot_params, hdr.root_flags, 0x1f2);
BOOT_CHECK(boot_params, hdr.syssize, 0x1f4);
BOOT_CHECK(boot_params, hdr.ram_size, 0x1f8);
BOOT_CHECK(boot_params, hdr.vid_mode, 0x1fa);
BOOT_CHECK(boot_params, hdr.root_dev, 0x1fc);
BOOT_CHECK(boot_params, hdr.boot_flag, 0x1fe);
BOOT_CHECK(boot_params, hdr.jump, 0x200);
BOOT_CHECK(boot_params, hdr.header, 0x202);
BOOT_CHECK(boot_params, hdr.version, 0x206);
BOOT_CHECK(boot_params, hdr.realmode_swtch, 0x208);
BOOT_CHECK(boot_params, hdr.start_sys_seg, 0x20c);
BOOT_CHECK(boot_params, hdr.kernel_version, 0x20e);
BOOT_CHECK(boot_params, hdr.type_of_loader, 0x210);
BOOT_CHECK(boot_params, hdr.loadflags, 0x211);
BOOT_CHECK(boot_params, hdr.setup_move_size, 0x212);
BOOT_CHECK(boot_params, hdr.code32_start, 0x214);
BOOT_CHECK(boot_params, hdr.ramdisk_image, 0x218);
BOOT_CHECK(boot_params, hdr.ramdisk_size, 0x21c);
BOOT_CHECK(boot_params, hdr.bootsect_kludge, 0x220);
BOOT_CHECK(boot_params, hdr.heap_end_ptr, 0x224);
BOOT_CHECK(boot_params, hdr.ext_loader_ver, 0x226);
BOOT_CHECK(boot_params, hdr.ext_loader_type, 0x227);
BOOT_CHECK(boot_params, hdr.cmd_line_ptr, 0x228);
BOOT_CHECK(boot_params, hdr.initrd_addr_max, 0x22c);
BOOT_CHECK(boot_params, hdr.kernel_alignment, 0x230);
BOOT_CHECK(boot_params, hdr.relocatable_kernel, 0x234);
BOOT_CHECK(boot_params, hdr.min_alignment, 0x235);
BOOT_CHECK(boot_params, hdr.xloadflags, 0x236);
BOOT_CHECK(boot_params, hdr.cmdline_size, 0x238);
BOOT_CHECK(boot_params, hdr.hardware_subarch, 0x23c);
BOOT_CHECK(boot_params, hdr.hardware_subarch_data, 0x240);
BOOT_CHECK(boot_params, hdr.payload_offset, 0x248);
BOOT_CHECK(boot_params, hdr.payload_length, 0x24c);
BOOT_CHECK(boot_params, hdr.setup_data, 0x250);
BOOT_CHECK(boot_params, hdr.pref_address, 0x258);
BOOT_CHECK(boot_params, hdr.init_size, 0x260);
BOOT_CHECK(boot_params, hdr.handover_offset, 0x264);
#undef BOOT_CHECK

// Command-line address of a record: cmd_line_ptr with ext_cmd_line_ptr above it; 0 means none.
inline uint64_t boot_params_cmdline_address(const boot_params& bp) {
  return static_cast<uint64_t>(bp.hdr.cmd_line_ptr) | (static_cast<uint64_t>(bp.ext_cmd_line_ptr) << 32);
}
