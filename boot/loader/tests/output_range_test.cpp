#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot/link_words.h"
#include "boot_test.h"
#include "loader/output_range.h"
#include "loader/unpack.h"
#include "sim/memory.h"

namespace {

constexpr uint64_t out = 0x1000000;     // the output address
constexpr uint64_t span = 0x1338000;    // init_size of a large kernel
// Exclusive end, 0x2338000: an initrd may start here, and usable RAM that stops one byte earlier
// is too little.
constexpr uint64_t end = out + span;
constexpr uint64_t top = ~uint64_t{0};  // the last address

struct Entry {
  uint64_t base, size;
  uint32_t type;
};

struct Case {
  const char* what;
  std::vector<Entry> map;
  uint64_t initrd, initrd_bytes;
  output_range_fault want;
  int entries = -1;      // e820_entries when not the map's length
  uint64_t setup_data = 0;
  uint64_t first = out, bytes = span;
  memory_range at_load{};  // the 32-bit entry's memory at its load address
};

constexpr auto none = output_range_fault::none;
constexpr auto outside_ram = output_range_fault::outside_ram;
constexpr auto over_initrd = output_range_fault::over_initrd;

// Enough RAM for the range, starting where a PC's extended memory does.
const Entry ram{0x100000, 0x7f00000, e820_usable};

// Usable entries of 4 KiB below the output (128: a full map) that cover nothing of the range.
std::vector<Entry> full_map_below(unsigned entries = e820_map_entries) {
  std::vector<Entry> m;
  for (uint64_t i = 0; i < entries; ++i) m.push_back({0x100000 + i * 0x1000, 0x1000, e820_usable});
  return m;
}

// What the 32-bit entry uses at a load address of 0x100000: the loaded part, then the heap (which
// holds its first page tables) and its stack, up to loader_stack_top.
constexpr memory_range at_load{0x100000, 0x17000};
constexpr uint64_t at_load_end = at_load.first + at_load.bytes;

const std::vector<Case> cases = {
    // The initrd, without a map.
    {"no initrd (size 0, address inside the range)", {}, out + 0x100000, 0, none},
    {"initrd ending where the range starts", {}, out - 0x10000, 0x10000, none},
    {"initrd ending one byte into the range", {}, out - 0x10000, 0x10001, over_initrd},
    {"initrd inside the range", {}, out + 0x200000, 0x800000, over_initrd},
    {"initrd straddling the end of the range", {}, end - 0x1000, 0x2000, over_initrd},
    {"initrd starting where the range ends", {}, end, 0x800000, none},
    {"initrd covering the whole range", {}, out - 0x1000, span + 0x2000, over_initrd},
    {"initrd above 4 GiB whose low half lies inside", {}, (uint64_t{1} << 32) + out, 0x1000, none},
    {"initrd size above 4 GiB whose low half ends below", {}, out - 0x1000, (uint64_t{1} << 32) + 0x1000,
     over_initrd},
    {"initrd below whose end would wrap past 2^64", {}, out - 0x1000, top, over_initrd},
    {"initrd at the top whose end would wrap to a low address", {}, top - 0xfff, 0x2000000, none},

    // Usable RAM from the e820 map.
    {"no map", {}, 0, 0, none},
    {"entries in the array but a count of 0", {{0, 0x1000, e820_usable}}, 0, 0, none, 0},
    {"one usable entry around the range", {ram}, 0, 0, none},
    {"usable RAM ending one byte short (too small a machine)", {{0x100000, end - 0x100000 - 1, e820_usable}}, 0,
     0, outside_ram},
    {"usable RAM ending exactly where the range ends", {{0x100000, end - 0x100000, e820_usable}}, 0, 0, none},
    {"joined entries, the last ending exactly where the range ends",
     {{0x100000, 0x1700000, e820_usable}, {0x1800000, end - 0x1800000, e820_usable}}, 0, 0, none},
    {"32 MiB machine", {{0, 0x9fc00, e820_usable}, {0x100000, 0x1ee0000, e820_usable}, {0xfffc0000, 0x40000, 2}},
     0, 0, outside_ram},
    {"range starting below the first usable byte", {{out + 1, span, e820_usable}}, 0, 0, outside_ram},
    {"a hole inside the range", {{0x100000, 0x1700000, e820_usable}, {0x1900000, 0x6000000, e820_usable}}, 0, 0,
     outside_ram},
    {"adjacent entries joined", {{0x100000, 0x1700000, e820_usable}, {0x1800000, 0x6000000, e820_usable}}, 0, 0,
     none},
    {"overlapping entries joined", {{0x100000, 0x1800000, e820_usable}, {0x1700000, 0x6000000, e820_usable}}, 0,
     0, none},
    {"entries out of order",
     {{0x2000000, 0x6000000, e820_usable}, {0x1800000, 0x800000, e820_usable}, {0x100000, 0x1700000, e820_usable}},
     0, 0, none},
    {"a reserved entry between two usable ones",
     {{0x100000, 0x1700000, e820_usable}, {0x1800000, 0x100000, e820_reserved},
      {0x1900000, 0x6000000, e820_usable}},
     0, 0, outside_ram},
    {"the range in a non-RAM entry only", {{0, uint64_t{1} << 32, e820_acpi_reclaimable}}, 0, 0, outside_ram},
    {"usable entry whose end would wrap past 2^64", {{0x100000, top, e820_usable}}, 0, 0, none},
    {"usable entry at the top, wrapping to low addresses", {{top - 0xfff, 0x10000000, e820_usable}}, 0, 0,
     outside_ram},
    {"range running past 2^64 is not joined to RAM at 0",
     {{top - 0xffff, 0x10000, e820_usable}, {0, 0x100000, e820_usable}}, 0, 0, outside_ram, -1, 0, top - 0xffff,
     0x20000},
    {"range past 2^64 inside an entry that reaches past it too", {{0x100000, top, e820_usable}}, 0, 0,
     outside_ram, -1, 0, top - 0xffff, 0x20000},
    {"range ending at 2^64 inside an entry that reaches past it", {{0x100000, top, e820_usable}}, 0, 0, none, -1,
     0, top - 0xffff, 0x10000},
    {"entries past the count are not read", {{0x100000, 0x100000, e820_usable}, ram}, 0, 0, outside_ram, 1},
    // A full array may have lost the ranges beyond it, setup_data or not: it proves no byte missing.
    {"a full map without setup_data may have lost the range's RAM", full_map_below(), 0, 0, none},
    {"a full map with setup_data may go on there", full_map_below(), 0, 0, none, -1, 0x90000},
    {"a count above the array's 128 is a full map", full_map_below(), 0, 0, none, e820_map_entries + 1},
    {"the largest count is a full map", full_map_below(), 0, 0, none, 255},
    {"a full map still refuses an initrd inside the range", full_map_below(), out + 0x200000, 0x800000,
     over_initrd},
    {"a map one entry short of full is all there is, setup_data or not", full_map_below(e820_map_entries - 1), 0,
     0, outside_ram, -1, 0x90000},
    {"a short map with setup_data is all there is",
     {{0, 0x9fc00, e820_usable}, {0x100000, 0x1ee0000, e820_usable}}, 0, 0, outside_ram, -1, 0x90000},

    // The initrd against the 32-bit entry's memory at the load address.
    {"initrd over the first page tables", {}, 0x10c000, 0x3000, over_initrd, -1, 0, out, span, at_load},
    {"initrd ending one byte into that memory", {}, 0xff000, 0x1001, over_initrd, -1, 0, out, span, at_load},
    {"initrd ending where that memory starts", {}, 0xff000, 0x1000, none, -1, 0, out, span, at_load},
    {"initrd starting where that memory ends", {}, at_load_end, 0x3000, none, -1, 0, out, span, at_load},
    {"initrd there, on a 64-bit entry (no such memory)", {}, 0x10c000, 0x3000, none},

    // Both.
    {"initrd outside the range, RAM around it", {ram}, end, 0x800000, none},
    {"initrd inside the range, RAM around it", {ram}, out + 0x200000, 0x800000, over_initrd},
    {"too little RAM is named before the initrd", {{0x100000, 0x1f00000, e820_usable}}, out + 0x200000, 0x800000,
     outside_ram},
};

// Fields the case doesn't set stay zero. The map may hold at most e820_map_entries entries, as the
// loop has no bound of its own.
boot_params record_of(const Case& c) {
  boot_params p{};
  for (size_t i = 0; i < c.map.size(); ++i) {
    p.e820_map[i].base_addr = c.map[i].base;
    p.e820_map[i].range_size = c.map[i].size;
    p.e820_map[i].range_type = c.map[i].type;
  }
  p.e820_entries = static_cast<uint8_t>(c.entries >= 0 ? c.entries : static_cast<int>(c.map.size()));
  p.hdr.setup_data = c.setup_data;
  // Address and size are each split over two 32-bit fields: an initrd at 0x101000000 gives
  // 0x1000000 here and 1 in ext_ramdisk_image.
  p.hdr.ramdisk_image = static_cast<uint32_t>(c.initrd);
  p.ext_ramdisk_image = static_cast<uint32_t>(c.initrd >> 32);
  p.hdr.ramdisk_size = static_cast<uint32_t>(c.initrd_bytes);
  p.ext_ramdisk_size = static_cast<uint32_t>(c.initrd_bytes >> 32);
  return p;
}

TEST(OutputRange, EachRecordGetsItsVerdict) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boot_params p = record_of(c);
    EXPECT_EQ(find_output_range_fault(p, {c.first, c.bytes}, c.at_load), c.want);
  }
}

