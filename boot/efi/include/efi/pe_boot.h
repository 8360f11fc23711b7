// The boot parameter record on the UEFI application road, where no boot loader has filled one.
#pragma once

#include "boot/boot_params.h"
#include "efi/firmware.h"

// 16 KiB from the bottom-up allocator; its first 4096 bytes are boot_params.
inline constexpr uint64_t pe_boot_params_bytes = 0x4000;
inline constexpr uint8_t uefi_stub_loader_type = 0x21;

// Checks the system table, fills the access record and builds the record with the image's setup
// header, the command line from the load options and the "initrd=" files. Null on failure, with its
// message printed (none for a wrong system-table signature) and everything it allocated released.
// Called by uefi_image_entry, hence its C name.
extern "C" boot_params* build_boot_params(firmware_access* record);
