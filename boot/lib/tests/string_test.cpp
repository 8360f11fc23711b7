/*
 * Runs the boot string, number and memory routines on the host and compares them with fixed tables
 * or byte-by-byte expectations. Calls are qualified with boot:: because the C library has
 * functions of the same names. The copy and fill tests surround the target with known bytes, so
 * that a write outside the requested range shows up as well as a wrong byte inside it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "bootlib/string.h"

namespace {

struct ParseCase {
  const char* text;
  unsigned base;
  uint64_t value;
  size_t end;  // offset where the number stopped
};

TEST(ParseUnsigned, BaseDetectionDigitsAndStopPosition) {
  const ParseCase cases[] = {
      {"0x1f", 0, 31, 4},
      {"0X1F", 0, 31, 4},
      {"017", 0, 15, 3},
      {"019", 0, 1, 2},   // 9 is no octal digit
      {"0x", 0, 0, 1},    // no hex digit after 0x: octal 0, stops at the x
      {"0xg", 0, 0, 1},
      {"", 0, 0, 0},
      {"12abc", 0, 12, 2},
      {"1016", 0, 1016, 4},
      {"12abc", 16, 0x12abc, 5},
      {"0x", 16, 0, 2},   // a given base 16 skips the prefix whatever follows
      {"0Xff", 16, 255, 4},
      {"fF", 16, 255, 2},
      {"0x1f", 10, 0, 1},
      {"101", 2, 5, 3},
      {"102", 2, 2, 2},
      {"777", 8, 511, 3},
      {"18446744073709551615", 10, UINT64_MAX, 20},
      {"18446744073709551616", 10, 0, 20},  // 2^64 wraps to 0
      {"18446744073709551617", 10, 1, 20},
  };
  for (const auto& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(boot::parse_unsigned(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.text << " base " << c.base;
  }
  // A null end is allowed, and the stop position is then dropped.
  EXPECT_EQ(boot::parse_unsigned("42", nullptr, 0), 42u);
}

// There is no sign handling, so "-1" stops at once with 0; 4294967296 is 2^32 and wraps to 0 in 32
// bits.
TEST(ParseDecimal, LeadingDigitsWrapping) {
  EXPECT_EQ(boot::parse_decimal("123abc"), 123u);
  EXPECT_EQ(boot::parse_decimal(""), 0u);
  EXPECT_EQ(boot::parse_decimal("-1"), 0u);
  EXPECT_EQ(boot::parse_decimal("4294967295"), 4294967295u);
  EXPECT_EQ(boot::parse_decimal("4294967296"), 0u);
}

// The \x80 and \x7f rows hold because bytes compare as unsigned: 128 is above 127, though as a
// signed char it would be negative.
TEST(Strncmp, OrderAndLimits) {
  struct {
    const char *a, *b;
    size_t n;
    int expected;
  } cases[] = {
      {"ab", "ac", 1, 0}, {"ab", "ac", 2, -1}, {"ac", "ab", 2, 1}, {"ab", "abc", 5, -1},
      {"abc", "ab", 5, 1}, {"x", "y", 0, 0},   {"abc", "abc", 10, 0}, {"\x80", "\x7f", 1, 1},
      {"\x7f", "\x80", 1, -1}, {"", "", 3, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(boot::strncmp(c.a, c.b, c.n), c.expected) << c.a << " " << c.b << " " << c.n;
}

TEST(StringCompare, DifferenceIsSecondMinusFirst) {
  EXPECT_EQ(boot::string_compare("a", "b"), 1);
  EXPECT_EQ(boot::string_compare("b", "a"), -1);
  // The shorter string contributes its NUL, so the result is 'c' - 0.
  EXPECT_EQ(boot::string_compare("ab", "abc"), 'c');
  EXPECT_EQ(boot::string_compare("abc", "ab"), -'c');
  EXPECT_EQ(boot::string_compare("same", "same"), 0);
  EXPECT_EQ(boot::string_compare("\xff", "\x01"), 1 - 255);
}

TEST(Strstr, LowestMatchAndEmptyNeedle) {
  const char* abc = "abc";
  EXPECT_EQ(boot::strstr(abc, ""), abc);
  EXPECT_EQ(boot::strstr("ab", "abc"), nullptr);
  const char* aab = "aab";
  EXPECT_EQ(boot::strstr(aab, "ab"), aab + 1);
  const char* twice = "xcabcab";
  EXPECT_EQ(boot::strstr(twice, "cab"), twice + 1);
  EXPECT_EQ(boot::strstr(abc, "abc"), abc);
  EXPECT_EQ(boot::strstr(abc, "bd"), nullptr);
  EXPECT_EQ(boot::strstr("", "a"), nullptr);
}

TEST(Lengths, StrlenAndStrnlen) {
  EXPECT_EQ(boot::strlen(""), 0u);
  EXPECT_EQ(boot::strlen("abc"), 3u);
  EXPECT_EQ(boot::strnlen("abc", 2), 2u);
  EXPECT_EQ(boot::strnlen("abc", 10), 3u);
  EXPECT_EQ(boot::strnlen("abc", 0), 0u);
}

TEST(MemDiffers, EqualityOnly) {
  EXPECT_EQ(boot::mem_differs("abcd", "abcd", 4), 0);
  EXPECT_EQ(boot::mem_differs("abcd", "abce", 4), 1);
  EXPECT_EQ(boot::mem_differs("abce", "abcd", 4), 1);
  // The strings differ at offset 3, just past the length compared.
  EXPECT_EQ(boot::mem_differs("abcd", "abce", 3), 0);
}

TEST(Memcpy, OverlappingMoveToLowerAddress) {
  std::vector<uint8_t> buf(32);
  std::iota(buf.begin(), buf.end(), 0);
  // Source bytes 8 to 20 overlap target bytes 0 to 12. One quadword and then 5 single bytes are
  // copied upward, so each source byte is read before it is overwritten.
  EXPECT_EQ(boot::memcpy(buf.data(), buf.data() + 8, 13), buf.data());
  for (int i = 0; i < 13; ++i) EXPECT_EQ(buf[i], i + 8) << i;
  for (int i = 13; i < 32; ++i) EXPECT_EQ(buf[i], i) << i;
}

TEST(Memcpy, EverySizeAndAlignmentStaysInBounds) {
  for (size_t n = 0; n <= 40; ++n) {
    for (size_t misalign = 0; misalign < 8; ++misalign) {
      std::vector<uint8_t> src(64), dst(64, 0xee);
      // Source bytes run from 1 to 64, so a copied byte cannot equal the 0xee fill.
      std::iota(src.begin(), src.end(), 1);
      boot::memcpy(dst.data() + misalign, src.data() + 3, n);
      for (size_t i = 0; i < dst.size(); ++i) {
        bool inside = i >= misalign && i < misalign + n;
        EXPECT_EQ(dst[i], inside ? src[3 + i - misalign] : 0xee) << "n " << n << " at " << i;
      }
    }
  }
}

TEST(Memset, LowByteOfValueAndExactLength) {
  // The sizes fall on both sides of the 8-byte step: 7 is all single bytes, 8 is one quadword, 23
  // is two quadwords and 7 bytes. Of 0x141 only the low byte 0x41 is stored.
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 23u}) {
    std::vector<uint8_t> buf(32, 0xee);
    EXPECT_EQ(boot::memset(buf.data() + 1, 0x141, n), buf.data() + 1);
    for (size_t i = 0; i < buf.size(); ++i) EXPECT_EQ(buf[i], (i >= 1 && i <= n) ? 0x41 : 0xee) << n << " " << i;
  }
}

}  // namespace
