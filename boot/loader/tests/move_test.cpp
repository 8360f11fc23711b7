#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "loader/unpack.h"

namespace {

// loader_move against memmove on the same overlap: every distance class of the routine (no overlap,
// chunks as long as the distance, words backwards, bytes backwards, one forward copy down) with
// lengths around its step sizes.
TEST(LoaderMove, LeavesWhatMemmoveLeaves) {
  const int64_t distances[] = {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 511, 512, 0x300, 4096, 70000,
                               -1, -7, -8, -63, -64, -65, -0x120, -4096, -70000};
  const uint64_t lengths[] = {0, 1, 7, 8, 31, 32, 33, 63, 64, 65, 1000, 4097, 100001};
  for (int64_t d : distances)
    for (uint64_t n : lengths) {
      SCOPED_TRACE(testing::Message() << "distance " << d << ", " << n << " bytes");
      const uint64_t margin = 80000;
      std::vector<uint8_t> ours(n + 2 * margin), want;
      for (size_t i = 0; i < ours.size(); ++i) ours[i] = static_cast<uint8_t>(i * 131 + i / 257);
      want = ours;
      uint8_t* src = ours.data() + margin;
      loader_move(src + d, src, n);
      std::memmove(want.data() + margin + d, want.data() + margin, n);
      ASSERT_EQ(ours, want);
    }
}

// The routine leaves the direction flag clear, as the calling convention wants it.
TEST(LoaderMove, DirectionFlagClearAfterBackwardCopies) {
  std::vector<uint8_t> b(256, 1);
  loader_move(b.data() + 3, b.data(), 100);
  uint64_t flags;
  asm volatile("pushfq; popq %0" : "=r"(flags));
  EXPECT_EQ(flags & 0x400, 0u);
}

}  // namespace
