// The PE/COFF offsets and flag that make_efi_app.py patches, taken from the records and written as
// #define lines at build time (boot_asm_constants in cmake/BootTargets.cmake).
#include "asm_constants.h"
#include "boot/pe_coff.h"

int main(int argc, char** argv) {
  asm_constants::writer out(argc, argv);
  ASM_OFFSET(out, DOS_E_LFANEW, dos_header, e_lfanew);
  ASM_VALUE(out, PE_SIGNATURE_BYTES, sizeof(pe_signature));
  ASM_OFFSET(out, COFF_CHARACTERISTICS, coff_file_header, characteristics);
  ASM_VALUE(out, COFF_RELOCS_STRIPPED, coff_relocs_stripped);
  return out.finish();
}
