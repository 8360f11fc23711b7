// Arbitrary command lines and names for the flag lookup; see fuzz_cmdline.h for the memory layout.
#include "fuzz_cmdline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzCommandLine in(data, size);
  int32_t pos = cmdline_has_flag_at(in.address, in.name.c_str());
  if (in.address == 0) {
    if (pos != -1) __builtin_trap();
    return 0;
  }
  uint32_t readable = 0x10000 - static_cast<uint32_t>(in.address & 0xf);
  if (pos < 0 || static_cast<uint32_t>(pos) > readable) __builtin_trap();
  return 0;
}
