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

// Layouts whose segments move up and down by various distances, listed in an order in which moving
// them one after another would overwrite a source not yet moved.
struct LayoutCase {
  const char* what;
  std::vector<Segment> segs;
  size_t bytes;
};
const LayoutCase layouts[] = {
    {"packed file offsets: code moves down, the rest up (ld -n)",
     {{pt_load, 0x120, phys_base, 0x1000, 0x1000},
      {pt_load, 0x1120, phys_base + 0x2000, 0x1000, 0x1000},
      {pt_load, 0x2120, phys_base + 0x3000, 0x1800, 0x4000}},
     0x4000},
    {"up by less than a chunk of the move routine, down by a few bytes",
     {{pt_load, 0x1008, phys_base + 0x1000, 0x800, 0x800},
      {pt_load, 0x2000, phys_base + 0x2010, 0x1fff, 0x1fff}},
     0x5000},
    {"table order with the upper segment first",
     {{pt_load, 0x3000, phys_base + 0x8000, 0x2000, 0x2000},
      {pt_load, 0x1000, phys_base, 0x1000, 0x1000},
      {pt_load, 0x2000, phys_base + 0x3000, 0x1000, 0x1000}},
     0x6000},
    {"one large move up by one page",
     {{pt_load, 0x1000, phys_base + 0x2000, 0x40000, 0x40000}}, 0x42000},
    // Every segment the same distance above its destination: the segments inflate straight into place,
    // whether the distance ends inside the headers' buffer, at a page or beyond a large gap.
    {"all a page above their destinations",
     {{pt_load, 0x1000, phys_base, 0x1800, 0x1800}, {pt_load, 0x3000, phys_base + 0x2000, 0x800, 0x4000}}, 0x4000},
    {"all 0x120 above their destinations",
     {{pt_load, 0x120, phys_base, 0x1000, 0x1000}, {pt_load, 0x2120, phys_base + 0x2000, 0x900, 0x900}}, 0x3000},
    {"all 0x10000 above their destinations",
     {{pt_load, 0x10000, phys_base, 0x1000, 0x1000}, {pt_load, 0x12000, phys_base + 0x2000, 0x900, 0x900}}, 0x13000},
};

TEST_F(Unpack, SegmentsArePlacedInAnOrderThatOverwritesNoUnmovedSource) {
  for (const auto& c : layouts) {
    SCOPED_TRACE(c.what);
    auto image = elf_image(c.segs, c.bytes);
    ASSERT_FALSE(run(gzip(image), gap)) << message();
    auto want = placed(image, c.segs);
    for (const auto& seg : c.segs)
      EXPECT_EQ(0, std::memcmp(arena + seg.paddr - phys_base, want.data() + seg.paddr - phys_base, seg.filesz));
    again();
  }
}

// Sharing one distance is not enough when the headers' buffer does not hold the program header table:
// then the image inflates as a whole and the segments move.
TEST_F(Unpack, ProgramHeadersBeyondTheHeadersBufferArePlacedByMoving) {
  std::vector<Segment> segs = {{pt_load, 0x1000, phys_base, 0x1000, 0x1000}};
  auto image = elf_image(segs, 0x4000, 0x3000);
  ASSERT_FALSE(run(gzip(image), gap)) << message();
  EXPECT_EQ(0, std::memcmp(arena, image.data() + 0x1000, 0x1000));
}

TEST_F(Unpack, SegmentWithoutFileBytesIsSkipped) {
  std::vector<Segment> segs = {{pt_load, 0xfffffff0, phys_base + 0x4000, 0, 0x1000},
                               {pt_load, 0x1000, phys_base, 0x1000, 0x1000}};
  auto image = elf_image(segs, 0x2000);
  ASSERT_FALSE(run(gzip(image), gap)) << message();
  EXPECT_EQ(returned, arena);
  EXPECT_EQ(0, std::memcmp(arena, image.data() + 0x1000, 0x1000));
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
  member[offsetof(gzip_member_header, flg)] = gzip_flag_fextra | gzip_flag_fcomment | gzip_flag_fhcrc;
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
  if (keep < m.size()) m.resize(keep);
  return m;
}

