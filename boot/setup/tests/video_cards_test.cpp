// The VGA, VESA and BIOS cards, driven one routine at a time against the simulated adapter.
#include <gmock/gmock.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>

#include "boot/bios_services.h"
#include "video_fixture.h"

// Stands outside the unnamed namespace, beside the global type it compares, because ElementsAre
// finds it through argument-dependent lookup.
inline bool operator==(const video_mode_entry& a, const video_mode_entry& b) {
  return a.mode == b.mode && a.cols == b.cols && a.rows == b.rows && a.depth == b.depth;
}
// Found by the test library in the same way, so a failed list comparison prints entries such as
// 305:1024x768x8 and not raw bytes.
inline void PrintTo(const video_mode_entry& e, std::ostream* os) {
  *os << std::hex << e.mode << ":" << std::dec << e.cols << "x" << e.rows << "x" << e.depth;
}

namespace {

using ::testing::ElementsAre;

// Helpers that read the result of a card routine from two sides: the mode list it left in
// video_cards and the int 10h calls it made.
class Cards : public VideoTest {
 protected:
  // The int 10h calls as text: AX, then BL for AH=11h/12h, CX for AH=01h.
  std::string calls_text() {
    std::string s;
    for (const auto& c : pc.bios().calls_to(0x10)) {
      char buf[24];
      if (c.in.ah == 0x11 || c.in.ah == 0x12)
        std::snprintf(buf, sizeof buf, "%04x/%02x ", c.in.ax, c.in.bl);
      else if (c.in.ah == 0x01)
        std::snprintf(buf, sizeof buf, "%04x/%04x ", c.in.ax, c.in.cx);
      else
        std::snprintf(buf, sizeof buf, "%04x ", c.in.ax);
      s += buf;
    }
    // Each call adds a trailing space; the last is dropped so the text compares with plain
    // literals. The check matters because pop_back on an empty string is undefined.
    if (!s.empty()) s.pop_back();
    return s;
  }
  // The mode numbers asked for with AX=4F01h, in call order. They show which numbers a VESA probe
  // skipped without asking the BIOS.
  std::vector<uint16_t> mode_info_requests() {
    std::vector<uint16_t> v;
    for (const auto& c : pc.bios().calls_to(0x10, 0x4f))
      if (c.in.al == 0x01) v.push_back(c.in.cx);
    return v;
  }
  // Reads mode_count, so it is meaningful only after probe() below has stored it.
  std::vector<video_mode_entry> list(int card) {
    const video_card& c = video_cards[card];
    return std::vector<video_mode_entry>(c.modes, c.modes + c.mode_count);
  }
  // A card's probe returns its count without this helper relying on it being stored; the
  // assignment puts it where list() and the mode selection look for it.
  int probe(int card) { return video_cards[card].mode_count = video_cards[card].probe(); }
  static video_mode_entry entry(uint16_t mode, uint16_t cols = 0, uint16_t rows = 0) { return {mode, cols, rows, 0}; }
};

// ---- VGA ----

struct ProbeCase {
  // The first fields describe the adapter and the mode it starts in, the others what the probe
  // should leave behind.
  sim::VideoAdapter::Kind kind;
  uint8_t start_mode;
  const char* name;
  int count;
  int adapter;
  uint8_t video_type;
  uint16_t ega_info;
};

// ega_info is the BX that AX=1200h returns. An EGA started in mode 7 gives 0x0103, where the high
// byte 1 means monochrome; a CGA leaves BL at the 0x10 it was called with, and that is how it is
// recognised.
TEST_F(Cards, VgaProbeTellsTheAdapterKind) {
  using K = sim::VideoAdapter::Kind;
  const ProbeCase cases[] = {
      {K::cga_mda, 3, "CGA/MDA/HGC", 1, adapter_cga_mda, 0, 0x0010},  // BL unchanged by AX=1200h
      {K::ega, 3, "EGA", 2, adapter_ega, 0, 0x0003},
      {K::ega, 7, "EGA", 2, adapter_ega, 0, 0x0103},
      {K::vga, 3, "VGA", 7, adapter_vga, video_type_vga, 0x0003},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    clear_video_state();
    // Clears the screen fields between rows, so that a video_type or ega_info from the row before
    // cannot pass for this one's.
    si() = {};
    make(c.kind).start_in(c.start_mode);
    EXPECT_EQ(probe(video_card_vga), c.count);
    EXPECT_STREQ(video_cards[video_card_vga].card_name, c.name);
    EXPECT_EQ(video_adapter_kind, c.adapter);
    EXPECT_EQ(si().video_type, c.video_type);
    EXPECT_EQ(si().ega_info, c.ega_info);
    // Checks the end of the list too: one entry ends at 0x0f00, two at 0x0f01, and the seven of a
    // VGA at 0x0f07, as 0x0f04 is not used.
    EXPECT_EQ(video_cards[video_card_vga].modes[c.count - 1].mode, c.count == 1 ? 0x0f00 : c.count == 2 ? 0x0f01 : 0x0f07);
    // Only a card that answered the EGA query is asked for the display combination.
    EXPECT_EQ(calls_text(), c.kind == K::cga_mda ? "1200/10" : "1200/10 1a00");
  }
}

TEST_F(Cards, VgaListsItsModes) {
  probe(video_card_vga);
  EXPECT_THAT(list(video_card_vga),
              ElementsAre(video_mode_entry{0x0f00, 80, 25, 0}, video_mode_entry{0x0f01, 80, 50, 0},
                          video_mode_entry{0x0f02, 80, 43, 0}, video_mode_entry{0x0f03, 80, 28, 0},
                          video_mode_entry{0x0f05, 80, 30, 0}, video_mode_entry{0x0f06, 80, 34, 0},
                          video_mode_entry{0x0f07, 80, 60, 0}));
}

// calls holds only what follows the common beginning, so an empty string means that the BIOS was
// asked for nothing more than mode 3.
struct VgaSetCase {
  uint16_t mode;
  uint16_t rows;
  const char* calls;  // int 10h, after AH=0Fh and the set of mode 3
  int bda_rows;       // rows the BIOS data area reports afterwards
};

// Rows are scan lines divided by font height: 400 / 8 = 50, 350 / 8 = 43, 400 / 14 = 28. The
// 480-line modes 0x0f05 to 0x0f07 reach 30, 34 and 60 by writing the CRTC directly, which the BIOS
// does not notice. It still reports 25, 28 and 50, so the true count has to be passed on in
// forced_rows. For 43 rows mode 3 is set a second time, because the choice of 350 lines takes
// effect only at a mode set.
TEST_F(Cards, VgaSetModeSequences) {
  const VgaSetCase cases[] = {
      {0x0f00, 25, "", 25},
      {0x0f01, 50, " 1112/00 1200/20 1201/34 0100/0607", 50},
      {0x0f02, 43, " 1201/30 0003 1112/00 1200/20 1201/34 0100/0607", 43},
      {0x0f03, 28, " 1111/00 1201/34 0100/0b0c", 28},
      {0x0f05, 30, "", 25},
      {0x0f06, 34, " 1111/00 1201/34 0100/0b0c", 28},
      {0x0f07, 60, " 1112/00 1200/20 1201/34 0100/0607", 50},
  };
  for (const VgaSetCase& c : cases) {
    SCOPED_TRACE(c.mode);
    clear_video_state();
    make(Kind::vga);
    video_mode_entry e{c.mode, 80, c.rows, 0};
    EXPECT_EQ(vga_card_set_mode(&e), 0);
    EXPECT_EQ(calls_text(), std::string("0f00 0003") + c.calls);
    EXPECT_EQ(video_restore_needed, 1);
    EXPECT_EQ(forced_cols, 80);
    EXPECT_EQ(forced_rows, c.rows);
    EXPECT_EQ(video->rows(), c.bda_rows);
  }
}

// Mode 7 is kept because a monochrome display cannot show mode 3; any other start, here graphics
// mode 0x13, goes to mode 3.
TEST_F(Cards, VgaSetStaysMonochromeOnMode7AndOtherwiseUsesMode3) {
  struct {
    uint8_t start;
    uint8_t set;
  } cases[] = {{3, 3}, {7, 7}, {0x13, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    clear_video_state();
    make(Kind::vga).start_in(c.start);
    video_mode_entry e = entry(0x0f00, 80, 25);
    vga_card_set_mode(&e);
    EXPECT_EQ(modes_set(), std::vector<uint8_t>{c.set});
  }
}

struct LinesCase {
  uint16_t mode;
  uint8_t end;      // the last write of register 0x12
  uint8_t start;    // BIOS mode before
  uint16_t port;    // CRTC index port
};

// Each 16-bit write carries the register index in its low byte and the value in its high byte.
// Register 0x11 comes first because its top bit write-protects registers 0 to 7, and 0x06 and 0x07
// are among those written next. The final write sets the last visible line: 480 lines end at 479 =
// 0x1df, low byte 0xdf, while 34 rows * 14 = 476 lines end at 475 = 0x1db, low byte 0xdb.
TEST_F(Cards, FourHundredEightyLinesProgramming) {
  const LinesCase cases[] = {
      {0x0f05, 0xdf, 3, 0x3d4},
      {0x0f06, 0xdb, 3, 0x3d4},
      {0x0f07, 0xdf, 3, 0x3d4},
      {0x0f05, 0xdf, 7, 0x3b4},  // a monochrome display has its CRTC at 0x3b4
  };
  for (const LinesCase& c : cases) {
    SCOPED_TRACE(c.mode);
    clear_video_state();
    make(Kind::vga).start_in(c.start);
    // Drops earlier port traffic, so that the single write to 0x3c2 checked below comes from the
    // mode set.
    bus().clear_trace();
    video_mode_entry e = entry(c.mode, 80, 30);
    vga_card_set_mode(&e);
    const uint16_t p = c.port;
    EXPECT_THAT(video->crtc_writes,
                ElementsAre(sim::wr(p, 0x0c11, 2), sim::wr(p, 0x0b06, 2), sim::wr(p, 0x3e07, 2),
                            sim::wr(p, 0xea10, 2), sim::wr(p, 0xdf12, 2), sim::wr(p, 0xe715, 2),
                            sim::wr(p, 0x0416, 2), sim::wr(p, 0x3e07, 2), sim::wr(p, c.end << 8 | 0x12, 2)));
    // Clock select 25 MHz and sync polarities for 480 lines; the I/O address and RAM bits stay.
    uint8_t misc = c.start == 7 ? 0x66 : 0x67;
    // For a colour display 0x67 & 0x0d is 0x05, and with 0xe2 that makes 0xe7; for monochrome 0x66
    // gives 0xe6. Bit 0, the I/O address, survives in both.
    auto misc_traffic = bus().trace_of(0x3c2, 1);
    EXPECT_THAT(misc_traffic, ElementsAre(sim::wr(0x3c2, (misc & 0x0d) | 0xe2)));
    EXPECT_EQ(video->misc_output, (misc & 0x0d) | 0xe2);
  }
}

// The two values differ only in bit 0, which selects 0x3d4 when set and 0x3b4 when clear.
TEST_F(Cards, CrtcPortFollowsTheMiscellaneousOutputRegister) {
  video->misc_output = 0x67;
  EXPECT_EQ(vga_crtc_port(), 0x3d4);
  video->misc_output = 0x66;
  EXPECT_EQ(vga_crtc_port(), 0x3b4);
}

// ---- VESA ----

struct ControllerCase {
  const char* what;
  bool vbe;
  const char* signature;
  uint16_t version;
  int count;
};

// The version is major and minor in one byte each, so 0x0102 is 1.2, the lowest accepted. count
// also serves as the number of mode queries: a controller that is turned down must not be asked
// about its modes.
TEST_F(Cards, VesaProbeNeedsAVbeOnePointTwoBios) {
  const ControllerCase cases[] = {
      {"no VBE BIOS", false, "VESA", 0x0300, 0},
      {"wrong signature", true, "VBE2", 0x0300, 0},
      {"VBE 1.1", true, "VESA", 0x0101, 0},
      {"VBE 1.2", true, "VESA", 0x0102, 1},
      {"VBE 3.0", true, "VESA", 0x0300, 1},
  };
  for (const ControllerCase& c : cases) {
    SCOPED_TRACE(c.what);
    clear_video_state();
    make(Kind::vga);
    video->vbe = c.vbe;
    std::memcpy(video->vbe_signature, c.signature, 4);
    video->vbe_version = c.version;
    vbe_modes({{0x112, sim::vbe_graphics_mode(640, 480, 24)}});
    EXPECT_EQ(probe(video_card_vesa), c.count);
    EXPECT_EQ(mode_info_requests().size(), static_cast<size_t>(c.count));
    // Numbers of the VESA range still reach the card, and fail where the BIOS has no such mode.
    video_cards[video_card_vesa].mode_count = 0;
    // 0x0312 is VBE mode 0x112 plus 0x200. The rows with a wrong signature or version 1.1 succeed
    // here, since a set by number depends on the mode's own query and not on the controller check.
    EXPECT_EQ(video_set_mode(0x0312) == 0, c.vbe);
  }
}

// Builds one mode for each reason to refuse. Text needs the supported and text bits without the
// graphics bit; graphics needs supported, colour, graphics and linear frame buffer together, a
// packed or direct colour memory model and a single plane. Accepted modes are listed under their
// number plus 0x200, in the order of the BIOS list.
TEST_F(Cards, VesaProbeKeepsTextAndLinearPackedOrDirectModes) {
  struct vbe_mode_info planar = sim::vbe_graphics_mode(640, 480, 4, 3);
  planar.number_of_planes = 4;
  struct vbe_mode_info banked = sim::vbe_graphics_mode(800, 600, 16);
  banked.mode_attributes = 0x001b;  // no linear frame buffer
  struct vbe_mode_info unsupported = sim::vbe_text_mode(132, 43);
  unsupported.mode_attributes = 0x0006;
  struct vbe_mode_info mono = sim::vbe_graphics_mode(640, 480, 8, 4);
  mono.mode_attributes = 0x0091;  // not colour
  struct vbe_mode_info two_planes = sim::vbe_graphics_mode(640, 480, 8, 4);
  two_planes.number_of_planes = 2;
  struct vbe_mode_info text_graphics = sim::vbe_text_mode(80, 25);
  // 0x0017 has the graphics bit, so it is not text, but lacks the colour and linear buffer bits,
  // so it is not usable graphics either.
  text_graphics.mode_attributes = 0x0017;  // the graphics bit: neither test passes
  vbe_modes({{0x0105, sim::vbe_graphics_mode(1024, 768, 8, 4)},
             {0x4112, sim::vbe_graphics_mode(640, 480, 24)},
             {0x0111, sim::vbe_graphics_mode(640, 480, 16)},
             {0x0102, planar},
             {0x0113, banked},
             {0x0108, sim::vbe_text_mode(80, 60)},
             {0x011a, unsupported},
             {0x011b, mono},
             {0x011c, two_planes},
             {0x011d, text_graphics},
             {0x0200, sim::vbe_text_mode(80, 25)},
             {0x0118, sim::vbe_graphics_mode(1024, 768, 32)}});
  // Goes in after 0x108 without any mode data, to show that a failed query skips one number and
  // does not end the walk.
  video->vbe_list.insert(video->vbe_list.begin() + 6, 0x0150);  // 4F01h fails for it
  EXPECT_EQ(probe(video_card_vesa), 4);
  EXPECT_THAT(list(video_card_vesa),
              ElementsAre(video_mode_entry{0x305, 1024, 768, 8}, video_mode_entry{0x311, 640, 480, 16},
                          video_mode_entry{0x308, 80, 60, 0}, video_mode_entry{0x318, 1024, 768, 32}));
  // Numbers with any of bits 9 to 15 set are skipped without a call.
  EXPECT_THAT(mode_info_requests(),
              ElementsAre(0x105, 0x111, 0x102, 0x113, 0x108, 0x150, 0x11a, 0x11b, 0x11c, 0x11d, 0x118));
}

// If the block were not cleared, the 640x480 data of mode 0x112 would still be there when 0x123
// reports success, and the probe would list two modes.
TEST_F(Cards, VesaProbeClearsTheModeBlockBeforeEachQuery) {
  vbe_modes({{0x0112, sim::vbe_graphics_mode(640, 480, 24)}});
  video->vbe_list.push_back(0x0123);
  // A BIOS that reports success for 0x123 without writing the block.
  auto& vbe = *video;
  // Replaces the simulated answer to 4F01h; at() throws for a number outside the table, so an
  // unexpected query does not go unnoticed.
  pc.bios().on_ax(bios::int_video, bios::vbe_mode_info, [&vbe, this](bios_call_regs& r) {
    if (r.cx == 0x123) {
      r.ax = bios::vbe_success;
      return;
    }
    std::memcpy(pc.resolve(r.es, r.di, 256), &vbe.vbe_modes.at(static_cast<uint16_t>(r.cx)).info, 256);
    r.ax = bios::vbe_success;
  });
  EXPECT_EQ(probe(video_card_vesa), 1);
}

struct RoomCase {
  uint32_t room;
  int listed;
};

// An entry takes 8 bytes, so 24 bytes hold three and 23 only two. The query count equals the
// listed count because room is checked before the BIOS is asked.
TEST_F(Cards, VesaProbeStopsWhenTheHeapIsFullAndTheRestStaysSelectable) {
  const RoomCase cases[] = {{24, 3}, {23, 2}, {16, 2}, {15, 1}, {7, 0}, {0, 0}};
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(c.room);
    clear_video_state();
    make(Kind::vga);
    vbe_modes({{0x101, sim::vbe_graphics_mode(640, 480, 8, 4)},
               {0x111, sim::vbe_graphics_mode(640, 480, 16)},
               {0x112, sim::vbe_graphics_mode(640, 480, 24)}});
    setup_heap_next = pc.heap_start;
    setup_heap_limit = pc.heap_start + c.room;
    EXPECT_EQ(probe(video_card_vesa), c.listed);
    EXPECT_EQ(mode_info_requests().size(), static_cast<size_t>(c.listed));
    // Mode 0x112 is last in the list and is left out in every row but the first, yet its number
    // still sets it. 0x4112 is the mode with bit 14, the linear frame buffer request.
    EXPECT_EQ(video_set_mode(0x0312), 0);
    EXPECT_EQ(video->vbe_current, 0x4112);
  }
}

// The odd heap pointer is rounded up by one before the list is placed, and the single 8-byte entry
// follows from there.
TEST_F(Cards, VesaListStartsOnAnEvenOffset) {
  vbe_modes({{0x108, sim::vbe_text_mode(80, 60)}});
  setup_heap_next = pc.heap_start + 1;
  probe(video_card_vesa);
  const uint8_t* segment = pc.resolve(pc.setup_segment(), 0, 0x10000);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(video_cards[video_card_vesa].modes) - segment, pc.heap_start + 2);
  EXPECT_EQ(setup_heap_next, pc.heap_start + 2 + 8);
}

