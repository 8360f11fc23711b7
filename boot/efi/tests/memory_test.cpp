// Memory map fetching and the two page allocators.
#include <vector>

#include "efi/memory.h"
#include "uefi_fixture.h"

namespace {

using Region = sim::UefiFirmware::Region;
constexpr uint32_t conv = efi_conventional_memory;
constexpr uint32_t reserved = efi_reserved_memory_type;

// Adds a view of the page requests made to the firmware and a release helper to the firmware
// fixture.
class Memory : public UefiTest {
 protected:
  // The addresses and page counts of the AllocatePages calls made.
  std::vector<std::pair<uint64_t, uint64_t>> page_requests() const {
    // Refused requests are listed too, in call order, so tests can follow the retries.
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& c : fw->calls_to<sim::call::AllocatePages>()) out.emplace_back(c.args.memory, c.args.pages);
    return out;
  }
  // Takes the address first, whereas release_pages takes the size first.
  void release(uint64_t address, uint64_t size) { release_pages(size, address); }
};

TEST_F(Memory, RequestsAreWholePagesAndSmallAlignmentsArePageAlignment) {
  // 4097 bytes need 2 pages. Alignments below 4096, even odd ones such as 0xfff, leave the region
  // start 0x1001000 as it is, while 0x1000000 moves it up to 0x2000000.
  struct Case {
    uint64_t size, align;
    uint64_t pages, address;
  } cases[] = {
      {1, 0, 1, 0x1001000},          {4096, 1, 1, 0x1001000},     {4097, 8, 2, 0x1001000},
      {4096, 0xfff, 1, 0x1001000},   {4096, 0x1000, 1, 0x1001000}, {4096, 0x1000000, 1, 0x2000000},
      {0x4000, 1, 4, 0x1001000},
  };
  fw->set_memory_map({{conv, 0x1001000, 0x2000}});
  for (const Case& c : cases) {
    // Without this, page_requests would also return the requests of earlier cases.
    fw->clear_calls();
    uint64_t a = 0;
    ASSERT_EQ(alloc_pages_bottom_up(c.size, c.align, &a), efi_success) << c.size << " " << c.align;
    EXPECT_EQ(a, c.address) << c.size << " " << c.align;
    EXPECT_EQ(page_requests(), (std::vector<std::pair<uint64_t, uint64_t>>{{c.address, c.pages}}));
    // The page count is worked out again from the size, so a release must pass the size that was
    // allocated.
    release(a, c.size);
    const auto freed = fw->calls_to<sim::call::FreePages>().back().args;
    ASSERT_EQ(freed.memory, a);
    ASSERT_EQ(freed.pages, c.pages);
  }
}

TEST_F(Memory, TopDownEndsAtOrBelowTheLimit) {
  // The address is the lower of region end and limit, minus the size in bytes, rounded down to the
  // alignment. With limit 0x7fffffff, 4096 bytes give 0x7fffefff and so 0x7fffe000, while 8 bytes
  // still land in page 0x7ffff000. With no limit, 0x90000000 - 0x3000 rounds down to 0x8fe00000
  // for 2 MiB alignment.
  struct Case {
    uint64_t size, align, max, address;
  } cases[] = {
      {4096, 0, 0x7fffffff, 0x7fffe000},
      {4096, 0, ~0ull, 0x8ffff000},
      {8, 4096, 0x7fffffff, 0x7ffff000},
      {0x3000, 0x200000, ~0ull, 0x8fe00000},
      {0x10000, 0, 0x7f010000, 0x7f000000},  // just fits under the limit
  };
  fw->set_memory_map({{conv, 0x1000, 0x9f}, {conv, 0x7f000000, 0x11000}});
  for (const Case& c : cases) {
    uint64_t a = 0;
    ASSERT_EQ(alloc_pages_top_down(c.size, c.align, &a, c.max), efi_success) << std::hex << c.max;
    EXPECT_EQ(a, c.address) << std::hex << c.size << " " << c.max;
    release(a, c.size);
  }
  uint64_t a = 0x55;
  // The limit is 2 below the one that just fitted, so the block would start under 0x7f000000 and
  // the upper region drops out. The low region ends at 0xa0000, which gives 0x90000.
  EXPECT_EQ(alloc_pages_top_down(0x10000, 0, &a, 0x7f00fffe), efi_success);
  EXPECT_EQ(a, 0x90000u);  // the low region is all that is left below
  release(a, 0x10000);
  // The low region has 0x9f pages, one fewer than this request needs.
  EXPECT_EQ(alloc_pages_top_down(0xa0000, 0, &a, 0x7f00fffe), efi_not_found);
  EXPECT_EQ(a, 0x90000u) << "written only on success";
}

