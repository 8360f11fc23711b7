// Offsets of the UEFI stub's firmware access record that the image's link and assembly use; plain
// macros so the linker script and assembly can include them. boot/efi/include/efi/firmware.h checks
// them against the C++ record.
#pragma once

#define FIRMWARE_ACCESS_IMAGE_HANDLE   0x00
#define FIRMWARE_ACCESS_SYSTEM_TABLE   0x08
#define FIRMWARE_ACCESS_THUNK_ADDRESS  0x58
#define FIRMWARE_ACCESS_BYTES          0x60