// The 16-bit offset wraps at the end of the segment, so a list without an end mark would be read
// for ever. The walk must stop once it has covered the segment's 0x10000 / 2 = 0x8000 numbers.
TEST_F(Cards, VesaModeListWithoutItsEndIsWalkedOnce) {
  vbe_modes({{0x108, sim::vbe_text_mode(80, 60)}});
  video->vbe_list_terminated = false;
  video->vbe_list_offset = 0x8000;
  EXPECT_EQ(probe(video_card_vesa), 1);
  // 0x108 and then the 32767 zero numbers that fill the segment round to where the list began.
  EXPECT_EQ(mode_info_requests().size(), 0x8000u);
}

// Graphics leaves video_restore_needed and the forced size alone, unlike the text case further
// down. The line length is 1024 * 4 = 4096 bytes, and fb_size is the controller's memory count in
// 64 KiB blocks, here 0x100 for 16 MiB.
TEST_F(Cards, VesaGraphicsModeFillsTheFrameBufferFields) {
  vbe_modes({{0x118, sim::vbe_graphics_mode(1024, 768, 32, 6, 0xfd000000)}});
  video->vbe_pm = std::make_pair(uint16_t{0xc000}, uint16_t{0x4321});
  video->vbe_total_memory = 0x0100;
  probe(video_card_vesa);
  video_mode_entry e = entry(0x318, 1024, 768);
  EXPECT_EQ(vbe_card_set_mode(&e), 0);
  EXPECT_EQ(video->vbe_current, 0x4118);
  EXPECT_EQ(graphics_mode_set, 1);
  EXPECT_EQ(video_restore_needed, 0);
  EXPECT_EQ(forced_cols, 0);
  const screen_info& s = si();
  EXPECT_EQ(s.video_type, video_type_vesa);
  EXPECT_EQ(s.vbe_mode_attributes, 0x009b);
  EXPECT_EQ(s.fb_line_bytes, 4096);
  EXPECT_EQ(s.fb_width, 1024);
  EXPECT_EQ(s.fb_height, 768);
  EXPECT_EQ(s.fb_depth, 32);
  EXPECT_EQ(s.fb_pages, 3);
  EXPECT_EQ(s.fb_base, 0xfd000000u);
  EXPECT_EQ(s.fb_size, 0x100u);
  EXPECT_EQ(s.red_bits, 8);
  EXPECT_EQ(s.red_shift, 16);
  EXPECT_EQ(s.green_bits, 8);
  EXPECT_EQ(s.green_shift, 8);
  EXPECT_EQ(s.blue_bits, 8);
  EXPECT_EQ(s.blue_shift, 0);
  EXPECT_EQ(s.reserved_bits, 8);
  EXPECT_EQ(s.reserved_shift, 24);
  EXPECT_EQ(s.vbe_pm_segment, 0xc000);
  EXPECT_EQ(s.vbe_pm_offset, 0x4321);
  // Direct colour: no DAC switch.
  for (const auto& c : pc.bios().calls_to(0x10, 0x4f)) EXPECT_NE(c.in.al, 0x08);
}

