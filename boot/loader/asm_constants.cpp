// The record offsets, flag bits, descriptor entries, required CPU features and CPUID leaves that
// boot/loader/entry.S uses, written to loader/asm_constants.h
// at build time (boot_asm_constants in cmake/BootTargets.cmake).
#include "asm_constants.h"
#include "boot/boot_params.h"
#include "boot/cpu_features.h"
#include "boot/gdt.h"

// The widths of the instructions in entry.S that touch these fields.
static_assert(sizeof(boot_params::hdr.loadflags) == 1, "entry_32bit tests loadflags with testb");
static_assert(sizeof(boot_params::hdr.kernel_alignment) == 4, "the entries read kernel_alignment with movl");
static_assert(sizeof(boot_params::scratch) == 4, "scratch holds the 32-bit return address of one call");

int main(int argc, char** argv) {
  asm_constants::writer out(argc, argv);
  ASM_OFFSET(out, BP_SCRATCH, boot_params, scratch);
  ASM_FIELD_SIZE(out, BP_SCRATCH_BYTES, boot_params, scratch);
  ASM_OFFSET(out, BP_LOADFLAGS, boot_params, hdr.loadflags);
  ASM_OFFSET(out, BP_KERNEL_ALIGNMENT, boot_params, hdr.kernel_alignment);
  ASM_VALUE(out, LOADFLAG_KEEP_SEGMENTS, loadflag_keep_segments);
  ASM_VALUE(out, REQUIRED_CPU_WORD0, required_cpu_word0);
  ASM_VALUE(out, CPU_FEATURE_LM_BIT, cpu_feature::lm_bit);
  ASM_VALUE(out, CPUID_EXTENDED_MAX, cpuid_leaf::extended_max);
  ASM_VALUE(out, CPUID_EXTENDED_FEATURES, cpuid_leaf::extended_features);
  ASM_VALUE(out, GDT_CODE64, gdt::encode(gdt::code64));
  ASM_VALUE(out, GDT_FLAT_DATA, gdt::encode(gdt::flat_data));
  ASM_VALUE(out, GDT_EMPTY_TSS, gdt::encode(gdt::empty_tss));
  return out.finish();
}
