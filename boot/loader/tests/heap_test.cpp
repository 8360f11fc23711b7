/*
 * Exercises the loader's heap, whose state is held in the globals heap_start, heap_end, heap_next
 * and heap_live_count, along with no_more_input, which returns -1 even for a null buffer. The
 * fixture resets those globals before each test, since they would otherwise carry over from the
 * one before. Results are compared as offsets from base, so they don't depend on where the buffer
 * lies.
 */
#include <gtest/gtest.h>

#include <vector>

#include "boot/layout.h"
#include "loader/unpack.h"

namespace {

class Heap : public ::testing::Test {
 protected:
  void SetUp() override {
    // Rounding up skips at most 3 bytes, which the 8 spare bytes in mem make room for.
    base = (reinterpret_cast<uint64_t>(mem.data()) + 3) & ~uint64_t{3};
    heap_start = base;
    heap_end = base + 0x8000;
    heap_next = 0;
    heap_live_count = 0;
  }
  std::vector<uint8_t> mem = std::vector<uint8_t>(0x8000 + 8);
  uint64_t base = 0;
  uint64_t at(void* p) const { return reinterpret_cast<uint64_t>(p) - base; }
};

TEST_F(Heap, BlocksAreFourByteAlignedAndFollowEachOther) {
  EXPECT_EQ(at(heap_alloc(5)), 0u);
  EXPECT_EQ(at(heap_alloc(1)), 8u);
  EXPECT_EQ(at(heap_alloc(0)), 12u);  // a block of 0 bytes is a live block at the current position
  EXPECT_EQ(at(heap_alloc(3)), 12u);
  EXPECT_EQ(heap_live_count, 4u);
}

TEST_F(Heap, NegativeSizeIsRefusedAndChangesNothing) {
  heap_alloc(10);
  uint64_t next = heap_next;
  EXPECT_EQ(heap_alloc(-1), nullptr);
  EXPECT_EQ(heap_next, next);
  EXPECT_EQ(heap_live_count, 1u);
}

TEST_F(Heap, RequestOfExactlyTheFreeSpaceIsRefusedAndUsesItUp) {
  ASSERT_NE(heap_alloc(0x100), nullptr);
  // A block has to end before heap_end: 0x100 + 0x7f00 reaches it exactly and is refused, while
  // 0x7fff bytes from an empty heap still fit.
  EXPECT_EQ(heap_alloc(0x8000 - 0x100), nullptr);
  // The refused request took its space: even a small one fails now.
  EXPECT_EQ(heap_alloc(4), nullptr);
  EXPECT_EQ(heap_live_count, 1u);
  // Emptying the heap brings the space back.
  heap_release(nullptr);
  EXPECT_EQ(heap_next, heap_start);
  EXPECT_EQ(at(heap_alloc(0x8000 - 1)), 0u);
}

TEST_F(Heap, OnlyTheLastReleaseEmptiesTheHeap) {
  void* a = heap_alloc(16);
  heap_alloc(16);
  // Releasing lowers only the live count; with one block left, the next one still goes behind
  // both, at 32.
  heap_release(a);
  EXPECT_EQ(at(heap_alloc(4)), 32u);
  heap_release(nullptr);
  heap_release(nullptr);
  EXPECT_EQ(heap_live_count, 0u);
  EXPECT_EQ(at(heap_alloc(4)), 0u);
}

TEST_F(Heap, WithoutEndEveryRequestIsGranted) {
  heap_end = 0;
  EXPECT_EQ(at(heap_alloc(0x7fffffff)), 0u);
}

TEST(NoMoreInput, AlwaysReportsTheEnd) {
  char buffer[4];
  EXPECT_EQ(no_more_input(buffer, sizeof buffer), -1);
  EXPECT_EQ(no_more_input(nullptr, 0x4000), -1);
}

}  // namespace
