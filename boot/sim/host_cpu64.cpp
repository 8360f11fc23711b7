// Host side of the UEFI stub's processor-control seam (hw/cpu64.h): the interrupt flag and the
// descriptor-table load are recorded in sim::HandoverCpu.
#include "hw/cpu64.h"
#include "sim/uefi.h"

namespace hw {

void disable_interrupts() { sim::HandoverCpu::instance().interrupts_enabled = false; }

void load_gdt64(const void* descriptor) {
  sim::HandoverCpu& cpu = sim::HandoverCpu::instance();
  auto* p = static_cast<const uint8_t*>(descriptor);
  cpu.gdt_descriptor.assign(p, p + 10);
  cpu.gdt_descriptor_at = descriptor;
  ++cpu.gdt_loads;
  cpu.interrupts_off_at_gdt_load = !cpu.interrupts_enabled;
}

}  // namespace hw
