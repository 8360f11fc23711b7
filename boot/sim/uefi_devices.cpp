// GOP, UGA and PCI I/O devices of the simulated UEFI firmware.
#include "sim/uefi_devices.h"

#include <cstring>

#include "sim/memory.h"

// UEFI on x86-64 uses the Microsoft calling convention. Functions reached through a protocol table
// need this attribute, or they would look for their arguments in the System V registers.
#define EFIAPI __attribute__((ms_abi))

namespace sim {

namespace {

UefiFirmware& fw() { return UefiFirmware::current(); }

uint64_t u(const void* p) { return reinterpret_cast<uintptr_t>(p); }

template <class F>
uint64_t entry(F* f) {
  return reinterpret_cast<uintptr_t>(f);
}

// Reports the call to the firmware first; when enter returns true, the injected status is returned
// and the body never runs. It declares a local, so it goes once, at the top of a function. Exits
// after it pass through leave as well.
#define ENTER(record, ...)                                       \
  efi_status injected;                                           \
  if (fw().enter(call::record{__VA_ARGS__}, &injected)) return fw().leave(injected)

// Takes no parameters so that one function can fill slots of differing signatures: under this
// calling convention the caller cleans up the arguments, and the unread ones do no harm.
EFIAPI efi_status ms_unexpected_member() {
  fw().note_misuse("a protocol member the stub does not use was called");
  return efi_unsupported;
}

// The caller passes the address of the protocol table as the first argument, and it is used here
// as the device itself. That holds only while protocol is the first member of the device; the UGA
// and PCI functions rely on the same layout.
EFIAPI efi_status ms_gop_query_mode(GopDevice* self, uint32_t mode, uint64_t* size, uint64_t* info) {
  ENTER(GopQueryMode, u(self), mode, u(size), u(info));
  if (size == nullptr || info == nullptr || mode >= self->mode.max_mode) return fw().leave(efi_invalid_parameter);
  if (self->query_status != efi_success) return fw().leave(self->query_status);
  *size = sizeof(self->info);
  *info = u(&self->info);
  return fw().leave(efi_success);
}

EFIAPI efi_status ms_uga_get_mode(UgaDevice* self, uint32_t* width, uint32_t* height, uint32_t* depth,
                                  uint32_t* refresh) {
  ENTER(UgaGetMode, u(self), u(width), u(height), u(depth), u(refresh));
  if (width == nullptr || height == nullptr || depth == nullptr || refresh == nullptr)
    return fw().leave(efi_invalid_parameter);
  if (self->get_mode_status != efi_success) return fw().leave(self->get_mode_status);
  *width = self->width;
  *height = self->height;
  *depth = self->depth;
  *refresh = self->refresh;
  return fw().leave(efi_success);
}

EFIAPI efi_status ms_pci_read(PciDevice* self, uint32_t width, uint32_t offset, uint64_t count, void* buffer) {
  ENTER(PciRead, u(self), width, offset, count, u(buffer));
  if (width > 3 || buffer == nullptr) return fw().leave(efi_invalid_parameter);
  // Widths 0 to 3 give units of 1, 2, 4 and 8 bytes. Width 1 at offset 2 with count 1 therefore
  // reads the two bytes of the device ID.
  uint64_t unit = 1ull << width;
  // The count is bounded before it is multiplied, so the product is at most 256 * 8 = 2048 and the
  // sum cannot wrap.
  if (offset % unit != 0 || count > 256 || offset + count * unit > sizeof(self->config))
    return fw().leave(efi_unsupported);
  // These failures depend on the start offset alone: a 4-byte read at 0 covers the device ID too,
  // but only vendor_read_status can fail it.
  if (offset == 0 && self->vendor_read_status != efi_success) return fw().leave(self->vendor_read_status);
  if (offset == 2 && self->devid_read_status != efi_success) return fw().leave(self->devid_read_status);
  std::memcpy(buffer, self->config + offset, count * unit);
  return fw().leave(efi_success);
}

EFIAPI efi_status ms_pci_get_location(PciDevice* self, uint64_t* segment, uint64_t* bus, uint64_t* device,
                                      uint64_t* function) {
  ENTER(PciGetLocation, u(self), u(segment), u(bus), u(device), u(function));
  if (segment == nullptr || bus == nullptr || device == nullptr || function == nullptr)
    return fw().leave(efi_invalid_parameter);
  if (self->location_status != efi_success) return fw().leave(self->location_status);
  *segment = self->segment;
  *bus = self->bus;
  *device = self->device;
  *function = self->function;
  return fw().leave(efi_success);
}

EFIAPI efi_status ms_pci_attributes(PciDevice* self, uint32_t operation, uint64_t attributes, uint64_t* result) {
  ENTER(PciAttributes, u(self), operation, attributes, u(result));
  // A preset failure comes before the operation is looked at, so it also hides the misuse note
  // below.
  if (self->attributes_status != efi_success) return fw().leave(self->attributes_status);
  if (operation == efi_pci_io_attribute_operation_get) {
    if (result == nullptr) return fw().leave(efi_invalid_parameter);
    *result = self->supported_attributes;
    return fw().leave(efi_success);
  }
  fw().note_misuse("PciIo.Attributes with an operation other than Get");
  return fw().leave(efi_unsupported);
}
#undef ENTER

// Handle 0 asks for a new handle; passing an existing one puts several protocols on the same
// handle.
uint64_t handle_or_new(UefiFirmware& fw, uint64_t handle) { return handle != 0 ? handle : fw.add_handle(); }

}  // namespace

// The protocol points to mode and mode points to info, all inside this object, and the firmware
// holds the protocol's address. The object must therefore stay where it was built.
GopDevice::GopDevice(UefiFirmware& fw, const efi_graphics_output_mode_information& mode_info,
                     uint64_t frame_buffer_base, uint64_t on_handle, uint32_t current, uint32_t modes)
    : protocol{}, mode{}, info(mode_info), handle(handle_or_new(fw, on_handle)) {
  protocol.query_mode = entry(ms_gop_query_mode);
  protocol.set_mode = entry(ms_unexpected_member);
  protocol.blt = entry(ms_unexpected_member);
  protocol.mode = u(&mode);
  mode.max_mode = modes;
  mode.mode = current;
  mode.info = u(&info);
  mode.size_of_info = sizeof(info);
  mode.frame_buffer_base = frame_buffer_base;
  // Uses the scan line length, which may exceed the visible width, at 4 bytes a pixel: 1024 by 768
  // gives 3145728. The cast makes the product 64 bits wide.
  mode.frame_buffer_size = static_cast<uint64_t>(info.pixels_per_scan_line) * info.vertical_resolution * 4;
  fw.install(handle, efi_graphics_output_protocol_guid, &protocol);
  Memory::instance().add_host(this, sizeof(*this));
}

GopDevice::~GopDevice() { Memory::instance().remove_host(this); }

void GopDevice::mark_console(UefiFirmware& fw) {
  // Static, because the firmware is given its address and it must outlive this call.
  static const uint8_t console_device_marker = 0;
  fw.install(handle, efi_console_out_device_guid, &console_device_marker);
}

UgaDevice::UgaDevice(UefiFirmware& fw, uint32_t w, uint32_t h, uint64_t on_handle)
    : protocol{}, handle(handle_or_new(fw, on_handle)), width(w), height(h) {
  protocol.get_mode = entry(ms_uga_get_mode);
  protocol.set_mode = entry(ms_unexpected_member);
  protocol.blt = entry(ms_unexpected_member);
  fw.install(handle, efi_uga_draw_protocol_guid, &protocol);
  Memory::instance().add_host(this, sizeof(*this));
}

UgaDevice::~UgaDevice() { Memory::instance().remove_host(this); }

PciDevice::PciDevice(UefiFirmware& fw, uint16_t vendor, uint16_t devid, uint64_t on_handle)
    : protocol{}, handle(handle_or_new(fw, on_handle)) {
  auto* slots = reinterpret_cast<uint64_t*>(&protocol);
  // Treats everything before rom_size as 8-byte function slots and fills them all. The members
  // that are served must be set after this loop, or it would overwrite them.
  for (size_t i = 0; i < offsetof(efi_pci_io_protocol, rom_size) / 8; ++i) slots[i] = entry(ms_unexpected_member);
  protocol.pci_read = entry(ms_pci_read);
  protocol.get_location = entry(ms_pci_get_location);
  protocol.attributes = entry(ms_pci_attributes);
  // Configuration space is little-endian: vendor 0x1234 is stored as 0x34, 0x12.
  config[0] = static_cast<uint8_t>(vendor);
  config[1] = static_cast<uint8_t>(vendor >> 8);
  config[2] = static_cast<uint8_t>(devid);
  config[3] = static_cast<uint8_t>(devid >> 8);
  fw.install(handle, efi_pci_io_protocol_guid, &protocol);
  Memory::instance().add_host(this, sizeof(*this));
}

PciDevice::~PciDevice() {
  if (!rom.empty()) Memory::instance().remove_host(rom.data());
  Memory::instance().remove_host(this);
}

void PciDevice::set_rom(size_t size, uint8_t seed) {
  // Must come before the resize, which may move the bytes and lose the address they were
  // registered under.
  if (!rom.empty()) Memory::instance().remove_host(rom.data());
  rom.resize(size);
  if (size != 0) Memory::instance().add_host(rom.data(), size);
  // The i >> 8 term makes 256-byte pages differ, since i * 13 alone repeats every 256 bytes. With
  // seed 0, byte 2 is 26 and byte 258 is 27.
  for (size_t i = 0; i < size; ++i) rom[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  if (size >= 2) {
    rom[0] = 0x55;  // the option ROM signature, for looks
    rom[1] = 0xaa;
  }
  set_rom_fields(size, size == 0 ? 0 : u(rom.data()));
}

}  // namespace sim
