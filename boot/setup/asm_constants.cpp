// The record offsets and constants that setup's assembly (header.S, gate.S) uses, written to
// setup/asm_constants.h at build time (boot_asm_constants in cmake/BootTargets.cmake).
#include "asm_constants.h"
#include "boot/boot_params.h"
#include "boot/layout.h"
#include "hw/bios.h"
#include "setup/setup.h"

namespace {

// min_alignment holds the alignment as a power of two.
constexpr unsigned log2_exact(uint64_t value) {
  unsigned bits = 0;
  while (value > 1) {
    value >>= 1;
    ++bits;
  }
  return bits;
}
static_assert((1ull << log2_exact(KERNEL_MIN_ALIGNMENT)) == KERNEL_MIN_ALIGNMENT,
              "KERNEL_MIN_ALIGNMENT must be a power of two");

// What the image offers every boot loader: loaded at 1 MiB and above, a 64-bit entry, placed above
// 4 GiB, the 64-bit UEFI handover, and started again by kexec through the UEFI entry.
constexpr uint8_t image_loadflags = loadflag_loaded_high;
constexpr uint16_t image_xloadflags =
    xlf_kernel_64 | xlf_can_be_loaded_above_4g | xlf_efi_handover_64 | xlf_efi_kexec;

}  // namespace

int main(int argc, char** argv) {
  asm_constants::writer out(argc, argv);
  ASM_SIZE(out, BIOS_REGS_BYTES, bios_call_regs);
  ASM_OFFSET(out, BIOS_REGS_ECX, bios_call_regs, ecx);
  ASM_VALUE(out, SETUP_SIGNATURE, setup_signature_magic);
  ASM_VALUE(out, LOADFLAG_CAN_USE_HEAP, loadflag_can_use_heap);
  ASM_VALUE(out, SETUP_STACK_ABOVE_HEAP, setup_stack_above_heap);
  // setup_header's place in the image (the file offsets are those of boot_params).
  ASM_OFFSET(out, HDR_START, boot_params, hdr);
  ASM_VALUE(out, HDR_VID_MODE_NORMAL, video_mode_normal);
  ASM_VALUE(out, HDR_BOOT_FLAG, boot_flag_signature);
  ASM_VALUE(out, HDR_MAGIC, setup_header_magic);
  ASM_VALUE(out, HDR_VERSION, boot_protocol_version);
  ASM_OFFSET(out, HDR_JUMP, boot_params, hdr.jump);
  ASM_VALUE(out, HDR_END, offsetof(boot_params, hdr) + sizeof(setup_header));
  ASM_OFFSET(out, HDR_LOADFLAGS, boot_params, hdr.loadflags);
  ASM_OFFSET(out, HDR_MIN_ALIGNMENT, boot_params, hdr.min_alignment);
  ASM_OFFSET(out, HDR_XLOADFLAGS, boot_params, hdr.xloadflags);
  // Fields the real-mode test (tests/real_mode_test.py) fills in or reads back.
  ASM_OFFSET(out, HDR_HEAP_END_PTR, boot_params, hdr.heap_end_ptr);
  ASM_OFFSET(out, HDR_CODE32_START, boot_params, hdr.code32_start);
  ASM_OFFSET(out, HDR_REALMODE_SWTCH, boot_params, hdr.realmode_swtch);
  ASM_OFFSET(out, HDR_VID_MODE, boot_params, hdr.vid_mode);
  ASM_VALUE(out, IMAGE_LOADFLAGS, image_loadflags);
  ASM_VALUE(out, IMAGE_MIN_ALIGNMENT, log2_exact(KERNEL_MIN_ALIGNMENT));
  ASM_VALUE(out, IMAGE_XLOADFLAGS, image_xloadflags);
  return out.finish();
}