// answers and dac_bits describe how the BIOS reacts to the width switch; asked tells whether it
// should be called at all.
struct DacCase {
  const char* what;
  uint32_t capabilities;
  bool answers;
  uint8_t dac_bits;
  uint8_t expected;
  bool asked;
};

// Bit 0 of the capabilities says that the DAC can be switched. Without it the width is taken as 6
// and no call is made; with it the width the BIOS returns counts, not the 8 requested, and a
// refusal falls back to 6.
TEST_F(Cards, PaletteModeReportsTheDacWidthInAllFourFields) {
  const DacCase cases[] = {
      {"fixed 6-bit DAC", 0, true, 8, 6, false},
      {"switched to 8 bits", 1, true, 8, 8, true},
      {"switch reports what it got", 1, true, 6, 6, true},
      {"switch refused", 1, false, 8, 6, true},
  };
  for (const DacCase& c : cases) {
    SCOPED_TRACE(c.what);
    clear_video_state();
    make(Kind::vga);
    vbe_modes({{0x105, sim::vbe_graphics_mode(1024, 768, 8, 4)}});
    video->vbe_capabilities = c.capabilities;
    video->dac_switchable = c.answers;
    video->dac_bits = c.dac_bits;
    probe(video_card_vesa);
    video_mode_entry e = entry(0x305, 1024, 768);
    EXPECT_EQ(vbe_card_set_mode(&e), 0);
    const screen_info& s = si();
    EXPECT_EQ(s.red_bits, c.expected);
    EXPECT_EQ(s.green_bits, c.expected);
    EXPECT_EQ(s.blue_bits, c.expected);
    EXPECT_EQ(s.reserved_bits, c.expected);
    // The OR is zero only if all four shifts are, as palette pixels have no colour fields to
    // locate.
    EXPECT_EQ(s.red_shift | s.green_shift | s.blue_shift | s.reserved_shift, 0);
    bool asked = false;
    for (const auto& call : pc.bios().calls_to(0x10, 0x4f))
      if (call.in.al == 0x08) {
        asked = true;
        // BH is the wanted width, 8 bits, and BL 0 selects the set function.
        EXPECT_EQ(call.in.bx, 0x0800);
      }
    EXPECT_EQ(asked, c.asked);
  }
}

