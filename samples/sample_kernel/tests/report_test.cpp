/*
 * Checks two things the sample kernel relies on: the one-line text format_report makes from a
 * findings record, and the segment CRC that counts a hole as zeros. The report tests start from
 * one passing record, change the fields under test, and compare the whole line or a piece of it
 * with fixed text. The checksum test writes real zeros into a copy of the bytes and expects the
 * plain CRC of that copy to equal the CRC taken with a hole.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report.h"
#include "segment_sums.h"

namespace sample {
namespace {

// Fields not set here stay zero from f{}, and the line shows them as efi=none, fb=0x0:0x0x0 and
// setup_data_types=none. A test that needs other values changes its own copy.
findings base_findings() {
  findings f{};
  f.ok = true;
  f.entry = 0x1000000;
  f.boot_params = 0x7000;
  f.version = 0x20d;
  f.cmdline = "console=ttyS0 quiet";
  f.cmdline_max = 4096;
  f.e820_entries = 6;
  f.initrd_address = 0x7f00000;
  f.initrd_bytes = 0x1234;
  f.initrd_crc = 0xcbf43926;
  f.video_type = 1;
  f.video_mode = 3;
  f.text_cols = 80;
  f.text_rows = 25;
  return f;
}

// The returned count must equal strlen, so it leaves out the terminator. Size must be at least 1,
// because strlen needs a terminator to stop at.
std::string format(const findings& f, size_t size = 8192) {
  std::vector<char> out(size);
  const size_t n = format_report(f, out.data(), out.size());
  EXPECT_EQ(n, strlen(out.data()));
  return out.data();
}

// Compares the entire line, so order, spacing and number style are all fixed: version is padded to
// four hex digits (0x20d gives 0x020d), initrd_crc has no 0x, and a passing record has no failed=
// field.
TEST(SampleReport, OneLineWithTheContractFields) {
  EXPECT_EQ(format(base_findings()),
            "sample kernel: ok entry=0x1000000 boot_params=0x7000 version=0x020d cmdline=\"console=ttyS0 quiet\" "
            "e820=6 initrd=0x7f00000+0x1234 initrd_crc=cbf43926 video_type=0x01 efi=none video_mode=0x03 "
            "text=80x25 fb=0x0:0x0x0 vid_mode=0x0000 cursor=0,0 alt_mem_k=0 eddbuf_entries=0 "
            "edd_mbr_sig_buf_entries=0 fb_size=0x0 fb_line_bytes=0 setup_data=0 setup_data_types=none\n");
}

TEST(SampleReport, LaterFieldsFollowTheFrameBufferInOrder) {
  findings f = base_findings();
  f.fb_base = 0x80000000;
  f.fb_width = 1280;
  f.fb_height = 800;
  f.fb_depth = 32;
  f.vid_mode = 0xfffd;
  f.cursor_col = 79;
  f.cursor_row = 24;
  // Given in hex but printed in decimal: 0x7fc00 is 523264.
  f.alt_mem_k = 0x7fc00;
  f.eddbuf_entries = 1;
  f.edd_mbr_sig_buf_entries = 2;
  f.fb_size = 0x3e8000;
  f.fb_line_bytes = 5120;
  f.setup_data_count = 2;
  f.setup_data_types[0] = 3;
  f.setup_data_types[1] = 1;
  const std::string line = format(f);
  EXPECT_NE(line.find(" text=80x25 fb=0x80000000:1280x800x32 vid_mode=0xfffd cursor=79,24 alt_mem_k=523264 "
                      "eddbuf_entries=1 edd_mbr_sig_buf_entries=2 fb_size=0x3e8000 fb_line_bytes=5120 "
                      "setup_data=2 setup_data_types=3,1\n"),
            std::string::npos)
      << line;
}

TEST(SampleReport, SetupDataListIsShownUpToItsBound) {
  findings f = base_findings();
  f.setup_data_count = setup_data_shown + 5;  // what the kernel never stores; the line stays bounded
  // Each slot holds its own index, so a skipped, repeated or swapped entry changes the expected
  // list.
  for (unsigned i = 0; i < setup_data_shown; ++i) f.setup_data_types[i] = i;
  f.ok = false;
  f.failed = "setup_data_list";
  const std::string line = format(f);
  std::string types;
  for (unsigned i = 0; i < setup_data_shown; ++i) types += (i ? "," : "") + std::to_string(i);
  EXPECT_NE(line.find(" setup_data=" + std::to_string(setup_data_shown) + " setup_data_types=" + types +
                      " failed=setup_data_list\n"),
            std::string::npos)
      << line;
}

TEST(SampleReport, FailureNamesTheChecksAndEfiSignatureShows) {
  findings f = base_findings();
  f.ok = false;
  f.failed = "segments,output_address";
  memcpy(f.efi_signature, "EL64", 4);
  const std::string line = format(f);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(line.rfind("sample kernel: fail entry=", 0), 0u) << line;
  EXPECT_NE(line.find(" efi=EL64 "), std::string::npos) << line;
  EXPECT_NE(line.find(" failed=segments,output_address\n"), std::string::npos) << line;
}

TEST(SampleReport, CommandLineStaysOneQuotedField) {
  struct quoting {
    const char* cmdline;
    size_t max;
    const char* shown;
  } const cases[] = {
      {nullptr, 4096, "cmdline=\"\""},
      {"", 4096, "cmdline=\"\""},
      {"a\"b\\c", 4096, "cmdline=\"a\\\"b\\\\c\""},
      {"x\ny\x01\xff", 4096, "cmdline=\"x\\x0ay\\x01\\xff\""},
      {"abcdef", 3, "cmdline=\"abc\""},  // never reads past the bound
  };
  for (const quoting& q : cases) {
    findings f = base_findings();
    f.cmdline = q.cmdline;
    f.cmdline_max = q.max;
    const std::string line = format(f);
    // The space before and " e820=" after pin both ends of the field, so text left over past the
    // closing quote fails too.
    EXPECT_NE(line.find(std::string(" ") + q.shown + " e820="), std::string::npos) << line;
    // The only newline is the line's last character; one inside the command line must come out as
    // \x0a.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

TEST(SampleReport, ShortBufferIsCutAndTerminated) {
  char out[20];
  // Filled with nonzero bytes so that a missing terminator can't pass by luck.
  memset(out, 'z', sizeof out);
  const size_t n = format_report(base_findings(), out, sizeof out);
  // The result counts what was stored, not what the full line needs: 19 characters and the NUL
  // fill the 20 bytes.
  EXPECT_EQ(n, sizeof out - 1);
  EXPECT_EQ(std::string(out), "sample kernel: ok e");
}

TEST(SegmentSums, StandardCrcAndHoleCountsAsZero) {
  const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // 0xcbf43926 is the published check value of CRC-32 for the digits 1 to 9.
  EXPECT_EQ(crc32_finish(crc32_feed(crc32_start, check, 9)), 0xcbf43926u);

  std::vector<uint8_t> seg(100, 0x5a), zeroed = seg;
  memset(zeroed.data() + 40, 0, 20);
  const uint32_t want = crc32_finish(crc32_feed(crc32_start, zeroed.data(), zeroed.size()));
  memset(seg.data() + 40, 0xee, 20);  // the table after sealing
  EXPECT_EQ(crc32_with_hole(seg.data(), seg.size(), seg.data() + 40, 20), want);
  // A hole overlapping either end, or lying outside, is clipped to the segment.
  std::vector<uint8_t> head = seg;
  // The segment is [10, 40) and the hole [5, 20), so only [10, 20) counts as zero.
  memset(head.data() + 10, 0, 10);
  EXPECT_EQ(crc32_with_hole(seg.data() + 10, 30, seg.data() + 5, 15),
            crc32_finish(crc32_feed(crc32_start, head.data() + 10, 30)));
  std::vector<uint8_t> tail = seg;
  // Here the hole [35, 55) passes the segment's end at 40, leaving five zero bytes.
  memset(tail.data() + 35, 0, 5);
  EXPECT_EQ(crc32_with_hole(seg.data() + 10, 30, seg.data() + 35, 20),
            crc32_finish(crc32_feed(crc32_start, tail.data() + 10, 30)));
  // The hole starts at 40, beyond the segment's end at 30, so the plain CRC is expected.
  EXPECT_EQ(crc32_with_hole(seg.data(), 30, seg.data() + 40, 20),
            crc32_finish(crc32_feed(crc32_start, seg.data(), 30)));
}

}  // namespace
}  // namespace sample
