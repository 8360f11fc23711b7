#include <functional>

#include "unpack_fixture.h"

namespace {

using namespace fixture;

// A kernel image in the shape the loader meets: the first PT_LOAD at file offset 0x1000 moves over
// the ELF header, a later one has p_memsz above p_filesz, a note segment lies between them.
const std::vector<Segment> typical = {
    {pt_load, 0x1000, phys_base, 0x1800, 0x1800},
    {pt_note, 0x2800, phys_base + 0x1800, 0x40, 0x40},
    {pt_load, 0x3000, phys_base + 0x2000, 0x1200, 0x5000},
    {pt_load, 0x5000, phys_base + 0x3400, 0x900, 0x900},
};
constexpr size_t typical_bytes = 0x6000;
constexpr size_t gap = 8u << 20;

using Unpack = UnpackTest;

TEST_F(Unpack, PlacesLoadSegmentsAndReturnsTheOutputAddress) {
  auto image = elf_image(typical, typical_bytes);
  ASSERT_FALSE(run(gzip(image), gap)) << message();
  EXPECT_EQ(returned, arena);
  auto want = placed(image, typical);
  EXPECT_EQ(0, std::memcmp(arena, want.data(), want.size()));
  // Beyond the image the buffer keeps what it held: the loader clears no p_memsz tail.
  EXPECT_EQ(arena[typical_bytes], arena_fill);
  // The heap is empty again and nothing was written to the screen.
  EXPECT_EQ(heap_live_count, 0u);
  EXPECT_EQ(heap_next, heap_start);
  EXPECT_EQ(screen->row(2), "");
}

TEST_F(Unpack, SegmentsWithoutFileBytesOrOfOtherTypesMoveNothing) {
  // No PT_LOAD at all, and a PT_LOAD whose p_filesz is 0 (its bogus offset is never read).
  for (const auto& segs : {std::vector<Segment>{{pt_note, 0x1000, phys_base, 0x100, 0x100}},
                           std::vector<Segment>{{pt_load, 0xfffffff0, phys_base, 0, 0x1000}},
                           std::vector<Segment>{}}) {
    auto image = elf_image(segs, 0x2000);
    ASSERT_FALSE(run(gzip(image), gap)) << message();
    EXPECT_EQ(returned, arena);
    EXPECT_EQ(0, std::memcmp(arena, image.data(), image.size()));
    again();
  }
}

// A segment linked above the loader's copy but within init_size is placed there, and one linked a
// little above its own file offset moves up without being smeared.
TEST_F(Unpack, SegmentsMayMoveUpOutsideTheLoader) {
  std::vector<Segment> segs = {{pt_load, 0x1000, phys_base + (13u << 20), 0x1000, 0x1000},
                               {pt_load, 0x2000, phys_base + 0x2100, 0x1000, 0x1000}};
  auto image = elf_image(segs, 0x4000);
  ASSERT_FALSE(run(gzip(image), gap)) << message();
  EXPECT_EQ(0, std::memcmp(arena + (13u << 20), image.data() + 0x1000, 0x1000));
  EXPECT_EQ(0, std::memcmp(arena + 0x2100, image.data() + 0x2000, 0x1000));
}

TEST_F(Unpack, FileNameIsSkippedOtherOptionalFieldsAreNot) {
  auto image = elf_image(typical, typical_bytes);
  ASSERT_FALSE(run(with_name(gzip(image), "sample_kernel.elf"), gap)) << message();
  EXPECT_EQ(0, std::memcmp(arena, placed(image, typical).data(), typical_bytes));

  // FEXTRA, FCOMMENT and FHCRC are not looked at: the deflate body still follows the fixed header.
  auto member = gzip(image);
  member[3] = 0x04 | 0x10 | 0x02;
  ASSERT_FALSE(run(member, gap)) << message();
  EXPECT_EQ(0, std::memcmp(arena, placed(image, typical).data(), typical_bytes));
}

TEST_F(Unpack, TrailerIsNotChecked) {
  auto image = elf_image(typical, typical_bytes);
  auto member = gzip(image);
  for (size_t i = member.size() - 8; i < member.size(); ++i) member[i] ^= 0x5a;
  ASSERT_FALSE(run(member, gap)) << message();
  EXPECT_EQ(0, std::memcmp(arena, placed(image, typical).data(), typical_bytes));
}

TEST_F(Unpack, OutputAddressChecks) {
  auto member = gzip(elf_image(typical, typical_bytes));
  // 1 MiB past a 2 MiB boundary.
  ASSERT_TRUE(run(member, gap, arena + 0x100000));
  EXPECT_EQ(message(), "Destination address inappropriately aligned");
  // Aligned but above the limit; the address is never touched.
  again();
  ASSERT_TRUE(run(member, gap, reinterpret_cast<uint8_t*>(0x400000000000ull)));
  EXPECT_EQ(message(), "Destination address too large");
  EXPECT_TRUE(framed());
}

struct FailureCase {
  const char* what;
  std::function<std::vector<uint8_t>()> member;
  const char* message;
  int64_t heap_used = -1;  // bytes of the heap already taken when unpacking starts
  size_t gap = 8u << 20;
};

std::vector<uint8_t> truncated(size_t keep) {
  auto m = gzip(elf_image(typical, typical_bytes));
  m.resize(keep);
  return m;
}

std::vector<uint8_t> image_member(std::vector<uint8_t> image) { return gzip(image); }

const FailureCase failures[] = {
    {"heap too small for the stream record (payload not even gzip)",
     [] { return std::vector<uint8_t>(64, 0x41); }, "Out of memory while allocating z_stream",
     LOADER_HEAP_BYTES - 0x40},
    {"heap too small for the inflater's state (payload not even gzip)",
     [] { return std::vector<uint8_t>(64, 0x41); }, "Out of memory while allocating workspace",
     LOADER_HEAP_BYTES - 0x400},
    {"nine bytes", [] { return std::vector<uint8_t>{0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0}; }, "Not a gzip file"},
    {"wrong magic", [] { auto m = truncated(64); m[1] = 0x8c; return m; }, "Not a gzip file"},
    {"not deflate", [] { auto m = truncated(64); m[2] = 7; return m; }, "Not a gzip file"},
    {"file name up to the end", [] { auto m = header_only(0x08); m.push_back('a'); m.push_back('b'); return m; },
     "header error"},
    {"exactly the fixed header", [] { return header_only(); }, "read error"},
    {"cut inside the deflate stream", [] { return truncated(100); }, "read error"},
    {"reserved block type", [] { auto m = header_only(); m.push_back(0x07); m.push_back(0); return m; },
     "uncompression error"},
    {"FEXTRA field present: its length bytes are read as deflate data (0x07: reserved block type)",
     [] {
       auto m = gzip(elf_image(typical, typical_bytes));
       m[3] = 0x04;
       std::vector<uint8_t> extra = {0x07, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g'};
       m.insert(m.begin() + 10, extra.begin(), extra.end());
       return m;
     },
     "uncompression error"},
    {"not an ELF image", [] { return gzip(std::vector<uint8_t>(0x3000, 0x90)); }, "Kernel is not a valid ELF file"},
    {"shorter than an ELF header", [] { return gzip({0x7f, 'E', 'L', 'F', 2, 1}); },
     "Kernel is not a valid ELF file"},
    {"program header table larger than the heap",
     [] { return image_member(elf_image(typical, typical_bytes, 64, 0xffff)); }, "Failed to allocate space for phdrs"},
    {"program header table past the image end",
     [] { return image_member(elf_image(typical, typical_bytes, typical_bytes - 100)); },
     "Program headers lie outside the kernel image"},
    {"program header offset far out",
     [] { auto i = elf_image(typical, typical_bytes); put64(i, 0x20, ~0ull - 8); return image_member(i); },
     "Program headers lie outside the kernel image"},
    {"segment source past the image end",
     [] { return image_member(elf_image({{pt_load, typical_bytes - 0x10, phys_base, 0x20, 0x20}}, typical_bytes)); },
     "Kernel segment lies outside the kernel image"},
    {"segment source wrapping around",
     [] { return image_member(elf_image({{pt_load, 0x1000, phys_base, ~0ull - 0x800, 0}}, typical_bytes)); },
     "Kernel segment lies outside the kernel image"},
    {"segment linked below the kernel base",
     [] { return image_member(elf_image({{pt_load, 0x1000, phys_base - 0x1000, 0x100, 0x100}}, typical_bytes)); },
     "Kernel segment destination out of range"},
    {"segment reaching past the payload into the loader",
     [] { return image_member(elf_image({{pt_load, 0x1000, phys_base + (9u << 20), 0x100, 0x100}}, typical_bytes)); },
     "Kernel segment destination out of range"},
    {"segment starting below the loader's end and reaching above it",
     [] { return image_member(elf_image({{pt_load, 0x1000, phys_base + (12u << 20) - 8, 0x100, 0x100}}, typical_bytes)); },
     "Kernel segment destination out of range"},
    {"segment reaching past init_size",
     [] { return image_member(elf_image({{pt_load, 0x1000, phys_base + (16u << 20) - 0x80, 0x100, 0x100}}, typical_bytes)); },
     "Kernel segment destination out of range"},
    {"output catching up with the payload",
     [] { return gzip(elf_image(typical, 1u << 20)); }, "Unpacked kernel would overwrite its payload", -1, 0x1000},
};

TEST_F(Unpack, EveryFailureHaltsWithItsMessage) {
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    if (c.heap_used >= 0) heap_next = reinterpret_cast<uint64_t>(heap.data()) + static_cast<uint64_t>(c.heap_used);
    auto member = c.member();
    ASSERT_TRUE(run(member, c.gap));
    EXPECT_EQ(message(), c.message);
    EXPECT_TRUE(framed());
    // Nothing at or past the payload's end was written: there the loader's live data begins.
    for (size_t i = c.gap + member.size(); i < c.gap + member.size() + 4096; ++i)
      ASSERT_EQ(arena[i], arena_fill) << "byte " << i;
    again();
  }
}

TEST_F(Unpack, MessageGoesToTheSerialPortTheCommandLineNames) {
  sim::Uart16550 uart(0x3f8);
  set_cmdline("quiet earlyprintk=ttyS0,115200");
  ASSERT_TRUE(run(header_only(), gap));
  EXPECT_EQ(uart.text(), "\r\n\r\nread error\r\n\r\n -- System halted");
  EXPECT_EQ(message(), "read error");
}

TEST_F(Unpack, SentinelClearsTheUnsetFieldsBeforeTheCommandLineIsRead) {
  sim::Uart16550 uart(0x3f8);
  auto* bytes = reinterpret_cast<uint8_t*>(&params);
  for (const auto& r : sentinel_clear_ranges) std::memset(bytes + r.first, 0xaa, r.last - r.first + 1u);
  params.sentinel = 0xff;
  // ext_cmd_line_ptr now holds 0xaaaaaaaa: read before the clearing it would point into nothing.
  set_cmdline("earlyprintk=ttyS0");
  params.ext_cmd_line_ptr = 0xaaaaaaaa;
  ASSERT_TRUE(run(header_only(), gap));
  EXPECT_EQ(uart.text(), "\r\n\r\nread error\r\n\r\n -- System halted");
  for (const auto& r : sentinel_clear_ranges)
    for (unsigned i = r.first; i <= r.last; ++i) ASSERT_EQ(bytes[i], 0) << "offset " << i;
}

TEST_F(Unpack, WithoutSentinelTheRecordIsLeftAsItIs) {
  params.unused_cd0[0] = 0x5a;
  params.kbd_status = 0x12;
  ASSERT_TRUE(run(header_only(), gap));
  EXPECT_EQ(params.unused_cd0[0], 0x5a);
  EXPECT_EQ(params.kbd_status, 0x12);
}

// The build's planning and the reader's bound agree: the payload at the distance the planner asks
// for unpacks, and at a smaller one the reader stops before it overwrites an unread byte.
TEST_F(Unpack, InPlaceDistanceFromThePlannerIsEnough) {
  // Mostly compressible, with an incompressible stretch, so the output runs well ahead of the input.
  std::vector<Segment> segs = {{pt_load, 0x1000, phys_base, 0x17f000, 0x17f000}};
  auto image = elf_image(segs, 0x180000);
  uint32_t x = 12345;
  for (size_t i = 0x100000; i < 0x140000; ++i) image[i] = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 24);
  for (size_t i = 0x140000; i < 0x180000; ++i) image[i] = static_cast<uint8_t>(i / 4096);
  auto member = gzip(image);
  auto in = plan::measure_inplace(member.data(), member.size());
  ASSERT_TRUE(in.complete);
  ASSERT_EQ(in.unpacked, image.size());
  ASSERT_GT(in.max_lead, 0);

  size_t enough = static_cast<size_t>(in.max_lead) + 1;
  ASSERT_FALSE(run(member, enough)) << message();
  EXPECT_EQ(0, std::memcmp(arena, placed(image, segs).data(), image.size()));

  again();
  ASSERT_TRUE(run(member, enough / 2));
  EXPECT_EQ(message(), "Unpacked kernel would overwrite its payload");
}

}  // namespace
