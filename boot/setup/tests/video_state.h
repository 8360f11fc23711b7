// Setup's video state as setup_entry leaves it (all zero, the VGA card named), for the video tests and
// the video fuzz target alike: both run video_select many times in one process.
#pragma once

#include <cstring>

#include "setup/video.h"

inline void clear_video_state() {
  video_restore_needed = 0;
  video_text_segment = 0;
  video_adapter_kind = 0;
  forced_cols = forced_rows = 0;
  graphics_mode_set = 0;
  class_probed[0] = class_probed[1] = 0;
  saved_text_screen = {};
  for (video_card& card : video_cards) {
    card.modes = nullptr;
    card.mode_count = 0;
  }
  video_cards[video_card_vga].card_name = "VGA";
  std::memset(&vbe_controller_info, 0, sizeof vbe_controller_info);
  std::memset(&vbe_mode_info, 0, sizeof vbe_mode_info);
}
