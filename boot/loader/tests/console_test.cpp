/*
 * Checks the console's text-screen and serial output against simulated ports and video memory.
 * Each screen test fills the boot record's screen_info, lets console_setup_screen derive the
 * screen globals from it, writes text, then compares cells, port accesses and the cursor stored
 * back in the record. A simulated device has to exist at the address the chosen video mode selects
 * before text is written. Screens of zero rows or columns switch screen output off, which leaves
 * the serial traffic alone in the trace.
 */
#include <string>
#include <vector>

#include "boot_test.h"
#include "loader/console.h"

namespace {

using sim::rd;
using sim::wr;

class Console : public BootTest {
 protected:
  // Writing takes its dimensions from the globals, not the record, so changing the record has no
  // effect until console_setup_screen runs.
  void use_screen(int cols, int rows, uint8_t mode = 3) {
    params.screen_info.bios_video_mode = mode;
    params.screen_info.text_cols = static_cast<uint8_t>(cols);
    params.screen_info.text_rows = static_cast<uint8_t>(rows);
    console_setup_screen(params.screen_info);
  }
  // The cursor has no global: each write loads it from the record and stores it back, so this may
  // follow use_screen and needs no new setup.
  void cursor(int x, int y) {
    params.screen_info.cursor_col = static_cast<uint8_t>(x);
    params.screen_info.cursor_row = static_cast<uint8_t>(y);
  }
  int col() const { return params.screen_info.cursor_col; }
  int row() const { return params.screen_info.cursor_row; }
};

TEST_F(Console, SetupPicksColourOrMonochromeHardware) {
  use_screen(80, 25, 7);
  EXPECT_EQ(screen_text_base, 0xb0000u);
  EXPECT_EQ(screen_crtc_port, 0x3b4u);
  use_screen(80, 25, 3);
  EXPECT_EQ(screen_text_base, 0xb8000u);
  EXPECT_EQ(screen_crtc_port, 0x3d4u);
  EXPECT_EQ(screen_rows, 25);
  EXPECT_EQ(screen_cols, 80);
}

TEST_F(Console, SerialBytesWaitForTransmitterAndLineFeedGetsCarriageReturn) {
  sim::Uart16550 uart(0x3f8);
  serial_port_base = 0x3f8;
  use_screen(0, 0, 0);
  console_write("A\nB");
  // Every byte, the added carriage return included, is preceded by its own read of the status port
  // at base + 5.
  EXPECT_EQ(bus().trace(), (std::vector<sim::PortAccess>{rd(0x3fd, 0x60), wr(0x3f8, 0x41), rd(0x3fd, 0x60),
                                                         wr(0x3f8, 0x0d), rd(0x3fd, 0x60), wr(0x3f8, 0x0a),
                                                         rd(0x3fd, 0x60), wr(0x3f8, 0x42)}));
}

TEST_F(Console, BusyTransmitterIsPolledThenWrittenAnyway) {
  sim::Uart16550 uart(0x2f8);
  serial_port_base = 0x2f8;
  use_screen(0, 0, 0);

  uart.busy_reads = 3;
  console_write("x");
  // Three busy reads cost one pause each, and the fourth read finds the transmitter ready.
  EXPECT_EQ(bus().trace_of(0x2fd, 1).size(), 4u);
  EXPECT_EQ(bus().pauses(), 3u);

  bus().clear_trace();
  uart.never_ready = true;
  console_write("y");
  // The poll count starts at 1, so the limit of 0xffff counts status reads, the last of which is
  // not followed by a pause.
  EXPECT_EQ(bus().trace_of(0x2fd, 1).size(), 0xffffu);
  EXPECT_EQ(uart.text(), "xy");
}

TEST_F(Console, NoSerialPortMeansNoPortTraffic) {
  use_screen(0, 0, 0);
  console_write("quiet");
  EXPECT_TRUE(bus().trace().empty());
}

TEST_F(Console, RecordWithoutTextScreenTouchesNothing) {
  struct {
    uint8_t mode, cols, rows;
  } cases[] = {{0, 0, 0}, {3, 80, 0}, {3, 0, 25}};
  // With 80 columns and no rows, clamping the cursor row would give -1 and an address below the
  // screen, so the write has to return before it touches the cursor.
  for (const auto& c : cases) {
    // No simulated video memory exists: any store to it would stop the test.
    use_screen(c.cols, c.rows, c.mode);
    cursor(5, 6);
    console_write("hello\n");
    EXPECT_TRUE(bus().trace().empty());
    EXPECT_EQ(col(), 5);
    EXPECT_EQ(row(), 6);
  }
}

TEST_F(Console, FullRowWrapsToNextRow) {
  sim::TextScreen screen(0xb8000, 80, 25);
  use_screen(80, 25);
  cursor(0, 3);
  console_write(std::string(80, 'a').c_str());
  // The wrap happens as soon as the last column is filled, not when the next character arrives.
  EXPECT_EQ(col(), 0);
  EXPECT_EQ(row(), 4);
  EXPECT_EQ(screen.row(3), std::string(80, 'a'));
}

TEST_F(Console, FullLastRowScrolls) {
  sim::TextScreen screen(0xb8000, 80, 25);
  use_screen(80, 25);
  screen.set(0, 0, 'T', 0x07);
  screen.set(0, 1, 'S', 0x07);
  cursor(0, 24);
  console_write(std::string(80, 'z').c_str());
  EXPECT_EQ(col(), 0);
  EXPECT_EQ(row(), 24);
  EXPECT_EQ(screen.row(0), "S");
  // Filling the last cell scrolls at once, so the new text ends up in row 23 above an empty last
  // row.
  EXPECT_EQ(screen.row(23), std::string(80, 'z'));
  EXPECT_EQ(screen.row(24), "");
}

TEST_F(Console, LineFeedOnLastRowScrollsAndKeepsAttributes) {
  sim::TextScreen screen(0xb8000, 40, 5);
  use_screen(40, 5);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 40; ++x) screen.set(x, y, static_cast<char>('0' + y), static_cast<uint8_t>(0x10 + y));
  cursor(7, 4);
  console_write("\n");
  EXPECT_EQ(col(), 0);
  EXPECT_EQ(row(), 4);
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(screen.char_at(0, y), '0' + y + 1);
    EXPECT_EQ(screen.attr_at(39, y), 0x10 + y + 1);  // attributes move with the rows
  }
  for (int x = 0; x < 40; ++x) {
    EXPECT_EQ(screen.char_at(x, 4), ' ');
    EXPECT_EQ(screen.attr_at(x, 4), 0x14);  // the last row keeps its own attributes
  }
}