TEST_F(Memory, TopDownTakesTheHighestCandidateWhereverItIsInTheMap) {
  // The highest region is in the middle, so neither the first nor the last fit gives the right
  // answer: 0x500000 - 0x1000 = 0x4ff000.
  fw->set_memory_map({{conv, 0x100000, 0x100}, {conv, 0x400000, 0x100}, {conv, 0x200000, 0x100}});
  uint64_t a = 0;
  ASSERT_EQ(alloc_pages_top_down(4096, 0, &a, ~0ull), efi_success);
  EXPECT_EQ(a, 0x4ff000u);
  // The whole map is searched before the firmware is asked, so lower candidates are not requested
  // on the way.
  EXPECT_EQ(page_requests().size(), 1u);
  hand_on(a, 4096);
}

TEST_F(Memory, TopDownRetriesBelowARefusedCandidateOverTheSameMap) {
  fw->set_memory_map({{conv, 0x100000, 0x100}, {conv, 0x400000, 0x3}});
  // Each refusal becomes the new upper limit: 0x402000, then 0x401000, then 0x400000, which is
  // granted. The second call does not ask for 0x400000, as its fresh map no longer shows that page
  // as free.
  fw->refused_addresses = {0x402000, 0x401000, 0x1ff000};
  uint64_t a = 0;
  ASSERT_EQ(alloc_pages_top_down(4096, 0, &a, ~0ull), efi_success);
  EXPECT_EQ(a, 0x400000u);
  ASSERT_EQ(alloc_pages_top_down(4096, 0, &a, ~0ull), efi_success);
  EXPECT_EQ(a, 0x1fe000u);
  EXPECT_EQ(page_requests(), (std::vector<std::pair<uint64_t, uint64_t>>{
                                 {0x402000, 1}, {0x401000, 1}, {0x400000, 1},  // first request
                                 {0x402000, 1}, {0x401000, 1}, {0x1ff000, 1}, {0x1fe000, 1}}));
  // One map per allocation; the retries search the copy already fetched.
  EXPECT_EQ(fw->count(sim::Service::get_memory_map), 2u);
  release(0x400000, 4096);
  release(0x1fe000, 4096);

  fw->clear_calls();
  fw->set_memory_map({{conv, 0x400000, 0x2}});
  // With every candidate refused the search must end with not found, after one request for each of
  // the two pages.
  fw->refused_addresses = {0x401000, 0x400000};
  EXPECT_EQ(alloc_pages_top_down(4096, 0, &a, ~0ull), efi_not_found);
  EXPECT_EQ(page_requests().size(), 2u);
}

TEST_F(Memory, BottomUpNeverHandsOutAddressZero) {
  struct Case {
    uint64_t align, address;
  } cases[] = {{0, 0x1000}, {8, 0x1000}, {0x1000000, 0x1000000}};
  // Address 0 is a multiple of every alignment and would be the first candidate here, but a result
  // of 0 could not be told from no block. The next aligned address is used instead.
  fw->set_memory_map({{conv, 0, 0x2000}});
  for (const Case& c : cases) {
    uint64_t a = 0;
    ASSERT_EQ(alloc_pages_bottom_up(0x800, c.align, &a), efi_success);
    EXPECT_EQ(a, c.address);
    release(a, 0x800);
  }
}

