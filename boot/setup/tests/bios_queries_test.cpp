/*
 * Runs the memory map, configuration table and EDD queries against a simulated PC and checks two
 * results: the fields they leave in setup_boot_params and the BIOS calls the simulator logged. A
 * test describes the machine through pc, calls one query, then reads the record and the log. Both
 * outlive a single query, so the loops that count calls take a new PC for each case, and the
 * table-driven loops clear the record before the query. The disk tests also need a usable heap in
 * the header, since the boot sector is read into it.
 */
#include <string>

#include "boot/bios_services.h"
#include "setup/bios_queries.h"
#include "setup_test.h"

namespace {

constexpr uint32_t smap = bios::smap_signature;

class BiosQueries : public SetupTest {
 protected:
  std::vector<sim::BiosCall> e820_calls() {
    std::vector<sim::BiosCall> v;
    for (const auto& c : pc.bios().calls())
      if (c.vector == 0x15 && c.in.eax == 0xe820) v.push_back(c);
    return v;
  }
  // Record i starts at i MiB, and its size and type vary too, so a swapped or repeated record
  // shows up. Record 2 has base 0x200000, size 0x1002 and type 3.
  static std::vector<e820_entry> map_of(unsigned n) {
    std::vector<e820_entry> m;
    for (unsigned i = 0; i < n; ++i) m.push_back({uint64_t{i} << 20, 0x1000 + i, 1 + i % 5});
    return m;
  }
};

// bad_signature_at and carry_at count calls from 0, and -1 means the fault does not occur. The
// last two fields are the expected record count and the expected number of E820 calls.
struct E820Case {
  const char* name;
  unsigned map_records;
  bool endless;
  int bad_signature_at;
  int carry_at;
  unsigned entries;
  size_t calls;
};

TEST_F(BiosQueries, E820Cases) {
  // The two faults end differently: a bad signature also drops the records already taken, while a
  // carry only ends the list. With five records, a bad signature at call 1 leaves 0 entries, but a
  // carry at call 2 leaves 2.
  const E820Case cases[] = {
      {"EBX = 0 with the first record: one record", 1, false, -1, -1, 1, 1},
      {"a map of five", 5, false, -1, -1, 5, 5},
      {"endless: 128 records and no 129th call", 3, true, -1, -1, 128, 128},
      {"a bad signature in the second answer discards the map", 5, false, 1, -1, 0, 2},
      {"a bad signature in the last answer discards the map", 3, false, 2, -1, 0, 3},
      {"carry at the first call: none", 5, false, -1, 0, 0, 1},
      {"carry at the third call keeps the two before", 5, false, -1, 2, 2, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_pc();
    sim::Pc& fresh = pc;
    fresh.e820.map = map_of(c.map_records);
    fresh.e820.endless = c.endless;
    fresh.e820.bad_signature_at = c.bad_signature_at;
    fresh.e820.carry_at = c.carry_at;
    std::memset(&setup_boot_params, 0, sizeof setup_boot_params);
    detect_memory_map();
    EXPECT_EQ(setup_boot_params.e820_entries, c.entries);
    size_t calls = 0;
    for (const auto& call : fresh.bios().calls())
      if (call.vector == 0x15 && call.in.eax == 0xe820) ++calls;
    EXPECT_EQ(calls, c.calls);
    // The endless case expects 128 entries from a map of 3, so the comparison stops at whichever
    // count is smaller.
    for (unsigned i = 0; i < c.entries && i < c.map_records; ++i) {
      EXPECT_EQ(setup_boot_params.e820_map[i].base_addr, fresh.e820.map[i].base_addr);
      EXPECT_EQ(setup_boot_params.e820_map[i].range_size, fresh.e820.map[i].range_size);
      EXPECT_EQ(setup_boot_params.e820_map[i].range_type, fresh.e820.map[i].range_type);
    }
  }
}

TEST_F(BiosQueries, E820CallsCarryTheSignatureAndTheContinuation) {
  pc.e820.map = map_of(3);
  detect_memory_map();
  auto calls = e820_calls();
  ASSERT_EQ(calls.size(), 3u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].in.edx, smap);
    EXPECT_EQ(calls[i].in.ecx, 20u);
    EXPECT_EQ(calls[i].in.es, pc.setup_segment());
    // EBX is the BIOS's continuation value: 0 starts the map, and after that each call must hand
    // back exactly what the previous one returned.
    EXPECT_EQ(calls[i].in.ebx, i == 0 ? 0u : calls[i - 1].out.ebx);
    EXPECT_EQ(pc.resolve(calls[i].in.es, calls[i].in.di, 20), reinterpret_cast<uint8_t*>(&e820_scratch));
  }
}