// The typical image in stored blocks, with one bit of a stored byte flipped: the stream stays valid
// and inflates to an image that differs from the packed one in that bit.
std::vector<uint8_t> stored_member_with_flip() {
  auto image = elf_image(typical, typical_bytes);
  z_stream z{};
  deflateInit2(&z, 0, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> m(deflateBound(&z, image.size()));
  z.next_in = image.data();
  z.avail_in = static_cast<uInt>(image.size());
  z.next_out = m.data();
  z.avail_out = static_cast<uInt>(m.size());
  deflate(&z, Z_FINISH);
  m.resize(z.total_out);
  deflateEnd(&z);
  m[m.size() / 2] ^= 0x10;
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
    {"nine bytes", [] { auto m = header_only(); m.pop_back(); return m; }, "Not a gzip file"},
    {"wrong magic", [] { auto m = truncated(64); m[offsetof(gzip_member_header, id2)] = 0x8c; return m; }, "Not a gzip file"},
    {"not deflate", [] { auto m = truncated(64); m[offsetof(gzip_member_header, cm)] = 7; return m; }, "Not a gzip file"},
    {"file name up to the end", [] { auto m = header_only(0x08); m.push_back('a'); m.push_back('b'); return m; },
     "header error"},
    {"exactly the fixed header", [] { return header_only(); }, "read error"},
    {"cut inside the deflate stream", [] { return truncated(100); }, "read error"},
    {"reserved block type", [] { auto m = header_only(); m.push_back(0x07); m.push_back(0); return m; },
     "uncompression error"},
    {"FEXTRA field present: its length bytes are read as deflate data (0x07: reserved block type)",
     [] {
       auto m = gzip(elf_image(typical, typical_bytes));
       m[offsetof(gzip_member_header, flg)] = gzip_flag_fextra;
       std::vector<uint8_t> extra = {0x07, 0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g'};
       m.insert(m.begin() + sizeof(gzip_member_header), extra.begin(), extra.end());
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
     [] {
       auto i = elf_image(typical, typical_bytes);
       auto h = elf_header_of(i);
       h.e_phoff = ~0ull - 8;
       put(i, 0, h);
       return image_member(i);
     },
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
    {"no PT_LOAD entry", [] { return image_member(elf_image({{pt_note, 0x1000, phys_base, 0x100, 0x100}}, 0x2000)); },
     "Kernel has no loadable segment"},
    {"empty program header table", [] { return image_member(elf_image({}, 0x2000)); }, "Kernel has no loadable segment"},
    {"only a PT_LOAD without file bytes",
     [] { return image_member(elf_image({{pt_load, 0x1000, phys_base, 0, 0x1000}}, 0x2000)); },
     "Kernel has no loadable segment"},
    {"destinations overlapping",
     [] {
       return image_member(elf_image({{pt_load, 0x1000, phys_base, 0x1000, 0x1000},
                                      {pt_load, 0x2000, phys_base + 0xf00, 0x1000, 0x1000}}, 0x4000));
     },
     "Kernel segment destinations overlap"},
    {"two segments trading places",
     [] {
       return image_member(elf_image({{pt_load, 0x1000, phys_base + 0x3000, 0x1000, 0x1000},
                                      {pt_load, 0x3000, phys_base + 0x1000, 0x1000, 0x1000}}, 0x5000));
     },
     "Kernel segments cannot be moved in a safe order"},
    {"trailer CRC-32 damaged", [] { auto m = truncated(SIZE_MAX); m[m.size() - 8] ^= 0x01; return m; }, "crc error"},
    {"trailer ISIZE damaged", [] { auto m = truncated(SIZE_MAX); m[m.size() - 1] ^= 0x80; return m; }, "length error"},
    {"trailer cut short", [] { auto m = truncated(SIZE_MAX); m.resize(m.size() - 5); return m; }, "read error"},
    {"a bit flipped in a stored block", [] { return stored_member_with_flip(); }, "crc error"},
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
  EXPECT_EQ(0, std::memcmp(arena, image.data() + 0x1000, 0x17f000));

  again();
  ASSERT_TRUE(run(member, enough / 2));
  EXPECT_EQ(message(), "Unpacked kernel would overwrite its payload");
}

}  // namespace
