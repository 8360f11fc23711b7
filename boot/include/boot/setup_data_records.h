// The setup_data records the UEFI stub appends to the list of boot_params: one `rom` per PCI option
// ROM (type 3) and the `e820_extension` with the memory ranges beyond the 128 of e820_map (type 1).
// Both begin with the fields of the setup_data header of boot/boot_params.h, checked below.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"

// The header's len counts the bytes after the 16-byte header: rom_size + 0x30.
struct __attribute__((packed)) rom {
  uint64_t next;        // setup_data header: 0 until a record is linked behind this one
  uint32_t type;        // 3
  uint32_t len;         // rom_size + 0x30
  uint16_t vendor;      // PCI configuration word 0
  uint16_t devid;       // PCI configuration word 2
  uint8_t padding[4];   // not written
  uint64_t rom_size;
  uint64_t pci_segment;
  uint64_t pci_bus;
  uint64_t pci_device;
  uint64_t pci_function;
  uint8_t rom_bytes[];  // rom_size bytes
};

inline constexpr uint32_t rom_len_beyond_bytes = sizeof(rom) - sizeof(setup_data);  // 0x30

// len = (entries - 128) x 20; the entries follow the header.
struct __attribute__((packed)) e820_extension {
  uint64_t next;      // setup_data header: 0
  uint32_t type;      // 1
  uint32_t len;       // (entries - 128) x 20
  e820_entry entries[];
};

static_assert(sizeof(rom) == 0x40);
static_assert(rom_len_beyond_bytes == 0x30);
static_assert(offsetof(rom, next) == offsetof(setup_data, next));
static_assert(offsetof(rom, type) == offsetof(setup_data, type));
static_assert(offsetof(rom, len) == offsetof(setup_data, len));
static_assert(offsetof(rom, vendor) == 0x10);
static_assert(offsetof(rom, devid) == 0x12);
static_assert(offsetof(rom, rom_size) == 0x18);
static_assert(offsetof(rom, pci_segment) == 0x20);
static_assert(offsetof(rom, pci_bus) == 0x28);
static_assert(offsetof(rom, pci_device) == 0x30);
static_assert(offsetof(rom, pci_function) == 0x38);
static_assert(offsetof(rom, rom_bytes) == 0x40);
static_assert(sizeof(e820_extension) == 16);
static_assert(offsetof(e820_extension, next) == offsetof(setup_data, next));
static_assert(offsetof(e820_extension, type) == offsetof(setup_data, type));
static_assert(offsetof(e820_extension, len) == offsetof(setup_data, len));
static_assert(offsetof(e820_extension, entries) == offsetof(setup_data, data));
