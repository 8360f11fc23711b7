// The UEFI protocols behind the frame buffer and the PCI option ROMs, in their published 64-bit
// layouts: graphics output, UGA draw and PCI I/O. The stub reads them and the simulated firmware
// builds them; the GUIDs are in boot/uefi.h with the others, and each record's efi_protocol_guid is
// set beside it here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/uefi.h"

// EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, as QueryMode hands it back.
struct __attribute__((packed)) efi_graphics_output_mode_information {
  uint32_t version;
  uint32_t horizontal_resolution;
  uint32_t vertical_resolution;
  uint32_t pixel_format;  // efi_graphics_pixel_format
  uint32_t red_mask;
  uint32_t green_mask;
  uint32_t blue_mask;
  uint32_t reserved_mask;
  uint32_t pixels_per_scan_line;
};

enum efi_graphics_pixel_format : uint32_t {
  efi_pixel_red_green_blue_reserved_8bit = 0,
  efi_pixel_blue_green_red_reserved_8bit = 1,
  efi_pixel_bit_mask = 2,
  efi_pixel_blt_only = 3,
};

// EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE: the mode in force.
struct __attribute__((packed)) efi_graphics_output_protocol_mode {
  uint32_t max_mode;
  uint32_t mode;               // current mode number
  uint64_t info;               // efi_graphics_output_mode_information of the current mode
  uint64_t size_of_info;
  uint64_t frame_buffer_base;
  uint64_t frame_buffer_size;
};

// EFI_GRAPHICS_OUTPUT_PROTOCOL.
struct __attribute__((packed)) efi_graphics_output_protocol {
  uint64_t query_mode;  // (this, mode number u32, size of info out, info out)
  uint64_t set_mode;
  uint64_t blt;
  uint64_t mode;        // efi_graphics_output_protocol_mode
};
template <>
struct efi_protocol_guid<efi_graphics_output_protocol> {
  static constexpr const efi_guid* value = &efi_graphics_output_protocol_guid;
};

// EFI_UGA_DRAW_PROTOCOL.
struct __attribute__((packed)) efi_uga_draw_protocol {
  uint64_t get_mode;  // (this, width out, height out, colour depth out, refresh rate out), u32 each
  uint64_t set_mode;
  uint64_t blt;
};
template <>
struct efi_protocol_guid<efi_uga_draw_protocol> {
  static constexpr const efi_guid* value = &efi_uga_draw_protocol_guid;
};

// EFI_PCI_IO_PROTOCOL.
struct __attribute__((packed)) efi_pci_io_protocol {
  uint64_t poll_mem;
  uint64_t poll_io;
  uint64_t mem_read;
  uint64_t mem_write;
  uint64_t io_read;
  uint64_t io_write;
  uint64_t pci_read;            // Pci.Read (this, width, offset u32, count, buffer)
  uint64_t pci_write;
  uint64_t copy_mem;
  uint64_t map;
  uint64_t unmap;
  uint64_t allocate_buffer;
  uint64_t free_buffer;
  uint64_t flush;
  uint64_t get_location;        // (this, segment out, bus out, device out, function out), u64 each
  uint64_t attributes;          // (this, operation, attributes u64, result out u64)
  uint64_t get_bar_attributes;
  uint64_t set_bar_attributes;
  uint64_t rom_size;
  uint64_t rom_image;           // address of the ROM's RomSize bytes, 0 for none
};
template <>
struct efi_protocol_guid<efi_pci_io_protocol> {
  static constexpr const efi_guid* value = &efi_pci_io_protocol_guid;
};

enum efi_pci_io_width : uint32_t {
  efi_pci_io_width_uint16 = 1,  // EfiPciIoWidthUint16
};
enum efi_pci_io_attribute_operation : uint32_t {
  efi_pci_io_attribute_operation_get = 0,  // EfiPciIoAttributeOperationGet
};

#define UEFI_CHECK(record, field, offset) static_assert(offsetof(record, field) == (offset), #field)
UEFI_CHECK(efi_graphics_output_mode_information, horizontal_resolution, 0x04);
UEFI_CHECK(efi_graphics_output_mode_information, vertical_resolution, 0x08);
UEFI_CHECK(efi_graphics_output_mode_information, pixel_format, 0x0c);
UEFI_CHECK(efi_graphics_output_mode_information, red_mask, 0x10);
UEFI_CHECK(efi_graphics_output_mode_information, green_mask, 0x14);
UEFI_CHECK(efi_graphics_output_mode_information, blue_mask, 0x18);
UEFI_CHECK(efi_graphics_output_mode_information, reserved_mask, 0x1c);
UEFI_CHECK(efi_graphics_output_mode_information, pixels_per_scan_line, 0x20);
static_assert(sizeof(efi_graphics_output_mode_information) == 0x24);
UEFI_CHECK(efi_graphics_output_protocol_mode, mode, 0x04);
UEFI_CHECK(efi_graphics_output_protocol_mode, info, 0x08);
UEFI_CHECK(efi_graphics_output_protocol_mode, frame_buffer_base, 0x18);
UEFI_CHECK(efi_graphics_output_protocol_mode, frame_buffer_size, 0x20);
static_assert(sizeof(efi_graphics_output_protocol_mode) == 0x28);
UEFI_CHECK(efi_graphics_output_protocol, query_mode, 0x00);
UEFI_CHECK(efi_graphics_output_protocol, mode, 0x18);
UEFI_CHECK(efi_uga_draw_protocol, get_mode, 0x00);
UEFI_CHECK(efi_pci_io_protocol, pci_read, 0x30);
UEFI_CHECK(efi_pci_io_protocol, get_location, 0x70);
UEFI_CHECK(efi_pci_io_protocol, attributes, 0x78);
UEFI_CHECK(efi_pci_io_protocol, rom_size, 0x90);
UEFI_CHECK(efi_pci_io_protocol, rom_image, 0x98);
static_assert(sizeof(efi_pci_io_protocol) == 0xa0);
#undef UEFI_CHECK
