// Leaving the firmware's boot services, and the e820 form of the last memory map.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/setup_data_records.h"
#include "boot/uefi.h"

// Fetches the memory map (sizing the extension for entries beyond 128 first), describes it in
// efi_info and calls ExitBootServices, once more with a fresh map if the firmware refuses. On
// success boot services are gone; the map named in efi_info and the extension stay allocated.
efi_status exit_boot(boot_params* params);

// What exit_boot leaves for convert_memory_map_to_e820: the extension it allocated (null for none)
// and its allocated size in bytes.
extern e820_extension* exit_boot_extension;
extern uint64_t exit_boot_extension_bytes;

// Turns the map named in efi_info into merged e820 entries: 128 in e820_map, the rest in the
// extension, which is then linked at the end of the setup_data list. Makes no firmware call.
void convert_memory_map_to_e820(boot_params* params, e820_extension* extension, uint64_t extension_bytes);
