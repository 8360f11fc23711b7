// Video mode selection: the mode-number scheme, the prompt and the menu, the mode search, the
// snapshot of the old screen and its restore into the new mode, the vertical recalculation.
#include <gmock/gmock.h>

#include "video_fixture.h"

namespace {

class VideoSelect : public VideoTest {};

TEST_F(VideoSelect, NormalModeSetsEightyByTwentyFiveAndKeepsTheRequest) {
  select(0xffff);
  EXPECT_EQ(vid_mode(), 0xffff);
  EXPECT_EQ(modes_set(), std::vector<uint8_t>{3});
  EXPECT_EQ(si().text_cols, 80);
  EXPECT_EQ(si().text_rows, 25);
}

}  // namespace
