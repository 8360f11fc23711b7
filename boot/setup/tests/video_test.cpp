// Video mode selection: the mode-number scheme, the prompt and the menu, the mode search, the
// snapshot of the old screen and its restore into the new mode, the vertical recalculation.
#include <gmock/gmock.h>

#include <string>

#include "video_fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The scripted keys are triggered by these two texts appearing on the teletype, so they must match
// setup's output to the character; otherwise the keys are never typed and tear-down reports them.
const std::string prompt = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
const std::string entry_prompt = "Enter a video mode or \"scan\" to scan for additional modes: ";

class VideoSelect : public VideoTest {
 protected:
  // A VBE BIOS with two text and three graphics modes.
  void standard_vbe() {
    // The numbers here are the BIOS's own. In vid_mode a VESA mode has 0x200 added, so 0x108 is
    // requested as 0x0308 and shown in the menu as 308.
    vbe_modes({{0x108, sim::vbe_text_mode(80, 60)},
               {0x109, sim::vbe_text_mode(132, 25)},
               {0x105, sim::vbe_graphics_mode(1024, 768, 8, 4)},
               {0x112, sim::vbe_graphics_mode(640, 480, 24)},
               {0x118, sim::vbe_graphics_mode(1024, 768, 32)}});
  }
  // Fills the 80x25 screen with a different letter per row and puts the cursor at (col, row).
  void fill_screen(int col, int row, int rows = 25) {
    // Letters start over after Z, so on a 50-row screen row 26 shows A again. Attribute 0x1e
    // differs from the 0x07 of blank cells, which lets a test tell copied cells from cleared ones.
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < 80; ++x)
        vram.set_cell(text_memory::colour, static_cast<uint32_t>(y * 80 + x),
                      static_cast<uint16_t>(0x1e00 | ('A' + y % 26)));
    pc.set_cursor(col, row);
  }
  // Trailing blanks are not part of the result: an 80-column row restored into 132 columns still
  // reads as 80 letters, and a cleared row as an empty string.
  std::string row_text(int cols, int y) { return vram.row(text_memory::colour, cols, y); }
  uint16_t cell(uint32_t i) { return vram.cell(text_memory::colour, i); }
};

struct NumberCase {
  const char* what;
  uint16_t request;
  sim::VideoAdapter::Kind kind;
  uint16_t vid_mode;     // afterwards
  int cols, rows;        // text_cols, text_rows afterwards
  const char* undefined; // the number as "Undefined video mode number" prints it; null: no message
};

