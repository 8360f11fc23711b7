// Host side of the physical-memory seam (hw/phys_mem.h): addresses map onto the regions a test
// registered with sim::Memory; an access outside them ends the run.
#include <cstdio>
#include <cstdlib>

#include "hw/phys_mem.h"
#include "sim/memory.h"

namespace hw {

void* phys_to_ptr(uint64_t addr, size_t len) {
  if (uint8_t* p = sim::Memory::instance().find(addr, len)) return p;
  std::fprintf(stderr, "simulated memory: access to %#llx (+%zu bytes) outside every region\n",
               static_cast<unsigned long long>(addr), len);
  std::abort();
}

uint8_t phys_read8(uint64_t addr) { return *static_cast<uint8_t*>(phys_to_ptr(addr, 1)); }

}  // namespace hw
