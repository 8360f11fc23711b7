// Relocation of the protected-mode part before the hand-over to the loader.
#include "efi/relocate.h"

#include "boot/link_words.h"
#include "bootlib/string.h"
#include "efi/firmware.h"
#include "efi/memory.h"
#include "hw/phys_mem.h"

efi_status efi_relocate_kernel(uint64_t* image_address, uint64_t image_size, uint64_t alloc_size,
                               uint64_t preferred, uint64_t alignment) {
  if (image_address == nullptr || image_size == 0 || alloc_size == 0 || image_size > alloc_size)
    return efi_invalid_parameter;
  const uint64_t pages = page_count(alloc_size);
  uint64_t new_start = preferred;
  efi_status status =
      call_firmware<&firmware_access::allocate_pages>(efi_allocate_address, efi_loader_data, pages, &new_start);
  if (status != efi_success) {
    status = alloc_pages_bottom_up(alloc_size, alignment, &new_start);
    if (status != efi_success) {
      firmware_console_print("EFI stub: ERROR: Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  boot::memcpy(hw::phys_to_ptr(new_start, image_size), hw::phys_to_ptr(*image_address, image_size),
               image_size);
  *image_address = new_start;
  return efi_success;
}

efi_status relocate_protected_mode_part(boot_params* params) {
  setup_header& hdr = params->hdr;
  const uint64_t old_start = hdr.code32_start;
  if (hdr.pref_address == old_start) return efi_success;

  // The copy is the stored part, syssize x 16 bytes from code32_start to the end of the image file
  // (CRC included): all that the loader's self-copy takes from here on. It reads nothing past the
  // image: on the PE/COFF path SizeOfImage (= init_size) holds the file's bytes before the part (boot
  // sector and setup sectors), the part's stored bytes and its bss, so SizeOfImage less those leading
  // bytes is more than this.
  uint64_t new_start = old_start;
  efi_status status = efi_relocate_kernel(&new_start, layout_image_bytes, hdr.init_size, hdr.pref_address,
                                          hdr.kernel_alignment);
  // code32_start holds 32 bits and the hand-over jumps through it: a start at or above 4 GiB would
  // send it elsewhere, so such a block is given back and the step fails.
  if (status == efi_success && new_start > 0xffffffffull) {
    release_pages(hdr.init_size, new_start);
    status = efi_not_found;
  }
  if (status != efi_success) {
    firmware_console_print("efi_relocate_kernel() failed!\n");
    return status;
  }
  hdr.pref_address = old_start;
  hdr.code32_start = static_cast<uint32_t>(new_start);
  return efi_success;
}
