// Processor-control seam: halting for good. The host build returns control to the test that set up
// sim::expect_halt instead of stopping.
#pragma once

namespace hw {

#if BOOT_HOSTED
[[noreturn]] void halt_forever();
#else
[[noreturn]] inline void halt_forever() {
  for (;;) asm volatile("hlt");
}
#endif

}  // namespace hw