// The protected-mode interface is optional: when the BIOS has none, its two fields stay zero and
// the mode set still counts as done.
TEST_F(Cards, VesaSetWithoutProtectedModeInterfaceStillSucceeds) {
  vbe_modes({{0x112, sim::vbe_graphics_mode(640, 480, 24)}});
  video_mode_entry e = entry(0x312);
  EXPECT_EQ(vbe_card_set_mode(&e), 0);
  EXPECT_EQ(si().vbe_pm_segment, 0);
  EXPECT_EQ(si().vbe_pm_offset, 0);
  EXPECT_EQ(si().fb_width, 640);
}

// known and sets choose which BIOS call fails; set_called tells whether the routine should have
// got as far as 4F02h.
struct VesaFailCase {
  const char* what;
  bool known;
  bool sets;
  uint16_t attributes;
  bool set_called;
};

// A caller may go on with the old mode after a failure, so nothing may be written before the set
// has succeeded. The fill bytes 0x77 and 0x5a make a partial update visible in any field, even one
// that would be set to zero.
TEST_F(Cards, FailedVesaSetLeavesScreenInfoUntouched) {
  const VesaFailCase cases[] = {
      {"4F01h fails", false, true, 0x009b, false},
      {"neither text nor linear graphics", true, true, 0x001b, false},
      {"4F02h fails", true, false, 0x009b, true},
  };
  for (const VesaFailCase& c : cases) {
    SCOPED_TRACE(c.what);
    clear_video_state();
    make(Kind::vga);
    struct vbe_mode_info m = sim::vbe_graphics_mode(640, 480, 24);
    m.mode_attributes = c.attributes;
    // When the mode is left out of the table, 4F01h has nothing to report and fails.
    if (c.known) video->vbe_modes[0x112] = {m, c.sets};
    graphics_mode_set = 0x5a;
    std::memset(&si(), 0x77, sizeof(screen_info));
    video_mode_entry e = entry(0x312);
    EXPECT_EQ(vbe_card_set_mode(&e), -1);
    screen_info untouched;
    std::memset(&untouched, 0x77, sizeof untouched);
    EXPECT_EQ(std::memcmp(&si(), &untouched, sizeof untouched), 0);
    EXPECT_EQ(graphics_mode_set, 0x5a);
    bool set_called = false;
    for (const auto& call : pc.bios().calls_to(0x10, 0x4f)) set_called |= call.in.al == 0x02;
    EXPECT_EQ(set_called, c.set_called);
  }
}

