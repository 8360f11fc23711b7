/*
 * Checks how exit_boot ends boot services and how convert_memory_map_to_e820 turns the final
 * memory map into e820 entries. The first step leaves its results in params.efi_info and in the
 * globals exit_boot_extension and exit_boot_extension_bytes, and the second step reads them from
 * there. Where an ExitBoot test looks at entries it runs both steps in that order, while the E820
 * tests fill efi_info by hand and run the conversion alone. Entries beyond the 128 that
 * boot_params holds go to the extension, which joins the setup_data list only when it receives
 * entries.
 */
#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "boot/setup_data_records.h"
#include "efi/exit_boot.h"
#include "handoff_fixture.h"

// For comparing and printing entries in expectations (found by argument lookup).
bool operator==(const e820_entry& a, const e820_entry& b) {
  return a.base_addr == b.base_addr && a.range_size == b.range_size && a.range_type == b.range_type;
}
std::ostream& operator<<(std::ostream& o, const e820_entry& e) {
  // Switching back to decimal for the type also keeps hexadecimal from leaking into whatever is
  // printed next on the stream.
  return o << "{" << std::hex << e.base_addr << " +" << e.range_size << " type " << std::dec << e.range_type << "}";
}

namespace {

using Region = sim::UefiFirmware::Region;

// n regions of one page each with a page of nothing between them, so that no two merge; the types
// cycle through usable, reserved and ACPI kinds.
std::vector<Region> separate_regions(size_t n) {
  static const uint32_t types[] = {efi_conventional_memory, efi_reserved_memory_type, efi_acpi_reclaim_memory,
                                   efi_boot_services_data, efi_acpi_memory_nvs};
  std::vector<Region> out;
  // Region i starts at 0x100000 + 0x2000 * i and its type is types[i % 5]. Tests rely on this:
  // region 127 is ACPI reclaim (127 % 5 = 2), 128 is boot services data and 129 is ACPI NVS.
  for (size_t i = 0; i < n; ++i) out.push_back({types[i % 5], 0x100000 + 0x2000 * i, 1});
  return out;
}

uint64_t map_address(const boot_params& p) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return static_cast<uint64_t>(p.efi_info.memory_map_low) | static_cast<uint64_t>(p.efi_info.memory_map_high) << 32;
}

class ExitBoot : public HandoffTest {
 protected:
  void SetUp() override {
    HandoffTest::SetUp();
    // With neither global at zero beforehand, a test that finds nullptr and 0 after exit_boot
    // knows that exit_boot itself reset them.
    exit_boot_extension = reinterpret_cast<e820_extension*>(0x5a5a);  // a stale value from an earlier run
    exit_boot_extension_bytes = 77;
  }
  // After success the final map (named by efi_info) and the extension stay the kernel's.
  void keep_results() {
    keep_pool(map_address(params));
    if (exit_boot_extension != nullptr) keep_pool(reinterpret_cast<uintptr_t>(exit_boot_extension));
  }
  // The pool allocations other than the map buffers: the sizes asked for the extension.
  std::vector<uint64_t> extension_allocations() const {
    std::vector<uint64_t> out;
    // A request counts as the extension's when it is a 16-byte header plus whole 20-byte entries
    // and below 0x500 bytes: 36, 56 and 76 stand for one, two and three entries. The result is not
    // looked at, so a refused request would be listed too.
    for (const auto& c : fw->calls_to<sim::call::AllocatePool>())
      if ((c.args.size - 16) % 20 == 0 && c.args.size < 0x500) out.push_back(c.args.size);
    return out;
  }
  size_t maps_fetched() const {
    size_t n = 0;
    // Only successful calls count; a call that merely reports the size needed returns another
    // status and adds nothing.
    for (const auto& c : fw->calls_to<sim::call::GetMemoryMap>()) n += c.result == efi_success;
    return n;
  }
  // Needs a successful exit_boot first, because the map's address and sizes come from the efi_info
  // it filled.
  void convert() { convert_memory_map_to_e820(&params, exit_boot_extension, exit_boot_extension_bytes); }
  e820_entry entry(size_t i) const {
    e820_entry e;
    // The index runs across both stores: 0 to 127 lie in params, and entry 129 lies at byte 16 +
    // 20 * 1 = 36 of the extension. The caller must know that the extension holds the entry, as
    // nothing here checks it.
    if (i < 128) {
      std::memcpy(&e, &params.e820_map[i], sizeof e);
    } else {
      std::memcpy(&e, reinterpret_cast<const uint8_t*>(exit_boot_extension) + 16 + 20 * (i - 128), sizeof e);
    }
    return e;
  }
};

