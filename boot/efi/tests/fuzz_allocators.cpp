// Arbitrary memory maps and requests to both page allocators. Every block the stub asks the firmware
// for must lie wholly inside one conventional region of the map it fetched, aligned, not at 0, and
// for the top-down allocator end at or below the limit; a granted block is the one last asked for;
// the map buffer is always freed. The firmware refuses some addresses and grants the rest where they
// are free conventional memory; odd descriptor sizes and trailing map bytes come from the input.
#include <algorithm>
#include <vector>

#include "efi/memory.h"
#include "fuzz_uefi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in(data, size);
  FuzzFirmware f;
  sim::UefiFirmware& fw = *f.fw;
  fw.backing_limit = 0;

  uint8_t shape = in.byte();
  static const uint64_t descriptor_sizes[] = {40, 48, 0, 8, 31, 32, 33, 4096};
  fw.descriptor_size = descriptor_sizes[shape & 7];
  fw.map_trailing_bytes = (shape >> 3) & 0x1f;
  std::vector<sim::UefiFirmware::Region> regions;
  size_t n = in.byte() % 48;
  for (size_t i = 0; i < n; ++i) {
    uint8_t kind = in.byte();
    uint32_t type = (kind & 3) != 0 ? efi_conventional_memory : kind >> 4;
    // Starts are mostly page multiples below 2^48, sometimes anything.
    uint64_t start = (kind & 4) != 0 ? in.take(8) : (in.take(4) & 0xfffffff) << 12;
    uint64_t pages = (kind & 8) != 0 ? in.take(8) : in.take(2);
    regions.push_back({type, start, pages});
  }
  fw.set_memory_map(regions);
  for (size_t i = in.byte() % 4; i > 0; --i) fw.refused_addresses.insert(in.take(4) << 12);

  while (!in.empty()) {
    uint8_t op = in.byte();
    uint64_t request = (op & 0x10) != 0 ? in.take(8) : in.take(3) + 1;
    if (request == 0) request = 1;
    uint64_t align = (op & 0x20) != 0 ? uint64_t{1} << (in.byte() % 64) : (op & 0x40) != 0 ? 0 : 8;
    uint64_t max = (op & 0x80) != 0 ? ~0ull : in.take(5);
    bool top_down = (op & 1) != 0;
    uint64_t effective = align < 4096 ? 4096 : align;

    std::vector<sim::UefiFirmware::Region> map = fw.current_map();
    uint64_t descriptors = memory_map_descriptor_count(map.size() * fw.descriptor_size + fw.map_trailing_bytes,
                                                       fw.descriptor_size);
    map.resize(std::min<uint64_t>(map.size(), descriptors));
    fw.clear_calls();
    uint64_t address = 0x5a5a;
    efi_status status = top_down ? alloc_pages_top_down(request, align, &address, max)
                                 : alloc_pages_bottom_up(request, align, &address);

    auto asks = fw.calls_to<sim::call::AllocatePages>();
    for (const auto& ask : asks) {
      uint64_t a = ask.args.memory;
      if (ask.args.pages != page_count(request)) __builtin_trap();
      if (a == 0 || a % effective != 0) __builtin_trap();
      if (top_down && (a > max || request > max - a)) __builtin_trap();
      bool inside = std::any_of(map.begin(), map.end(), [&](const auto& r) {
        if (r.type != efi_conventional_memory || r.pages > (~0ull - r.start) / 4096) return false;
        uint64_t end = r.start + r.pages * 4096;
        return a >= r.start && a <= end && request <= end - a;
      });
      if (!inside) __builtin_trap();
    }
    if (status == efi_success) {
      if (asks.empty() || asks.back().result != efi_success || address != asks.back().args.memory) __builtin_trap();
    } else if (address != 0x5a5a) {
      __builtin_trap();
    }
    if (fw.pool_buffers() != 0) __builtin_trap();
    if (fw.page_blocks().size() > 8) break;
  }
  for (auto b : std::vector<sim::UefiFirmware::PageBlock>(fw.page_blocks())) release_pages(b.pages * 4096, b.address);
  f.check_clean();
  return 0;
}
