// Fixture for the video tests: the simulated PC with a video adapter (VGA unless a test makes
// another), text memory, a VBE BIOS, a heap of 16 KiB and setup's video state as setup_entry leaves
// it (all zero). Tear-down checks what every run of the video code keeps: the heap never runs past
// its limit, every card list lies inside the heap, and the keyboard script was typed and read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "setup/video.h"
#include "setup_test.h"
#include "sim/video.h"
#include "video_state.h"

class VideoTest : public SetupTest {
 protected:
  using Kind = sim::VideoAdapter::Kind;
  static constexpr uint32_t heap_bytes = 0x4000;

  VideoTest() {
    clear_video_state();
    make(Kind::vga);
    setup_heap_limit = pc.heap_start + heap_bytes;
    pc.reads_per_second = 1;  // a waiting prompt sees the clock move
  }

  void TearDown() override {
    EXPECT_LE(setup_heap_next, setup_heap_limit) << "the heap ran past its limit";
    const uint8_t* segment = pc.resolve(pc.setup_segment(), 0, 0x10000);
    for (int i = video_card_vesa; i <= video_card_bios; ++i) {
      const video_card& card = video_cards[i];
      if (card.mode_count == 0) continue;
      auto first = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(card.modes) - segment);
      EXPECT_GE(first, pc.heap_start) << card.card_name;
      EXPECT_LE(first + 8u * static_cast<uint32_t>(card.mode_count), setup_heap_next) << card.card_name;
    }
    EXPECT_EQ(video->script_left(), 0u) << "keys of the script were never typed";
    EXPECT_TRUE(pc.keys.empty()) << "typed keys were never read";
    SetupTest::TearDown();
  }

  // The adapter of this test; a new one replaces the last, and the record of calls and output starts
  // afresh.
  sim::VideoAdapter& make(Kind kind) {
    video.reset();
    video.emplace(pc, vram, kind);
    pc.bios().clear_calls();
    pc.teletype.clear();
    return *video;
  }

  // A VBE BIOS offering these modes (number, information block), listed in this order.
  void vbe_modes(const std::vector<std::pair<uint16_t, struct vbe_mode_info>>& modes) {
    video->vbe_list.clear();
    for (const auto& [number, info] : modes) {
      video->vbe_list.push_back(number);
      video->vbe_modes[number] = {info};
    }
  }

  void select(uint16_t vid_mode) {
    setup_boot_params.hdr.vid_mode = vid_mode;
    video_select();
  }

  screen_info& si() { return setup_boot_params.screen_info; }
  uint16_t vid_mode() { return setup_boot_params.hdr.vid_mode; }

  // The modes set with int 10h AH=00h, in order.
  std::vector<uint8_t> modes_set() {
    std::vector<uint8_t> v;
    for (const auto& c : pc.bios().calls_to(0x10, 0x00)) v.push_back(c.in.al);
    return v;
  }
  // The int 10h functions called, as AX values (AH alone for the functions that take AL as data).
  std::vector<uint16_t> video_calls() {
    std::vector<uint16_t> v;
    for (const auto& c : pc.bios().calls_to(0x10)) v.push_back(c.in.ax);
    return v;
  }

  sim::VideoMemory vram;
  std::optional<sim::VideoAdapter> video;
};
