// Capture of the PCI option ROM images that the firmware shows, into setup_data records for the
// kernel proper.
#pragma once

#include "boot/boot_params.h"

// Appends one `rom` record per PCI I/O device with a ROM behind the records already on the
// setup_data list, in handle order. Never fails the boot: a failure skips the device or the step.
void capture_pci_roms(boot_params* params);
