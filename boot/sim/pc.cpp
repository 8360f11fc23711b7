#include "sim/pc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot/bios_services.h"
#include "boot/cpu_features.h"
#include "hw/cpu.h"
#include "hw/pc_ports.h"
#include "hw/text_memory.h"

namespace sim {

namespace {

// The innermost living Pc. Each constructor keeps the previous one in outer_ and the destructor
// puts it back, so nested Pcs have to end in reverse order of their creation.
Pc* current_pc;

// Touches the carry bit alone. A handler that returns without calling this leaves the carry the
// caller came in with, which is how a caller that sets carry beforehand recognises an unanswered
// service.
void set_cf(bios_call_regs& r, bool carry) { r.eflags = carry ? (r.eflags | eflags_cf) : (r.eflags & ~eflags_cf); }
void set_zf(bios_call_regs& r, bool zero) { r.eflags = zero ? (r.eflags | eflags_zf) : (r.eflags & ~eflags_zf); }


}  // namespace

void die(const char* what) {
  std::fprintf(stderr, "simulated PC: %s\n", what);
  std::abort();
}

// ---- BIOS dispatch ----

void Bios::call(uint8_t vector, const bios_call_regs& in, bios_call_regs* out) {
  bios_call_regs r = in;
  // The most specific handler wins: the full AX, then AH, then the vector alone. Just one of them
  // runs, so an AX handler that declines is not followed by the AH handler. With no match at all
  // the registers go back unchanged.
  if (auto it = by_ax_.find({vector, in.ax}); it != by_ax_.end())
    it->second(r);
  else if (auto it2 = by_ah_.find({vector, in.ah}); it2 != by_ah_.end())
    it2->second(r);
  else if (auto it3 = by_vector_.find(vector); it3 != by_vector_.end())
    it3->second(r);
  // Logged before *out is written, because out may point at the same registers as in; the other
  // order would then record the results as the inputs.
  calls_.push_back({vector, in, r});
  if (out) *out = r;
}

std::vector<BiosCall> Bios::calls_to(uint8_t vector, int ah) const {
  // A negative ah takes every call to the vector. Otherwise the AH passed in is compared, not the
  // one the handler returned.
  std::vector<BiosCall> v;
  for (const auto& c : calls_)
    if (c.vector == vector && (ah < 0 || c.in.ah == ah)) v.push_back(c);
  return v;
}

// ---- processor ----

uint32_t cpu_signature(uint32_t family, uint32_t model, uint32_t stepping) {
  // Packs the fields as CPUID leaf 1 does. Family 6, model 0x17, stepping 6 gives 0x6 | 0x600 |
  // 0x70 | 0x10000 = 0x10676; family 16, model 2, stepping 3 gives 0xf00 | 0x100000 | 0x20 | 3 =
  // 0x100f23.
  uint32_t eax = stepping & 0xf;
  // The base family field has four bits, so a larger family stores 15 there and the excess in the
  // extended field from bit 20.
  if (family > 15) {
    eax |= 0xfu << 8 | (family - 15) << 20;
  } else {
    eax |= family << 8;
  }
  eax |= (model & 0xf) << 4;
  // The upper model bits are reported from family 6 on; for an older family a model above 15 keeps
  // just its low four bits.
  if (family >= 6) eax |= (model >> 4) << 16;
  return eax;
}

void Cpu::identify(const std::string& vendor, uint32_t leaf1_eax, uint32_t edx1, uint32_t ecx1, uint32_t edx_ext,
                   uint32_t ecx_ext) {
  hw::cpuid_result v{1, 0, 0, 0};
  char name[12] = {};
  std::memcpy(name, vendor.data(), vendor.size() < 12 ? vendor.size() : 12);
  std::memcpy(&v.ebx, name, 4);
  std::memcpy(&v.edx, name + 4, 4);
  std::memcpy(&v.ecx, name + 8, 4);
  leaves[0] = v;
  leaves[1] = {leaf1_eax, 0, ecx1, edx1};
  leaves[cpuid_leaf::extended_max] = {cpuid_leaf::extended_features, 0, 0, 0};
  leaves[cpuid_leaf::extended_features] = {0, 0, ecx_ext, edx_ext};
}

hw::cpuid_result Cpu::run_cpuid(uint32_t leaf) {
  if (!has_cpuid) die("CPUID executed on a processor without it");
  cpuid_calls.push_back(leaf);
  hw::cpuid_result r{};
  // A leaf without an entry answers all zeros. The filter runs last, for such leaves too.
  if (auto it = leaves.find(leaf); it != leaves.end()) r = it->second;
  if (cpuid_filter) cpuid_filter(leaf, r);
  return r;
}

// ---- devices ----

namespace {
// The bus hands a device offsets from its first mapped port, here kbc_data, so the port numbers
// are turned into offsets once.
constexpr uint16_t status_offset = pc_ports::kbc_status - pc_ports::kbc_data;
constexpr uint16_t command_offset = pc_ports::kbc_command - pc_ports::kbc_data;
}  // namespace

uint32_t Kbc8042::read(uint16_t offset, uint8_t) {
  if (mode == Mode::absent) return pc_ports::kbc_status_absent;
  if (offset == status_offset) {
    uint8_t status = 0x14;  // keyboard enabled, system flag
    if (pending_output > 0) status |= pc_ports::kbc_status_output_full;
    // A stuck controller reports its input buffer full on every status read, so a loop waiting for
    // it to drain has to run into its own limit.
    if (mode == Mode::stuck) status |= pc_ports::kbc_status_input_full;
    return status;
  }
  // Each data read takes one pending byte, and the output-full bit drops out of the status once
  // none is left: with pending_output at 2, it takes two reads.
  if (offset == 0 && pending_output > 0) --pending_output;
  return 0x00;
}

void Kbc8042::write(uint16_t offset, uint32_t value, uint8_t) {
  if (mode != Mode::answers) return;
  auto v = static_cast<uint8_t>(value);
  if (offset == command_offset) {
    commands.push_back(v);
    // Marks the next data byte as the argument of this command. Any other command in between
    // clears the mark, and so does the data byte itself.
    expect_output_port_ = v == pc_ports::kbc_write_output_port;
    return;
  }
  if (offset == 0) {
    data_written.push_back(v);
    if (expect_output_port_) {
      output_port = v;
      // The byte is recorded in output_port even when the gate is broken; only the effect on A20
      // depends on gate_works.
      if (gate_works) Pc::current().a20 = (v & pc_ports::kbc_output_port_a20) != 0;
    }
    expect_output_port_ = false;
  }
}

void Port92::write(uint16_t, uint32_t v, uint8_t) {
  value = static_cast<uint8_t>(v);
  if (gate_works) Pc::current().a20 = (value & pc_ports::system_control_a_a20) != 0;
}

// ---- the PC ----

Pc::Pc(uint16_t setup_segment) : outer_(current_pc), setup_segment_(setup_segment) {
  current_pc = this;
  Memory& m = Memory::instance();
  low_memory_ = m.add(0, 0x600);
  m.add(static_cast<uint64_t>(setup_segment) << 4, 0x10000);
  m.add(0x100000, 0x1000);  // what the A20 alias at 1 MiB reaches
  screen_ = std::make_unique<TextScreen>(text_memory::colour, 80, 25);
  low_memory_[bios_data_area::video_mode] = video_mode;
  low_memory_[bios_data_area::columns] = 80;
  low_memory_[bios_data_area::rows_minus_1] = 24;
  PortBus::instance().attach(pc_ports::kbc_data, pc_ports::kbc_ports, &kbc);
  PortBus::instance().attach(pc_ports::system_control_a, 1, &port92);
  install_default_bios();
}

Pc::~Pc() {
  // The bus keeps raw pointers to these members, so they must be detached before the Pc goes.
  PortBus::instance().detach(&kbc);
  PortBus::instance().detach(&port92);
  current_pc = outer_;
}

Pc& Pc::current() {
  if (!current_pc) die("a setup seam was used with no sim::Pc in place");
  return *current_pc;
}

uint8_t* Pc::resolve(uint16_t segment, uint32_t offset, size_t len) {
  // Part of setup's segment is a window of slots standing for host objects that data_offset
  // registered. An offset 5 bytes into slot 2 gives slot = 2 and resolves to that object's base +
  // 5. Everything else is looked up as simulated memory.
  if (segment == setup_segment_ && offset >= alias_first_slot && offset < alias_first_slot + alias_slots * alias_slot_bytes) {
    uint32_t slot = (offset - alias_first_slot) / alias_slot_bytes;
    for (const Alias& a : aliases_)
      if (a.offset == alias_first_slot + slot * alias_slot_bytes)
        return const_cast<uint8_t*>(a.base) + (offset - a.offset);
    die("access to an offset of setup's data that no object was given");
  }
  // The segment is shifted by four and the offset added, so ffff:0010 forms 0x100000, before
  // linear() maps the sum to the address that is looked up.
  uint32_t address = linear((static_cast<uint32_t>(segment) << 4) + offset);
  if (uint8_t* p = Memory::instance().find(address, len)) return p;
  std::fprintf(stderr, "simulated PC: real-mode access to %04x:%04x (linear %#x, %zu bytes) outside memory\n", segment,
               offset, address, len);
  std::abort();
}

uint16_t Pc::data_offset(const void* object) {
  auto* p = static_cast<const uint8_t*>(object);
  // A pointer into a slot already handed out reuses it, so a member 4 bytes into a known object
  // gets that object's offset + 4, and repeated calls for one object agree.
  for (const Alias& a : aliases_)
    if (p >= a.base && p < a.base + alias_slot_bytes) return static_cast<uint16_t>(a.offset + (p - a.base));
  // Slots are handed out in turn and wrap: when next_alias_ reaches alias_slots, slot 0 is given
  // again. An offset is therefore good only until that many further objects have been registered.
  uint16_t offset = static_cast<uint16_t>(alias_first_slot + (next_alias_ % alias_slots) * alias_slot_bytes);
  // The old owner of the slot has to go first, or resolve would find its entry before the new one.
  std::erase_if(aliases_, [offset](const Alias& a) { return a.offset == offset; });
  aliases_.push_back({p, offset});
  ++next_alias_;
  return offset;
}

void Pc::set_cursor(int col, int row) {
  // The BIOS data area is the only place the cursor is kept, column in the low byte and row in the
  // high byte, so direct accesses there and int 10h agree.
  low_memory_[bios_data_area::cursor] = static_cast<uint8_t>(col);
  low_memory_[bios_data_area::cursor + 1] = static_cast<uint8_t>(row);
}
int Pc::cursor_col() const { return low_memory_[bios_data_area::cursor]; }
int Pc::cursor_row() const { return low_memory_[bios_data_area::cursor + 1]; }

void Pc::scroll_up() {
  TextScreen& s = *screen_;
  // Goes from the top down so that each row is read before it is overwritten.
  for (int y = 1; y < s.rows(); ++y)
    for (int x = 0; x < s.cols(); ++x) s.set(x, y - 1, s.char_at(x, y), s.attr_at(x, y));
  for (int x = 0; x < s.cols(); ++x) s.set(x, s.rows() - 1, ' ', 0x07);
}

void Pc::teletype_out(uint8_t c) {
  teletype += static_cast<char>(c);
  if (c == 7) return;  // the bell scrolls nothing, even with the cursor past the last row
  int col = cursor_col(), row = cursor_row();
  TextScreen& s = *screen_;
  // The character goes into the cell with the attribute already there, as teletype output in text
  // mode does.
  teletype_cursor(c, col, row, s.cols(), [&s, c](int x, int y) { s.set(x, y, static_cast<char>(c), s.attr_at(x, y)); });
  // A cursor past the bottom, row 25 of 25, scrolls the screen once and stays on the last row, 24.
  if (row >= s.rows()) {
    scroll_up();
    row = s.rows() - 1;
  }
  set_cursor(col, row);
}

void Pc::install_default_bios() {
  install_video();
  install_keyboard();
  install_clock();
  install_e820();
  install_memory_sizes();
  install_system_services();
  install_disks();
}

// int 10h: teletype, cursor, current mode.
void Pc::install_video() {
  bios_.on_ah(bios::int_video, bios::video_teletype, [this](bios_call_regs& r) { teletype_out(r.al); });
  bios_.on_ah(bios::int_video, bios::video_get_cursor, [this](bios_call_regs& r) {
    r.dl = static_cast<uint8_t>(cursor_col());
    r.dh = static_cast<uint8_t>(cursor_row());
    r.cx = 0x0607;
  });
  bios_.on_ah(bios::int_video, bios::video_set_cursor, [this](bios_call_regs& r) { set_cursor(r.dl, r.dh); });
  bios_.on_ah(bios::int_video, bios::video_get_mode, [this](bios_call_regs& r) {
    r.al = video_mode;
    r.ah = static_cast<uint8_t>(screen_->cols());
    r.bh = 0;
  });
}

// int 16h: the key queue and the shift flags; the typematic setting is taken and ignored.
void Pc::install_keyboard() {
  bios_.on_ah(bios::int_keyboard, bios::keyboard_read, [this](bios_call_regs& r) {
    // Nothing can queue a key while the handler runs, so waiting here would hang the test;
    // stopping shows the cause.
    if (keys.empty()) die("int 16h AH=00h would wait for ever: no key queued");
    r.ax = keys.front();
    keys.pop_front();
  });
  bios_.on_ah(bios::int_keyboard, bios::keyboard_peek, [this](bios_call_regs& r) {
    // ZF set means no key. A waiting key is shown in AX but stays queued until AH=00h takes it.
    set_zf(r, keys.empty());
    if (!keys.empty()) r.ax = keys.front();
  });
  bios_.on_ah(bios::int_keyboard, bios::keyboard_shift_flags, [this](bios_call_regs& r) { r.al = shift_flags; });
  bios_.on_ah(bios::int_keyboard, bios::keyboard_typematic, [](bios_call_regs&) {});
}

// int 1Ah AH=02h: the real-time clock, 12:34 and rtc_seconds.
void Pc::install_clock() {
  bios_.on_ah(bios::int_clock, bios::clock_read_rtc, [this](bios_call_regs& r) {
    r.ch = 0x12;
    r.cl = 0x34;
    r.dh = rtc_seconds;
    r.dl = 0;
    set_cf(r, false);
    // Time moves with the number of reads, after the answer is filled in. With reads_per_second at
    // 3 the third read still shows the old second and the fourth the new one; at 0 the clock
    // stands still.
    if (reads_per_second > 0 && ++clock_reads % reads_per_second == 0) {
      // The seconds are BCD: 0x09 becomes 9, then 10, then 0x10, and 0x59 wraps to 0x00 without
      // carrying into the minutes.
      int s = (rtc_seconds >> 4) * 10 + (rtc_seconds & 0xf);
      s = (s + 1) % 60;
      rtc_seconds = static_cast<uint8_t>((s / 10) << 4 | (s % 10));
    }
  });
}

// int 15h EAX=E820h: the memory map from the e820 script, one record per call.
void Pc::install_e820() {
  bios_.on_ax(bios::int_system, bios::system_e820, [this, calls = 0](bios_call_regs& r) mutable {
    // Counts the calls over the handler's whole life, not per walk of the map, so carry_at and
    // bad_signature_at are numbers from the first call on, starting at 0.
    int k = calls++;
    if (!e820.supported) return;
    if (k == e820.carry_at) {
      set_cf(r, true);
      return;
    }
    // EBX, the continuation value, is simply the index into the map. An empty map fails with carry
    // on the first call.
    uint32_t i = r.ebx;
    bool more_after = i + 1 < e820.map.size() || e820.endless;
    if (i >= e820.map.size() && !e820.endless) {
      set_cf(r, true);
      return;
    }
    // Past the end of an endless map, record i is one usable MiB at i MiB: i = 5 gives base
    // 0x500000.
    e820_entry e = i < e820.map.size() ? e820.map[i] : e820_entry{uint64_t{i} << 20, 0x100000, e820_usable};
    std::memcpy(resolve(r.es, r.di, sizeof e), &e, sizeof e);
    // A bad signature comes with a filled record and carry clear, so the signature is the caller's
    // only sign of it.
    r.eax = k == e820.bad_signature_at ? 0 : bios::smap_signature;
    r.ecx = sizeof e;
    // Zero marks the last record: a map of three returns 1, 2, 0.
    r.ebx = more_after ? i + 1 : 0;
    set_cf(r, false);
  });
}

// int 15h AX=E801h and AH=88h: the older memory sizes.
void Pc::install_memory_sizes() {
  bios_.on_ax(bios::int_system, bios::system_e801, [this](bios_call_regs& r) {
    if (!e801) return;
    r.ax = e801->ax;
    r.bx = e801->bx;
    r.cx = e801->cx;
    r.dx = e801->dx;
    set_cf(r, false);
  });
  bios_.on_ah(bios::int_system, bios::system_extended_memory, [this](bios_call_regs& r) {
    // The size is filled in even when carry reports failure, so a caller that ignores carry would
    // use it.
    r.ax = ext_memory_kib;
    set_cf(r, ext_memory_carry);
  });
}

// int 15h: the system configuration table, A20, the CPU mode note and the speed-step information.
void Pc::install_system_services() {
  bios_.on_ah(bios::int_system, bios::system_config_table, [this, placed = false](bios_call_regs& r) mutable {
    if (sys_config_table.empty()) return;
    uint32_t at = (static_cast<uint32_t>(sys_config_segment) << 4) + sys_config_offset;
    // The region is made on the first call, when the table fields have been set, and only once.
    // The bytes are copied on every call, so they may change later, but the table has to keep
    // fitting the region first placed.
    if (!placed) {
      Memory::instance().add(at, sys_config_table.size());
      placed = true;
    }
    std::memcpy(Memory::instance().find(at, sys_config_table.size()), sys_config_table.data(), sys_config_table.size());
    r.es = sys_config_segment;
    r.bx = sys_config_offset;
    r.ah = 0;
    set_cf(r, false);
  });
  bios_.on_ax(bios::int_system, bios::system_a20_on, [this](bios_call_regs& r) {
    if (!a20_by_bios) return;
    a20 = true;
    r.ah = 0;
    set_cf(r, false);
  });
  bios_.on_ax(bios::int_system, bios::system_cpu_mode, [](bios_call_regs& r) { set_cf(r, false); });
  bios_.on_ax(bios::int_system, bios::system_speedstep, [this](bios_call_regs& r) {
    if (!ist) return;
    r.eax = ist->eax;
    r.ebx = ist->ebx;
    r.ecx = ist->ecx;
    r.edx = ist->edx;
    set_cf(r, false);
  });
}

// int 13h: the disks of `disks`, by DL. A call for a drive that is absent or lacks what the call needs
// fails with AH = 1 and carry.
void Pc::install_disks() {
  auto disk_for = [this](bios_call_regs& r, bool (*usable)(const Disk&, const bios_call_regs&)) -> const Disk* {
    auto it = disks.find(r.dl);
    if (it != disks.end() && usable(it->second, r)) return &it->second;
    r.ah = 0x01;
    set_cf(r, true);
    return nullptr;
  };
  bios_.on_ah(bios::int_disk, bios::disk_edd_check, [disk_for](bios_call_regs& r) {
    const Disk* d = disk_for(r, [](const Disk& disk, const bios_call_regs& in) { return disk.edd && in.bx == bios::edd_check_in; });
    if (!d) return;
    r.bx = bios::edd_check_out;
    r.ah = d->edd_version;
    r.cx = d->api_support;
    set_cf(r, false);
  });
  bios_.on_ah(bios::int_disk, bios::disk_edd_params, [this, disk_for](bios_call_regs& r) {
    const Disk* d = disk_for(r, [](const Disk& disk, const bios_call_regs&) { return disk.edd && disk.fills_params; });
    if (!d) return;
    // The EDD 1.1 table: setup's room may be larger, the rest of it is left as it is.
    edd_drive_params p{};
    p.buffer_size = edd_params_v1_bytes;
    p.info_flags = edd_info_chs_valid;
    p.cylinders = 1024;
    p.heads = 16;
    p.sectors_per_track = 63;
    p.total_sectors = uint64_t{p.cylinders} * p.heads * p.sectors_per_track;
    p.bytes_per_sector = d->sector_bytes;
    std::memcpy(resolve(r.ds, r.si, edd_params_v1_bytes), &p, edd_params_v1_bytes);
    r.ah = 0;
    set_cf(r, false);
  });
  bios_.on_ah(bios::int_disk, bios::disk_get_params, [this, disk_for](bios_call_regs& r) {
    const Disk* d = disk_for(r, [](const Disk& disk, const bios_call_regs&) { return disk.chs; });
    if (!d) return;
    r.ch = d->ch;
    r.cl = d->cl;
    r.dh = d->dh;
    r.dl = static_cast<uint8_t>(disks.size());
    r.ah = 0;
    set_cf(r, false);
  });
  // Only the first sector, one at a time: cylinder 0, head 0, sector 1.
  bios_.on_ah(bios::int_disk, bios::disk_read, [this, disk_for](bios_call_regs& r) {
    const Disk* d = disk_for(r, [](const Disk& disk, const bios_call_regs& in) {
      return !disk.first_sector.empty() && in.al == 1 && in.cx == 1 && in.dh == 0;
    });
    if (!d) return;
    uint8_t* buf = resolve(r.es, r.bx, d->sector_bytes);
    std::memset(buf, 0, d->sector_bytes);
    std::memcpy(buf, d->first_sector.data(), std::min<size_t>(d->first_sector.size(), d->sector_bytes));
    r.ah = 0;
    r.al = 1;
    set_cf(r, false);
  });
}

}  // namespace sim
