/*
 * Tests that move a boot image's protected-mode part inside simulated firmware memory and check
 * the copied bytes, the header fields, the firmware calls and the printed messages. The fixture
 * plants a patterned part at old_start and fills params.hdr, and a test then changes only what its
 * case needs. Two tests call efi_relocate_kernel directly, for its argument checks and page
 * rounding; the others go in through relocate_protected_mode_part. A block that stays allocated
 * after a success is named with hand_on, or the leak check at tear-down reports it as left behind.
 */
#include <cstring>
#include <string>
#include <vector>

#include "boot/link_words.h"
#include "efi/relocate.h"
#include "handoff_fixture.h"
#include "hw/phys_mem.h"
#include "sim/memory.h"

namespace {

// The protected-mode part as a boot loader or the firmware left it: code32_start at a place of its
// own outside the free memory, the header fields as the image stores them (scaled down).
class Relocation : public HandoffTest {
 protected:
  static constexpr uint64_t old_start = 0x30000000;
  static constexpr uint64_t image_bytes = 0x3010;   // the stored part, as the loader link says
  static constexpr uint32_t init_size = 0x9000;     // what the loader needs from its start

  void SetUp() override {
    HandoffTest::SetUp();
    layout_image_bytes = image_bytes;
    // The part, and more bytes of the loaded image beyond its stored end.
    uint8_t* part = sim::Memory::instance().add(old_start, init_size);
    // i * 7 alone repeats every 256 bytes; i >> 9 shifts the pattern every 512, so byte 0 is 1 and
    // byte 512 is 2, and a copy from the wrong offset shows. The fill runs past image_bytes up to
    // init_size, so that copying too much would leave pattern bytes where zeros are expected.
    for (uint64_t i = 0; i < init_size; ++i) part[i] = static_cast<uint8_t>(i * 7 + (i >> 9) + 1);
    params.hdr.code32_start = static_cast<uint32_t>(old_start);
    params.hdr.pref_address = 0x1000000;
    params.hdr.init_size = init_size;
    params.hdr.kernel_alignment = 0x1000000;
  }
  void TearDown() override {
    sim::Memory::instance().remove(old_start);
    HandoffTest::TearDown();
  }
  // The new block holds the stored part and nothing of what followed it.
  void expect_moved_to(uint64_t start) {
    const auto* from = static_cast<const uint8_t*>(hw::phys_to_ptr(old_start, image_bytes));
    const auto* to = static_cast<const uint8_t*>(hw::phys_to_ptr(start, init_size));
    EXPECT_EQ(std::memcmp(from, to, image_bytes), 0);
    // 0x9000 - 0x3010 = 0x5ff0 bytes after the stored part must read as zero, although the old
    // place holds pattern bytes there.
    EXPECT_EQ(std::vector<uint8_t>(to + image_bytes, to + init_size), std::vector<uint8_t>(init_size - image_bytes, 0));
  }
};

TEST_F(Relocation, NothingToDoWhenThePartIsWhereItIsWanted) {
  params.hdr.pref_address = old_start;
  EXPECT_EQ(relocate_protected_mode_part(&params), efi_success);
  // The empty list covers every firmware service, so a trial allocation that was given back again
  // would fail here too.
  EXPECT_TRUE(fw->calls().empty());
  EXPECT_EQ(params.hdr.code32_start, old_start);
  EXPECT_EQ(params.hdr.pref_address, old_start);
}

TEST_F(Relocation, ThePreferredBlockIsTakenWhenFree) {
  EXPECT_EQ(relocate_protected_mode_part(&params), efi_success);
  auto pages = fw->calls_to<sim::call::AllocatePages>();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].args.type, efi_allocate_address);
  EXPECT_EQ(pages[0].args.memory_type, efi_loader_data);
  // The block is sized by init_size, not by the stored bytes: 0x9000 / 4096 = 9 pages, where
  // 0x3010 bytes would need only 4.
  EXPECT_EQ(pages[0].args.pages, init_size / 4096);
  EXPECT_EQ(pages[0].args.memory, 0x1000000u);
  EXPECT_EQ(params.hdr.code32_start, 0x1000000u);
  // After a move pref_address holds the address the part came from, no longer the one that was
  // asked for.
  EXPECT_EQ(params.hdr.pref_address, old_start);
  expect_moved_to(0x1000000);
  EXPECT_EQ(printed(), "");
  hand_on(0x1000000, init_size);
}

TEST_F(Relocation, ATakenPreferredBlockSendsThePartToTheFirstAlignedFreeBlock) {
  // Something already lies at the preferred address: the bottom-up search skips the region below it
  // (too small once aligned) and lands 16 MiB further on.
  uint64_t taken = 0x1000000;
  // One occupied page is enough to spoil the 9-page request at 0x1000000. The memory from
  // 0x1001000 on is free, but the next multiple of the 16 MiB alignment is 0x2000000.
  ASSERT_EQ(fw->allocate_pages(efi_allocate_address, efi_loader_data, 1, &taken), efi_success);
  hand_on(taken, 4096);
  EXPECT_EQ(relocate_protected_mode_part(&params), efi_success);
  EXPECT_EQ(params.hdr.code32_start, 0x2000000u);
  EXPECT_EQ(params.hdr.pref_address, old_start);
  expect_moved_to(0x2000000);
  hand_on(0x2000000, init_size);
}

