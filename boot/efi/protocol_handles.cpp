/*
 * Asks the firmware twice for the handles of a protocol, first for the byte size and then into a
 * pool buffer that is the caller's on success.
 */
#include "efi/protocol_handles.h"

#include "efi/firmware.h"

handle_list_result locate_protocol_handles(const efi_guid* protocol, handle_list* list,
                                           efi_status* probe_status) {
  uint64_t size = 0;
  efi_status status =
      call_firmware<&firmware_access::locate_handle>(efi_locate_by_protocol, protocol, nullptr, &size, nullptr);
  *probe_status = status;
  // The probe passes no buffer, so even efi_success stops here; probe_status tells the caller why.
  if (status != efi_buffer_too_small) return handle_list_result::probe_refused;

  efi_handle* buffer = nullptr;
  // The second call may change size, so the allocated byte count is kept to bound the handle
  // count.
  const uint64_t allocated = size;
  status = allocate_pool_buffer(size, &buffer);
  if (status != efi_success) return handle_list_result::no_buffer;

  status = call_firmware<&firmware_access::locate_handle>(efi_locate_by_protocol, protocol, nullptr, &size, buffer);
  if (status != efi_success) {
    free_pool_buffer(buffer);
    return handle_list_result::locate_failed;
  }
  // A firmware that claims to have written more than the buffer holds is believed only that far.
  list->handles = buffer;
  list->count = (size < allocated ? size : allocated) / sizeof(efi_handle);
  return handle_list_result::listed;
}