struct E801Case {
  const char* name;
  std::optional<std::array<uint16_t, 4>> answer;  // AX, BX, CX, DX
  uint32_t alt_mem_k;
};

TEST_F(BiosQueries, E801AndE88) {
  // AX counts KiB from 1 MiB up to 16 MiB, BX counts 64 KiB blocks above that. 0x3c00 KiB reaches
  // 16 MiB, so the 0x100 blocks (0x4000 KiB) join on and give 0x7c00. With 0x3000 there is a gap,
  // and only the lower part counts.
  const E801Case cases[] = {
      {"full 15 MiB and 0x100 blocks above", std::array<uint16_t, 4>{0x3c00, 0x0100, 0, 0}, 0x7c00},
      {"a hole below 16 MiB", std::array<uint16_t, 4>{0x3000, 0x0100, 0, 0}, 0x3000},
      {"CX and DX take the place of AX and BX", std::array<uint16_t, 4>{0, 0, 0x3c00, 0x0100}, 0x7c00},
      {"more than 15 MiB below 16 MiB is refused", std::array<uint16_t, 4>{0x3c01, 0x0100, 0, 0}, 0},
      {"not supported", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::memset(&setup_boot_params, 0, sizeof setup_boot_params);
    pc.e820.supported = false;
    // One PC serves all the cases of this loop, so the previous answer has to be dropped; left
    // empty, it stands for a BIOS without E801.
    pc.e801.reset();
    if (c.answer) {
      bios_call_regs r{};
      r.ax = (*c.answer)[0];
      r.bx = (*c.answer)[1];
      r.cx = (*c.answer)[2];
      r.dx = (*c.answer)[3];
      pc.e801 = r;
    }
    pc.ext_memory_kib = 0x3c00;
    pc.ext_memory_carry = true;  // AX is taken whatever the carry says
    detect_memory_map();
    EXPECT_EQ(setup_boot_params.alt_mem_k, c.alt_mem_k);
    EXPECT_EQ(setup_boot_params.screen_info.extended_memory_kib, 0x3c00);
    EXPECT_EQ(setup_boot_params.e820_entries, 0);
  }
}

TEST_F(BiosQueries, SystemConfigurationTable) {
  // count is the length word at the start of the table, and copied is how many bytes must arrive.
  // A length of 0x20 is cut to the 16 bytes the record holds.
  struct {
    uint16_t count;
    size_t copied;
  } cases[] = {{8, 8}, {0x20, 16}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    fresh_pc();
    sim::Pc& fresh = pc;
    std::vector<uint8_t> table(0x20);
    // No filler byte is 0, so a copied byte differs from an untouched one: with length 8, byte 7
    // reads 0xa7 and byte 8 reads 0.
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(0xa0 + i);
    table[0] = static_cast<uint8_t>(c.count);
    table[1] = static_cast<uint8_t>(c.count >> 8);
    fresh.sys_config_table = table;
    std::memset(&setup_boot_params, 0, sizeof setup_boot_params);
    query_sys_config_table();
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(setup_boot_params.sys_desc_table[i], i < c.copied ? table[i] : 0) << i;
  }
  // This PC is given no table, so the field must stay 0.
  fresh_pc();
  std::memset(&setup_boot_params, 0, sizeof setup_boot_params);
  query_sys_config_table();
  for (uint8_t b : setup_boot_params.sys_desc_table) EXPECT_EQ(b, 0);
}

// --- disks ---

std::vector<uint8_t> sector_with(uint32_t signature, bool marker, size_t bytes = 512) {
  // The filler is not 0, so a signature taken from the wrong offset cannot pass for an empty one.
  // bytes must be at least 512, because the marker is written at 510 and 511.
  std::vector<uint8_t> s(bytes, 0x5a);
  std::memcpy(s.data() + 440, &signature, 4);
  s[510] = marker ? 0x55 : 0x00;
  s[511] = marker ? 0xaa : 0x00;
  return s;
}

class Edd : public BiosQueries {
 protected:
  // Without this flag and heap end there is no room for the sector buffer, and no boot sector
  // would be read.
  void SetUp() override {
    setup_boot_params.hdr.loadflags = loadflag_can_use_heap;
    setup_boot_params.hdr.heap_end_ptr = 0xfe00;
  }
  size_t sector_reads() { return pc.bios().calls_to(0x13, 0x02).size(); }
  std::string tty() const { return pc.teletype; }
};

struct EddOptionCase {
  const char* line;  // null: no command line
  bool probes;
  bool signatures;
  bool message;
};

TEST_F(Edd, OptionCases) {
  // "off" must be the whole value, in lower case, to stop the probing; "skip" and "skipmbr" stop
  // only the signature reads; "quiet" silences only the message. The "@high" prefix is this test's
  // own mark for a line placed above 1 MiB, where its options have no effect.
  const EddOptionCase cases[] = {
      {nullptr, true, true, true},
      {"edd=on", true, true, true},
      {"edd=", true, true, true},
      {"edd=off", false, false, false},
      {"edd=off quiet", false, false, false},
      {"edd=skipmbr", true, false, true},
      {"edd=skip", true, false, true},
      {"edd=skipmbrs", true, false, true},  // only the first 7 characters are compared
      {"edd=offline", true, true, true},
      {"edd=OFF", true, true, true},
      {"quiet", true, true, false},
      {"edd=skip quietly", true, false, true},
      {"@high edd=off quiet", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line ? c.line : "(none)");
    fresh_pc();
    sim::Pc& fresh = pc;
    fresh.disks[0x80].first_sector = sector_with(0x11223344, true);
    std::memset(&setup_boot_params, 0, sizeof setup_boot_params);
    // Clearing the record also wiped the heap fields, so they are set again.
    SetUp();
    if (c.line) {
      std::string line = c.line;
      // each case has a line of its own: simulated memory keeps the regions of earlier ones
      uint32_t at = static_cast<uint32_t>(&c - cases) * 0x100;
      if (line.rfind("@high ", 0) == 0)
        set_cmdline(line.substr(6), 0x100100 + at);
      else
        set_cmdline(line, cmdline_addr + at);
    }
    edd_probe();
    // Only one disk is set up, yet 16 calls are expected: a drive that does not answer must not
    // end the scan.
    EXPECT_EQ(fresh.bios().calls_to(0x13, 0x41).size(), c.probes ? 16u : 0u);
    EXPECT_EQ(fresh.bios().calls_to(0x13, 0x02).size(), c.signatures ? 16u : 0u);
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], c.signatures ? 0x11223344u : 0u);
    EXPECT_EQ(fresh.teletype, c.message ? "Probing EDD (edd=off to disable)... ok\r\n" : "");
  }
}

