// The two information blocks of the VESA BIOS Extension (VBE) that setup reads, in the layout of the
// VBE standard. Setup's VESA card and the simulated VBE BIOS both use these; only the fields setup
// reads are named, the rest stay reserved bytes so that every offset below is exact.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Function 4F00h: the controller information block. Setup asks for the 256-byte form (the block is
// still zero when it calls, so it does not carry the "VBE2" request).
struct __attribute__((packed)) vbe_controller_info {
  char signature[4];             // "VESA" on return
  uint16_t version;              // BCD, 0x0102 for VBE 1.2
  uint8_t oem_string_ptr[4];
  uint32_t capabilities;         // bit 0: the DAC width can be switched to 8 bits
  uint16_t video_mode_offset;    // VideoModePtr: a run of 16-bit mode numbers ended by vbe_mode_list_end
  uint16_t video_mode_segment;
  uint16_t total_memory;         // in 64 KiB units
  uint8_t reserved_14[236];
};

// Function 4F01h: the mode information block.
struct __attribute__((packed)) vbe_mode_info {
  uint16_t mode_attributes;
  uint8_t reserved_02[14];
  uint16_t bytes_per_scan_line;
  uint16_t x_resolution;
  uint16_t y_resolution;
  uint8_t reserved_16[2];
  uint8_t number_of_planes;
  uint8_t bits_per_pixel;
  uint8_t reserved_1a;
  uint8_t memory_model;
  uint8_t reserved_1c;
  uint8_t number_of_image_pages;
  uint8_t reserved_1e;
  uint8_t red_mask_size;
  uint8_t red_field_position;
  uint8_t green_mask_size;
  uint8_t green_field_position;
  uint8_t blue_mask_size;
  uint8_t blue_field_position;
  uint8_t reserved_mask_size;
  uint8_t reserved_field_position;
  uint8_t reserved_27;
  uint32_t phys_base_ptr;
  uint8_t reserved_2c[212];
};

static_assert(sizeof(vbe_controller_info) == 256);
static_assert(offsetof(vbe_controller_info, signature) == 0);
static_assert(offsetof(vbe_controller_info, version) == 4);
static_assert(offsetof(vbe_controller_info, capabilities) == 10);
static_assert(offsetof(vbe_controller_info, video_mode_offset) == 14);
static_assert(offsetof(vbe_controller_info, video_mode_segment) == 16);
static_assert(offsetof(vbe_controller_info, total_memory) == 18);

static_assert(sizeof(vbe_mode_info) == 256);
static_assert(offsetof(vbe_mode_info, mode_attributes) == 0);
static_assert(offsetof(vbe_mode_info, bytes_per_scan_line) == 16);
static_assert(offsetof(vbe_mode_info, x_resolution) == 18);
static_assert(offsetof(vbe_mode_info, y_resolution) == 20);
static_assert(offsetof(vbe_mode_info, number_of_planes) == 24);
static_assert(offsetof(vbe_mode_info, bits_per_pixel) == 25);
static_assert(offsetof(vbe_mode_info, memory_model) == 27);
static_assert(offsetof(vbe_mode_info, number_of_image_pages) == 29);
static_assert(offsetof(vbe_mode_info, red_mask_size) == 31);
static_assert(offsetof(vbe_mode_info, reserved_field_position) == 38);
static_assert(offsetof(vbe_mode_info, phys_base_ptr) == 40);

// ModeAttributes bits.
inline constexpr uint16_t vbe_attr_supported = 1u << 0;      // the hardware supports the mode
inline constexpr uint16_t vbe_attr_optional_info = 1u << 1;  // reserved since VBE 1.2, set to 1
inline constexpr uint16_t vbe_attr_bios_output = 1u << 2;    // the BIOS's text output functions work in it
inline constexpr uint16_t vbe_attr_colour = 1u << 3;         // colour, else monochrome
inline constexpr uint16_t vbe_attr_graphics = 1u << 4;       // graphics, else text
inline constexpr uint16_t vbe_attr_linear_fb = 1u << 7;      // a linear frame buffer is available

// ModeAttributes tests: a text mode is supported with BIOS text output and not graphics; a usable
// graphics mode is supported, colour, graphics and has a linear frame buffer.
inline constexpr uint16_t vbe_text_mask = vbe_attr_supported | vbe_attr_bios_output | vbe_attr_graphics;
inline constexpr uint16_t vbe_text_value = vbe_attr_supported | vbe_attr_bios_output;
inline constexpr uint16_t vbe_graphics_mask =
    vbe_attr_supported | vbe_attr_colour | vbe_attr_graphics | vbe_attr_linear_fb;
inline constexpr uint16_t vbe_graphics_value = vbe_graphics_mask;

static_assert(vbe_attr_supported == 0x01 && vbe_attr_optional_info == 0x02 && vbe_attr_bios_output == 0x04);
static_assert(vbe_attr_colour == 0x08 && vbe_attr_graphics == 0x10 && vbe_attr_linear_fb == 0x80);
static_assert(vbe_text_mask == 0x15 && vbe_text_value == 0x05 && vbe_graphics_mask == 0x99);

inline constexpr uint8_t vbe_model_packed_pixel = 4;
inline constexpr uint8_t vbe_model_direct_colour = 6;

// VBE mode numbers: the list's end marker, the bits that number the mode, and the 4F02h request bit.
inline constexpr uint16_t vbe_mode_list_end = 0xffff;
inline constexpr uint16_t vbe_mode_number_mask = 0x01ff;
inline constexpr uint16_t vbe_mode_linear_fb = 0x4000;  // 4F02h BX: use the linear frame buffer

static_assert(vbe_mode_list_end == 0xffff && vbe_mode_number_mask == 0x01ff && vbe_mode_linear_fb == 1u << 14);
