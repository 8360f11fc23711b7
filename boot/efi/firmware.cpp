// Firmware access record, console and file-protocol wrappers.
#include "efi/firmware.h"

// Keeps the firmware record in use and its system table, which the functions here share.
// activate_firmware_access has to run first: it sets both pointers and, once the signature
// matches, copies the console and boot service entries into the record. The file wrappers take
// their entry from the protocol interface and just the thunk from the record.
firmware_access* active_access;
efi_system_table* active_system_table;

void fill_firmware_access(firmware_access* record) {
  const efi_system_table* st = active_system_table;
  record->con_out = st->con_out;
  const auto* bs = firmware_ptr<const efi_boot_services>(st->boot_services);
  record->allocate_pool = bs->allocate_pool;
  record->allocate_pages = bs->allocate_pages;
  record->get_memory_map = bs->get_memory_map;
  record->free_pool = bs->free_pool;
  record->free_pages = bs->free_pages;
  record->locate_handle = bs->locate_handle;
  record->handle_protocol = bs->handle_protocol;
  record->exit_boot_services = bs->exit_boot_services;
}

bool activate_firmware_access(firmware_access* record) {
  // Both pointers are set before the signature check, so after a false return
  // firmware_console_print can still read con_out from this record, as efi_main's failure path
  // does.
  active_access = record;
  active_system_table = firmware_ptr<efi_system_table>(record->system_table);
  if (active_system_table->hdr.signature != efi_system_table_signature) return false;
  fill_firmware_access(record);
  return true;
}

void free_pool_buffer(void* buffer) { call_firmware<&firmware_access::free_pool>(buffer); }

efi_status firmware_console_output(const uint16_t* text) {
  uint64_t con_out = active_access->con_out;
  if (con_out == 0) return efi_success;
  return call_firmware<&efi_simple_text_output_protocol::output_string>(
      firmware_ptr<efi_simple_text_output_protocol>(con_out), text);
}

void firmware_console_print(const char* text) {
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      const uint16_t cr[2] = {'\r', 0};
      firmware_console_output(cr);
    }
    // The cast prevents sign extension where char is signed: byte 0xE9 goes out as 0x00E9, not
    // 0xFFE9.
    const uint16_t one[2] = {static_cast<uint8_t>(*p), 0};
    firmware_console_output(one);
  }
}

efi_status file_protocol_read(efi_file_protocol* file, uint64_t* size, void* buffer) {
  return call_firmware<&efi_file_protocol::read>(file, size, buffer);
}

efi_status file_protocol_close(efi_file_protocol* file) { return call_firmware<&efi_file_protocol::close>(file); }
