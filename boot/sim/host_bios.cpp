// Host side of the BIOS interrupt seam (hw/bios.h): the simulated BIOS of the current sim::Pc answers
// the call from the test's script and records it.
#include "hw/bios.h"
#include "sim/pc.h"

extern "C" void bios_int_call(uint8_t vector, const bios_call_regs* in, bios_call_regs* out) {
  sim::Pc::current().bios().call(vector, *in, out);
}
