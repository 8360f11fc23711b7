// The stub's main routine: completes boot_params from the firmware, moves the protected-mode part
// where the loader wants it, leaves boot services and loads the stub's own descriptor table.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/layout.h"
#include "efi/firmware.h"

// The operand of LGDT in 64-bit mode: limit (size less one), then the table's base.
struct __attribute__((packed)) lgdt_operand {
  uint16_t limit;
  uint64_t base;
};
static_assert(sizeof(lgdt_operand) == 10);

// What the stub writes to alt_mem_k: 32 MiB of extended memory; the E820 map describes memory in full.
inline constexpr uint32_t uefi_stub_alt_mem_k = 0x8000;

// gdt: 256 entries in one page of loader data, zero but for the flat code, flat data and empty TSS
// entries of boot/gdt.h.
inline constexpr uint64_t gdt_bytes = 0x800;
inline constexpr uint16_t gdt_limit = gdt_bytes - 1;

// Returns params, with boot services ended, interrupts disabled and the stub's table loaded; null
// when a step failed (its lines printed, nothing released). A handover record's code32_start is the
// part to start; relocation may change it.
// Called by uefi_entry_tail, hence its C name.
extern "C" boot_params* efi_main(firmware_access* record, boot_params* params);
