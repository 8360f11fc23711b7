// Arbitrary command lines to load_named_files against a simulated volume whose files, and whose
// answers, the input shapes. The line is in a buffer of exactly its bytes and NUL, the list and the
// file-information records are pool buffers of exactly their size, and the loaded block's pages are
// simulated memory of exactly their size: the sanitizers and the simulation stop any access outside
// them. On success the block holds the named files back to back and nothing after them; on failure
// both outputs are 0. Either way nothing is left allocated or open.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "efi/files.h"
#include "efi/memory.h"
#include "efi/options.h"
#include "fuzz_uefi.h"
#include "hw/phys_mem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzBytes in(data, size);
  FuzzFirmware f;
  sim::UefiFirmware& fw = *f.fw;
  sim::Volume& volume = fw.add_volume();

  static const char* const names[] = {"a", "b.img", "dir\\c", "", "x/y/z", "initrd="};
  const std::string long_name(256, 'n');
  for (int i = 0; i < 7; ++i) {
    uint8_t knobs = in.byte();
    if ((knobs & 1) == 0) continue;
    std::string name = i == 6 ? long_name : names[i];
    sim::SimFile& file = volume.add_file(name, in.take(2) % 5000, static_cast<uint8_t>(i));
    if (knobs & 2) file.read_limit = 1 + in.byte();
    if (knobs & 4) file.read_fail_at = in.byte() % 4;
    if (knobs & 8) file.zero_reads = 1;
    if (knobs & 16) file.probe_answers_success = true;
    if (knobs & 32) file.info_status = efi_device_error;
    if (knobs & 64) file.info_grows = in.byte() % 3;
    if (knobs & 128) file.open_status = efi_device_error;
  }
  uint8_t faults = in.byte();
  if (faults & 1) fw.fail(sim::Service::allocate_pool, efi_out_of_resources, in.byte() % 8);
  if (faults & 2) fw.fail(sim::Service::handle_protocol, efi_unsupported);
  if (faults & 4) volume.open_volume_status = efi_device_error;
  if (faults & 8) fw.set_memory_map({{efi_conventional_memory, 0x100000, in.take(2)}});
  read_chunk_size = (faults & 16) ? ~0ull : 1 + in.take(2);
  uint64_t max = (faults & 32) ? ~0ull : 0x100000 + (in.take(4) << 12);

  std::vector<char> line(in.rest(), in.rest() + in.rest_size());
  line.push_back('\0');
  uint64_t address = 0x5a5a, loaded = 0x5a5a;
  efi_status status = load_named_files(&fw.loaded_image(), line.data(), "initrd=", max, &address, &loaded);
  read_chunk_size = default_read_chunk_size;

  std::vector<sim::UefiFirmware::PageBlock> handed_on;
  if (status != efi_success) {
    if (address != 0 || loaded != 0) __builtin_trap();
  } else if (loaded == 0) {
    if (address != 0) __builtin_trap();
  } else {
    // The files the stub opened, in order, are what the block holds.
    std::vector<uint8_t> expected;
    for (const auto& open : fw.calls_to<sim::call::FileOpen>()) {
      if (open.result != efi_success) __builtin_trap();
      std::u16string path = open.text;
      while (!path.empty() && path[0] == u'\\') path.erase(0, 1);
      const sim::SimFile* file = volume.find(path);
      expected.insert(expected.end(), file->data.begin(), file->data.end());
    }
    if (expected.size() != loaded || address % 4096 != 0 || loaded > max - address) __builtin_trap();
    uint64_t block_bytes = page_count(loaded) * 4096;
    auto* p = static_cast<const uint8_t*>(hw::phys_to_ptr(address, block_bytes));
    if (std::memcmp(p, expected.data(), loaded) != 0) __builtin_trap();
    for (uint64_t i = loaded; i < block_bytes; ++i)
      if (p[i] != 0) __builtin_trap();
    handed_on.push_back({address, page_count(loaded)});
  }
  f.check_clean(handed_on);
  if (!handed_on.empty()) release_pages(loaded, address);
  return 0;
}