// Walks through the ranges of the numbering scheme. A number that no card takes is reported and
// followed by the prompt; nobody types here, so the prompt times out and the current mode, 0x0f04,
// is what vid_mode ends with.
TEST_F(VideoSelect, ModeNumbers) {
  using K = sim::VideoAdapter::Kind;
  // Worked numbers: 0x3250 is 0x32 = 50 rows and 0x50 = 80 columns, 0x1984 is 25 rows and 0x84 =
  // 132 columns. 0x0103 is BIOS mode 3 plus 0x100, and 0x0001 is the second entry of the VGA list.
  // The message prints the number in hex without leading zeros, so 0x0150 appears as 150.
  const NumberCase cases[] = {
      {"normal", 0xffff, K::vga, 0xffff, 80, 25, nullptr},
      {"extended on VGA", 0xfffe, K::vga, 0xfffe, 80, 50, nullptr},
      {"extended on EGA", 0xfffe, K::ega, 0xfffe, 80, 43, nullptr},
      {"extended on CGA", 0xfffe, K::cga_mda, 0x0f04, 80, 25, "fffe"},
      {"current", 0x0f04, K::vga, 0x0f04, 80, 25, nullptr},
      {"350 lines, 8x8", 0x0f02, K::vga, 0x0f02, 80, 43, nullptr},
      {"8x14", 0x0f03, K::vga, 0x0f03, 80, 28, nullptr},
      {"480 lines", 0x0f05, K::vga, 0x0f05, 80, 30, nullptr},
      {"480 lines, 8x14", 0x0f06, K::vga, 0x0f06, 80, 34, nullptr},
      {"480 lines, 8x8", 0x0f07, K::vga, 0x0f07, 80, 60, nullptr},
      {"menu index", 0x0001, K::vga, 0x0001, 80, 50, nullptr},
      {"rows x 256 + cols", 0x3250, K::vga, 0x3250, 80, 50, nullptr},
      {"listed VESA text mode", 0x0308, K::vga, 0x0308, 80, 60, nullptr},
      {"VESA text mode by rows and cols", 0x1984, K::vga, 0x1984, 132, 25, nullptr},
      {"BIOS mode by number", 0x0103, K::vga, 0x0103, 80, 25, nullptr},
      {"BIOS mode the BIOS does not know", 0x0150, K::vga, 0x0f04, 80, 25, "150"},
      {"VESA mode the BIOS does not know", 0x0250, K::vga, 0x0f04, 80, 25, "250"},
      {"no range", 0x0400, K::vga, 0x0f04, 80, 25, "400"},
      {"nothing", 0x1234, K::vga, 0x0f04, 80, 25, "1234"},
      {"ask, typed by nobody", 0xfffd, K::vga, 0x0f04, 80, 25, nullptr},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The order matters: make replaces the adapter, so the VBE modes have to be given to the new
    // one afterwards, and the cleared state makes setup probe the cards again instead of using the
    // lists of the previous case.
    clear_video_state();
    make(c.kind);
    standard_vbe();
    pc.teletype.clear();
    select(c.request);
    EXPECT_EQ(vid_mode(), c.vid_mode);
    EXPECT_EQ(si().text_cols, c.cols);
    EXPECT_EQ(si().text_rows, c.rows);
    if (c.undefined) {
      EXPECT_THAT(pc.teletype, HasSubstr("Undefined video mode number: " + std::string(c.undefined) + "\r\n" + prompt));
    } else {
      EXPECT_THAT(pc.teletype, Not(HasSubstr("Undefined")));
    }
    // Checks both directions: the prompt must come after a rejected number or an explicit request
    // to ask, and must stay away in the other cases.
    EXPECT_EQ(pc.teletype.find(prompt) != std::string::npos, c.undefined || c.request == 0xfffd);
  }
}

TEST_F(VideoSelect, CurrentModeCallsNoCardAndReadsTheTextFieldsAgain) {
  select(0x0f04);
  EXPECT_TRUE(modes_set().empty());
  EXPECT_EQ(pc.bios().calls_to(0x10, 0x0f).size(), 2u);  // before and after the (empty) set
  EXPECT_TRUE(pc.bios().calls_to(0x10, 0x02).empty());   // no restore, so no cursor placed
}

// One run from the prompt to the final mode. An empty at_entry means that the menu is not
// expected, which the test checks through the menu heading.
struct PromptCase {
  const char* what;
  std::string at_prompt;  // typed once the prompt has drained the keyboard
  std::string at_entry;   // typed at the entry line, if the menu comes
  uint16_t vid_mode;
  int bells;
};

