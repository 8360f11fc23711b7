/*
 * Runs setup_main on the simulated PC from a boot loader's header to its halt or its jump. Most
 * tests give it a processor without long mode, so it stops after the CPU check and the effects of
 * the early steps (header copy, command line, console, heap) can be read from setup_boot_params,
 * the heap limits and the teletype text. The last test supplies a fit processor and complete BIOS
 * answers, and follows the order of the steps to the 32-bit entry. The header has to be in setup's
 * segment before the run, and each run is preceded by cpu_check_forget.
 */
#include <string>

#include "boot/cpu_features.h"
#include "setup/cpu_check.h"
#include "setup/setup_main.h"
#include "video_fixture.h"

namespace {

// Gives the simulated processor all the required features of word 0, which leaves long mode as the
// one thing that decides whether it is fit.
constexpr uint32_t required_edx = required_cpu_word0;
// Long mode is bit 29 of EDX in CPUID leaf 0x80000001.
constexpr uint32_t lm = 1u << 29;

// The header as a boot loader leaves it in setup's segment, from the record's field values.
void place_header(sim::Pc& pc, const setup_header& hdr) {
  // The header goes into the segment's memory and not into setup_boot_params, because copying it
  // there is the first thing under test.
  std::memcpy(pc.resolve(pc.setup_segment(), offsetof(boot_params, hdr), sizeof hdr), &hdr, sizeof hdr);
}

// A complete header that the tests change in a field or two. cmd_line_ptr stays zero, which means
// no command line, and heap_end_ptr 0x9800 leads to a heap limit of 0x9800 + 0x200 = 0x9a00 when
// the stack leaves room.
setup_header loader_header() {
  setup_header h{};
  h.setup_sects = 0x21;
  h.boot_flag = 0xaa55;
  h.header = setup_header_magic;
  h.version = 0x020d;
  h.loadflags = loadflag_loaded_high | loadflag_can_use_heap;
  h.type_of_loader = 0xff;
  h.setup_move_size = 0x8000;
  h.code32_start = 0x100000;
  h.heap_end_ptr = 0x9800;
  h.vid_mode = 0xffff;
  return h;
}

// Steps 1 to 6 only: an unfit processor makes setup_main halt after its report.
class SetupMainEarly : public SetupTest {
 protected:
  // No extended features are passed to identify, so long mode is absent and the run halts. The
  // stack pointer is set high enough not to lower the heap limit;
  // HeapLimitAndTheAncientBootloaderWarning replaces it per case.
  explicit SetupMainEarly(uint16_t segment = 0x1000) : SetupTest(segment) {
    cpu_check_forget();
    pc.cpu().identify("GenuineIntel", sim::cpu_signature(6, 0x0f), required_edx);
    pc.esp = 0xfff0;
  }
  bool run() { return sim::expect_halt([] { setup_main(); }); }
  void put_word(uint16_t offset, uint16_t v) { std::memcpy(pc.resolve(pc.setup_segment(), offset, 2), &v, 2); }
};

// Puts setup itself at segment 0x9000, where both choices of the old protocol give the same base,
// 0x90000. OldProtocolHighSegmentWhateverSetupsSegment uses segment 0x1000 to tell them apart.
class SetupMainAt9000 : public SetupMainEarly {
 protected:
  SetupMainAt9000() : SetupMainEarly(0x9000) {}
};

// The loader's words and the linear address expected in cmd_line_ptr afterwards; a result of 0
// means that no line was found.
struct OldCmdlineCase {
  const char* name;
  uint32_t cmd_line_ptr;
  uint16_t magic;
  uint16_t offset;
  uint32_t result;
};

TEST_F(SetupMainAt9000, OldCommandLineProtocol) {
  const OldCmdlineCase cases[] = {
      {"offset below setup_move_size: setup's own segment", 0, 0xa33f, 0x1000, 0x91000},
      {"offset at setup_move_size: segment 0x9000", 0, 0xa33f, 0x8000, 0x98000},
      {"no magic: no command line", 0, 0x1234, 0x1000, 0},
      {"a command line given: the old words are not looked at", 0x20000, 0xa33f, 0x1000, 0x20000},
  };
  sim::place_string(0x20000, "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setup_header h = loader_header();
    h.cmd_line_ptr = c.cmd_line_ptr;
    place_header(pc, h);
    // The old protocol's words lie in setup's own segment: the magic at 0x20, the line's offset at
    // 0x22.
    put_word(0x20, c.magic);
    put_word(0x22, c.offset);
    cpu_check_forget();
    EXPECT_TRUE(run());
    EXPECT_EQ(setup_boot_params.hdr.cmd_line_ptr, c.result);
  }
}

TEST_F(SetupMainEarly, OldProtocolHighSegmentWhateverSetupsSegment) {
  setup_header h = loader_header();
  place_header(pc, h);
  put_word(0x20, 0xa33f);
  // 0x9000 is not below setup_move_size 0x8000, so segment 0x9000 applies: 0x90000 + 0x9000 =
  // 0x99000. Setup's own segment would give 0x19000, where no line was placed.
  put_word(0x22, 0x9000);
  sim::place_string(0x99000, "debug");
  EXPECT_TRUE(run());
  EXPECT_NE(pc.teletype.find("early console in setup code"), std::string::npos) << "the line found there is read";
  EXPECT_EQ(setup_boot_params.hdr.cmd_line_ptr, 0x99000u);
}

struct HeapCase {
  const char* name;
  uint8_t loadflags;
  uint16_t heap_end_ptr;
  uint32_t esp;
  uint32_t limit;  // 0: the heap stays empty
  bool warning;
};

// The limit is the lower of heap_end_ptr + 0x200 and the stack pointer - 0x200. Row one compares
// 0x9a00 with 0x9c00, row two 0x9a00 with 0x9900.
TEST_F(SetupMainEarly, HeapLimitAndTheAncientBootloaderWarning) {
  const HeapCase cases[] = {
      {"heap end + 0x200 below the stack - 0x200", loadflag_can_use_heap, 0x9800, 0x9e00, 0x9a00, false},
      {"the stack closer than the heap end", loadflag_can_use_heap, 0x9800, 0x9b00, 0x9900, false},
      {"no CAN_USE_HEAP", 0, 0x9800, 0x9e00, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setup_header h = loader_header();
    h.loadflags = c.loadflags;
    h.heap_end_ptr = c.heap_end_ptr;
    place_header(pc, h);
    pc.esp = c.esp;
    pc.teletype.clear();
    // Takes back the limit that the previous row raised; the row without the flag expects the heap
    // to be still empty.
    setup_heap_limit = setup_heap_next = pc.heap_start;
    cpu_check_forget();
    EXPECT_TRUE(run());
    EXPECT_EQ(setup_heap_limit, c.limit ? c.limit : pc.heap_start);
    EXPECT_EQ(pc.teletype.find("WARNING: Ancient bootloader, some functionality may be limited!\r\n") != std::string::npos,
              c.warning);
  }
}

// A command line, where it is placed, and how many times the debug notice should appear.
struct DebugCase {
  const char* name;
  const char* line;  // null: none
  uint32_t at;
  size_t notices;
};

TEST_F(SetupMainEarly, DebugNoticeAndTheEarlySerialConsole) {
  sim::Uart16550 com2(0x2f8);
  const DebugCase cases[] = {
      {"no command line", nullptr, 0, 0},
      {"a command line above 0xfffff", "debug", 0x100800, 0},
      {"debug on a reachable line, once", "debug earlyprintk=ttyS1,115200 debug", 0x30000, 1},
      {"a word that only starts with debug", "debugger", 0x30100, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setup_header h = loader_header();
    if (c.line) {
      sim::place_string(c.at, c.line);
      h.cmd_line_ptr = c.at;
    }
    place_header(pc, h);
    pc.teletype.clear();
    // Forgets the serial port chosen by an earlier row, so that a line without earlyprintk prints
    // to the teletype alone.
    serial_port_base = 0;
    cpu_check_forget();
    EXPECT_TRUE(run());
    size_t n = 0;
    // Counts every occurrence; the step of one moves the search past the match just found. The
    // line with debug in it twice must still give a count of 1.
    for (size_t p = 0; (p = pc.teletype.find("early console in setup code\r\n", p)) != std::string::npos; ++p) ++n;
    EXPECT_EQ(n, c.notices);
  }
  // earlyprintk=ttyS1,115200: programmed before anything else is printed, and it carries the output
  EXPECT_EQ(com2.divisor(), 1);
  // rfind limited to position 0 is a prefix test: the notice must be the first text on the serial
  // line.
  EXPECT_EQ(com2.text().rfind("early console in setup code\r\n", 0), 0u);
}

TEST_F(SetupMainEarly, UnfitProcessorStopsAfterTheReport) {
  place_header(pc, loader_header());
  EXPECT_TRUE(run());
  // The whole text is compared, so any other message before or after the report fails as well.
  EXPECT_EQ(pc.teletype,
            "This kernel requires an x86-64 CPU, but only detected an i686 CPU.\r\n"
            "Unable to boot - please use a kernel appropriate for your CPU.\r\n");
  EXPECT_TRUE(pc.bios().calls_to(0x15).empty()) << "nothing after the CPU check runs";
  EXPECT_FALSE(pc.protected_mode_jump);
}

TEST_F(SetupMainEarly, HeaderCopyLeavesTheSentinelBytesZero) {
  setup_header h = loader_header();
  h.ramdisk_image = 0x7f00000;
  h.ramdisk_size = 0x1234;
  place_header(pc, h);
  // 0x1ef and 0x1f0 are the two bytes just before the header. Filled with 0xff, they would show up
  // in the record if the copy began too early.
  std::memset(pc.resolve(pc.setup_segment(), 0x1ef, 2), 0xff, 2);
  EXPECT_TRUE(run());
  // The memcmp also shows that no step up to the CPU check alters a header field when the loader
  // supplied no command line.
  EXPECT_EQ(std::memcmp(&setup_boot_params.hdr, &h, sizeof h), 0);
  EXPECT_EQ(setup_boot_params.sentinel, 0);
  EXPECT_EQ(setup_boot_params.unused_1f0, 0);
}

// The whole sequence, to the jump into 32-bit code, with a VGA adapter for the video step.
class SetupMainRun : public VideoTest {};

TEST_F(SetupMainRun, AllStepsInOrderThenTheJump) {
  cpu_check_forget();
  // The last argument adds long mode, so this processor passes the check and setup_main goes on.
  pc.cpu().identify("GenuineIntel", sim::cpu_signature(6, 0x3a), required_edx, 0, lm);
  pc.esp = 0x9ff0;
  pc.a20 = true;
  pc.shift_flags = 0x20;
  pc.e820.map = {{0, 0x9fc00, e820_usable}, {0x100000, 0x1ff00000, e820_usable}};
  bios_call_regs e801{};
  // AX counts KiB between 1 and 16 MiB, BX blocks of 64 KiB above that. The expected total is
  // 0x1ff0 * 64 + 0x3c00 = 0x83800 KiB.
  e801.ax = 0x3c00;
  e801.bx = 0x1ff0;
  pc.e801 = e801;
  pc.ist = hw::cpuid_result{1, 2, 3, 4};
  pc.disks[0x80].first_sector = std::vector<uint8_t>(512, 0);
  // The signature 0x55 0xaa ends the first sector; this single disk accounts for the one EDD entry
  // and the one MBR signature expected below.
  pc.disks[0x80].first_sector[510] = 0x55;
  pc.disks[0x80].first_sector[511] = 0xaa;
  setup_header h = loader_header();
  sim::place_string(0x30000, "quiet");
  h.cmd_line_ptr = 0x30000;
  place_header(pc, h);
  EXPECT_TRUE(sim::expect_halt([] { setup_main(); }));

  ASSERT_TRUE(pc.protected_mode_jump);
  EXPECT_EQ(pc.protected_mode_jump->entry, 0x100000u);
  const boot_params& bp = setup_boot_params;
  EXPECT_EQ(pc.resolve(pc.setup_segment(), pc.protected_mode_jump->params_linear - (uint32_t{pc.setup_segment()} << 4), 4096),
            reinterpret_cast<const uint8_t*>(&bp));
  EXPECT_EQ(bp.e820_entries, 2);
  EXPECT_EQ(bp.alt_mem_k, (0x1ff0u << 6) + 0x3c00);
  EXPECT_EQ(bp.kbd_status, 0x20);
  EXPECT_EQ(bp.ist_info[0], 1u);
  EXPECT_EQ(bp.ist_info[3], 4u);
  EXPECT_EQ(bp.eddbuf_entries, 1);
  EXPECT_EQ(bp.edd_mbr_sig_buf_entries, 1);
  EXPECT_EQ(bp.screen_info.video_type, video_type_vga);
  EXPECT_EQ(setup_heap_limit, 0x9a00u);

  // the BIOS services of the steps, in order
  std::vector<std::string> seen;
  // Turns each call that marks a step into a word and leaves the others out. A question mark
  // records the right service with wrong arguments, which then fails the comparison with a
  // readable name.
  for (const auto& c : pc.bios().calls()) {
    std::string s;
    if (c.vector == 0x15 && c.in.ax == 0xec00) s = c.in.bx == 2 ? "mode" : "mode?";
    if (c.vector == 0x15 && c.in.eax == 0xe820) s = "e820";
    if (c.vector == 0x16 && c.in.ah == 0x02) s = "shift";
    if (c.vector == 0x16 && c.in.ax == 0x0305) s = c.in.bx == 0 ? "typematic" : "typematic?";
    if (c.vector == 0x15 && c.in.ah == 0xc0) s = "table";
    if (c.vector == 0x15 && c.in.ax == 0xe980) s = c.in.edx == 0x47534943 ? "ist" : "ist?";
    if (c.vector == 0x13 && c.in.ah == 0x41 && c.in.dl == 0x80) s = "edd";
    // Repeats in a row count once, since a step such as e820 calls the BIOS several times.
    if (!s.empty() && (seen.empty() || seen.back() != s)) seen.push_back(s);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"mode", "e820", "shift", "typematic", "table", "ist", "edd"}));
  EXPECT_EQ(pc.teletype.find("Probing EDD"), std::string::npos) << "quiet";
}

}  // namespace
