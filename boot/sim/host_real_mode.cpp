// Host side of setup's real-mode segment seam (hw/real_mode.h) and of its mode switch (pm_jump): the
// segment registers, far accesses, descriptor-table loads and far calls go to the current sim::Pc,
// which keeps them for the test.
#include <cstring>

#include "hw/real_mode.h"
#include "setup/protected_mode.h"
#include "sim/pc.h"

extern "C" void pm_jump(uint32_t entry, uint32_t params_linear) {
  sim::Pc::current().protected_mode_jump = sim::Pc::Jump{entry, params_linear};
  hw::halt_forever();
}

namespace hw {

uint16_t read_ds() { return sim::Pc::current().setup_segment(); }
uint16_t read_fs() { return sim::Pc::current().fs; }
uint16_t read_gs() { return sim::Pc::current().gs; }
void write_fs(uint16_t segment) { sim::Pc::current().fs = segment; }
uint32_t read_esp() { return sim::Pc::current().esp; }

uint32_t far_read32(uint16_t segment, uint16_t offset) {
  uint32_t v;
  std::memcpy(&v, sim::Pc::current().resolve(segment, offset, 4), 4);
  return v;
}

void far_write32(uint16_t segment, uint16_t offset, uint32_t value) {
  std::memcpy(sim::Pc::current().resolve(segment, offset, 4), &value, 4);
}

uint16_t data_offset(const void* object) { return sim::Pc::current().data_offset(object); }

void* data_pointer(uint32_t offset, size_t len) {
  sim::Pc& pc = sim::Pc::current();
  if (offset + len > 0x10000) sim::die("setup's data pointer runs past its segment");
  return pc.resolve(pc.setup_segment(), offset, len);
}

void cli() { sim::Pc::current().interrupts_enabled = false; }

void load_idt(const void* pointer) {
  auto* p = static_cast<const uint8_t*>(pointer);
  sim::Pc::current().idt_pointer = std::vector<uint8_t>(p, p + 6);
}

void load_gdt(const void* pointer) {
  auto* p = static_cast<const uint8_t*>(pointer);
  sim::Pc::current().gdt_pointer = std::vector<uint8_t>(p, p + 6);
}

void far_call(uint16_t segment, uint16_t offset) {
  sim::Pc& pc = sim::Pc::current();
  pc.far_calls.push_back({segment, offset});
  if (pc.on_far_call) pc.on_far_call();
}

}  // namespace hw