// At the prompt, a blank or a key without a character goes on with the current mode, Enter opens
// the menu, and other keys ring the bell. After "xy" no further key comes, so that case ends by
// the time-out. An entry is read as a number in base 16 whose digits carry on past f, so g is 16
// and picks the same entry as the typed 10.
TEST_F(VideoSelect, PromptAndEntry) {
  const PromptCase cases[] = {
      {"blank", " ", "", 0x0f04, 0},
      {"a key without a character", std::string(1, '\0'), "", 0x0f04, 0},
      {"another key rings and waits again", "x ", "", 0x0f04, 1},
      {"two others", "xy", "", 0x0f04, 2},
      {"empty entry", "\r", "\r", 0x0f04, 0},
      {"label", "\r", "1\r", 0x0001, 0},
      {"label g is index 16", "\r", "g\r", 0x0010, 0},
      {"upper-case label", "\r", "G\r", 0x0010, 0},
      {"typed number", "\r", "10\r", 0x0010, 0},
      {"typed mode number", "\r", "f03\r", 0x0f03, 0},
      {"backspace drops the last character", "\r", "x\b1\r", 0x0001, 0},
      {"backspace on an empty entry does nothing", "\r", "\b\b1\r", 0x0001, 0},
      {"other keys are ignored", "\r", "-+ 1.\r", 0x0001, 0},
  };
  for (const PromptCase& c : cases) {
    SCOPED_TRACE(c.what);
    clear_video_state();
    make(Kind::vga);
    // 7 VGA and 10 VESA entries, so that index 16 exists.
    std::vector<std::pair<uint16_t, struct vbe_mode_info>> modes;
    // The VGA entries take indices 0 to 6 and these ten 7 to 16, so index 16 is the last one,
    // 0x129.
    for (uint16_t i = 0; i < 10; ++i) modes.push_back({static_cast<uint16_t>(0x120 + i), sim::vbe_text_mode(90, 10 + i)});
    vbe_modes(modes);
    pc.keys.push_back(' ');  // waiting before the prompt: drained, never read as the answer
    video->type_after(prompt, c.at_prompt, true);
    // Keys scripted for an entry line that never appears would stay in the script and fail the
    // check at the end of the case.
    if (!c.at_entry.empty()) video->type_after(entry_prompt, c.at_entry);
    select(0xfffd);
    EXPECT_EQ(vid_mode(), c.vid_mode);
    if (c.vid_mode == 0x0010) EXPECT_EQ(video->vbe_current, 0x129);
    EXPECT_EQ(std::count(pc.teletype.begin(), pc.teletype.end(), '\a'), c.bells);
    EXPECT_EQ(pc.teletype.find("Mode: ") != std::string::npos, !c.at_entry.empty());
    // Checked here as well as in tear-down, because the next case builds a new adapter and
    // tear-down sees just the last script.
    EXPECT_EQ(video->script_left(), 0u);
  }
}

// Nothing is typed, and the simulated clock moves on by one second with each reading, so the wait
// ends after a fixed number of readings without real time passing.
TEST_F(VideoSelect, NoKeyForThirtyClockChangesKeepsTheMode) {
  select(0xfffd);
  EXPECT_EQ(vid_mode(), 0x0f04);
  EXPECT_TRUE(modes_set().empty());
  EXPECT_TRUE(pc.bios().calls_to(0x16, 0x00).empty());
  // The wait ends on the 30th change of the seconds byte: 31 readings from 00.
  EXPECT_EQ(pc.bios().calls_to(0x1a, 0x02).size(), 31u);
}

// The fifth character is neither echoed nor counted, so the entry is 1234 and not 2345. Read as
// rows and columns it would be 18 x 52, a size that no listed mode has.
TEST_F(VideoSelect, EntryKeepsFourCharactersAndEchoesThem) {
  video->type_after(prompt, "\r", true);
  video->type_after(entry_prompt, "12345\r");
  select(0xfffd);
  // 0x1234 belongs to no card: reported, and the prompt's time-out ends the loop.
  EXPECT_THAT(pc.teletype, HasSubstr(entry_prompt + "1234\r\nUndefined video mode number: 1234\r\n" + prompt));
  EXPECT_EQ(vid_mode(), 0x0f04);
}

TEST_F(VideoSelect, BackspaceEchoesEraseSequence) {
  video->type_after(prompt, "\r", true);
  video->type_after(entry_prompt, "1b\b\r");
  select(0xfffd);
  // Backspace moves back, overwrites the character with a blank and moves back again, so the b
  // vanishes from the screen as well as from the entry, which is then 1.
  EXPECT_THAT(pc.teletype, HasSubstr(entry_prompt + "1b\b \b\r\n"));
  EXPECT_EQ(vid_mode(), 0x0001);
}

TEST_F(VideoSelect, MenuListsShownEntriesWithLabelsInOneColumn) {
  // Without VBE the VGA entries stand alone, so the whole output can be compared exactly. F04 is
  // missing from the list because it means the current mode and is no entry of its own.
  video->vbe = false;
  video->type_after(prompt, "\r", true);
  video->type_after(entry_prompt, "\r");
  select(0xfffd);
  const std::string menu =
      "Mode: Resolution:  Type: \r\n"
      "0 F00   80x25      VGA   \r\n"
      "1 F01   80x50      VGA   \r\n"
      "2 F02   80x43      VGA   \r\n"
      "3 F03   80x28      VGA   \r\n"
      "4 F05   80x30      VGA   \r\n"
      "5 F06   80x34      VGA   \r\n"
      "6 F07   80x60      VGA   \r\n" +
      entry_prompt + "\r\n";
  EXPECT_EQ(pc.teletype, prompt + menu);
}