// 128 is the largest descriptor count that is sure to fit in params, so nothing is allocated for
// an extension and one map fetch is enough.
TEST_F(ExitBoot, AMapOf128DescriptorsNeedsNoExtension) {
  fw->set_memory_map(separate_regions(128));
  ASSERT_EQ(exit_boot(&params), efi_success);
  EXPECT_TRUE(fw->boot_services_ended());
  EXPECT_EQ(exit_boot_extension, nullptr);
  EXPECT_EQ(exit_boot_extension_bytes, 0u);
  EXPECT_TRUE(extension_allocations().empty());
  EXPECT_EQ(maps_fetched(), 1u);
  EXPECT_EQ(fw->count(sim::Service::exit_boot_services), 1u);
  keep_results();

  convert();
  EXPECT_EQ(params.e820_entries, 128);
  EXPECT_EQ(params.hdr.setup_data, 0u);
  e820_entry last = entry(127);
  EXPECT_EQ(last.base_addr, 0x100000u + 0x2000u * 127);
  EXPECT_EQ(last.range_size, 4096u);
  EXPECT_EQ(last.range_type, e820_acpi_reclaimable);
}

TEST_F(ExitBoot, EfiInfoDescribesTheFinalMap) {
  fw->descriptor_size = 56;
  fw->descriptor_version = 3;
  fw->set_memory_map(separate_regions(40));
  ASSERT_EQ(exit_boot(&params), efi_success);
  keep_results();
  const efi_info& e = params.efi_info;
  EXPECT_EQ(std::string(e.loader_signature, 4), "EL64");
  uint64_t st = reinterpret_cast<uintptr_t>(fw->system_table());
  EXPECT_EQ(e.system_table_low, static_cast<uint32_t>(st));
  EXPECT_EQ(e.system_table_high, static_cast<uint32_t>(st >> 32));
  EXPECT_EQ(e.descriptor_size, 56u);
  EXPECT_EQ(e.descriptor_version, 3u);
  // 40 descriptors of 56 bytes make 2240; a length worked out from the structure's own size
  // instead of the reported one would differ.
  EXPECT_EQ(e.memory_map_bytes, 40u * 56);
  // The map buffer named is the one the firmware last wrote: its first descriptor is the first region.
  const auto* d = reinterpret_cast<const efi_memory_descriptor*>(map_address(params));
  EXPECT_EQ(d->physical_start, 0x100000u);
  auto exits = fw->calls_to<sim::call::ExitBootServices>();
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].args.image_handle, fw->image_handle());
  // The firmware accepts an exit only with the key of its current map, so nothing may change the
  // map between the last fetch and the exit call.
  EXPECT_EQ(exits[0].args.map_key, fw->map_key());
}

TEST_F(ExitBoot, A129DescriptorMapWithTwoMergingKeepsItsExtensionUnlinked) {
  auto regions = separate_regions(129);
  regions[1] = {efi_loader_data, regions[0].start + 4096, 1};  // joins the conventional page before it
  fw->set_memory_map(regions);
  ASSERT_EQ(exit_boot(&params), efi_success);
  // The extension is sized from the descriptor count before any merging: 129 - 128 = 1 entry, so
  // 16 + 20 = 36 bytes. The merge then leaves 128 entries, which all fit in params, and the
  // extension goes unused.
  EXPECT_EQ(extension_allocations(), std::vector<uint64_t>{36});
  EXPECT_EQ(exit_boot_extension_bytes, 36u);
  EXPECT_EQ(maps_fetched(), 2u);  // once to size the extension, once more for the final map
  keep_results();

  convert();
  EXPECT_EQ(params.e820_entries, 128);
  EXPECT_EQ(params.hdr.setup_data, 0u);
  e820_entry first = entry(0);
  EXPECT_EQ(first.base_addr, 0x100000u);
  EXPECT_EQ(first.range_size, 0x2000u);
  EXPECT_EQ(first.range_type, e820_usable);
}