TEST_F(Cards, VesaTextModeForcesItsSizeAndAsksForTheRestore) {
  vbe_modes({{0x109, sim::vbe_text_mode(132, 25)}});
  // Begins as if a graphics mode were active, so the 0 expected below proves that the text path
  // clears the flag.
  graphics_mode_set = 1;
  video_mode_entry e = entry(0x309, 132, 25);
  EXPECT_EQ(vbe_card_set_mode(&e), 0);
  EXPECT_EQ(video->vbe_current, 0x0109);  // no linear frame buffer bit for a text mode
  EXPECT_EQ(graphics_mode_set, 0);
  EXPECT_EQ(forced_cols, 132);
  EXPECT_EQ(forced_rows, 25);
  EXPECT_EQ(video_restore_needed, 1);
  EXPECT_EQ(si().video_type, 0);
}

// ---- BIOS ----

TEST_F(Cards, BiosProbeNeedsAnEgaOrVga) {
  using K = sim::VideoAdapter::Kind;
  const K kinds[] = {K::cga_mda, K::ega, K::vga};
  for (K kind : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    clear_video_state();
    make(kind);
    video->modes[0x54] = {132, 43, 8};
    // The BIOS card's probe relies on the adapter kind found by the VGA card's probe, so that one
    // has to run first. On a CGA no mode may be set at all, as the scan works by switching the
    // real screen.
    probe(video_card_vga);
    EXPECT_EQ(probe(video_card_bios), kind == K::cga_mda ? 0 : 1);
    EXPECT_EQ(modes_set().empty(), kind == K::cga_mda);
  }
}