// The fuzz target's input for a case: the output range, the memory at the load address (8 bytes
// each), then the record's bytes without its trailing zeros.
std::string fuzz_input(const Case& c) {
  const boot_params p = record_of(c);
  const uint64_t words[] = {c.first, c.bytes, c.at_load.first, c.at_load.bytes};
  std::string in(reinterpret_cast<const char*>(words), sizeof words);
  std::string record(reinterpret_cast<const char*>(&p), sizeof p);
  record.erase(record.find_last_not_of('\0') + 1);
  return in + record;
}

std::string seed_name(const Case& c) {
  std::string name;
  for (const char* at = c.what; *at; ++at) name += std::isalnum(static_cast<unsigned char>(*at)) ? *at : '_';
  return name;
}

// fuzz_output_range starts from the table's cases, kept as seeds beside it. With BOOT_WRITE_SEEDS set
// the test writes them instead of comparing.
TEST(OutputRange, FuzzSeedsAreTheTable) {
  const std::string dir = OUTPUT_RANGE_SEEDS;
  const bool write = std::getenv("BOOT_WRITE_SEEDS") != nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir + "/" + seed_name(c);
    if (write) {
      std::ofstream(path, std::ios::binary) << fuzz_input(c);
      continue;
    }
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f) << path << " is missing: run this test with BOOT_WRITE_SEEDS=1";
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), fuzz_input(c))
        << path << " differs: run this test with BOOT_WRITE_SEEDS=1";
  }
}

