// The boot_params offsets and flags that real_mode_test.py writes into the emulated memory, and the
// stack's distance above the heap, taken from the records and setup's headers and written as #define
// lines at build time (boot_asm_constants in cmake/BootTargets.cmake), so that the script follows them.
#include "asm_constants.h"
#include "boot/boot_params.h"
#include "setup/setup.h"

int main(int argc, char** argv) {
  asm_constants::writer out(argc, argv);
  ASM_OFFSET(out, BP_LOADFLAGS, boot_params, hdr.loadflags);
  ASM_OFFSET(out, BP_HEAP_END_PTR, boot_params, hdr.heap_end_ptr);
  ASM_OFFSET(out, BP_CODE32_START, boot_params, hdr.code32_start);
  ASM_OFFSET(out, BP_REALMODE_SWTCH, boot_params, hdr.realmode_swtch);
  ASM_OFFSET(out, BP_VID_MODE, boot_params, hdr.vid_mode);
  ASM_VALUE(out, LOADFLAG_CAN_USE_HEAP, loadflag_can_use_heap);
  ASM_VALUE(out, SETUP_SIGNATURE, setup_signature_magic);
  ASM_VALUE(out, SETUP_STACK_ABOVE_HEAP, setup_stack_above_heap);
  return out.finish();
}