// The scan tries each candidate by setting it, then keeps it if the adapter reports that mode, in
// text, with the cursor at zero. Each mode here breaks one condition except 0x14 and 0x7f, the
// first and last of the range, which are listed as 0x114 and 0x17f.
TEST_F(Cards, BiosProbeListsOnlyTextModesThatReadBackWithTheCursorAtZero) {
  video->modes[0x14] = {132, 25, 16};
  video->modes[0x15] = {132, 43, 8, false, false};  // does not read back
  video->modes[0x16] = {80, 30, 16, true};           // graphics
  video->modes[0x17] = {100, 37, 16, false, true, 0x50};  // cursor left elsewhere
  video->modes[0x18] = {80, 25, 16};                 // already in another card's list
  video->modes[0x7f] = {90, 60, 8};
  video->modes[0x12] = {80, 30, 16};                 // never tried: below 0x14
  // Stands in for a VESA list that already holds 0x118. It is static because the global card table
  // points to it, and the count is set back to zero at the end.
  static const video_mode_entry other[] = {{0x118, 80, 25, 0}};
  video_cards[video_card_vesa].modes = other;
  video_cards[video_card_vesa].mode_count = 1;
  si().bios_video_mode = 3;
  probe(video_card_vga);
  EXPECT_EQ(probe(video_card_bios), 2);
  EXPECT_THAT(list(video_card_bios), ElementsAre(video_mode_entry{0x114, 132, 25, 0}, video_mode_entry{0x17f, 90, 60, 0}));
  std::vector<uint8_t> sets = modes_set();
  ASSERT_FALSE(sets.empty());
  EXPECT_EQ(sets.front(), 0x14);
  EXPECT_EQ(std::count(sets.begin(), sets.end(), 0x18), 0);
  EXPECT_EQ(std::count(sets.begin(), sets.end(), 0x12), 0);
  // The scan leaves the adapter in whatever it tried last, so it must finish by setting the mode
  // saved in bios_video_mode.
  EXPECT_EQ(sets.back(), 3);  // the starting mode again
  EXPECT_EQ(video->mode(), 3);
  video_cards[video_card_vesa].mode_count = 0;
}