TEST_F(Edd, RecordsFromTheThreeCalls) {
  sim::Disk d;
  d.edd_version = 0x21;
  d.api_support = 0x0005;
  d.ch = 0xfe;
  d.cl = 0xff;
  d.dh = 0x0f;
  pc.disks[0x80] = d;
  sim::Disk no_chs;
  no_chs.chs = false;
  pc.disks[0x81] = no_chs;
  sim::Disk no_edd;
  no_edd.edd = false;
  pc.disks[0x82] = no_edd;
  edd_probe();
  ASSERT_EQ(setup_boot_params.eddbuf_entries, 2);
  const edd_device_info& e = setup_boot_params.eddbuf[0];
  EXPECT_EQ(e.drive_number, 0x80);
  EXPECT_EQ(e.edd_version, 0x21);
  EXPECT_EQ(e.api_support, 0x0005);
  // CH holds the low 8 cylinder bits, and the top two bits of CL are bits 8 and 9: 0xfe + 0x300 =
  // 0x3fe. The low six bits of CL are the sector count, 0x3f.
  EXPECT_EQ(e.chs_max_cylinder, 0x3fe);
  EXPECT_EQ(e.chs_max_head, 0x0f);
  EXPECT_EQ(e.chs_sectors_per_track, 0x3f);
  EXPECT_EQ(e.drive_params.bytes_per_sector, 512);
  const edd_device_info& f = setup_boot_params.eddbuf[1];
  EXPECT_EQ(f.drive_number, 0x81);
  EXPECT_EQ(f.chs_max_cylinder | f.chs_max_head | f.chs_sectors_per_track, 0);

  auto params_calls = pc.bios().calls_to(0x13, 0x48);
  ASSERT_FALSE(params_calls.empty());
  EXPECT_EQ(params_calls[0].in.bx, 0x55aa);
  EXPECT_EQ(params_calls[0].in.dl, 0x80);
  auto chs_calls = pc.bios().calls_to(0x13, 0x08);
  ASSERT_FALSE(chs_calls.empty());
  // ES:DI goes in as 0:0 for function 08h, a known guard against BIOSes that mishandle it.
  EXPECT_EQ(chs_calls[0].in.es, 0);
  EXPECT_EQ(chs_calls[0].in.di, 0);
}

