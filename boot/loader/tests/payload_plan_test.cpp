#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

#include "unpack_fixture.h"

namespace {

using namespace fixture;

TEST(PayloadPlan, MemberHasTheFixedHeaderTheReaderExpects) {
  std::vector<uint8_t> data(10000, 'k');
  auto m = plan::gzip_member(data);
  ASSERT_GT(m.size(), 18u);
  auto h = get<gzip_member_header>(m, 0);
  EXPECT_EQ(h.id1, 0x1f);
  EXPECT_EQ(h.id2, 0x8b);
  EXPECT_EQ(h.cm, 8);
  EXPECT_EQ(h.flg, 0);
  EXPECT_EQ(h.mtime, 0u);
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
  for (auto& b : noise) b = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
  auto mz = plan::gzip_member(zeros), mn = plan::gzip_member(noise);
  auto z = plan::measure_inplace(mz.data(), mz.size());
  auto n = plan::measure_inplace(mn.data(), mn.size());
  ASSERT_TRUE(z.complete);
  ASSERT_TRUE(n.complete);
  EXPECT_EQ(z.unpacked, zeros.size());
  EXPECT_GE(z.max_lead, static_cast<int64_t>(zeros.size() - mz.size()));
  EXPECT_LT(n.max_lead, 1024);
}

TEST(PayloadPlan, BrokenMembersAreMeasuredAsFarAsTheyInflate) {
  auto m = plan::gzip_member(std::vector<uint8_t>(100000, 'x'));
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
  plan::KernelSpan span;
  std::string why;
  ASSERT_TRUE(plan::kernel_span(elf_image(segs, 0x4000), span, why)) << why;
  EXPECT_EQ(span.phys_base, phys_base);
  EXPECT_EQ(span.run_span, 0x208000u);
  EXPECT_FALSE(plan::kernel_span(elf_image({{pt_note, 0, 0, 0, 0}}, 0x1000), span, why));
  EXPECT_FALSE(plan::kernel_span(std::vector<uint8_t>(100, 0), span, why));
}

}  // namespace