TEST_F(VideoSelect, MenuShowsGraphicsDepthsAndCardNames) {
  // The EGA has two entries of its own, so the VESA modes start at label 2. Graphics modes show
  // their depth as a third number.
  make(Kind::ega);
  vbe_modes({{0x105, sim::vbe_graphics_mode(1024, 768, 8, 4)}, {0x112, sim::vbe_graphics_mode(640, 480, 24)}});
  video->type_after(prompt, "\r", true);
  video->type_after(entry_prompt, "\r");
  select(0xfffd);
  EXPECT_THAT(pc.teletype, HasSubstr("0 F00   80x25      EGA   \r\n"
                                     "1 F01   80x43      EGA   \r\n"
                                     "2 305 1024x768x8   VESA  \r\n"
                                     "3 312  640x480x24  VESA  \r\n"));
}

// There are 36 labels, 0 to 9 and a to z. Seven go to the VGA entries, so the 29th VESA mode,
// 0x120 + 28 = 0x13c, gets z and the two after it have a blank label.
TEST_F(VideoSelect, MenuLabelsSkipHiddenEntriesAndRunOutAfterZ) {
  std::vector<std::pair<uint16_t, struct vbe_mode_info>> modes;
  modes.push_back({0x100, sim::vbe_text_mode(0, 0)});  // listed, never shown
  for (uint16_t i = 0; i < 31; ++i) modes.push_back({static_cast<uint16_t>(0x120 + i), sim::vbe_text_mode(90, i + 1)});
  vbe_modes(modes);
  video->type_after(prompt, "\r", true);
  video->type_after(entry_prompt, "\r");
  select(0xfffd);
  // 7 VGA entries (0-6), then VESA 0x320.. labelled 7, 8, 9, a..z, then blanks.
  EXPECT_THAT(pc.teletype, HasSubstr("7 320   90x1       VESA  "));
  EXPECT_THAT(pc.teletype, HasSubstr("z 33C   90x29      VESA  "));
  EXPECT_THAT(pc.teletype, HasSubstr("  33D   90x30      VESA  "));
  EXPECT_THAT(pc.teletype, HasSubstr("  33E   90x31      VESA  \r\n"));  // 38 shown: the last line is full
  EXPECT_THAT(pc.teletype, Not(HasSubstr(" 300 ")));
}

