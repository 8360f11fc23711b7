// Load options to command line, and "efi=".
#include <string>
#include <vector>

#include "efi/options.h"
#include "hw/phys_mem.h"
#include "uefi_fixture.h"

namespace {

// The chunk size is a global that parse_stub_options changes, so it goes back to its default both
// before and after each test. Without that, an "efi=nochunk" case would carry over into later
// tests.
class LoadOptions : public UefiTest {
 protected:
  void SetUp() override {
    UefiTest::SetUp();
    read_chunk_size = default_read_chunk_size;
  }
  void TearDown() override {
    read_chunk_size = default_read_chunk_size;
    UefiTest::TearDown();
  }
  // Converts and returns the line's bytes; the buffer size lands in size, the pages are released.
  std::string convert(uint32_t* size) {
    // The conversion returns the buffer's physical address, with 0 for failure, and writes the
    // size only through its second argument.
    uint64_t a = load_options_to_cmdline(&fw->loaded_image(), size);
    EXPECT_NE(a, 0u);
    if (a == 0) return "<none>";
    std::string line(static_cast<const char*>(hw::phys_to_ptr(a, *size)));
    auto allocs = fw->calls_to<sim::call::AllocatePages>();
    EXPECT_EQ(allocs.back().args.memory, a);
    // The page count is the size rounded up: 1 byte gives 1 page, 10001 bytes give 14096 / 4096 =
    // 3.
    EXPECT_EQ(allocs.back().args.pages, (*size + 4095) / 4096);
    release_pages(*size, a);
    return line;
  }
};

TEST_F(LoadOptions, EmptyOptionsGiveTheEmptyLineInOnePage) {
  struct Case {
    const char* what;
    std::u16string units;
    int64_t size;  // bytes; -1 for the units' size
  } cases[] = {
      {"none", u"", -1},
      {"size 0", u"abc", 0},
      {"size 1", u"abc", 1},
      {"leading NUL", std::u16string(u"\0abc", 4), -1},
      {"leading line feed", u"\nabc", -1},
  };
  for (const Case& c : cases) {
    fw->set_load_options(c.units, c.size);
    uint32_t size = 0;
    EXPECT_EQ(convert(&size), "") << c.what;
    EXPECT_EQ(size, 1u) << c.what;
  }
  // A null pointer with a nonzero size must also give the empty line, so the size alone may not
  // lead to a read.
  fw->loaded_image().load_options = 0;
  fw->loaded_image().load_options_size = 100;
  uint32_t size = 0;
  EXPECT_EQ(convert(&size), "");
  EXPECT_EQ(size, 1u);
}

TEST_F(LoadOptions, Utf16BecomesUtf8AndTheSizeIsWhatWasReserved) {
  struct Case {
    std::u16string units;
    int64_t size_bytes;
    std::string line;
    // Room is counted per 16-bit unit, plus one byte for the NUL. A surrogate counts as three
    // bytes, so the pair for U+1F600 reserves 3 + 3 + 1 = 7 although its UTF-8 form fills only 4 +
    // 1.
    uint32_t buffer_size;
  } cases[] = {
      {u"root=/dev/sda1\nmore text", -1, "root=/dev/sda1", 15},
      {u"root=/dev/sda1", 10, "root=", 6},
      {u"abc", 7, "abc", 4},  // an odd last byte is ignored
      {std::u16string(u"ab\0cd", 5), -1, "ab", 3},
      {u"\u00e9", -1, "\xc3\xa9", 3},
      {u"\u20ac", -1, "\xe2\x82\xac", 4},
      {u"\U0001F600", -1, "\xf0\x9f\x98\x80", 7},
      {std::u16string(1, char16_t(0xdc00)), -1, "\xef\xbf\xbd", 4},
      {std::u16string(1, char16_t(0xd800)), -1, "\xef\xbf\xbd", 4},
      {std::u16string({char16_t(0xd800), u'a'}), -1, "\xef\xbf\xbd" "a", 5},
      {std::u16string({char16_t(0xdc00), char16_t(0xd800)}), -1, "\xef\xbf\xbd\xef\xbf\xbd", 7},
      // The pair's second unit lies past LoadOptionsSize: the first stands alone.
      {std::u16string({u'x', char16_t(0xd83d), char16_t(0xde00)}), 4, "x\xef\xbf\xbd", 5},
      {u"\u007f\u0080\u07ff\u0800\uffff", -1, "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf", 12},
  };
  for (const Case& c : cases) {
    fw->set_load_options(c.units, c.size_bytes);
    uint32_t size = 0;
    EXPECT_EQ(convert(&size), c.line);
    EXPECT_EQ(size, c.buffer_size) << c.line;
  }
}

TEST_F(LoadOptions, ALongLineTakesAsManyPagesAsItNeeds) {
  fw->set_load_options(std::u16string(5000, u'\u00e9'));
  uint32_t size = 0;
  EXPECT_EQ(convert(&size).size(), 10000u);
  EXPECT_EQ(size, 10001u);
}

TEST_F(LoadOptions, NoPagesNoLine) {
  fw->set_load_options(u"quiet");
  fw->set_memory_map({});
  // 77 is a marker: on failure the caller's size must stay untouched.
  uint32_t size = 77;
  EXPECT_EQ(load_options_to_cmdline(&fw->loaded_image(), &size), 0u);
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(console(), "");
}

// The options are read within LoadOptionsSize only, whatever lies behind them: the sanitizers and
// the exact-size pool buffer hold the conversion to that.
TEST_F(LoadOptions, OptionsAreReadOnlyWithinTheirSize) {
  // Five bytes hold two whole units and half of a third, so the 'c' is dropped.
  std::vector<uint8_t> bytes = {'a', 0, 'b', 0, 'c'};
  fw->set_load_options_bytes(bytes);
  uint32_t size = 0;
  EXPECT_EQ(convert(&size), "ab");
}

TEST_F(LoadOptions, EfiOptions) {
  struct Case {
    const char* line;
    bool nochunk;
  } cases[] = {
      {"efi=nochunk", true},
      {"efi=old,nochunk", true},
      {"efi=nochunkier", true},
      {"noefi=nochunk", true},
      {"efi=old nochunk", false},
      {"efi=old initrd=a,nochunk", true},
      {"quiet efi=", false},
      {"quiet", false},
      {"", false},
      {"efi=nochun", false},
      {"efi=,,nochunk,", true},
      {"efi=old efi=nochunk", false},  // only the first "efi=" counts, and a blank ends no entry
  };
  // The table pins a loose match: "efi=" is found even inside "noefi=", an entry needs only to
  // begin with "nochunk", and commas alone separate entries. So "efi=old initrd=a,nochunk" counts,
  // while "efi=old nochunk" does not.
  for (const Case& c : cases) {
    // A line without the option leaves the value as it is, so the result of the case before must
    // be cleared first.
    read_chunk_size = default_read_chunk_size;
    parse_stub_options(c.line);
    EXPECT_EQ(read_chunk_size, c.nochunk ? ~0ull : 0x100000u) << c.line;
  }
  // Parsing works on the string alone and makes no firmware call.
  EXPECT_TRUE(fw->calls().empty());
}

}  // namespace
