// Moving the protected-mode part to where the loader wants to run it.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/uefi.h"

// Allocates alloc_size bytes of pages at preferred, or else the first block aligned to alignment in
// map order, copies image_size bytes from *image_address there and stores the new start in
// *image_address (unchanged on failure). EFI_INVALID_PARAMETER, with nothing done, for a null image
// address, a size of 0 or an image larger than the allocation.
efi_status efi_relocate_kernel(uint64_t* image_address, uint64_t image_size, uint64_t alloc_size,
                               uint64_t preferred, uint64_t alignment);

// efi_main's relocation step: moves the part from code32_start into init_size bytes at pref_address
// (or wherever the bottom-up search grants them aligned to kernel_alignment), then pref_address
// holds the old code32_start and code32_start the new start. Nothing to do when they are equal.
// Copies layout_image_bytes (boot/link_words.h). Prints "efi_relocate_kernel() failed!\n" on
// failure and returns the status.
efi_status relocate_protected_mode_part(boot_params* params);