// The seven VGA entries are 0 to 6. 0x100 has no size at all and is not counted by the search;
// 0x101 has columns but no rows and is counted as 7, which makes 0x120 number 8. The menu shows
// neither of the first two.
TEST_F(VideoSelect, SearchIndexCountsEntriesWithEitherSizeMenuLabelsOnlyThoseWithBoth) {
  struct {
    uint16_t request;
    uint16_t vbe_mode;  // what 4F02h was asked for
  } cases[] = {{7, 0x101}, {8, 0x120}, {0x0320, 0x120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    clear_video_state();
    make(Kind::vga);
    vbe_modes({{0x100, sim::vbe_text_mode(0, 0)}, {0x101, sim::vbe_text_mode(90, 0)}, {0x120, sim::vbe_text_mode(90, 10)}});
    select(c.request);
    EXPECT_EQ(video->vbe_current, c.vbe_mode);
  }
  clear_video_state();
  make(Kind::vga);
  vbe_modes({{0x100, sim::vbe_text_mode(0, 0)}, {0x101, sim::vbe_text_mode(90, 0)}, {0x120, sim::vbe_text_mode(90, 10)}});
  video->type_after(prompt, "\r", true);
  video->type_after(entry_prompt, "\r");
  select(0xfffd);
  EXPECT_THAT(pc.teletype, HasSubstr("6 F07   80x60      VGA   \r\n7 320   90x10      VESA  \r\n" + entry_prompt));
}

// From 20 entries on, the menu uses three columns: 19 entries take 19 lines in one column, while
// 20 and 21 both take 7 lines in three.
TEST_F(VideoSelect, MenuColumns) {
  struct {
    int vesa_modes;  // besides the 7 VGA modes
    int headings;
    const char* tail;  // what precedes the entry prompt
  } cases[] = {
      {12, 1, "VESA  \r\n"},
      {13, 3, "VESA  \r\n"},  // 20 entries: 7 full lines minus one entry
      {14, 3, "VESA  \r\n"},  // 21: 7 full lines
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vesa_modes);
    clear_video_state();
    make(Kind::vga);
    std::vector<std::pair<uint16_t, struct vbe_mode_info>> modes;
    for (int i = 0; i < c.vesa_modes; ++i)
      modes.push_back({static_cast<uint16_t>(0x120 + i), sim::vbe_text_mode(90, static_cast<uint16_t>(i + 10))});
    vbe_modes(modes);
    pc.teletype.clear();
    video->type_after(prompt, "\r", true);
    video->type_after(entry_prompt, "\r");
    select(0xfffd);
    std::string heading;
    for (int i = 0; i < c.headings; ++i) heading += "Mode: Resolution:  Type: ";
    EXPECT_THAT(pc.teletype, HasSubstr(prompt + heading + "\r\n0 F00   80x25      VGA   "));
    EXPECT_THAT(pc.teletype, HasSubstr(std::string(c.tail) + entry_prompt));
    int entries = 7 + c.vesa_modes, columns = c.headings;
    // Rounds up: (20 + 2) / 3 = 7. One more newline is expected below for the heading line.
    size_t lines = static_cast<size_t>((entries + columns - 1) / columns);
    size_t menu = pc.teletype.find(prompt) + prompt.size();
    std::string body = pc.teletype.substr(menu, pc.teletype.find(entry_prompt) - menu);
    EXPECT_EQ(static_cast<size_t>(std::count(body.begin(), body.end(), '\n')), lines + 1);
  }
}

// An entry is turned into a number before it is compared with the scan request: s is 28, c 12, a
// 10 and n 23, so "scan" gives 0x1c000 + 0xc00 + 0xa0 + 0x17 = 0x1ccb7. "scb7" gives the same
// number and therefore starts a scan too.
TEST_F(VideoSelect, ScanProbesTheBiosCardOnceAndShowsTheMenuAgain) {
  const char* scans[] = {"scan\r", "SCAN\r", "scb7\r"};
  for (const char* scan : scans) {
    SCOPED_TRACE(scan);
    clear_video_state();
    make(Kind::vga);
    video->modes[0x54] = {132, 43, 8};
    video->modes[0x55] = {132, 25, 16};
    // With VBE off, the modes found by the scan follow the VGA entries directly and get indices 7
    // and 8.
    video->vbe = false;
    pc.teletype.clear();
    video->type_after(prompt, "\r", true);
    video->type_after(entry_prompt, scan);
    video->type_after(entry_prompt, "scan\r");  // a second scan probes nothing new
    video->type_after(entry_prompt, "8\r");
    select(0xfffd);
    EXPECT_EQ(vid_mode(), 0x0008);
    EXPECT_EQ(video_cards[video_card_bios].mode_count, 2);
    EXPECT_THAT(pc.teletype, HasSubstr("7 154  132x43      BIOS  \r\n8 155  132x25      BIOS  \r\n"));
    EXPECT_EQ(si().text_cols, 132);
    EXPECT_EQ(si().text_rows, 25);
    // One pass over 0x14..0x7f; 0x56, the first failure after a mode that took, puts the start mode
    // back; then the start mode once more and the choice.
    std::vector<uint8_t> sets = modes_set();
    std::vector<uint8_t> expected;
    for (int m = 0x14; m <= 0x7f; ++m) {
      expected.push_back(static_cast<uint8_t>(m));
      if (m == 0x56) expected.push_back(3);
    }
    expected.push_back(3);
    expected.push_back(0x55);
    // Comparing the full list proves that the second scan set no modes: another pass would add
    // more than a hundred calls.
    EXPECT_EQ(sets, expected);
  }
}

