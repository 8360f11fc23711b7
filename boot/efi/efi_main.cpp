// efi_main: the sequence from the firmware's services to the hand-over.
#include "efi/efi_main.h"

#include "boot/gdt.h"
#include "bootlib/string.h"
#include "efi/exit_boot.h"
#include "efi/graphics.h"
#include "efi/memory.h"
#include "efi/pci_rom.h"
#include "efi/relocate.h"
#include "hw/cpu64.h"
#include "hw/phys_mem.h"

namespace {

boot_params* failed() {
  firmware_console_print("efi_main() failed!\n");
  return nullptr;
}

void put_entry(uint8_t* table, uint64_t selector, uint64_t entry) { boot::memcpy(table + selector, &entry, 8); }

constexpr uint64_t code_entry = gdt::encode(gdt::flat_code32);
constexpr uint64_t data_entry = gdt::encode(gdt::flat_data);
constexpr uint64_t tss_entry = gdt::encode(gdt::empty_tss);

}  // namespace

boot_params* efi_main(firmware_access* record, boot_params* params) {
  // On the handover road the record has no console yet, so this line is lost there.
  if (!activate_firmware_access(record)) return failed();

  configure_graphics_output(&params->screen_info);
  capture_pci_roms(params);

  lgdt_operand* gdt_descriptor = nullptr;
  if (allocate_pool_buffer(sizeof(lgdt_operand), &gdt_descriptor) != efi_success) {
    firmware_console_print("Failed to alloc mem for gdt structure\n");
    return failed();
  }
  gdt_descriptor->limit = gdt_limit;
  uint64_t gdt = 0;
  if (alloc_pages_bottom_up(gdt_bytes, 8, &gdt) != efi_success) {
    firmware_console_print("Failed to alloc mem for gdt\n");
    return failed();
  }
  gdt_descriptor->base = gdt;

  if (relocate_protected_mode_part(params) != efi_success) return failed();

  if (exit_boot(params) != efi_success) {
    firmware_console_print("exit_boot() failed!\n");
    return failed();
  }
  // Boot services are gone: no firmware call and no firmware print from here on.
  params->alt_mem_k = uefi_stub_alt_mem_k;
  convert_memory_map_to_e820(params, exit_boot_extension, exit_boot_extension_bytes);

  auto* table = static_cast<uint8_t*>(hw::phys_to_ptr(gdt, gdt_bytes));
  boot::memset(table, 0, gdt_bytes);
  put_entry(table, BOOT_CODE_SELECTOR, code_entry);
  put_entry(table, BOOT_DATA_SELECTOR, data_entry);
  put_entry(table, BOOT_TSS_SELECTOR, tss_entry);

  // No segment register is reloaded: the loader sets its own from the table.
  hw::disable_interrupts();
  hw::load_gdt64(gdt_descriptor);
  return params;
}
