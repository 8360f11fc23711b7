// Lists of the handles that carry one protocol, as the graphics set-up and the ROM capture fetch them:
// a LocateHandle probe for the size, a pool buffer of that size, LocateHandle into it.
#pragma once

#include <stdint.h>

#include "boot/uefi.h"
#include "efi/firmware_services.h"

struct handle_list {
  efi_handle* handles;  // pool buffer (EfiLoaderData); the caller frees it with FreePool
  uint64_t count;       // the returned size / 8
};

enum class handle_list_result {
  listed,         // handles and count are valid
  probe_refused,  // the probe answered something other than EFI_BUFFER_TOO_SMALL (see probe_status)
  no_buffer,      // AllocatePool failed
  locate_failed,  // the second LocateHandle failed; its buffer is freed already
};

// list is written only when the result is listed; probe_status receives the probe's answer.
handle_list_result locate_protocol_handles(const efi_guid* protocol, handle_list* list,
                                           efi_status* probe_status);