TEST_F(VideoSelect, FailedChoiceFromTheMenuReportsAndAsksAgain) {
  video->type_after(prompt, "\r", true);
  // z counts as 35, so "zz" is 35 x 16 + 35 = 595 = 0x253. That falls in the VESA range, where the
  // BIOS knows no such mode.
  video->type_after(entry_prompt, "zz\r");
  video->type_after(prompt, " ", true);
  select(0xfffd);
  EXPECT_THAT(pc.teletype, HasSubstr("zz\r\nUndefined video mode number: 253\r\n" + prompt));
  EXPECT_EQ(vid_mode(), 0x0f04);
}

TEST_F(VideoSelect, FailedBootLoaderRequestLeavesVidModeUntilASetSucceeds) {
  video->type_after(prompt, "\r", true);
  video->type_after(entry_prompt, "0\r");
  select(0x1234);
  EXPECT_THAT(pc.teletype, HasSubstr("Undefined video mode number: 1234\r\n" + prompt));
  // The number is stored as the user chose it: entry 0 leaves 0x0000 and not the 0x0f00 shown
  // beside it in the menu.
  EXPECT_EQ(vid_mode(), 0x0000);
  EXPECT_EQ(si().text_rows, 25);
}

TEST_F(VideoSelect, UnlistedVesaModeIsStillPassedToTheVesaCard) {
  // The heap holds one VESA entry (and no snapshot); 0x112 stays unlisted.
  setup_heap_limit = pc.heap_start + 12;
  vbe_modes({{0x108, sim::vbe_text_mode(80, 60)}, {0x112, sim::vbe_graphics_mode(640, 480, 24)}});
  select(0x0312);
  EXPECT_EQ(video_cards[video_card_vesa].mode_count, 1);
  EXPECT_EQ(vid_mode(), 0x0312);
  EXPECT_EQ(si().video_type, video_type_vesa);
  EXPECT_EQ(si().fb_width, 640);
  // Bit 14 (0x4000) asks the VBE BIOS for the linear frame buffer, so 0x112 is set as 0x4112.
  EXPECT_EQ(video->vbe_current, 0x4112);
}

struct RecalcCase {
  uint16_t request;
  uint8_t protect;   // register 0x11 written back (0x8e before, unless the mode set wrote it)
  uint8_t end_low;   // register 0x12
  uint8_t overflow;  // register 0x07 (0x5f before, unless the mode set wrote it)
};

TEST_F(VideoSelect, BitFifteenReprogramsTheVerticalDisplayEnd) {
  // For 0x18f, register 0x12 takes the low byte 0x8f. Bits 8 and 9 go to bits 1 and 6 of the
  // overflow register: 0x5f with both cleared is 0x1d, and bit 8 set makes it 0x1f. Clearing bit 7
  // of register 0x11 turns 0x8e into 0x0e.
  const RecalcCase cases[] = {
      {0x8f00, 0x0e, 0x8f, 0x1f},  // 25 rows x 16 lines - 1 = 399 = 0x18f
      {0x8f03, 0x0e, 0x87, 0x1f},  // 28 rows x 14 lines - 1 = 391 = 0x187
      {0x8f07, 0x0c, 0xdf, 0x3e},  // 60 rows x 8 lines - 1 = 479 = 0x1df, after the 480-line set
  };
  for (const RecalcCase& c : cases) {
    SCOPED_TRACE(c.request);
    clear_video_state();
    make(Kind::vga);
    video->crtc[0x11] = 0x8e;
    video->crtc[0x07] = 0x5f;
    select(c.request);
    EXPECT_EQ(vid_mode(), c.request);
    // This has to be an ASSERT: with fewer than three writes, n - 3 would wrap round and index
    // outside the vector. Setting the mode may write registers too, so the last three writes are
    // the ones compared.
    ASSERT_GE(video->crtc_writes.size(), 3u);
    const auto n = video->crtc_writes.size();
    // A word written to 0x3d4 carries the register index in its low byte and the value in its high
    // byte. This write has to come first, since bit 7 of register 0x11 locks registers 0 to 7, the
    // overflow register among them.
    EXPECT_EQ(video->crtc_writes[n - 3], sim::wr(0x3d4, c.protect << 8 | 0x11, 2));  // write protection off
    EXPECT_EQ(video->crtc_writes[n - 2], sim::wr(0x3d4, c.end_low << 8 | 0x12, 2));
    EXPECT_EQ(video->crtc_writes[n - 1], sim::wr(0x3d4, c.overflow << 8 | 0x07, 2));
  }
}