// The scan makes 13 attempts from 0x14 to 0x20, stores one entry and ends with 7 bytes free, too
// few for another. With the return to mode 3 that makes 14 sets, and 0x21 is never tried.
TEST_F(Cards, BiosProbeStopsWhenTheHeapIsFull) {
  video->modes[0x20] = {132, 25, 16};
  video->modes[0x21] = {132, 43, 8};
  si().bios_video_mode = 3;
  setup_heap_next = pc.heap_start;
  setup_heap_limit = pc.heap_start + 15;  // one entry, then 7 bytes left
  probe(video_card_vga);
  EXPECT_EQ(probe(video_card_bios), 1);
  std::vector<uint8_t> sets = modes_set();
  EXPECT_EQ(sets.size(), 0x20u - 0x14u + 1u + 1u);  // 0x14..0x20, then the starting mode
  EXPECT_EQ(sets.back(), 3);
  // 0x121 stays selectable by number.
  EXPECT_EQ(video_set_mode(0x0121), 0);
  EXPECT_EQ(video->mode(), 0x21);
}

// bios_in is the adapter's mode at the call, which can differ from the saved starting mode 3; sets
// lists all the modes then requested.
struct SetNumCase {
  const char* what;
  uint8_t bios_in;  // the mode the adapter is in before
  uint8_t mode;
  int result;
  std::vector<uint8_t> sets;
};

