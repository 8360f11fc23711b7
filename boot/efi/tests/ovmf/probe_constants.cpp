// The offsets of struct probe that app_entry.S uses, written as #define lines at build time
// (boot_asm_constants in cmake/BootTargets.cmake).
#include "asm_constants.h"
#include "probe.h"

int main(int argc, char** argv) {
  asm_constants::writer out(argc, argv);
  ASM_OFFSET(out, P_ENTRY, probe, entry);
  ASM_OFFSET(out, P_ARGS, probe, args);
  ASM_OFFSET(out, P_RESULT, probe, result);
  ASM_OFFSET(out, P_CR0_AFTER, probe, cr0_after);
  ASM_OFFSET(out, P_XMM_IN, probe, xmm_in);
  ASM_OFFSET(out, P_XMM_OUT, probe, xmm_out);
  return out.finish();
}
