// The firmware_access and boot_params offsets that the image's link (boot/loader/loader.ld.S) and the
// UEFI entries (uefi_entry.S) use, written to efi/asm_constants.h at build time (boot_asm_constants in
// cmake/BootTargets.cmake).
#include "asm_constants.h"
#include "boot/boot_params.h"
#include "efi/firmware_access.h"

static_assert(offsetof(firmware_access, thunk_address) + 8 == sizeof(firmware_access),
              "the link writes thunk_address as the record's last slot");
static_assert(sizeof(boot_params::hdr.code32_start) == 4, "the entries store and read code32_start with movl");

int main(int argc, char** argv) {
  asm_constants::writer out(argc, argv);
  ASM_OFFSET(out, FIRMWARE_ACCESS_IMAGE_HANDLE, firmware_access, image_handle);
  ASM_OFFSET(out, FIRMWARE_ACCESS_SYSTEM_TABLE, firmware_access, system_table);
  ASM_OFFSET(out, FIRMWARE_ACCESS_THUNK_ADDRESS, firmware_access, thunk_address);
  ASM_SIZE(out, FIRMWARE_ACCESS_BYTES, firmware_access);
  ASM_OFFSET(out, BP_CODE32_START, boot_params, hdr.code32_start);
  return out.finish();
}
