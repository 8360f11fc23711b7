// Arbitrary firmware memory maps (types, addresses, sizes, descriptor size, refused exits) through
// exit_boot and the e820 conversion, against a plain restatement of the conversion. Pool buffers
// are exactly the bytes asked for, so a write past e820_map's record or the extension trips ASan.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "efi/efi_main.h"
#include "efi/exit_boot.h"
#include "efi/firmware.h"
#include "sim/memory.h"
#include "sim/uefi.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint64_t take(unsigned bytes) {
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes && n > 0; ++i, ++p, --n) v |= static_cast<uint64_t>(*p) << (8 * i);
    return v;
  }
};

uint32_t expected_type(uint32_t t) {
  static const uint32_t table[] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2};
  return t < 14 ? table[t] : 0;
}

[[noreturn]] void fail_at(int line) {
  std::fprintf(stderr, "fuzz_e820: check at line %d failed\n", line);
  __builtin_trap();
}
#define fail() fail_at(__LINE__)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  static const uint64_t descriptor_sizes[] = {48, 40, 56, 64, 32, 24, 0, 8};
  sim::reset();
  auto fw = std::make_unique<sim::UefiFirmware>();
  fw->descriptor_size = descriptor_sizes[in.take(1) % 8];
  const int refusals = static_cast<int>(in.take(1) % 3);
  fw->exit_refusals = refusals;
  size_t count = in.take(2) % 300;
  std::vector<sim::UefiFirmware::Region> regions;
  uint64_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    uint32_t type = static_cast<uint32_t>(in.take(1) % 18);
    uint64_t gap = in.take(1) % 3;  // pages between this region and the one before; 0 merges
    uint64_t pages = in.take(1) % 5 + 1;
    if (in.take(1) % 16 == 0) at = in.take(5) << 12;  // jump anywhere, also backwards
    at += gap * 4096;
    // Conventional memory is handed out by AllocatePages, which exit_boot never calls, so any type
    // goes; the map is reported exactly as given.
    regions.push_back({type, at, pages});
    at += pages * 4096;
  }
  fw->set_memory_map(regions);

  firmware_access access = {};
  access.image_handle = fw->image_handle();
  access.system_table = reinterpret_cast<uintptr_t>(fw->system_table());
  access.thunk_address = reinterpret_cast<uintptr_t>(&firmware_call);
  if (!activate_firmware_access(&access)) fail();

  auto params = std::make_unique<boot_params>();
  efi_status status = exit_boot(params.get());
  const uint64_t n = fw->descriptor_size < 32 ? 0 : count;
  if ((status == efi_success) != (refusals < 2)) fail();
  if ((exit_boot_extension != nullptr) != (n > 128)) fail();
  if (status != efi_success) {
    if (fw->pool_buffers() != (n > 128 ? 1u : 0u)) fail();
  } else {
    if (fw->pool_buffers() != (n > 128 ? 2u : 1u)) fail();
    params->alt_mem_k = uefi_stub_alt_mem_k;
    convert_memory_map_to_e820(params.get(), exit_boot_extension, exit_boot_extension_bytes);

    std::vector<e820_entry> want;
    for (size_t i = 0; i < n; ++i) {
      uint32_t t = expected_type(regions[i].type);
      if (t == 0) continue;
      if (!want.empty() && want.back().range_type == t &&
          want.back().base_addr + want.back().range_size == regions[i].start) {
        want.back().range_size += regions[i].pages * 4096;
      } else {
        want.push_back({regions[i].start, regions[i].pages * 4096, t});
      }
    }
    if (params->e820_entries != (want.size() < 128 ? want.size() : 128)) fail();
    for (size_t i = 0; i < want.size(); ++i) {
      const e820_entry& got = i < 128 ? params->e820_map[i] : exit_boot_extension->entries[i - 128];
      if (got.base_addr != want[i].base_addr || got.range_size != want[i].range_size ||
          got.range_type != want[i].range_type)
        fail();
    }
    if (want.size() > 128) {
      if (params->hdr.setup_data != reinterpret_cast<uintptr_t>(exit_boot_extension)) fail();
      if (exit_boot_extension->next != 0 || exit_boot_extension->type != 1 ||
          exit_boot_extension->len != (want.size() - 128) * 20)
        fail();
    } else if (params->hdr.setup_data != 0) {
      fail();
    }
  }
  if (!fw->misuse().empty()) fail();
  active_access = nullptr;
  active_system_table = nullptr;
  fw.reset();
  sim::reset();
  return 0;
}
