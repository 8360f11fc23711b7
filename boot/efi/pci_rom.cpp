// PCI option ROM capture: each ROM image the PCI I/O protocol shows is copied, with the device's
// identity and location, into a `rom` record (setup_data type 3) linked at the end of the list.
#include "efi/pci_rom.h"

#include "boot/setup_data_records.h"
#include "boot/uefi.h"
#include "boot/uefi_display_pci.h"
#include "bootlib/string.h"
#include "efi/firmware.h"
#include "efi/protocol_handles.h"
#include "efi/setup_data_list.h"

namespace {

// len is 32 bits: a ROM whose record length would not fit is not captured.
constexpr uint64_t largest_rom_bytes = 0xffffffffull - rom_len_beyond_bytes;

// A field of the packed record passed as a firmware output place. The pool buffer is 8-aligned and
// so is every 64-bit field of the record in it.
template <class T>
T* field_at(rom* record, size_t offset) {
  return reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(record) + offset);
}

// The record is freed unless it was linked.
bool fill_rom_record(efi_pci_io_protocol* pci, rom* record) {
  record->next = 0;
  record->type = setup_data_rom;
  record->len = static_cast<uint32_t>(pci->rom_size + rom_len_beyond_bytes);
  record->rom_size = pci->rom_size;

  if (call_firmware<&efi_pci_io_protocol::pci_read>(pci, efi_pci_io_width_uint16, uint32_t{0}, uint64_t{1},
                                                   field_at<void>(record, offsetof(rom, vendor))) != efi_success) {
    firmware_console_print("Failed to read rom->vendor\n");
    return false;
  }
  if (call_firmware<&efi_pci_io_protocol::pci_read>(pci, efi_pci_io_width_uint16, uint32_t{2}, uint64_t{1},
                                                   field_at<void>(record, offsetof(rom, devid))) != efi_success) {
    firmware_console_print("Failed to read rom->devid\n");
    return false;
  }
  if (call_firmware<&efi_pci_io_protocol::get_location>(
          pci, field_at<uint64_t>(record, offsetof(rom, pci_segment)), field_at<uint64_t>(record, offsetof(rom, pci_bus)),
          field_at<uint64_t>(record, offsetof(rom, pci_device)),
          field_at<uint64_t>(record, offsetof(rom, pci_function))) != efi_success)
    return false;
  boot::memcpy(record->rom_bytes, firmware_ptr<const uint8_t>(pci->rom_image, pci->rom_size), pci->rom_size);
  return true;
}

}  // namespace

void capture_pci_roms(boot_params* params) {
  handle_list list;
  efi_status probe;
  switch (locate_protocol_handles(&efi_pci_io_protocol_guid, &list, &probe)) {
    case handle_list_result::listed: break;
    case handle_list_result::no_buffer: firmware_console_print("Failed to alloc mem for pci_handle\n"); return;
    case handle_list_result::probe_refused:
    case handle_list_result::locate_failed: return;
  }

  for (uint64_t i = 0; i < list.count; ++i) {
    efi_pci_io_protocol* pci = nullptr;
    if (handle_protocol(list.handles[i], &pci) != efi_success || pci == nullptr) continue;
    uint64_t attributes = 0;
    if (call_firmware<&efi_pci_io_protocol::attributes>(pci, efi_pci_io_attribute_operation_get, uint64_t{0},
                                                        &attributes) != efi_success)
      continue;
    if (pci->rom_image == 0 || pci->rom_size == 0 || pci->rom_size > largest_rom_bytes) continue;

    rom* record = nullptr;
    if (allocate_pool_buffer(pci->rom_size + sizeof(rom), &record) != efi_success) {
      firmware_console_print("Failed to alloc mem for rom\n");
      continue;
    }
    if (!fill_rom_record(pci, record)) {
      free_pool_buffer(record);
      continue;
    }
    append_setup_data(params, reinterpret_cast<setup_data*>(record));
  }
  free_pool_buffer(list.handles);
}