TEST_F(ExitBoot, A130DescriptorMapSendsTwoEntriesToTheExtensionAtTheListsEnd) {
  // The zeroed record has next equal to 0, which marks it as the end of the list. The extension
  // must be hung from it and leave the list's head as it was.
  alignas(8) uint8_t loader_record[16] = {};
  auto* earlier = reinterpret_cast<setup_data*>(loader_record);
  earlier->type = 3;
  params.hdr.setup_data = reinterpret_cast<uintptr_t>(earlier);
  reachable(loader_record, sizeof loader_record);
  auto regions = separate_regions(130);
  fw->set_memory_map(regions);
  ASSERT_EQ(exit_boot(&params), efi_success);
  EXPECT_EQ(exit_boot_extension_bytes, 56u);
  keep_results();

  convert();
  EXPECT_EQ(params.e820_entries, 128);
  ASSERT_EQ(earlier->next, reinterpret_cast<uintptr_t>(exit_boot_extension));
  EXPECT_EQ(exit_boot_extension->next, 0u);
  EXPECT_EQ(exit_boot_extension->type, 1u);
  // len counts the entries alone, 2 * 20 = 40, while the allocation of 56 bytes includes the
  // 16-byte header.
  EXPECT_EQ(exit_boot_extension->len, 40u);
  for (size_t i = 128; i < 130; ++i) {
    e820_entry e = entry(i);
    EXPECT_EQ(e.base_addr, regions[i].start) << i;
    EXPECT_EQ(e.range_size, 4096u) << i;
  }
  EXPECT_EQ(entry(128).range_type, e820_usable);
  EXPECT_EQ(entry(129).range_type, e820_acpi_nvs);
}

TEST_F(ExitBoot, ARefusedExitIsTriedOnceMoreWithAFreshMap) {
  fw->set_memory_map(separate_regions(130));
  fw->exit_refusals = 1;
  ASSERT_EQ(exit_boot(&params), efi_success);
  auto exits = fw->calls_to<sim::call::ExitBootServices>();
  ASSERT_EQ(exits.size(), 2u);
  // A retry with the refused key would be refused again, so the second try has to fetch the map
  // anew and pass the new key.
  EXPECT_NE(exits[0].args.map_key, exits[1].args.map_key);
  EXPECT_EQ(exits[1].args.map_key, fw->map_key());
  // The first try's map is freed; efi_info names the second, which is the one left allocated.
  EXPECT_EQ(fw->pool_buffers(), 2u);  // the final map and the extension
  // The second try reuses the first extension, since the fresh map still has 130 descriptors and
  // needs the same two entries.
  EXPECT_EQ(extension_allocations(), std::vector<uint64_t>{56});
  keep_results();
  convert();
  EXPECT_EQ(exit_boot_extension->len, 40u);
}

TEST_F(ExitBoot, TwoRefusalsFail) {
  fw->set_memory_map(separate_regions(130));
  fw->exit_refusals = 2;
  EXPECT_EQ(exit_boot(&params), efi_invalid_parameter);
  EXPECT_FALSE(fw->boot_services_ended());
  // There is no third try: the second refusal's status is returned to the caller.
  EXPECT_EQ(fw->count(sim::Service::exit_boot_services), 2u);
  // Every map is freed; the extension stays (the boot halts).
  EXPECT_EQ(fw->pool_buffers(), 1u);
  ASSERT_NE(exit_boot_extension, nullptr);
  keep_pool(reinterpret_cast<uintptr_t>(exit_boot_extension));
}

