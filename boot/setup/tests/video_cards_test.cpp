// The VGA, VESA and BIOS cards.
#include <gmock/gmock.h>

#include "video_fixture.h"

namespace {

class VgaCard : public VideoTest {};

TEST_F(VgaCard, ProbeOnVgaListsSevenModes) {
  EXPECT_EQ(vga_card_probe(), 7);
}

}  // namespace
