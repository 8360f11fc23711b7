#include "efi/protocol_handles.h"

#include "efi/firmware.h"

handle_list_result locate_protocol_handles(const efi_guid* protocol, handle_list* list,
                                           efi_status* probe_status) {
  uint64_t size = 0;
  efi_status status = call_firmware(active_access->locate_handle, efi_locate_by_protocol, protocol,
                                    uint64_t{0}, &size, uint64_t{0});
  *probe_status = status;
  if (status != efi_buffer_too_small) return handle_list_result::probe_refused;

  uint64_t* buffer = nullptr;
  const uint64_t allocated = size;
  status = call_firmware(active_access->allocate_pool, efi_loader_data, size, &buffer);
  if (status != efi_success) return handle_list_result::no_buffer;

  status = call_firmware(active_access->locate_handle, efi_locate_by_protocol, protocol, uint64_t{0},
                         &size, buffer);
  if (status != efi_success) {
    call_firmware(active_access->free_pool, buffer);
    return handle_list_result::locate_failed;
  }
  // A firmware that claims to have written more than the buffer holds is believed only that far.
  list->handles = buffer;
  list->count = (size < allocated ? size : allocated) / sizeof(uint64_t);
  return handle_list_result::listed;
}