// Success is judged by reading the mode back, not by the BIOS call. After a refusal the starting
// mode is set again only if the adapter is not already in it, so the second row has one set and
// the third two. The restore flag is raised in every case.
TEST_F(Cards, BiosSetModeNumberReadsTheModeBack) {
  const SetNumCase cases[] = {
      {"a mode that takes", 3, 0x54, 0, {0x54}},
      {"refused, still in the starting mode", 3, 0x60, -1, {0x60}},
      {"refused, in another mode", 0x54, 0x60, -1, {0x60, 3}},
  };
  for (const SetNumCase& c : cases) {
    SCOPED_TRACE(c.what);
    clear_video_state();
    make(Kind::vga);
    video->modes[0x54] = {132, 43, 8};
    si().bios_video_mode = 3;
    video->start_in(c.bios_in);
    EXPECT_EQ(bios_video_set_mode_num(c.mode), c.result);
    EXPECT_EQ(modes_set(), c.sets);
    EXPECT_EQ(video_restore_needed, 1);
  }
}

// Unlike the VGA card, this one leaves the forced size at zero, since the size comes from the BIOS
// mode itself.
TEST_F(Cards, BiosCardSetsTheLowByteAndForcesNothing) {
  video->modes[0x7f] = {90, 60, 8};
  video_mode_entry e = entry(0x17f, 90, 60);
  EXPECT_EQ(bios_card_set_mode(&e), 0);
  EXPECT_EQ(modes_set(), std::vector<uint8_t>{0x7f});
  EXPECT_EQ(forced_cols, 0);
  EXPECT_EQ(forced_rows, 0);
}

// The scan begins at 0x14, but the card accepts numbers from 0x0100 to 0x017f and passes on the
// low byte, so 0x0101 sets BIOS mode 1 without a list entry.
TEST_F(Cards, BiosModesBelowTheScanCanBeSetByNumber) {
  video->modes[0x01] = {40, 25, 16};
  probe(video_card_vga);
  EXPECT_EQ(video_set_mode(0x0101), 0);
  EXPECT_EQ(video->mode(), 0x01);
  EXPECT_NE(video_set_mode(0x0180), 0);  // past the BIOS card's range
}

}  // namespace
