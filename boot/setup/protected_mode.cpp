/*
 * Takes the machine from real mode to the loader's 32-bit entry. enter_protected_mode_within
 * quiets interrupts, opens the A20 gate, resets the coprocessor, masks the interrupt controllers
 * and loads the descriptor tables before pm_jump. The A20 step tries the BIOS, the keyboard
 * controller and the system control port in turn, and a20_probe alone decides whether one of them
 * worked. Interrupts have to be off before the empty interrupt table is loaded.
 */
#include "setup/protected_mode.h"

#include "boot/bios_services.h"
#include "boot/gdt.h"
#include "boot/layout.h"
#include "hw/bios.h"
#include "hw/pc_ports.h"
#include "hw/port_io.h"
#include "hw/real_mode.h"
#include "setup/console.h"
#include "setup/setup.h"

alignas(16) const uint64_t setup_gdt[5] = {
    0,
    0,
    gdt::encode(gdt::setup_code32),
    gdt::encode(gdt::setup_data),
    gdt::encode(gdt::setup_tss),
};
static_assert(BOOT_CODE_SELECTOR == 2 * 8 && BOOT_DATA_SELECTOR == 3 * 8 && BOOT_TSS_SELECTOR == 4 * 8);

namespace {

struct __attribute__((packed)) descriptor_pointer {
  uint16_t limit;
  uint32_t base;
};
static_assert(sizeof(descriptor_pointer) == 6);

descriptor_pointer gdt_pointer;
const descriptor_pointer null_idt_pointer = {0, 0};

using namespace pc_ports;

constexpr uint32_t kbc_passes = 100000;
constexpr int kbc_absent_reads = 32;

// Segment 0xffff gives 0xffff0 + 0x210 = 0x100200, which is 0x200 plus 1 MiB; with A20 off,
// address bit 20 is dropped and both names reach the same cell.
constexpr uint16_t a20_cell = 0x200;         // segment 0
constexpr uint16_t a20_alias_segment = 0xffff;
constexpr uint16_t a20_alias_offset = 0x210;  // linear 0x100200
constexpr uint32_t a20_short_probe = 32;
constexpr uint32_t a20_long_probe = 0x200000;
constexpr int a20_attempts = 255;

void a20_by_bios() {
  bios_call_regs r;
  bios_regs_reset(&r);
  r.ax = bios::system_a20_on;
  bios_int_call(bios::int_system, &r, nullptr);
}

void a20_by_kbc() {
  kbc_wait_ready();
  hw::outb(kbc_command, kbc_write_output_port);
  kbc_wait_ready();
  hw::outb(kbc_data, kbc_output_port_a20_on);
  kbc_wait_ready();
  hw::outb(kbc_command, kbc_null_command);  // which some controllers need
  kbc_wait_ready();
}

void a20_by_port92() {
  uint8_t v = hw::inb(system_control_a);
  v = static_cast<uint8_t>((v & ~system_control_a_reset) | system_control_a_a20);  // never the reset bit
  hw::outb(system_control_a, v);
}

}  // namespace

int kbc_wait_ready() {
  int absent_reads = 0;
  for (uint32_t pass = 0; pass < kbc_passes; ++pass) {
    hw::io_delay();
    uint8_t status = hw::inb(kbc_status);
    // The count runs over the whole call and other readings do not clear it, so 32 absent readings
    // end the wait long before kbc_passes.
    if (status == kbc_status_absent && ++absent_reads == kbc_absent_reads) return -1;
    if (status & kbc_status_output_full) {
      hw::io_delay();
      hw::inb(kbc_data);  // drop what waits in the output buffer
    } else if (!(status & kbc_status_input_full)) {
      return 0;
    }
  }
  return -1;
}

int a20_probe(uint32_t passes) {
  uint32_t saved = hw::far_read32(0, a20_cell);
  uint32_t v = saved;
  int on = 0;
  while (passes--) {
    // A new value on each pass keeps a chance match from passing for an alias: if the high cell
    // happens to hold this number, it will differ on the next pass.
    hw::far_write32(0, a20_cell, ++v);
    hw::io_delay();
    if (hw::far_read32(a20_alias_segment, a20_alias_offset) != v) {
      on = 1;
      break;
    }
  }
  hw::far_write32(0, a20_cell, saved);
  return on;
}

int a20_enable_within(const a20_limits& limits) {
  for (int attempt = 0; attempt < limits.attempts; ++attempt) {
    if (a20_probe(limits.short_probe)) return 0;
    a20_by_bios();
    if (a20_probe(limits.short_probe)) return 0;
    int kbc = kbc_wait_ready();
    if (a20_probe(limits.short_probe)) return 0;
    if (kbc == 0) {
      a20_by_kbc();
      if (a20_probe(limits.long_probe)) return 0;
    }
    a20_by_port92();
    if (a20_probe(limits.long_probe)) return 0;
  }
  return -1;
}

constexpr a20_limits a20_boot_limits = {a20_short_probe, a20_long_probe, a20_attempts};

int a20_enable() { return a20_enable_within(a20_boot_limits); }

void enter_protected_mode() { enter_protected_mode_within(a20_boot_limits); }

void enter_protected_mode_within(const a20_limits& limits) {
  const setup_header& hdr = setup_boot_params.hdr;
  // The hook is packed as segment and offset: 0x90001234 calls 0x9000:0x1234. It takes the place
  // of the cli and the NMI mask below, so it must leave interrupts off itself.
  if (hdr.realmode_swtch) {
    hw::far_call(static_cast<uint16_t>(hdr.realmode_swtch >> 16), static_cast<uint16_t>(hdr.realmode_swtch));
  } else {
    hw::cli();
    hw::outb(cmos_index, cmos_nmi_disable);
    hw::io_delay();
  }

  if (a20_enable_within(limits)) {
    con_puts("A20 gate not responding, unable to boot...\n");
    setup_halt();
  }

  hw::outb(coprocessor_clear_busy, 0);
  hw::io_delay();
  hw::outb(coprocessor_reset, 0);
  hw::io_delay();

  hw::outb(pic2_data, pic_mask_all);
  hw::io_delay();
  hw::outb(pic1_data, pic1_mask_all_but_cascade);
  hw::io_delay();

  // With limit 0 no vector can be delivered, so neither an interrupt nor a BIOS call can be served
  // from here on.
  hw::load_idt(&null_idt_pointer);
  // The descriptor table register takes a linear address, while setup's pointers are offsets: with
  // DS = 0x1000 and the table at 0x3000 the base is 0x13000.
  const uint32_t segment_base = static_cast<uint32_t>(hw::read_ds()) << 4;
  gdt_pointer.limit = sizeof setup_gdt - 1;
  gdt_pointer.base = segment_base + hw::data_offset(setup_gdt);
  hw::load_gdt(&gdt_pointer);

  pm_jump(hdr.code32_start, segment_base + hw::data_offset(&setup_boot_params));
}