struct FailuresBeforeTheExitCase {
  const char* what;
  sim::Service service;
  // How many calls of the service go through before one fails. For the final map it is 2, because
  // the first fetch already makes two calls, one that finds the buffer too small and one that
  // succeeds.
  int after;
  // True only when the failure comes after the extension was allocated; exit_boot does not free
  // it, whereas the map buffers are freed in each case.
  bool extension_kept;
  PRINTS_AS_WHAT(FailuresBeforeTheExitCase)
};
const FailuresBeforeTheExitCase failures_before_the_exit_cases[] = {
    // The first fetch needs two buffers (the map outgrows the first allowance); the third pool
    // allocation is the extension's.
    {"the extension cannot be allocated", sim::Service::allocate_pool, 2, false},
    {"the first map cannot be fetched", sim::Service::get_memory_map, 0, false},
    {"the final map cannot be fetched", sim::Service::get_memory_map, 2, true},
};

class FailuresBeforeTheExit : public ExitBoot, public ::testing::WithParamInterface<FailuresBeforeTheExitCase> {};

TEST_P(FailuresBeforeTheExit, Case) {
  const FailuresBeforeTheExitCase& c = GetParam();
  SCOPED_TRACE(c.what);
  fw->set_memory_map(separate_regions(130));
  fw->fail(c.service, efi_device_error, c.after);
  EXPECT_EQ(exit_boot(&params), efi_device_error);
  EXPECT_EQ(fw->count(sim::Service::exit_boot_services), 0u);
  EXPECT_EQ(exit_boot_extension != nullptr, c.extension_kept);
  EXPECT_EQ(fw->pool_buffers(), c.extension_kept ? 1u : 0u);
  if (c.extension_kept) keep_pool(reinterpret_cast<uintptr_t>(exit_boot_extension));
}

INSTANTIATE_TEST_SUITE_P(ExitBoot, FailuresBeforeTheExit,
                         ::testing::ValuesIn(failures_before_the_exit_cases), case_name<FailuresBeforeTheExitCase>);

// Taking the extension can make the map grow; the map is fetched again, and the extension taken
// anew while the map keeps outgrowing it.
TEST_F(ExitBoot, TheExtensionFollowsAGrowingMap) {
  fw->set_memory_map(separate_regions(129));
  int fetches = 0;
  fw->before_get_memory_map = [&] {
    // Each successful fetch after the first finds one more region.
    if (++fetches % 2 == 1 && fetches > 1 && fw->regions().size() < 131) {
      auto r = fw->regions();
      // The new pages lie far above the others and two pages apart, so each one needs an entry of
      // its own.
      r.push_back({efi_conventional_memory, 0x40000000 + 0x2000 * r.size(), 1});
      fw->set_memory_map(r);
    }
  };
  ASSERT_EQ(exit_boot(&params), efi_success);
  // 129, 130 and 131 descriptors ask for 16 + 20, 16 + 40 and 16 + 60 bytes.
  EXPECT_EQ(extension_allocations(), (std::vector<uint64_t>{36, 56, 76}));
  EXPECT_EQ(exit_boot_extension_bytes, 76u);
  keep_results();
  convert();
  EXPECT_EQ(exit_boot_extension->len, 60u);
}

// convert_memory_map_to_e820 over maps built by hand.
class E820 : public HandoffTest {
 protected:
  struct Desc {
    uint32_t type;
    uint64_t start, pages;
  };
  void set_map(const std::vector<Desc>& descs, uint32_t descriptor_size = 48) {
    // The bytes between the end of a descriptor and the next step stay 0xcc, so a walk with the
    // wrong step reads nonsense instead of zeros.
    map.assign(descs.size() * descriptor_size, 0xcc);
    for (size_t i = 0; i < descs.size(); ++i) {
      efi_memory_descriptor d = {};
      d.type = descs[i].type;
      d.physical_start = descs[i].start;
      d.number_of_pages = descs[i].pages;
      // The copy is capped at the step so that a small descriptor_size cannot make it run past its
      // slot or the buffer.
      std::memcpy(map.data() + i * descriptor_size, &d, std::min<size_t>(descriptor_size, sizeof d));
    }
    reachable(map.data(), map.size());
    uint64_t a = reinterpret_cast<uintptr_t>(map.data());
    params.efi_info.memory_map_low = static_cast<uint32_t>(a);
    params.efi_info.memory_map_high = static_cast<uint32_t>(a >> 32);
    params.efi_info.memory_map_bytes = static_cast<uint32_t>(map.size());
    params.efi_info.descriptor_size = descriptor_size;
  }
  std::vector<e820_entry> entries() const {
    // Covers only the entries in params; those in an extension are not returned.
    std::vector<e820_entry> out(params.e820_entries);
    std::memcpy(out.data(), params.e820_map, out.size() * sizeof(e820_entry));
    return out;
  }
  // Owns the bytes that efi_info points to, so it must stay unchanged until the conversion has
  // run.
  std::vector<uint8_t> map;
};

