// A simulated PC for host tests of setup: a BIOS that answers software interrupts from handlers a test
// registers (per vector, per AH function or per AX function), a processor model behind the CPU seam,
// real-mode segments and memory with the A20 alias at 1 MiB, and the usual devices (text screen with
// its BIOS data area, keyboard queue, clock, disks, E820 map, 8042, port 0x92).
//
// A test makes one sim::Pc; while it lives, the host side of the BIOS, CPU and real-mode seams goes to
// it. Every default handler can be replaced or extended with Bios::on, and further port devices are
// attached to the PortBus as usual.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/bios_data_area.h"
#include "boot/boot_params.h"
#include "hw/bios.h"
#include "hw/cpu.h"
#include "sim/memory.h"
#include "sim/ports.h"

namespace sim {

struct BiosCall {
  uint8_t vector;
  bios_call_regs in;
  bios_call_regs out;
};

class Bios {
 public:
  using Handler = std::function<void(bios_call_regs&)>;

  // The most specific handler answers: one for (vector, AX), else (vector, AH), else the vector's.
  // A call nobody answers returns its registers unchanged, like a BIOS that does not know the
  // function (the preset carry then reads as failure).
  void on(uint8_t vector, Handler h) { by_vector_[vector] = std::move(h); }
  void on_ah(uint8_t vector, uint8_t ah, Handler h) { by_ah_[{vector, ah}] = std::move(h); }
  void on_ax(uint8_t vector, uint16_t ax, Handler h) { by_ax_[{vector, ax}] = std::move(h); }
  void forget(uint8_t vector, uint8_t ah) { by_ah_.erase({vector, ah}); }

  void call(uint8_t vector, const bios_call_regs& in, bios_call_regs* out);

  const std::vector<BiosCall>& calls() const { return calls_; }
  // The calls of vector (and function AH when ah >= 0), in order.
  std::vector<BiosCall> calls_to(uint8_t vector, int ah = -1) const;
  void clear_calls() { calls_.clear(); }

 private:
  std::map<uint8_t, Handler> by_vector_;
  std::map<std::pair<uint8_t, uint8_t>, Handler> by_ah_;
  std::map<std::pair<uint8_t, uint16_t>, Handler> by_ax_;
  std::vector<BiosCall> calls_;
};

// The processor behind the CPU seam. cpuid answers from `leaves` (absent leaves read as zeros);
// `cpuid_filter` may change an answer (a model-specific register that hides features); MSR writes
// land in `msrs` and may have effects through `on_msr_write`.
class Cpu {
 public:
  bool has_cpuid = true;                // the ID flag toggles
  bool has_alignment_check = true;      // the AC flag toggles
  bool has_fpu = true;                  // FNINIT leaves status 0, control 0x037f
  uint32_t cr0 = 0x00000010;            // ET set; EM and TS may be set by a test
  uint32_t eflags = 0x00000002;
  std::map<uint32_t, hw::cpuid_result> leaves;
  std::map<uint32_t, uint64_t> msrs;
  std::function<void(uint32_t leaf, hw::cpuid_result&)> cpuid_filter;
  std::function<void(uint32_t msr, uint64_t value)> on_msr_write;
  std::vector<std::pair<uint32_t, uint64_t>> msr_writes;  // every write, in order
  std::vector<uint32_t> cpuid_calls;
  std::vector<uint32_t> unknown_msr_reads;

  // A processor with CPUID: vendor, family/model/stepping in leaf 1 EAX, feature words of leaves 1
  // and cpuid_leaf::extended_features (EDX, ECX each), which are the highest basic and extended leaves.
  void identify(const std::string& vendor, uint32_t leaf1_eax, uint32_t edx1, uint32_t ecx1 = 0,
                uint32_t edx_ext = 0, uint32_t ecx_ext = 0);
  hw::cpuid_result run_cpuid(uint32_t leaf);
};

// Family and model in the layout of CPUID leaf 1 EAX (extended fields filled as processors do).
uint32_t cpu_signature(uint32_t family, uint32_t model, uint32_t stepping = 1);

// The 8042 keyboard controller at ports 0x60/0x64: answering, absent (status 0xff) or stuck (input
// buffer full for ever). Command 0xD1 followed by a data byte writes its output port, whose bit 1 is
// the A20 gate.
class Kbc8042 : public PortDevice {
 public:
  enum class Mode { answers, absent, stuck };
  Mode mode = Mode::answers;
  bool gate_works = true;    // the output port's bit 1 reaches the A20 line
  int pending_output = 0;    // bytes waiting in the output buffer before the first status read
  uint8_t output_port = 0xdd;
  std::vector<uint8_t> commands;
  std::vector<uint8_t> data_written;

  uint32_t read(uint16_t offset, uint8_t width) override;
  void write(uint16_t offset, uint32_t value, uint8_t width) override;

