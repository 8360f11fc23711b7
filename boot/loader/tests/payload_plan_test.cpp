/*
 * Tests the build-time planning of the compressed kernel payload. It covers making gzip members
 * and measuring how far inflation in place runs ahead of its input, reading the kernel's load
 * segments from its ELF file, and choosing the offset at which the loader's copy is placed. The
 * last group covers picking among candidate members and checking that a member really holds the
 * kernel. Functions that can refuse return false and put the reason in a string, which the tests
 * compare with the expected text.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "unpack_fixture.h"

namespace {

using namespace fixture;

TEST(PayloadPlan, MemberHasTheFixedHeaderTheReaderExpects) {
  std::vector<uint8_t> data(10000, 'k');
  auto m = plan::gzip_member(data);
  // The fixed header takes 10 bytes and the trailer 8, so a longer member has deflate data between
  // them.
  ASSERT_GT(m.size(), 18u);
  auto h = get<gzip_member_header>(m, 0);
  EXPECT_EQ(h.id1, 0x1f);
  EXPECT_EQ(h.id2, 0x8b);
  EXPECT_EQ(h.cm, 8);
  // With no flag set there are no optional fields, and the deflate data starts right behind the
  // fixed header.
  EXPECT_EQ(h.flg, 0);
  EXPECT_EQ(uint32_t{h.mtime}, 0u);
  EXPECT_EQ(h.xfl, 2);
  EXPECT_EQ(h.os, 3);
  auto t = get<gzip_member_trailer>(m, m.size() - sizeof(gzip_member_trailer));
  EXPECT_EQ(t.isize, data.size());
  EXPECT_EQ(t.crc32, crc32(0, data.data(), static_cast<uInt>(data.size())));
}

TEST(PayloadPlan, LeadFollowsHowCompressibleTheDataIs) {
  // Zeros inflate far ahead of their input; random bytes (stored blocks) hardly at all.
  std::vector<uint8_t> zeros(1 << 20, 0), noise(1 << 20);
  uint32_t x = 1;
  // Takes the top byte because the low bits of such a generator modulo 2^32 repeat after short
  // periods. The fixed seed gives the same noise on each run.
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
  auto mz = plan::gzip_member(zeros), mn = plan::gzip_member(noise);
  auto z = plan::measure_inplace(mz.data(), mz.size());
  auto n = plan::measure_inplace(mn.data(), mn.size());
  ASSERT_TRUE(z.complete);
  ASSERT_TRUE(n.complete);
  EXPECT_EQ(z.unpacked, zeros.size());
  // At the end all output is written and at most the whole member has been read, so the lead there
  // is already at least this difference.
  EXPECT_GE(z.max_lead, static_cast<int64_t>(zeros.size() - mz.size()));
  EXPECT_LT(n.max_lead, 1024);
}

TEST(PayloadPlan, BrokenMembersAreMeasuredAsFarAsTheyInflate) {
  auto m = plan::gzip_member(std::vector<uint8_t>(100000, 'x'));
  // Cutting the member in half loses the trailer and the end of the deflate stream, but what is
  // left still yields some output.
  m.resize(m.size() / 2);
  auto r = plan::measure_inplace(m.data(), m.size());
  EXPECT_FALSE(r.complete);
  EXPECT_GT(r.unpacked, 0u);
  std::vector<uint8_t> junk(50, 0x33);
  EXPECT_FALSE(plan::measure_inplace(junk.data(), junk.size()).complete);
}

TEST(PayloadPlan, KernelSpanFromTheLoadSegments) {
  std::vector<Segment> segs = {{pt_load, 0x1000, phys_base, 0x1000, 0x1000},
                               {pt_note, 0x2000, 0x5000000, 0x10, 0x10},
                               {pt_load, 0x3000, phys_base + 0x200000, 0x100, 0x8000}};
  plan::Kernel k;
  std::string why;
  ASSERT_TRUE(plan::read_kernel(elf_image(segs, 0x4000), k, why)) << why;
  EXPECT_EQ(k.phys_base, phys_base);
  // The last segment starts 0x200000 above the base and takes 0x8000 bytes in memory, not just its
  // 0x100 in the file. Counting the note at 0x5000000 would make the span far larger.
  EXPECT_EQ(k.run_span, 0x208000u);
  ASSERT_EQ(k.loads.size(), 2u);
  EXPECT_EQ(k.loads[1].to, 0x200000u);
}

// Every kernel the loader could not start is refused with the problem named.
struct RefusedKernel {
  const char* what;
  std::function<std::vector<uint8_t>()> file;
  const char* why;
};

// Takes the image by value, so the change to its header never reaches the caller's copy.
std::vector<uint8_t> with_header(std::vector<uint8_t> image, const std::function<void(elf64_header&)>& change) {
  auto h = elf_header_of(image);
  change(h);
  put(image, 0, h);
  return image;
}
// The segments adjoin in memory, and the second needs more memory than it has file bytes. Rows
// built on this pair change a single header field, so that the refusal can be traced to it.
const std::vector<Segment> two = {{pt_load, 0x1000, phys_base, 0x1000, 0x1000},
                                  {pt_load, 0x2000, phys_base + 0x1000, 0x1000, 0x3000}};

const RefusedKernel refused[] = {
    {"no ELF at all", [] { return std::vector<uint8_t>(100, 0); }, "not an ELF file"},
    {"ELF32 file", [] { return with_header(elf_image(two, 0x3000), [](elf64_header& h) { h.e_ident[elf_ident_class] = 1; }); },
     "not an ELF64 file (class byte 1)"},
    {"class byte wrong, body 64-bit",
     [] { return with_header(elf_image(two, 0x3000), [](elf64_header& h) { h.e_ident[elf_ident_class] = 3; }); },
     "not an ELF64 file (class byte 3)"},
    {"big-endian", [] { return with_header(elf_image(two, 0x3000), [](elf64_header& h) { h.e_ident[elf_ident_data] = 2; }); },
     "not a little-endian ELF file"},
    {"another machine", [] { return with_header(elf_image(two, 0x3000), [](elf64_header& h) { h.e_machine = 3; }); },
     "not an x86-64 file (machine 3)"},
    {"no PT_LOAD", [] { return elf_image({{pt_note, 0x1000, phys_base, 0x10, 0x10}}, 0x2000); }, "no PT_LOAD segment"},
    {"segment past the file end", [] { return elf_image({{pt_load, 0x1000, phys_base, 0x2000, 0x2000}}, 0x2000); },
     "PT_LOAD segment 0 lies outside the file"},
    {"entry above the lowest p_paddr",
     [] { return with_header(elf_image(two, 0x3000), [](elf64_header& h) { h.e_entry = phys_base + 0x100; }); },
     "entry 0x1000100 is not the lowest p_paddr 0x1000000"},
    {"lowest p_paddr 1 MiB off a 2 MiB boundary",
     [] {
       auto i = elf_image({{pt_load, 0x1000, phys_base + 0x100000, 0x1000, 0x1000}}, 0x2000);
       // The entry moves along with the segment, so that it still equals the lowest p_paddr and
       // only the alignment is left to refuse.
       return with_header(i, [](elf64_header& h) { h.e_entry = phys_base + 0x100000; });
     },
     "lowest p_paddr 0x1100000 is not a multiple of 2 MiB"},
    {"segments overlapping in memory",
     [] {
       // The first segment's file bytes end at 0x1001000, but its memory runs to 0x1002000, so the
       // second one at 0x1001800 overlaps only the part without file bytes.
       return elf_image({{pt_load, 0x1000, phys_base, 0x1000, 0x2000}, {pt_load, 0x2000, phys_base + 0x1800, 0x800, 0x800}},
                        0x3000);
     },
     "PT_LOAD segments at 0x1000000 and 0x1001800 overlap"},
    {"segments trading places",
     [] {
       // With the file unpacked at the output address, the first segment's target at 0x3000 holds
       // the second's file bytes, and the second's target at 0x1000 holds the first's. Whichever
       // is moved first destroys the other. The third segment supplies the lowest p_paddr.
       return elf_image({{pt_load, 0x1000, phys_base + 0x3000, 0x1000, 0x1000},
                         {pt_load, 0x3000, phys_base + 0x1000, 0x1000, 0x1000},
                         {pt_load, 0x4000, phys_base, 0x100, 0x100}},
                        0x5000);
     },
     "its segments cannot be moved into place in any order the loader uses"},
};

TEST(PayloadPlan, KernelsTheLoaderCannotStartAreRefused) {
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    plan::Kernel k;
    std::string why;
    EXPECT_FALSE(plan::read_kernel(c.file(), k, why));
    // Only the beginning is compared, so a message may go on with further detail.
    EXPECT_EQ(why.substr(0, std::strlen(c.why)), c.why);
  }
}

// The copy offset keeps in-place inflation safe and puts each segment's file bytes where placement
// may write: below the payload's end or above the loader's span.
struct CopyOffsetCase {
  const char* what;
  std::vector<plan::LoadSegment> loads;
  int64_t excess;
  uint64_t want;
};
constexpr plan::LoaderLink link = {0x400, 0x10000, 0x30000};  // payload ends at copy + 0x10400

// The offset is a whole number of pages, at least one. A lead of 0x5401 needs copy + 0x400 to
// reach it, so 0x5001 is rounded up to 0x6000. A segment ending at 0x21000 needs copy + 0x10400 to
// reach that, so 0x10c00 becomes 0x11000. One starting at 0x40000 already lies above 0x1000 +
// 0x30000 and needs no move.
const CopyOffsetCase copy_offsets[] = {
    {"small kernel, no lead: one page", {{0x1000, 0, 0x1000, 0x1000}}, 0, 0x1000},
    {"lead beyond the payload offset", {{0x1000, 0, 0x1000, 0x1000}}, 0x5401, 0x6000},
    {"segment inside the loader's span: the copy moves up until it lies below the payload's end",
     {{0x1000, 0, 0x1000, 0x1000}, {0x2000, 0x20000, 0x1000, 0x1000}}, 0, 0x11000},
    {"segment above the loader's span at the first choice", {{0x1000, 0, 0x1000, 0x1000}, {0x2000, 0x40000, 0x100, 0x100}},
     0, 0x1000},
    {"segment reaching into the span from below", {{0x1000, 0, 0x11800, 0x11800}}, 0, 0x2000},
};

TEST(PayloadPlan, CopyOffsetServesEverySegment) {
  for (const auto& c : copy_offsets) {
    SCOPED_TRACE(c.what);
    plan::Kernel k;
    k.loads = c.loads;
    k.run_span = 0x100000;
    uint64_t offset = 0;
    std::string why;
    ASSERT_TRUE(plan::choose_copy_offset(k, c.excess, link, offset, why)) << why;
    EXPECT_EQ(offset, c.want);
  }
  plan::Kernel huge;
  // This is 2^32, one more than a 32-bit field can hold. There are no segments and no lead, so the
  // size alone causes the refusal.
  huge.run_span = 0x100000000ull;
  uint64_t offset;
  std::string why;
  EXPECT_FALSE(plan::choose_copy_offset(huge, 0, link, offset, why));
  EXPECT_EQ(why, "init_size 0x100000000 does not fit its 32-bit header field");
}

}  // namespace

namespace {

TEST(PayloadPlan, ChosenPayloadIsTheSmallestMemberAndOfEqualSizesTheFirst) {
  struct Case {
    std::vector<size_t> sizes;
    size_t want;
  };
  const Case cases[] = {
      {{100}, 0},
      {{101, 100, 90, 95}, 2},
      {{90, 100, 90}, 0},
      {{100, 95, 95, 96}, 1},
  };
  for (const auto& c : cases) {
    std::vector<plan::Candidate> candidates;
    // The bytes are zeros, not real members, and the encoder name is the same throughout, so only
    // size and position can decide.
    for (size_t bytes : c.sizes) candidates.push_back({"encoder", std::vector<uint8_t>(bytes)});
    EXPECT_EQ(plan::choose_payload(candidates), c.want) << "case with " << c.sizes.size() << " members";
  }
}

TEST(PayloadPlan, MemberTimeIsClearedAndTheMemberStillHoldsTheData) {
  std::vector<uint8_t> data(5000, 'q');
  auto m = plan::gzip_member(data);
  // gzip_member already writes a zero time, so a nonzero one has to be put in for the clearing to
  // show.
  const uint8_t stamp[4] = {0x12, 0x34, 0x56, 0x78};
  std::memcpy(m.data() + offsetof(gzip_member_header, mtime), stamp, sizeof stamp);
  auto before = m;
  plan::clear_member_time(m);
  gzip_member_header h;
  std::memcpy(&h, m.data(), sizeof h);
  EXPECT_EQ(uint32_t{h.mtime}, 0u);
  EXPECT_TRUE(std::equal(m.begin() + sizeof h, m.end(), before.begin() + sizeof h));  // only MTIME changes
  // The trailer's CRC covers the unpacked data and not the header, so it still matches after the
  // time is cleared.
  EXPECT_TRUE(plan::member_holds(m, data));
}

TEST(PayloadPlan, OnlyPlainMembersThatInflateToTheKernelAreCandidates) {
  std::vector<uint8_t> data(5000, 'q');
  auto m = plan::gzip_member(data);
  EXPECT_TRUE(plan::member_holds(m, data));
  auto named = m;
  // Only the flag is set and no comment is inserted; a member that announces an optional field
  // must be refused.
  named[offsetof(gzip_member_header, flg)] = gzip_flag_fcomment;
  EXPECT_FALSE(plan::member_holds(named, data));
  auto bad_crc = m;
  // The trailer is the CRC followed by the length, 4 bytes each, so this flips a bit in the CRC's
  // first byte.
  bad_crc[m.size() - 8] ^= 1;
  EXPECT_FALSE(plan::member_holds(bad_crc, data));
  // The member is intact and the length still agrees, so only comparing the contents can tell the
  // two apart.
  data[10] = 'r';
  EXPECT_FALSE(plan::member_holds(m, data));
}

}  // namespace
