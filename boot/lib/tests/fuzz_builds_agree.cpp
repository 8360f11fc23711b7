// Arbitrary command lines, names and buffer sizes: setup's build of the lookups answers exactly as
// the loader's does, buffer contents included.
#include <cstring>
#include <memory>

#include "fuzz_cmdline.h"  // first: it declares the lookups of this program's build inline
#include "both_builds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzCommandLine in(data, size);
  auto size_bytes = static_cast<size_t>(in.buffer_size);
  auto a = std::make_unique<char[]>(size_bytes + 1);
  auto b = std::make_unique<char[]>(size_bytes + 1);
  std::memset(a.get(), 'x', size_bytes + 1);
  std::memset(b.get(), 'x', size_bytes + 1);
  int32_t na = loader_build::cmdline_get_value_at(in.address, in.name.c_str(), a.get(), in.buffer_size);
  int32_t nb = setup_build::cmdline_get_value_at(in.address, in.name.c_str(), b.get(), in.buffer_size);
  if (na != nb || std::memcmp(a.get(), b.get(), size_bytes + 1) != 0) __builtin_trap();
  if (loader_build::cmdline_has_flag_at(in.address, in.name.c_str()) !=
      setup_build::cmdline_has_flag_at(in.address, in.name.c_str()))
    __builtin_trap();
  return 0;
}