TEST_F(Memory, BottomUpTakesTheFirstFittingRegionInMapOrderAndOneCandidateEach) {
  fw->set_memory_map({{conv, 0x800000, 0x2},
                      {reserved, 0x300000, 0x100},
                      {conv, 0x600000, 0x10},
                      {conv, 0x500000, 0x10},
                      {conv, 0x100000, 0x10}});
  // The refused region has 16 pages and could hold the 4-page block higher up, but the search
  // moves on to the next region and does not try 0x601000.
  fw->refused_addresses = {0x600000};
  uint64_t a = 0;
  ASSERT_EQ(alloc_pages_bottom_up(0x4000, 1, &a), efi_success);
  EXPECT_EQ(a, 0x500000u);  // 0x800000 is too small, 0x600000 refused, lower 0x100000 comes later
  EXPECT_EQ(page_requests(), (std::vector<std::pair<uint64_t, uint64_t>>{{0x600000, 4}, {0x500000, 4}}));
  hand_on(a, 0x4000);
}

TEST_F(Memory, BottomUpSkipsARegionTheAlignedBlockDoesNotFit) {
  // Rounding 0x1001000 up to 16 MiB gives 0x2000000, past the region's end at 0x1f01000, so the
  // second region is used.
  fw->set_memory_map({{conv, 0x1001000, 0xf00}, {conv, 0x4000000, 0x1000}});
  uint64_t a = 0;
  ASSERT_EQ(alloc_pages_bottom_up(0x1000, 0x1000000, &a), efi_success);
  EXPECT_EQ(a, 0x4000000u);
  release(a, 0x1000);
}

TEST_F(Memory, BothAllocatorsFindNothingInAnEmptyMap) {
  fw->set_memory_map({});
  uint64_t a = 0;
  EXPECT_EQ(alloc_pages_bottom_up(1, 0, &a), efi_not_found);
  EXPECT_EQ(alloc_pages_top_down(1, 0, &a, ~0ull), efi_not_found);
  EXPECT_EQ(fw->count(sim::Service::allocate_pages), 0u);
  // The map buffer is given back on the failure path too, once for each allocator.
  EXPECT_EQ(fw->count(sim::Service::free_pool), 2u);
}

// 40 descriptors of 40 bytes do not fit the first buffer of 0x528 = 1320 bytes. Each new buffer
// has the reported size plus one spare descriptor, but two regions are added before the second and
// third fetches: 1680 exceeds 1640, then 1760 exceeds 1720. The fourth fetch fits in 1800.
TEST_F(Memory, AMapThatOutgrowsItsBufferIsFetchedAgainWithTheReportedSize) {
  std::vector<Region> regions;
  for (uint64_t i = 0; i < 40; ++i) regions.push_back({conv, 0x100000 + i * 0x10000, 0x10});
  fw->set_memory_map(regions);
  fw->descriptor_size = 40;
  int growths = 2;
  fw->before_get_memory_map = [&] {
    // As firmware does when the pool allocation for the bigger buffer splits a region.
    if (fw->calls_to<sim::call::GetMemoryMap>().size() > 1 && growths-- > 0) {
      // growths has already been decremented, so the two rounds use offsets 2 and 3, then 0 and 1,
      // and no region is added twice.
      for (int i = 0; i < 2; ++i)
        regions.push_back({reserved, 0x10000000 + static_cast<uint64_t>(2 * growths + i) * 0x1000, 1});
      fw->set_memory_map(regions);
    }
  };
  void* map = nullptr;
  uint64_t size = 0, descriptor_size = 0, key = 0;
  uint32_t version = 0;
  ASSERT_EQ(fetch_memory_map(&map, &size, &descriptor_size, &version, &key), efi_success);
  std::vector<uint64_t> pool_sizes;
  for (const auto& c : fw->calls_to<sim::call::AllocatePool>()) pool_sizes.push_back(c.args.size);
  EXPECT_EQ(pool_sizes, (std::vector<uint64_t>{0x528, 1600 + 40, 1680 + 40, 1760 + 40}));
  // The three outgrown buffers are freed; the fourth belongs to the caller, who frees it below.
  EXPECT_EQ(fw->count(sim::Service::free_pool), 3u);
  EXPECT_EQ(size, 44u * 40);
  EXPECT_EQ(descriptor_size, 40u);
  EXPECT_EQ(version, 1u);
  // The key must belong to the last fetch, as the map changed between the attempts.
  EXPECT_EQ(key, fw->map_key());
  // Entries are found with the reported descriptor size as the stride, not with the size of the
  // struct.
  auto* d = memory_map_descriptor(map, descriptor_size, 39);
  EXPECT_EQ(d->physical_start, 0x100000u + 39 * 0x10000);
  free_pool_buffer(map);
}

