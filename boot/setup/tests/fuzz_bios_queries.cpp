// Arbitrary BIOS answers to the memory-map, system-table and disk queries: nothing is written outside
// boot_params, e820_scratch, the stack record and the sector buffer between the end of setup's data
// and heap_end_ptr. The BIOS below answers every call from the input; setup's segment and the low
// memory are compared before and after, and ASan watches setup's own objects.
#include <cstring>
#include <map>
#include <vector>

#include "boot/bios_services.h"
#include "setup/bios_queries.h"
#include "setup/setup.h"
#include "bootlib/cmdline.h"
#include "bootlib/serial.h"
#include "sim/memory.h"
#include "sim/pc.h"

namespace {

struct Input {
  const uint8_t* p;
  size_t left;
  uint8_t byte() {
    if (!left) return 0;
    --left;
    return *p++;
  }
  uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t dword() { return word() | static_cast<uint32_t>(word()) << 16; }
};

void set_cf(bios_call_regs& r, bool c) { r.eflags = c ? r.eflags | eflags_cf : r.eflags & ~eflags_cf; }

const char* const lines[] = {"", "quiet", "edd=skipmbr", "edd=off", "edd=on quiet", "edd=skip"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  sim::reset();
  const uint16_t segments[] = {0x1000, 0x9000, 0x0800, 0x7000};
  sim::Pc pc(segments[in.byte() % 4]);
  pc.heap_start = 0x5580 + (in.byte() & 0xf) * 0x10;
  std::memset(&setup_boot_params, 0, sizeof setup_boot_params);
  std::memset(&e820_scratch, 0, sizeof e820_scratch);
  boot_params_ptr = &setup_boot_params;
  serial_port_base = 0;
  setup_boot_params.hdr.loadflags = in.byte();
  setup_boot_params.hdr.heap_end_ptr = in.word();
  sim::place_string(0x30000, lines[in.byte() % 6]);
  setup_boot_params.hdr.cmd_line_ptr = 0x30000;

  std::map<uint8_t, uint16_t> sector_bytes;  // what each drive reported in its parameter table
  sim::Bios& bios = pc.bios();
  bios.on(0x15, [&](bios_call_regs& r) {
    uint8_t flags = in.byte();
    if (r.eax == 0xe820) {
      std::vector<uint8_t> rec(20);
      for (auto& b : rec) b = in.byte();
      std::memcpy(pc.resolve(r.es, r.di, 20), rec.data(), 20);
      r.eax = (flags & 2) ? in.dword() : bios::smap_signature;
      r.ebx = (flags & 4) ? 0 : in.dword() | 1;
      r.ecx = in.byte();
    } else if (r.ah == 0xc0) {
      std::vector<uint8_t> table(32);
      for (auto& b : table) b = in.byte();
      uint8_t* t = sim::Memory::instance().find(0xfe6f5, 32);
      if (!t) t = sim::Memory::instance().add(0xfe6f5, 32);
      std::memcpy(t, table.data(), 32);
      r.es = 0xf000;
      r.bx = 0xe6f5;
    } else {
      r.eax = in.dword();
      r.ebx = in.dword();
      r.ecx = in.dword();
      r.edx = in.dword();
    }
    set_cf(r, flags & 1);
  });
  bios.on(0x13, [&](bios_call_regs& r) {
    uint8_t flags = in.byte();
    uint8_t drive = r.dl;
    switch (r.ah) {
      case 0x41:
        r.bx = (flags & 2) ? 0xaa55 : in.word();
        r.ah = in.byte();
        r.cx = in.word();
        break;
      case 0x48: {
        size_t n = in.byte() % (edd_params_bytes + 1);
        uint8_t* t = pc.resolve(r.ds, r.si, n ? n : 1);
        for (size_t k = 0; k < n; ++k) t[k] = in.byte();
        if (n >= edd_params_v1_bytes) {
          uint16_t s;
          std::memcpy(&s, t + offsetof(edd_drive_params, bytes_per_sector), sizeof s);
          sector_bytes[drive] = s;
        }
        break;
      }
      case 0x08:
        r.ecx = in.dword();
        r.edx = in.dword();
        break;
      case 0x02: {
        uint16_t s = sector_bytes.count(drive) ? sector_bytes[drive] : 0;
        size_t n = s ? s : 512;
        uint8_t* buf = pc.resolve(r.es, r.bx, n);
        for (size_t k = 0; k < n; ++k) buf[k] = static_cast<uint8_t>(in.byte() ^ k);
        break;
      }
    }
    set_cf(r, flags & 1);
  });

  // what may change: in setup's segment, only the sector buffer's room
  const uint32_t base = static_cast<uint32_t>(pc.setup_segment()) << 4;
  std::vector<uint8_t> segment_before(sim::Memory::instance().find(base, 0x10000), sim::Memory::instance().find(base, 0x10000) + 0x10000);
  // the interrupt vector table (the BIOS data area below it moves the cursor as the teletype writes)
  std::vector<uint8_t> low_before(sim::Memory::instance().find(0, 0x400), sim::Memory::instance().find(0, 0x400) + 0x400);
  setup_heap_next = setup_heap_limit = pc.heap_start;

  detect_memory_map();
  query_sys_config_table();
  edd_probe();

  const boot_params& bp = setup_boot_params;
  if (bp.e820_entries > e820_map_entries || bp.eddbuf_entries > eddbuf_records || bp.edd_mbr_sig_buf_entries > edd_mbr_sig_slots)
    __builtin_trap();
  const uint8_t* seg = sim::Memory::instance().find(base, 0x10000);
  for (uint32_t off = 0; off < 0x10000; ++off) {
    bool sector_room = off >= pc.heap_start && off < bp.hdr.heap_end_ptr;
    if (!sector_room && seg[off] != segment_before[off]) __builtin_trap();
  }
  if (std::memcmp(sim::Memory::instance().find(0, 0x400), low_before.data(), 0x400) != 0) __builtin_trap();
  boot_params_ptr = nullptr;
  return 0;
}
