// Host build of the firmware thunk: the simulated firmware's entry points are ms_abi functions, so the
// compiler's call below passes the arguments the way the UEFI x64 convention does (RCX, RDX, R8, R9,
// then stack slots after 32 bytes of shadow space), as the image's firmware_call does. CR0 and the
// vector registers have nothing to guard on the host.
#include "efi/firmware.h"

using ms_abi_entry = efi_status(__attribute__((ms_abi)) *)(uint64_t, uint64_t, uint64_t, uint64_t,
                                                           uint64_t, uint64_t);

#if defined(__clang__)
// Each entry point has its own parameter list; the firmware convention, not the C++ type, is the
// contract here.
__attribute__((no_sanitize("function")))
#endif
extern "C" efi_status firmware_call(uint64_t entry, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                    uint64_t a5, uint64_t a6) {
  return reinterpret_cast<ms_abi_entry>(entry)(a1, a2, a3, a4, a5, a6);
}