TEST_F(Console, CarriageReturnIsACharacterCell) {
  sim::TextScreen screen(0xb8000, 80, 25);
  use_screen(80, 25);
  cursor(10, 2);
  console_write("a\rb");
  EXPECT_EQ(screen.char_at(10, 2), 'a');
  // Only the line feed is interpreted on the screen; the carriage return is stored like a letter
  // and advances the column.
  EXPECT_EQ(screen.char_at(11, 2), '\r');
  EXPECT_EQ(screen.char_at(12, 2), 'b');
  EXPECT_EQ(col(), 13);
}

TEST_F(Console, FatalHaltFramesMessageAndMovesHardwareCursor) {
  sim::TextScreen screen(0xb8000, 80, 25);
  sim::Crtc crtc(0x3d4);
  sim::Uart16550 uart(0x3f8);
  serial_port_base = 0x3f8;
  use_screen(80, 25);
  cursor(0, 0);
  EXPECT_TRUE(sim::expect_halt([] { fatal_halt("X"); }));

  EXPECT_EQ(screen.row(2), "X");
  EXPECT_EQ(screen.row(4), " -- System halted");
  EXPECT_EQ(col(), 17);
  EXPECT_EQ(row(), 4);
  // Row 4, column 17 is cell 17 + 80 * 4 = 337, sent as high byte 1 and low byte 81.
  EXPECT_EQ(crtc.cursor(), 337);
  auto crtc_trace = bus().trace_of(0x3d4, 2);
  // Each of the three writes in fatal_halt programs the cursor, so only the last four accesses
  // show its final place.
  std::vector<sim::PortAccess> last(crtc_trace.end() - 4, crtc_trace.end());
  EXPECT_EQ(last, (std::vector<sim::PortAccess>{wr(0x3d4, 14), wr(0x3d5, 1), wr(0x3d4, 15), wr(0x3d5, 81)}));
  EXPECT_EQ(uart.text(), "\r\n\r\nX\r\n\r\n -- System halted");
}

TEST_F(Console, MonochromeScreenUsesItsOwnMemoryAndCrtc) {
  sim::TextScreen screen(0xb0000, 80, 25);
  sim::Crtc crtc(0x3b4);
  use_screen(80, 25, 7);
  cursor(0, 1);
  console_write("m");
  EXPECT_EQ(screen.char_at(0, 1), 'm');
  EXPECT_EQ(crtc.cursor(), 81);
}

TEST_F(Console, CursorOutsideScreenIsBroughtInside) {
  struct {
    int x, y;        // cursor given by the record
    int at_x, at_y;  // where the first character lands
  } cases[] = {
      {200, 3, 0, 4},    // column past the end: next line
      {5, 100, 5, 24},   // row past the end: last row
      {255, 255, 0, 24}, // both: last row, after a scroll
      {80, 24, 0, 24},   // column exactly at the end of the last row scrolls
  };
  for (const auto& c : cases) {
    sim::reset();
    sim::TextScreen screen(0xb8000, 80, 25);
    use_screen(80, 25);
    cursor(c.x, c.y);
    console_write("Q");
    EXPECT_EQ(screen.char_at(c.at_x, c.at_y), 'Q') << c.x << "," << c.y;
    EXPECT_LT(row(), 25);
    EXPECT_LT(col(), 80);
  }
}

}  // namespace