TEST_F(VideoSelect, RecalculationSetsTheOverflowBitsFromBitsEightAndNine) {
  // VBE text 132x60 with the 16-line font: 60 x 16 - 1 = 959 = 0x3bf.
  vbe_modes({{0x10a, sim::vbe_text_mode(132, 60)}});
  // Starting from 0, the result shows just the two bits that are set: 0x3bf has bits 8 and 9,
  // giving 0x02 + 0x40 = 0x42.
  video->crtc[0x07] = 0x00;
  select(0x830a);
  ASSERT_EQ(video->crtc_writes.size(), 3u);
  EXPECT_EQ(video->crtc_writes[1], sim::wr(0x3d4, 0xbf12, 2));
  EXPECT_EQ(video->crtc_writes[2], sim::wr(0x3d4, 0x4207, 2));
}

// ---- snapshot and restore ----

TEST_F(VideoSelect, EightyByTwentyFiveRestoredIntoEightyByFifty) {
  fill_screen(17, 9);
  select(0x0f01);
  for (int y = 0; y < 25; ++y) EXPECT_EQ(row_text(80, y), std::string(80, static_cast<char>('A' + y))) << y;
  // The rows the old screen did not have must be blanks with attribute 0x07.
  for (int i = 25 * 80; i < 50 * 80; ++i) ASSERT_EQ(cell(static_cast<uint32_t>(i)), 0x0720) << i;
  EXPECT_EQ(cell(0), 0x1e41);  // attributes travel with the characters
  EXPECT_EQ(si().cursor_col, 17);
  EXPECT_EQ(si().cursor_row, 9);
  // The cursor is checked in the record handed to the kernel and on the machine itself; the two
  // are set separately.
  EXPECT_EQ(pc.cursor_col(), 17);
  EXPECT_EQ(pc.cursor_row(), 9);
}

TEST_F(VideoSelect, RestoreIntoFortyColumnsKeepsTheFirstFortyCellsAndMovesTheCursorIn) {
  video->modes[0x01] = {40, 25, 16};
  fill_screen(60, 24);
  // These two cells mark the cut: column 39 is the last one that still fits, column 40 the first
  // that does not.
  vram.set_cell(text_memory::colour, 80 + 39, 0x0721);  // row 1, column 39
  vram.set_cell(text_memory::colour, 80 + 40, 0x0722);  // row 1, column 40: dropped
  select(0x0101);
  EXPECT_EQ(si().text_cols, 40);
  EXPECT_EQ(row_text(40, 0), std::string(40, 'A'));
  EXPECT_EQ(cell(40 + 39), 0x0721);
  EXPECT_EQ(row_text(40, 2), std::string(40, 'C'));
  EXPECT_EQ(row_text(40, 24), std::string(40, 'Y'));
  // Cell 1000 was row 12, column 40 of the old 80-column screen (12 x 80 + 40), hence the letter
  // M.
  EXPECT_EQ(cell(40 * 25), 0x1e00 | ('A' + 12));  // nothing written beyond 40 x 25 cells
  EXPECT_EQ(si().cursor_col, 39);
  EXPECT_EQ(si().cursor_row, 24);
}

TEST_F(VideoSelect, WiderModeGetsBlanksAfterEachSavedRow) {
  vbe_modes({{0x109, sim::vbe_text_mode(132, 25)}});
  fill_screen(79, 24);
  select(0x0309);
  EXPECT_EQ(si().text_cols, 132);
  for (int y = 0; y < 25; ++y) {
    EXPECT_EQ(row_text(132, y), std::string(80, static_cast<char>('A' + y))) << y;
    // The first and the last of the 52 blanks that fill up a row; rows now start 132 cells apart,
    // not 80.
    EXPECT_EQ(cell(static_cast<uint32_t>(y * 132 + 80)), 0x0720);
    EXPECT_EQ(cell(static_cast<uint32_t>(y * 132 + 131)), 0x0720);
  }
  EXPECT_EQ(si().cursor_col, 79);
}

