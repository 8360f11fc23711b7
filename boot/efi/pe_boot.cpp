// boot_params on the UEFI application road.
#include "efi/pe_boot.h"

#include "bootlib/string.h"
#include "efi/files.h"
#include "efi/memory.h"
#include "efi/options.h"
#include "hw/phys_mem.h"

namespace {

// The image's bytes 0x200 to 0x3ff: the setup header from its jump field on, and what follows it.
constexpr uint64_t header_copy_offset = 0x200;
constexpr uint64_t header_copy_bytes = 0x200;

}  // namespace

boot_params* build_boot_params(firmware_access* record) {
  if (!activate_firmware_access(record)) return nullptr;

  const efi_loaded_image_protocol* image = nullptr;
  efi_status status = handle_protocol(efi_handle{record->image_handle}, &image);
  if (status != efi_success) {
    firmware_console_print("Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
    return nullptr;
  }

  uint64_t record_address = 0;
  if (alloc_pages_bottom_up(pe_boot_params_bytes, 1, &record_address) != efi_success) {
    firmware_console_print("Failed to alloc lowmem for boot params\n");
    return nullptr;
  }
  auto* bytes = static_cast<uint8_t*>(hw::phys_to_ptr(record_address, pe_boot_params_bytes));
  boot::memset(bytes, 0, pe_boot_params_bytes);
  boot::memcpy(bytes + header_copy_offset,
               hw::phys_to_ptr(image->image_base + header_copy_offset, header_copy_bytes), header_copy_bytes);
  auto* bp = reinterpret_cast<boot_params*>(bytes);
  bp->hdr.vid_mode = video_mode_normal;
  bp->hdr.root_flags = 1;
  bp->hdr.boot_flag = boot_flag_signature;
  bp->hdr.type_of_loader = uefi_stub_loader_type;

  uint32_t cmdline_bytes = 0;
  uint64_t cmdline = load_options_to_cmdline(image, &cmdline_bytes);
  if (cmdline == 0) {
    release_pages(pe_boot_params_bytes, record_address);
    return nullptr;
  }
  bp->hdr.cmd_line_ptr = static_cast<uint32_t>(cmdline);
  bp->ext_cmd_line_ptr = static_cast<uint32_t>(cmdline >> 32);
  bp->hdr.ramdisk_image = 0;
  bp->hdr.ramdisk_size = 0;

  const char* line = static_cast<const char*>(hw::phys_to_ptr(cmdline, cmdline_bytes));
  parse_stub_options(line);

  uint64_t initrd = 0, initrd_size = 0;
  status = load_named_files(image, line, "initrd=", bp->hdr.initrd_addr_max, &initrd, &initrd_size);
  if (status != efi_success && (bp->hdr.xloadflags & xlf_can_be_loaded_above_4g) != 0) {
    firmware_console_print("Trying to load files to higher address\n");
    status = load_named_files(image, line, "initrd=", ~0ull, &initrd, &initrd_size);
  }
  if (status != efi_success) {
    release_pages(cmdline_bytes, cmdline);
    release_pages(pe_boot_params_bytes, record_address);
    return nullptr;
  }
  bp->hdr.ramdisk_image = static_cast<uint32_t>(initrd);
  bp->ext_ramdisk_image = static_cast<uint32_t>(initrd >> 32);
  bp->hdr.ramdisk_size = static_cast<uint32_t>(initrd_size);
  bp->ext_ramdisk_size = static_cast<uint32_t>(initrd_size >> 32);
  return bp;
}
