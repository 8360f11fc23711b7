// The setup_data list: records are added at its end.
#include "efi/setup_data_list.h"

#include "efi/firmware.h"

void append_setup_data(boot_params* params, setup_data* record) {
  const uint64_t address = reinterpret_cast<uintptr_t>(record);
  if (params->hdr.setup_data == 0) {
    params->hdr.setup_data = address;
    return;
  }
  setup_data* tail = firmware_ptr<setup_data>(params->hdr.setup_data);
  while (tail->next != 0) tail = firmware_ptr<setup_data>(tail->next);
  tail->next = address;
}