TEST_F(E820, EachMemoryTypeHasItsE820Type) {
  std::vector<Desc> descs;
  // The ranges are two pages long and 0x100000 apart, so equal types cannot merge. Types 14 and 15
  // come last, which keeps entry t matched to type t.
  for (uint32_t t = 0; t < 16; ++t) descs.push_back({t, 0x100000ull * (t + 1), 2});
  set_map(descs);
  convert_memory_map_to_e820(&params, nullptr, 0);
  const uint32_t want_types[] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2};  // types 14 and 15 give none
  auto got = entries();
  ASSERT_EQ(got.size(), 14u);
  for (uint32_t t = 0; t < 14; ++t) EXPECT_EQ(got[t], (e820_entry{0x100000ull * (t + 1), 0x2000, want_types[t]})) << t;
}

// A descriptor merges only if its e820 type equals the last entry's and it starts where that entry
// ends: 16 pages from 0x100000 end at 0x110000, so a usable range starting there extends the entry
// to 0x20000 bytes.
TEST_F(E820, MergingWithTheLastEntryOnly) {
  const uint32_t conv = efi_conventional_memory, ldata = efi_loader_data, rt = efi_runtime_services_data;
  struct Case {
    const char* what;
    std::vector<Desc> descs;
    std::vector<e820_entry> want;
  } cases[] = {
      {"loader data then conventional memory: one usable range", {{ldata, 0x100000, 16}, {conv, 0x110000, 16}},
       {{0x100000, 0x20000, 1}}},
      {"contiguous, different e820 types", {{conv, 0x100000, 16}, {efi_acpi_reclaim_memory, 0x110000, 1}},
       {{0x100000, 0x10000, 1}, {0x110000, 0x1000, 3}}},
      {"same type with a gap", {{conv, 0x100000, 16}, {conv, 0x111000, 1}},
       {{0x100000, 0x10000, 1}, {0x111000, 0x1000, 1}}},
      {"runtime data and MMIO are both reserved", {{rt, 0xfe000000, 1}, {efi_memory_mapped_io, 0xfe001000, 3}},
       {{0xfe000000, 0x4000, 2}}},
      {"a descriptor without entry leaves the last entry the candidate",
       {{conv, 0x100000, 16}, {14, 0x200000, 1}, {conv, 0x110000, 1}}, {{0x100000, 0x11000, 1}}},
      {"only the last entry is compared", {{conv, 0x100000, 1}, {rt, 0x200000, 1}, {conv, 0x101000, 1}},
       {{0x100000, 0x1000, 1}, {0x200000, 0x1000, 2}, {0x101000, 0x1000, 1}}},
      {"descending neighbours do not merge", {{conv, 0x101000, 1}, {conv, 0x100000, 1}},
       {{0x101000, 0x1000, 1}, {0x100000, 0x1000, 1}}},
      {"a run of four", {{conv, 0, 1}, {ldata, 0x1000, 1}, {efi_boot_services_code, 0x2000, 1}, {conv, 0x3000, 1}},
       {{0, 0x4000, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's count and entries; it must come before set_map, which writes
    // efi_info into the same structure.
    params = {};
    set_map(c.descs);
    convert_memory_map_to_e820(&params, nullptr, 0);
    EXPECT_EQ(entries(), c.want);
  }
}

TEST_F(E820, TheWalkStepsByTheReportedDescriptorSize) {
  // With a step of 72 the descriptors start at bytes 0, 72 and 144.
  set_map({{efi_conventional_memory, 0x100000, 1}, {efi_acpi_memory_nvs, 0x200000, 2}, {efi_unusable_memory, 0x300000, 3}},
          72);
  convert_memory_map_to_e820(&params, nullptr, 0);
  EXPECT_EQ(entries(), (std::vector<e820_entry>{{0x100000, 0x1000, 1}, {0x200000, 0x2000, 4}, {0x300000, 0x3000, 5}}));
}

// A step of 0 would never advance through the map, and 24 bytes end just where number_of_pages
// begins in a UEFI descriptor. Each such map must yield a count of 0 and leave the rest of params
// alone.
TEST_F(E820, NoUsableDescriptorsWriteOnlyTheCount) {
  struct Case {
    const char* what;
    size_t descriptors;
    uint32_t descriptor_size;
  } cases[] = {
      {"an empty map", 0, 48},
      {"a descriptor size of 0", 3, 0},
      {"descriptors too small for the fields read", 3, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(&params, 0xcc, sizeof params);
    set_map({});
    // The buffer keeps its 3 * 48 = 144 bytes whatever step is reported, which set_map cannot do
    // because it scales the buffer by the step.
    map.assign(c.descriptors * 48, 0x11);
    reachable(map.data(), map.size());
    params.efi_info.memory_map_low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(map.data()));
    params.efi_info.memory_map_high = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(map.data()) >> 32);
    params.efi_info.memory_map_bytes = static_cast<uint32_t>(map.size());
    params.efi_info.descriptor_size = c.descriptor_size;
    boot_params before = params;
    convert_memory_map_to_e820(&params, nullptr, 0);
    EXPECT_EQ(params.e820_entries, 0);
    // The count is the one field allowed to change; the comparison of the whole structure then
    // shows a write anywhere else.
    before.e820_entries = 0;
    EXPECT_EQ(std::memcmp(&before, &params, sizeof params), 0);
  }
}

TEST_F(E820, ADescriptorMergingIntoThe128thEntryNeedsNoExtension) {
  std::vector<Desc> descs;
  for (uint64_t i = 0; i < 128; ++i) descs.push_back({efi_conventional_memory, 0x100000 + 0x2000 * i, 1});
  // Starts at 0x1ff000, where the 128th entry ends. Merging has to be tried before the full table
  // sends a descriptor to the extension, or this one would take a needless entry there.
  descs.push_back({efi_loader_data, 0x100000 + 0x2000 * 127 + 0x1000, 1});
  set_map(descs);
  alignas(8) uint8_t extension[16 + 20] = {};
  convert_memory_map_to_e820(&params, reinterpret_cast<e820_extension*>(extension), sizeof extension);
  EXPECT_EQ(params.e820_entries, 128);
  EXPECT_EQ(params.hdr.setup_data, 0u);
  EXPECT_EQ(entries().back(), (e820_entry{0x100000 + 0x2000 * 127, 0x2000, 1}));
}

// The extension's allocated size bounds what goes into it, whatever the map holds.
TEST_F(E820, EntriesBeyondTheExtensionsRoomAreDropped) {
  std::vector<Desc> descs;
  for (uint64_t i = 0; i < 131; ++i) descs.push_back({efi_conventional_memory, 0x100000 + 0x2000 * i, 1});
  set_map(descs);
  alignas(8) uint8_t extension[16 + 2 * 20 + 8];
  std::memset(extension, 0xcc, sizeof extension);
  // 63 bytes leave 47 after the header, room for two whole entries of 20. The map needs three, so
  // the last is dropped and the 7 spare bytes stay unused.
  convert_memory_map_to_e820(&params, reinterpret_cast<e820_extension*>(extension), 16 + 2 * 20 + 7);
  EXPECT_EQ(params.e820_entries, 128);
  auto* ext = reinterpret_cast<e820_extension*>(extension);
  EXPECT_EQ(params.hdr.setup_data, reinterpret_cast<uintptr_t>(ext));
  EXPECT_EQ(ext->len, 40u);
  // The first byte after the second entry still holds the fill, so no part of a third was written.
  EXPECT_EQ(extension[16 + 40], 0xcc);
}

}  // namespace