TEST_F(Edd, SevenDrivesGiveSixRecordsAndSevenSignatures) {
  for (uint8_t d = 0x80; d < 0x87; ++d) pc.disks[d].first_sector = sector_with(0xc0de0000u + d, true);
  edd_probe();
  // The record array holds six drives, but signatures are indexed by drive number less 0x80, so
  // drive 0x86 still fills slot 6.
  EXPECT_EQ(setup_boot_params.eddbuf_entries, 6);
  EXPECT_EQ(setup_boot_params.eddbuf[5].drive_number, 0x85);
  EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[6], 0xc0de0086u);
  EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, 7);
}

TEST_F(Edd, BootMarkersCountUpToTheHighestDrive) {
  pc.disks[0x80].first_sector = sector_with(0xaaaa0000, true);
  pc.disks[0x81].first_sector = sector_with(0xbbbb0000, false);
  pc.disks[0x82].first_sector = sector_with(0xcccc0000, false);
  pc.disks[0x83].first_sector = sector_with(0xdddd0000, true);
  pc.disks[0x84] = sim::Disk{};  // no sector: the read fails
  pc.disks[0x84].first_sector.clear();
  edd_probe();
  // The count is one past the highest drive with a valid marker, here 0x83. Drives 0x81 and 0x82
  // have no marker, yet their signatures are stored.
  EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, 4);
  const uint32_t expected[] = {0xaaaa0000, 0xbbbb0000, 0xcccc0000, 0xdddd0000, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[i], expected[i]) << i;
}

struct SectorBufferCase {
  const char* name;
  uint16_t sector_bytes;
  bool edd;
  uint8_t loadflags;
  uint16_t heap_end_ptr;
  int buffer_offset;  // -1: no read
};

// The data end is rounded up to the sector size, and the whole buffer must end at or below
// heap_end_ptr. For 4096 bytes, 0x5580 becomes 0x6000 and the end is 0x7000, so a limit of 0x6fff
// is one byte short. A power-of-two buffer aligned to its own size cannot cross a 64 KiB boundary.
TEST_F(Edd, SectorBufferPlacement) {
  // setup's segment 0x1000 (linear 0x10000), data end 0x5580
  const SectorBufferCase cases[] = {
      {"512-byte sectors: the next 512-byte boundary", 512, true, loadflag_can_use_heap, 0xfe00, 0x5600},
      {"no EDD: taken as 512", 512, false, loadflag_can_use_heap, 0xfe00, 0x5600},
      {"4096-byte sectors: a 4096-byte boundary", 4096, true, loadflag_can_use_heap, 0xfe00, 0x6000},
      {"4096-byte sector ending exactly at heap_end_ptr", 4096, true, loadflag_can_use_heap, 0x7000, 0x6000},
      {"4096-byte sector past heap_end_ptr", 4096, true, loadflag_can_use_heap, 0x6fff, -1},
      {"no heap", 512, true, 0, 0xfe00, -1},
      {"a sector shorter than 512 bytes still gets 512", 256, true, loadflag_can_use_heap, 0x5800, 0x5600},
      {"a sector shorter than 512 bytes with no room for 512", 256, true, loadflag_can_use_heap, 0x57ff, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_pc();
    sim::Pc& fresh = pc;
    sim::Disk d;
    d.edd = c.edd;
    d.sector_bytes = c.sector_bytes;
    d.first_sector = sector_with(0x600d600d, true, c.sector_bytes < 512 ? 512 : c.sector_bytes);
    fresh.disks[0x80] = d;
    std::memset(&setup_boot_params, 0, sizeof setup_boot_params);
    setup_boot_params.hdr.loadflags = c.loadflags;
    setup_boot_params.hdr.heap_end_ptr = c.heap_end_ptr;
    set_cmdline("quiet", cmdline_addr + static_cast<uint32_t>(&c - cases) * 0x100);
    edd_probe();
    std::vector<sim::BiosCall> reads;
    for (const auto& r : fresh.bios().calls_to(0x13, 0x02))
      if (r.in.dl == 0x80) reads.push_back(r);
    if (c.buffer_offset < 0) {
      EXPECT_TRUE(reads.empty());
      EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], 0u);
      continue;
    }
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].in.bx, c.buffer_offset);
    EXPECT_EQ(reads[0].in.es, fresh.setup_segment());
    // AX = 0201h reads one sector; CX = 0001h with DH = 0 is cylinder 0, head 0, sector 1, the
    // boot sector.
    EXPECT_EQ(reads[0].in.ax, 0x0201);
    EXPECT_EQ(reads[0].in.cx, 0x0001);
    EXPECT_EQ(reads[0].in.dh, 0);
    EXPECT_EQ(reads[0].in.dl, 0x80);
    // The signature lies at byte 440, beyond a 256-byte sector, so for that size only the call
    // itself is checked.
    if (c.sector_bytes >= 512) {
      EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], 0x600d600du);
      EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, 1);
    }
  }
}

}  // namespace
