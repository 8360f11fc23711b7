// The record offsets and constants that setup's assembly (header.S, gate.S) uses, written to
// setup/asm_constants.h at build time (boot_asm_constants in cmake/BootTargets.cmake).
#include "asm_constants.h"
#include "boot/boot_params.h"
#include "hw/bios.h"
#include "setup/setup.h"

int main(int argc, char** argv) {
  asm_constants::writer out(argc, argv);
  ASM_SIZE(out, BIOS_REGS_BYTES, bios_call_regs);
  ASM_OFFSET(out, BIOS_REGS_ECX, bios_call_regs, ecx);
  ASM_VALUE(out, SETUP_SIGNATURE, setup_signature_magic);
  ASM_VALUE(out, LOADFLAG_CAN_USE_HEAP, loadflag_can_use_heap);
  ASM_VALUE(out, SETUP_STACK_ABOVE_HEAP, setup_stack_above_heap);
  return out.finish();
}
