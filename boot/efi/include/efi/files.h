// Loading the files that an option of the command line names ("initrd=") from the volume the image
// was loaded from, back to back into one block of pages below a limit.
#pragma once

#include <stdint.h>

#include "boot/uefi.h"

// One entry of the list of named files.
struct __attribute__((packed)) loaded_file {
  uint64_t file_interface;  // the open EFI_FILE_PROTOCOL interface
  uint64_t file_size;
};
static_assert(sizeof(loaded_file) == 16);

// The file name buffer holds this many UCS-2 characters and a NUL unit.
inline constexpr uint64_t file_name_units = 256;

// On success *load_address and *load_size describe the block (both 0 when nothing was named or every
// named file is empty); on failure both are 0 and nothing stays allocated or open.
efi_status load_named_files(const efi_loaded_image_protocol* image, const char* cmdline, const char* option,
                            uint64_t max, uint64_t* load_address, uint64_t* load_size);
efi_status open_boot_volume(const efi_loaded_image_protocol* image, efi_file_protocol** root);
// *file is set as soon as Open has succeeded.
efi_status open_file_and_size(efi_file_protocol* root, const uint16_t* name, efi_file_protocol** file,
                              uint64_t* size);