// What the serial port shows of a fatal message.
std::string halt_text(const char* message) {
  return std::string("\r\n\r\n") + message + "\r\n\r\n -- System halted";
}

class OutputRangeCheck : public BootTest {
 protected:
  void SetUp() override {
    BootTest::SetUp();
    unpack_init_size = span;
    set_cmdline("earlyprintk=ttyS0,115200");
  }
  // The record of c, with the command line naming the serial port.
  void use(const Case& c) {
    uint32_t cmdline = params.hdr.cmd_line_ptr;
    params = record_of(c);
    params.hdr.cmd_line_ptr = cmdline;
    serial_port_base = 0;
  }
  // The serial output of check_output_range for c's output address, and whether it halted.
  std::string run(const Case& c, bool& halted) {
    sim::Uart16550 uart(0x3f8);
    halted = sim::expect_halt([&] { check_output_range(&params, c.first, c.at_load.first, c.at_load.bytes); });
    return uart.text();
  }
};

TEST_F(OutputRangeCheck, FaultsEndInTheirFatalMessage) {
  const std::string misaligned = halt_text("Destination address inappropriately aligned");
  const std::string too_large = halt_text("Destination address too large");
  const std::string small = halt_text("Not enough usable memory to unpack the kernel");
  const std::string initrd = halt_text("Kernel would be unpacked over the initrd");
  const std::vector<Entry> small_map = {{0x100000, 0x1f00000, e820_usable}};
  struct {
    Case c;
    std::string serial;  // empty: the check returns
  } runs[] = {
      {{"fine", {ram}, end, 0x1000, none}, ""},
      {{"small", small_map, 0, 0, outside_ram}, small},
      {{"initrd", {ram}, out, 0x1000, over_initrd}, initrd},
      {{"initrd at the load address", {ram}, 0x10c000, 0x3000, over_initrd, -1, 0, out, span, at_load}, initrd},
      // The output address's own tests come first, before the map and the initrd are looked at.
      {{"output 1 MiB past a 2 MiB boundary, initrd inside the range", {ram}, out + 0x200000, 0x1000, none, -1, 0,
        out + 0x100000},
       misaligned},
      {{"output off a page, too little RAM", small_map, 0, 0, none, -1, 0, out + 0x10}, misaligned},
      {{"output off a page, initrd at the load address", {ram}, 0x10c000, 0x3000, none, -1, 0, out + 0x800, span,
        at_load},
       misaligned},
      {{"output aligned, the highest accepted", {}, 0, 0, none, -1, 0, output_address_limit + 1 - output_alignment},
       ""},
      {{"output aligned, above the limit, initrd inside the range", {}, 0x400000100000, 0x1000, none, -1, 0,
        output_address_limit + 1},
       too_large},
      {{"output misaligned and above the limit", {}, 0, 0, none, -1, 0, output_address_limit + 1 + 0x100000},
       misaligned},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.c.what);
    use(r.c);
    bool halted = false;
    EXPECT_EQ(run(r.c, halted), r.serial);
    EXPECT_EQ(halted, !r.serial.empty());
  }
}

// The sentinel rule applies before the initrd is looked at: a record carrying image bytes in
// ext_ramdisk_image would otherwise name an initrd far from the real one.
TEST_F(OutputRangeCheck, SentinelClearsTheInitrdHighHalfFirst) {
  use({"", {ram}, out + 0x200000, 0x1000, none});
  params.ext_ramdisk_image = 0x5a5a5a5a;
  params.sentinel = 0xff;
  bool halted = false;
  EXPECT_EQ(run({"", {}, 0, 0, none}, halted), halt_text("Kernel would be unpacked over the initrd"));
  EXPECT_TRUE(halted);
}

}  // namespace
