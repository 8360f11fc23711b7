// Devices for the simulated UEFI firmware: graphics output (GOP) and UGA draw devices, and PCI I/O
// devices with option ROMs. Each one installs its protocol on a handle of the firmware's handle
// database (its own, or one it shares with another device), answers through ms_abi entry points
// that log their calls like the boot services do, and has knobs that make a call fail.
#pragma once

#include <cstdint>
#include <vector>

#include "boot/uefi.h"
#include "boot/uefi_display_pci.h"
#include "sim/uefi.h"

namespace sim {

// A GOP device whose current mode is described by `info` and `frame_buffer_base`. QueryMode hands
// back the device's own copy of the mode information, which the caller does not free.
struct GopDevice {
  efi_graphics_output_protocol protocol;  // first: the interface address is the device's
  efi_graphics_output_protocol_mode mode;
  efi_graphics_output_mode_information info;
  uint64_t handle;
  efi_status query_status = efi_success;  // QueryMode answers this instead of the information

  // On a new handle unless one is given; mode number `current` of `modes`.
  GopDevice(UefiFirmware& fw, const efi_graphics_output_mode_information& info, uint64_t frame_buffer_base,
            uint64_t handle = 0, uint32_t current = 0, uint32_t modes = 1);
  ~GopDevice();
  GopDevice(const GopDevice&) = delete;
  GopDevice& operator=(const GopDevice&) = delete;
  // Puts the console-out device GUID on the handle (its interface is never used).
  void mark_console(UefiFirmware& fw);
};

// A UGA draw device answering GetMode with its size, depth and refresh rate.
struct UgaDevice {
  efi_uga_draw_protocol protocol;  // first
  uint64_t handle;
  uint32_t width, height, depth = 32, refresh = 60;
  efi_status get_mode_status = efi_success;

  UgaDevice(UefiFirmware& fw, uint32_t width, uint32_t height, uint64_t handle = 0);
  ~UgaDevice();
  UgaDevice(const UgaDevice&) = delete;
  UgaDevice& operator=(const UgaDevice&) = delete;
};

// A PCI function behind the PCI I/O protocol: configuration space (vendor and device ID words),
// location, and an option ROM image (none when empty).
struct PciDevice {
  efi_pci_io_protocol protocol;  // first
  uint64_t handle;
  uint8_t config[256] = {};
  uint64_t segment = 0, bus = 0, device = 0, function = 0;
  std::vector<uint8_t> rom;
  uint64_t supported_attributes = 0x7ff;          // what Attributes(Get) reports
  efi_status attributes_status = efi_success;
  efi_status vendor_read_status = efi_success;    // Pci.Read at offset 0
  efi_status devid_read_status = efi_success;     // Pci.Read at offset 2
  efi_status location_status = efi_success;

  PciDevice(UefiFirmware& fw, uint16_t vendor, uint16_t devid, uint64_t handle = 0);
  ~PciDevice();
  PciDevice(const PciDevice&) = delete;
  PciDevice& operator=(const PciDevice&) = delete;
  // ROM image of size bytes with patterned content; RomSize and RomImage follow it.
  void set_rom(size_t size, uint8_t seed);
  // RomSize and RomImage as given, whatever the image holds (a size without image, an image of 0).
  void set_rom_fields(uint64_t size, uint64_t image) {
    protocol.rom_size = size;
    protocol.rom_image = image;
  }
};

}  // namespace sim
