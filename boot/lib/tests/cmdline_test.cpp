/*
 * Checks the value and flag lookups against command lines placed in simulated memory. A test puts
 * a line at an address and stores that address in the boot_params record the fixture has
 * installed; the lookup then finds the line through that record. Table tests cover word
 * boundaries, repeats and short buffers, and the window tests use a region that ends exactly at
 * the scan limit.
 */
#include <cstring>
#include <string>

#include "boot_test.h"

namespace {

class Cmdline : public BootTest {};

// result is the value's full length even when size cuts the copy: size 8 stores the 7 characters
// "serial," and a NUL but returns 19. It is -1 when no name= word is found.
struct ValueCase {
  std::string line;
  const char* name;
  int32_t size;
  int32_t result;
  std::string buffer;
};

TEST_F(Cmdline, ValueLookup) {
  const ValueCase cases[] = {
      {"console=ttyS0 console=uart,io,0x3f8", "console", 64, 13, "uart,io,0x3f8"},
      {"earlyprintk=", "earlyprintk", 32, 0, ""},
      {"xearlyprintk=serial", "earlyprintk", 32, -1, ""},
      {"earlyprintk", "earlyprintk", 32, -1, ""},
      {"earlyprintk=serial,ttyS0,115200", "earlyprintk", 8, 19, "serial,"},
      {"a=\"b c\"", "a", 32, 2, "\"b"},  // quotes mean nothing
      {"ro\tearlyprintk=serial\nquiet", "earlyprintk", 32, 6, "serial"},
      {"foo=1 foo=22", "foo", 32, 2, "22"},  // the last occurrence wins
      {"foo=long foo=", "foo", 32, 0, ""},
      {"foo=abc foox=1", "foo", 32, 3, "abc"},
      {"fo=1 foo", "foo", 32, -1, ""},
      {"foo=a=b", "foo", 32, 3, "a=b"},
      {"foo=xyz", "foo", 1, 3, ""},
      {" \x01 foo=\xffv\x7f", "foo", 32, 3, "\xffv\x7f"},  // 0x01 is blank, 0x7f and up are word bytes
      {"", "foo", 32, -1, ""},
      {"xfoo=1 afoo=2", "foo", 32, -1, ""},
  };
  for (const auto& c : cases) {
    sim::reset();
    set_cmdline(c.line);
    char buffer[80];
    // The fill makes a missing terminator visible: a lookup that misses must still store an empty
    // string, unlike one with no command line, which leaves the buffer alone.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(cmdline_get_value(c.name, buffer, c.size), c.result) << c.line;
    EXPECT_EQ(std::string(buffer), c.buffer) << c.line;
  }
}

TEST_F(Cmdline, SizeZeroStoresNothing) {
  set_cmdline("foo=x");
  char buffer[4] = {'#', '#', '#', 0};
  EXPECT_EQ(cmdline_get_value("foo", buffer, 0), 1);
  EXPECT_STREQ(buffer, "###");
}

TEST_F(Cmdline, NoCommandLine) {
  char buffer[4] = {'#', '#', '#', 0};
  EXPECT_EQ(cmdline_get_value("foo", buffer, 4), -1);
  EXPECT_STREQ(buffer, "###");
  EXPECT_EQ(cmdline_has_flag("foo"), -1);
}

// result counts from 1, so quiet in "ro quiet" is at 4, and 0 means the word is absent.
struct FlagCase {
  std::string line;
  const char* name;
  int32_t result;
};

TEST_F(Cmdline, FlagLookup) {
  const FlagCase cases[] = {
      {"ro quiet", "quiet", 4},     {"quiet=1", "quiet", 0},   {"quietx quiet", "quiet", 8},
      {"de debug", "debug", 4},     {"debug", "debug", 1},     {"earlyprintk", "earlyprintk", 1},
      {"a\tb\nquiet", "quiet", 5},  {"quiet quiet", "quiet", 1}, {"", "quiet", 0},
      {"x", "", 0},                 {"qu", "quiet", 0},        {"xquiet", "quiet", 0},
      {"  quiet  ", "quiet", 3},
  };
  for (const auto& c : cases) {
    sim::reset();
    set_cmdline(c.line);
    EXPECT_EQ(cmdline_has_flag(c.name), c.result) << c.line << " / " << c.name;
  }
}

TEST_F(Cmdline, AddressAbove4GiBUsesExtendedPointer) {
  set_cmdline("console=uart,io,0x2f8", 0x100002000ull);
  char buffer[64];
  EXPECT_EQ(cmdline_get_value("console", buffer, 64), 13);
  EXPECT_EQ(cmdline_window_base, 0x100002000ull);
}

// The command line sits 5 bytes above a 16-byte boundary and has no NUL: the scan may read only up to
// the window end, 0xfffb bytes from its start. The simulated region ends exactly there, so one byte
// more would stop the test.
class CmdlineWindow : public BootTest {
 protected:
  static constexpr uint64_t start = 0x30005;
  static constexpr size_t readable = 0xfffb;

  void place(const std::string& text) {
    // A failed ASSERT leaves this helper, not the calling test.
    ASSERT_EQ(text.size(), readable);
    uint8_t* p = sim::Memory::instance().add(start, readable);
    std::memcpy(p, text.data(), readable);
    params.hdr.cmd_line_ptr = start;
  }
};

TEST_F(CmdlineWindow, ValueCopyStopsAtWindowEnd) {
  place("a=" + std::string(readable - 2, 'v'));
  char buffer[64];
  EXPECT_EQ(cmdline_get_value("a", buffer, 64), static_cast<int32_t>(readable - 2));
  EXPECT_EQ(std::string(buffer), std::string(63, 'v'));
  EXPECT_EQ(cmdline_window_base, 0x30000u);
}

TEST_F(CmdlineWindow, WordCutByWindowEndIsNoFlag) {
  // quiet takes the last 5 readable bytes, so no blank or NUL is seen after it and it does not
  // count as a whole word.
  place(std::string(readable - 6, 'x') + " quiet");
  EXPECT_EQ(cmdline_has_flag("quiet"), 0);
  EXPECT_EQ(cmdline_has_flag("missing"), 0);
}

TEST_F(CmdlineWindow, FlagFoundBeforeWindowEnd) {
  // The closing blank is the last readable byte. quiet starts at offset readable - 6, which is
  // readable - 5 counted from 1.
  place(std::string(readable - 7, 'x') + " quiet ");
  EXPECT_EQ(cmdline_has_flag("quiet"), static_cast<int32_t>(readable - 5));
}

}  // namespace