TEST_F(Relocation, TheAlignmentComesFromTheRecord) {
  params.hdr.pref_address = 0x1234000;
  // The refusal forces the search. 0x200000 is a multiple of 2 MiB but not of the fixture's 16
  // MiB, so landing there proves that the changed field was used.
  fw->refused_addresses.insert(0x1234000);
  params.hdr.kernel_alignment = 0x200000;
  EXPECT_EQ(relocate_protected_mode_part(&params), efi_success);
  EXPECT_EQ(params.hdr.code32_start, 0x200000u);
  EXPECT_EQ(params.hdr.pref_address, old_start);
  hand_on(0x200000, init_size);
}

TEST_F(Relocation, NoBlockAnywhereFailsWithTheAllocatorsStatus) {
  // Neither region can serve: the first has 0x9f pages but ends at 0xa0000, below the first
  // non-zero multiple of 16 MiB, and the second starts at the preferred address with 8 pages where
  // 9 are needed.
  fw->set_memory_map({{efi_conventional_memory, 0x1000, 0x9f}, {efi_conventional_memory, 0x1000000, 8}});
  EXPECT_EQ(relocate_protected_mode_part(&params), efi_not_found);
  EXPECT_EQ(printed(),
            "EFI stub: ERROR: Failed to allocate usable memory for kernel.\n"
            "efi_relocate_kernel() failed!\n");
  EXPECT_EQ(params.hdr.code32_start, old_start);
  EXPECT_EQ(params.hdr.pref_address, 0x1000000u);
}

TEST_F(Relocation, AnInitSizeSmallerThanThePartIsRefusedBeforeAnyAllocation) {
  // 0x300f is one byte less than the stored part of 0x3010 bytes, the nearest value that must be
  // refused.
  params.hdr.init_size = image_bytes - 1;
  EXPECT_EQ(relocate_protected_mode_part(&params), efi_invalid_parameter);
  EXPECT_EQ(printed(), "efi_relocate_kernel() failed!\n");
  EXPECT_TRUE(fw->calls_to<sim::call::AllocatePages>().empty());
  EXPECT_EQ(params.hdr.code32_start, old_start);
}

// code32_start holds 32 bits and the hand-over jumps through it.
struct AStartAbove4GiBFailsAndGivesTheBlockBackCase {
  const char* what;
  uint64_t pref;
  bool pref_free;
  PRINTS_AS_WHAT(AStartAbove4GiBFailsAndGivesTheBlockBackCase)
};
const AStartAbove4GiBFailsAndGivesTheBlockBackCase above_4gib_cases[] = {
    {"the preferred block lies above 4 GiB", 0x100000000ull, true},
    {"the bottom-up block lies above 4 GiB", 0x1000000, false},
};

class AStartAbove4GiBFailsAndGivesTheBlockBack : public Relocation, public ::testing::WithParamInterface<AStartAbove4GiBFailsAndGivesTheBlockBackCase> {};

TEST_P(AStartAbove4GiBFailsAndGivesTheBlockBack, Case) {
  const AStartAbove4GiBFailsAndGivesTheBlockBackCase& c = GetParam();
  SCOPED_TRACE(c.what);
  // The only free region starts at 4 GiB, itself a multiple of 16 MiB. The first case gets it as
  // its preferred address; in the second 0x1000000 is not in the map, so the search ends up there
  // as well.
  fw->set_memory_map({{efi_conventional_memory, 0x100000000ull, 0x10000}});
  params.hdr.pref_address = c.pref;
  EXPECT_EQ(relocate_protected_mode_part(&params), efi_not_found);
  EXPECT_EQ(printed(), "efi_relocate_kernel() failed!\n");
  EXPECT_EQ(params.hdr.code32_start, old_start);
  EXPECT_EQ(params.hdr.pref_address, c.pref);
  // The allocation itself succeeds and only its address is unusable, hence exactly one release and
  // no hand_on.
  EXPECT_EQ(fw->count(sim::Service::free_pages), 1u);
}

INSTANTIATE_TEST_SUITE_P(Relocation, AStartAbove4GiBFailsAndGivesTheBlockBack,
                         ::testing::ValuesIn(above_4gib_cases),
                         case_name<AStartAbove4GiBFailsAndGivesTheBlockBackCase>);

TEST_F(Relocation, ArgumentsRefusedWithNothingDone) {
  uint64_t address = old_start;
  struct Case {
    const char* what;
    uint64_t* image;
    uint64_t image_size, alloc_size;
  } cases[] = {
      {"no image address", nullptr, 0x1000, 0x2000},
      {"image size 0", &address, 0, 0x2000},
      {"allocation size 0", &address, 0x1000, 0},
      {"image larger than the allocation", &address, 0x2001, 0x2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The last case is over by a single byte, 0x2001 against 0x2000. The caller's address must
    // survive each refusal unchanged.
    EXPECT_EQ(efi_relocate_kernel(c.image, c.image_size, c.alloc_size, 0x1000000, 0x1000000), efi_invalid_parameter);
    EXPECT_EQ(address, old_start);
  }
  EXPECT_TRUE(fw->calls().empty());
  EXPECT_EQ(printed(), "");
}

TEST_F(Relocation, TheAllocationIsRoundedUpToWholePages) {
  uint64_t address = old_start;
  // 0x4001 bytes are one more than four pages, so five are requested and 0x5000 bytes are handed
  // on.
  EXPECT_EQ(efi_relocate_kernel(&address, 0x10, 0x4001, 0x1000000, 0), efi_success);
  EXPECT_EQ(address, 0x1000000u);
  EXPECT_EQ(fw->calls_to<sim::call::AllocatePages>()[0].args.pages, 5u);
  hand_on(0x1000000, 0x5000);
}

}  // namespace