TEST_F(Memory, FetchStoresKeyAndVersionOnlyWhereAskedAndPassesFailuresOn) {
  void* map = nullptr;
  uint64_t size = 0, descriptor_size = 0;
  ASSERT_EQ(fetch_memory_map(&map, &size, &descriptor_size, nullptr, nullptr), efi_success);
  EXPECT_EQ(descriptor_size, 48u);
  EXPECT_EQ(size, 3u * 48);
  free_pool_buffer(map);

  struct Case {
    sim::Service service;
    efi_status status;
  } cases[] = {{sim::Service::allocate_pool, efi_out_of_resources}, {sim::Service::get_memory_map, efi_device_error}};
  for (const Case& c : cases) {
    // A set failure is used up by one call, so it is set again before each function tried.
    fw->fail(c.service, c.status);
    EXPECT_EQ(fetch_memory_map(&map, &size, &descriptor_size, nullptr, nullptr), c.status);
    uint64_t a = 0;
    fw->fail(c.service, c.status);
    EXPECT_EQ(alloc_pages_bottom_up(1, 0, &a), c.status);
    fw->fail(c.service, c.status);
    EXPECT_EQ(alloc_pages_top_down(1, 0, &a, ~0ull), c.status);
  }
}

// Descriptor sizes too small for the fields read, and map sizes that are not a multiple of the
// descriptor size: nothing outside the buffer is read, nothing divides by zero.
TEST_F(Memory, OddDescriptorSizesReadNothingOutsideTheMap) {
  // The fields read end at byte 32, so 31 finds nothing and 32 works. Trailing bytes short of a
  // whole descriptor are ignored: 48 + 47 = 95 bytes still hold one entry.
  struct Case {
    uint64_t descriptor_size, trailing;
    efi_status status;
  } cases[] = {
      {0, 0, efi_not_found},  {0, 24, efi_not_found},    {8, 0, efi_not_found},
      {31, 0, efi_not_found}, {32, 0, efi_success},      {40, 17, efi_success},
      {48, 47, efi_success},  {4096, 100, efi_success},
  };
  fw->set_memory_map({{conv, 0x100000, 0x10}});
  for (const Case& c : cases) {
    fw->descriptor_size = c.descriptor_size;
    fw->map_trailing_bytes = c.trailing;
    uint64_t a = 0;
    EXPECT_EQ(alloc_pages_bottom_up(1, 0, &a), c.status) << c.descriptor_size;
    // Nothing was allocated in the failing cases, so there is nothing to release.
    if (c.status == efi_success) release(a, 1);
    EXPECT_EQ(alloc_pages_top_down(1, 0, &a, ~0ull), c.status) << c.descriptor_size;
    if (c.status == efi_success) release(a, 1);
  }
}

// The size alone decides: 0 bytes are 0 pages, whatever the address, and the firmware is not
// called.
TEST_F(Memory, ReleaseOfZeroBytesMakesNoCall) {
  release_pages(0, 0x100000);
  EXPECT_TRUE(fw->calls().empty());
}

}  // namespace