TEST_F(VideoSelect, SnapshotOfAFiftyRowScreenHoldsOnlyTwentyFiveRows) {
  // The screen shows 80x50 (8x8 font): the BIOS data area says 50 rows.
  bios_call_regs r;
  bios_regs_reset(&r);
  r.ax = 0x1112;
  bios_int_call(0x10, &r, nullptr);
  // If the 8x8 font did not give 50 rows, the checks below would pass without testing the cut.
  ASSERT_EQ(video->rows(), 50);
  fill_screen(5, 40, 50);
  select(0x0f01);
  EXPECT_EQ(saved_text_screen.rows, 25);
  EXPECT_EQ(row_text(80, 24), std::string(80, 'Y'));
  for (int i = 25 * 80; i < 50 * 80; ++i) ASSERT_EQ(cell(static_cast<uint32_t>(i)), 0x0720) << i;
  // The cursor row is kept even though it lies below the saved rows, because the new mode has 50
  // rows.
  EXPECT_EQ(si().cursor_row, 40);
}

struct HeapCase {
  const char* what;
  uint32_t room;   // setup_heap_limit - heap start
  bool snapshot;
};

// The snapshot takes 80 x 25 x 2 = 4000 bytes and is made only if 512 more stay free, so 4512 is
// the smallest room that works. Without a snapshot the mode is still set, but the screen stays
// empty and the cursor is not placed.
TEST_F(VideoSelect, SnapshotNeedsItsCellsAndFiveHundredTwelveBytes) {
  const HeapCase cases[] = {
      {"exactly enough", 4000 + 512, true},
      {"one byte short", 4000 + 511, false},
      {"no heap (no CAN_USE_HEAP)", 0, false},
  };
  for (const HeapCase& c : cases) {
    SCOPED_TRACE(c.what);
    clear_video_state();
    make(Kind::vga);
    // VESA entries would take heap space of their own and shift the limit being tested.
    video->vbe = false;
    setup_heap_limit = pc.heap_start + c.room;
    fill_screen(3, 4);
    select(0x0f01);
    EXPECT_EQ(saved_text_screen.cells != nullptr, c.snapshot);
    EXPECT_EQ(row_text(80, 3), c.snapshot ? std::string(80, 'D') : std::string());
    EXPECT_EQ(pc.bios().calls_to(0x10, 0x02).size(), c.snapshot ? 1u : 0u);
  }
}

TEST_F(VideoSelect, NoRestoreWithoutAModeSetOrAfterAGraphicsMode) {
  const uint16_t requests[] = {0x0f04, 0x0312};
  for (uint16_t request : requests) {
    SCOPED_TRACE(request);
    clear_video_state();
    make(Kind::vga);
    vbe_modes({{0x112, sim::vbe_graphics_mode(640, 480, 24)}});
    fill_screen(1, 2);
    vram.set_cell(text_memory::colour, 0, 0x0751);
    // From here on the record holds nothing but the calls made by select.
    pc.bios().clear_calls();
    select(request);
    EXPECT_TRUE(pc.bios().calls_to(0x10, 0x02).empty());
    EXPECT_EQ(cell(0), 0x0751);  // text memory as it was: no copy back
    // The text fields are read again only when no graphics mode was set.
    EXPECT_EQ(pc.bios().calls_to(0x10, 0x03).size(), request == 0x0312 ? 1u : 2u);
  }
}

// 255 x 255 cells need 130050 bytes, about four times the text memory, so both the copy and the
// blank filling have to stop at its end.
TEST_F(VideoSelect, RestoreNeverWritesBeyondTextMemory) {
  // A VBE text mode whose size exceeds the 32 KiB of text memory (255 x 255 cells).
  vbe_modes({{0x10c, sim::vbe_text_mode(255, 255)}});
  fill_screen(0, 0);
  select(0x030c);
  EXPECT_EQ(si().text_cols, 255);
  EXPECT_EQ(si().text_rows, 255);
  EXPECT_EQ(row_text(255, 0).substr(0, 80), std::string(80, 'A'));
  // The last cell of text memory, 16383, is row 64, column 63 of the new screen, so the blanks
  // must reach exactly this far.
  EXPECT_EQ(cell(0x8000 / 2 - 1), 0x0720);
}

}  // namespace
