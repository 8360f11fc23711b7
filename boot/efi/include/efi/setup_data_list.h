// The setup_data list of boot_params, to which the stub adds records for the kernel proper.
#pragma once

#include "boot/boot_params.h"
#include "boot/setup_data_records.h"

// Links record (its next already 0) at the end of the list, behind the records already on it.
void append_setup_data(boot_params* params, setup_data* record);
