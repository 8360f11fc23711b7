/*
 * Pins down the output of setup's own small printf: directives, widths, precision, truncation and
 * the returned length. Most checks go through fmt1, which formats into a local buffer, while the
 * later tests call format_number, format_to_buffer and con_printf directly to examine buffer
 * limits. Some expected results differ from the C library on purpose of the table, so the tables
 * are the reference when the formatter changes.
 */
#include <string>

#include "setup/console.h"
#include "setup/format.h"
#include "setup_test.h"

namespace {

class Format : public SetupTest {};

std::string fmt1(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt1(const char* f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  int n = format_va(buf, sizeof buf, f, ap);
  va_end(ap);
  // The count excludes the terminator, and equality also shows that no NUL was stored inside the
  // text.
  EXPECT_EQ(static_cast<size_t>(n), std::strlen(buf));
  return buf;
}

struct DirectiveCase {
  const char* directive;
  uint32_t argument;
  const char* output;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
// Unlike standard C, %.0d of 0 prints 0 and %#o of 0 prints 00. Unknown conversions are echoed, so
// %k stays as it is.
TEST_F(Format, DirectiveTable) {
  const DirectiveCase cases[] = {
      {"%5d", static_cast<uint32_t>(-42), "  -42"},
      {"%-5d", static_cast<uint32_t>(-42), "-42  "},
      {"%05d", static_cast<uint32_t>(-42), "-0042"},
      {"%-05d", static_cast<uint32_t>(-42), "-42  "},
      {"%#x", 255, "0xff"},
      {"%#X", 255, "0XFF"},
      {"%#o", 8, "010"},
      {"%#o", 0, "00"},
      {"%p", 0x1234, "00001234"},
      {"%6p", 0x1234, "  1234"},
      {"%.3d", 7, "007"},
      {"%.0d", 0, "0"},
      {"%x", 0, "0"},
      {"%+d", 5, "+5"},
      {"% d", 5, " 5"},
      {"%+ d", 5, "+5"},
      {"%hd", 0xffff, "-1"},
      {"%hu", 0x1ffff, "65535"},
      {"%d", 0xffffffff, "-1"},
      {"%u", 0xffffffff, "4294967295"},
      {"%3c", 'A', "  A"},
      {"%-3c", 'A', "A  "},
      {"%lld", 5, "%ld"},
      {"%k", 0, "%k"},
      {"ab%", 0, "ab%"},
      {"%5%", 0, "%"},
      {"%+u", 5, "5"},     // the sign flags are for signed conversions only
      {"%#5x", 0x1f, " 0x1f"},
      {"%#08x", 0x1f, "0x00001f"},
      {"%lx", 0xabc, "abc"},
      {"%Lu", 7, "7"},
      {"%i", static_cast<uint32_t>(-7), "-7"},
      {"%o", 8, "10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directive);
    // A pointer is wider than 32 bits on a 64-bit host, so these directives need a real void* in
    // the argument list.
    if (std::string(c.directive) == "%p" || std::string(c.directive) == "%6p")
      EXPECT_EQ(fmt1(c.directive, reinterpret_cast<void*>(uintptr_t{c.argument})), c.output);
    else
      EXPECT_EQ(fmt1(c.directive, c.argument), c.output);
  }
}

TEST_F(Format, StringsWidthsAndCounts) {
  EXPECT_EQ(fmt1("%.2s", "abc"), "ab");
  EXPECT_EQ(fmt1("%5s", "ab"), "   ab");
  EXPECT_EQ(fmt1("%-5s|", "ab"), "ab   |");
  // A negative precision counts as zero here; a negative width, next, means left-justified in 6
  // columns.
  EXPECT_EQ(fmt1("%.*s", -3, "abc"), "");
  EXPECT_EQ(fmt1("%*d", -6, 1), "1     ");
  EXPECT_EQ(fmt1("%*d", 4, 1), "   1");
  EXPECT_EQ(fmt1("%.*d", 3, 1), "001");
  int stored = -1;
  EXPECT_EQ(fmt1("ab%nc", &stored), "abc");
  EXPECT_EQ(stored, 2);
  EXPECT_EQ(fmt1("%s %d:%d ", "x", 3, 5), "x 3:5 ");
}
#pragma GCC diagnostic pop

TEST_F(Format, FormatNumberRefusesBadBasesAndStoresNoNul) {
  char buf[8];
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(format_number(buf, buf + 8, 5, 1, -1, -1, 0), nullptr);
  EXPECT_EQ(format_number(buf, buf + 8, 5, 17, -1, -1, 0), nullptr);
  char* end = format_number(buf, buf + 8, 5, 2, -1, -1, 0);
  ASSERT_EQ(end, buf + 3);
  // 5 in base 2 is 101, and the untouched z behind it shows that no terminator is written.
  EXPECT_EQ(std::string(buf, 4), "101z");
}

TEST_F(Format, TruncatesAtTheDestination) {
  char buf[8];
  std::memset(buf, 'z', sizeof buf);
  char guard[8];
  std::memset(guard, 'g', sizeof guard);
  // Size 6 leaves room for five characters and the NUL, so "i686 and more" is cut after the blank.
  EXPECT_EQ(format_to_buffer(buf, 6, "i%d86 and more", 6), 5);
  EXPECT_STREQ(buf, "i686 ");
  EXPECT_EQ(buf[6], 'z');
  // A huge width must stop at the buffer too: three blanks fit and the digit is lost.
  EXPECT_EQ(format_to_buffer(buf, 4, "%99999999d", 1), 3);
  EXPECT_STREQ(buf, "   ");
  EXPECT_EQ(format_to_buffer(buf, 4, "%-2147483647d|", 1), 3);
  EXPECT_EQ(format_to_buffer(buf, 1, "abc"), 0);
  EXPECT_STREQ(buf, "");
  // With size 0 there is no room even for the terminator.
  EXPECT_EQ(format_to_buffer(buf, 0, "abc"), 0);
}

TEST_F(Format, ConPrintfCutsALongMessageAtItsBuffer) {
  std::string long_text(3000, 'q');
  int n = con_printf("%s%s", long_text.c_str(), "tail");
  // The 1023 characters plus a NUL fill 1024 bytes, so "tail" never appears.
  EXPECT_EQ(n, 1023);
  EXPECT_EQ(pc.teletype, std::string(1023, 'q'));
  pc.teletype.clear();
  // Counts the formatted text, 8 characters; the carriage return added on output is not included.
  EXPECT_EQ(con_printf("%d items\n", 3), 8);
  EXPECT_EQ(pc.teletype, "3 items\r\n");
}

}  // namespace
