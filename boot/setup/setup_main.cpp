/*
 * Runs setup once from start to end, gathering in setup_boot_params what the loader and the BIOS
 * report. The header copy comes first because the command line, the heap limit and the final jump
 * are taken from it. The console is parsed before the first message, and the heap limit is set
 * before the disk and video steps. An unfit processor halts the machine before the BIOS is asked
 * anything about it.
 */
#include "boot/bios_services.h"
#include "bootlib/cmdline.h"
#include "bootlib/serial.h"
#include "bootlib/string.h"
#include "hw/bios.h"
#include "hw/real_mode.h"
#include "setup/bios_queries.h"
#include "setup/console.h"
#include "setup/cpu_check.h"
#include "setup/protected_mode.h"
#include "setup/setup.h"
#include "setup/setup_main.h"
#include "setup/video.h"

namespace {

constexpr uint16_t header_offset = offsetof(boot_params, hdr);
constexpr uint16_t old_cmdline_signature = 0xa33f;
constexpr uint32_t old_cmdline_high_segment = 0x9000;

uint16_t segment_word(uint16_t offset) {
  uint16_t v;
  boot::memcpy(&v, hw::data_pointer(offset, sizeof v), sizeof v);
  return v;
}

// The words that boot loaders of the old command-line protocol write into setup's segment.
uint16_t old_cmdline_magic() { return segment_word(0x20); }
uint16_t old_cmdline_offset() { return segment_word(0x22); }

void old_cmdline_protocol() {
  setup_header& hdr = setup_boot_params.hdr;
  if (hdr.cmd_line_ptr != 0 || old_cmdline_magic() != old_cmdline_signature) return;
  uint16_t offset = old_cmdline_offset();
  // An offset below setup_move_size lies in the block that moved with setup, so it counts from the
  // current DS; a higher one counts from 0x9000. With a move size of 0x8000, offset 0x9800 gives
  // 0x90000 + 0x9800 = 0x99800.
  uint32_t segment = offset < hdr.setup_move_size ? hw::read_ds() : old_cmdline_high_segment;
  hdr.cmd_line_ptr = (segment << 4) + offset;
}

void set_heap_limit() {
  const setup_header& hdr = setup_boot_params.hdr;
  if (!(hdr.loadflags & loadflag_can_use_heap)) {
    con_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
    return;
  }
  uint32_t heap_end = hdr.heap_end_ptr + setup_stack_above_heap;
  uint32_t below_stack = hw::read_esp() - setup_stack_above_heap;
  // The lower bound wins, so the heap never reaches the stack: heap_end_ptr 0xfe00 gives 0x10000,
  // ESP 0xfff0 gives 0xfdf0, and the limit becomes 0xfdf0.
  setup_heap_limit = heap_end < below_stack ? heap_end : below_stack;
}

void keyboard() {
  bios_call_regs in, out;
  bios_regs_reset(&in);
  in.ah = bios::keyboard_shift_flags;
  bios_int_call(bios::int_keyboard, &in, &out);
  setup_boot_params.kbd_status = out.al;
  in.ax = bios::ax(bios::keyboard_typematic, bios::keyboard_typematic_set);
  in.bx = 0;  // the shortest delay, the fastest rate
  bios_int_call(bios::int_keyboard, &in, nullptr);
}

}  // namespace

void setup_main() {
  boot_params& bp = setup_boot_params;
  boot::memcpy(&bp.hdr, hw::data_pointer(header_offset, sizeof bp.hdr), sizeof bp.hdr);
  boot_params_ptr = &bp;
  old_cmdline_protocol();

  parse_console_options();
  if (cmdline_has_flag("debug") > 0) con_puts("early console in setup code\n");
  set_heap_limit();

  if (cpu_validate()) {
    con_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
    setup_halt();
  }

  bios_call_regs r;
  bios_regs_reset(&r);
  r.ax = bios::system_cpu_mode;  // the operating mode the kernel proper will run in
  r.bx = bios::system_cpu_mode_long;
  bios_int_call(bios::int_system, &r, nullptr);

  detect_memory_map();
  keyboard();
  query_sys_config_table();

  // The level comes from the CPU check above, so this must follow cpu_validate. Long mode is
  // recorded as 64, which passes the test just as family 6 does.
  if (cpu_feature_state.level >= 6) {
    bios_call_regs out;
    bios_regs_reset(&r);
    r.ax = bios::system_speedstep;
    r.edx = bios::speedstep_signature;
    bios_int_call(bios::int_system, &r, &out);
    bp.ist_info[0] = out.eax;
    bp.ist_info[1] = out.ebx;
    bp.ist_info[2] = out.ecx;
    bp.ist_info[3] = out.edx;
  }

  edd_probe();
  video_select();
  enter_protected_mode();
}