 private:
  bool expect_output_port_ = false;
};

// System control port A at 0x92: bit 1 is the A20 gate (when it works on this machine).
class Port92 : public PortDevice {
 public:
  uint8_t value = 0;
  bool gate_works = true;
  uint32_t read(uint16_t, uint8_t) override { return value; }
  void write(uint16_t, uint32_t v, uint8_t) override;
};

// One BIOS disk for int 13h.
struct Disk {
  bool edd = true;               // answers AH=41h
  uint8_t edd_version = 0x30;
  uint16_t api_support = 0x0007;
  bool fills_params = true;      // AH=48h fills the parameter table
  uint16_t sector_bytes = 512;
  bool chs = true;               // AH=08h answers
  uint8_t ch = 0xfe, cl = 0xff, dh = 0x0f;
  std::vector<uint8_t> first_sector;  // read by AX=0201h; empty: the read fails
};

// How the E820 service answers, call by call.
struct E820Script {
  bool supported = true;
  std::vector<e820_entry> map;   // answered in order; EBX = 0 with the last
  bool endless = false;          // after the map, answer further records for ever with EBX != 0
  int bad_signature_at = -1;     // the call (from 0) whose EAX is not the signature
  int carry_at = -1;             // the call (from 0) that returns with carry set
};

// How the BIOS teletype (int 10h AH=0Eh) moves the cursor for byte c, on every simulated screen:
// bell moves nothing, backspace steps back within the line, CR goes to column 0, LF one row down,
// and any other byte is shown at the cursor (show(col, row)) before the cursor advances, wrapping
// after the last of cols columns. The row may end one past the screen: the caller scrolls.
template <class Show>
void teletype_cursor(uint8_t c, int& col, int& row, int cols, Show show) {
  switch (c) {
    case 7: break;
    case 8:
      if (col > 0) --col;
      break;
    case 13: col = 0; break;
    case 10: ++row; break;
    default:
      show(col, row);
      if (++col >= cols) {
        col = 0;
        ++row;
      }
  }
}

class Pc {
 public:
  explicit Pc(uint16_t setup_segment = 0x1000);
  ~Pc();
  Pc(const Pc&) = delete;
  Pc& operator=(const Pc&) = delete;

  static Pc& current();

  Bios& bios() { return bios_; }
  Cpu& cpu() { return cpu_; }

  // Real-mode processor state.
  uint16_t setup_segment() const { return setup_segment_; }
  uint16_t fs = 0, gs = 0;
  uint32_t esp = 0xfff0;
  bool a20 = false;              // the A20 line; off as at power-on
  bool a20_by_bios = true;       // int 15h AX=2401h turns it on
  uint32_t heap_start = 0x5580;  // setup's heap start (the stored heap_end_ptr)

  // Host bytes of [seg:off, seg:off + len) as the processor reaches them in real mode (A20 applied),
  // or setup's own object that `data_offset` aliased there. Aborts outside simulated memory.
  uint8_t* resolve(uint16_t segment, uint32_t offset, size_t len);
  uint16_t data_offset(const void* object);
  uint32_t linear(uint32_t address) const { return a20 ? address : address & ~0x100000u; }

  // Text screen at text_memory::colour and the BIOS data area; int 10h AH=0Eh writes here and to
  // `teletype`.
  TextScreen& screen() { return *screen_; }
  std::string teletype;          // every teletype byte, in order (BEL included)
  uint8_t video_mode = 3;
  void set_cursor(int col, int row);
  int cursor_col() const;
  int cursor_row() const;

  // Keyboard: int 16h answers from the queue (scan code << 8 | character).
  std::deque<uint16_t> keys;
  uint8_t shift_flags = 0;
  // Clock: int 1Ah AH=02h reports `rtc_seconds` (BCD); after every `reads_per_second` reads it
  // advances one second (0: the clock stands still).
  uint8_t rtc_seconds = 0x00;
  int reads_per_second = 0;
  int clock_reads = 0;

  // int 15h.
  E820Script e820;
  std::optional<bios_call_regs> e801;   // the registers E801h returns (carry clear); none: unsupported
  uint16_t ext_memory_kib = 0xfc00;     // AH=88h
  bool ext_memory_carry = false;
  std::vector<uint8_t> sys_config_table;  // AH=C0h; empty: unsupported
  uint16_t sys_config_segment = 0xf000, sys_config_offset = 0xe6f5;
  std::optional<hw::cpuid_result> ist;  // AX=E980h answers EAX..EDX

  // int 13h.
  std::map<uint8_t, Disk> disks;

  // Devices.
  Kbc8042 kbc;
  Port92 port92;

  // The mode switch: interrupt flag, descriptor-table loads, far calls and the jump into 32 bits
  // (the host pm_jump records it and ends the run like a halt).
  bool interrupts_enabled = true;
  std::optional<std::vector<uint8_t>> idt_pointer, gdt_pointer;  // the 6 bytes LIDT/LGDT read
  std::vector<std::pair<uint16_t, uint16_t>> far_calls;          // segment, offset
  std::function<void()> on_far_call;
  struct Jump {
    uint32_t entry;
    uint32_t params_linear;
  };
  std::optional<Jump> protected_mode_jump;

 private:
  // The default BIOS, one service at a time.
  void install_default_bios();
  void install_video();
  void install_keyboard();
  void install_clock();
  void install_e820();
  void install_memory_sizes();
  void install_system_services();
  void install_disks();
  void teletype_out(uint8_t c);
  void scroll_up();

  Pc* outer_;
  uint16_t setup_segment_;
  Bios bios_;
  Cpu cpu_;
  std::unique_ptr<TextScreen> screen_;
  uint8_t* low_memory_;
  struct Alias {
    const uint8_t* base;
    uint16_t offset;
  };
  std::vector<Alias> aliases_;
  unsigned next_alias_ = 0;
};

// Ends the run with "simulated PC: " and what: something the real processor or BIOS would not do.
[[noreturn]] void die(const char* what);

// Where Pc::data_offset places setup's own objects: alias_slots slots of alias_slot_bytes from
// alias_first_slot, below any heap start a test uses (reused round robin).
inline constexpr uint16_t alias_first_slot = 0x1000;
inline constexpr uint16_t alias_slot_bytes = 0x1000;
inline constexpr unsigned alias_slots = 4;

}  // namespace sim
