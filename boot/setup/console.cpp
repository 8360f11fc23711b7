/*
 * Writes setup's text to the screen through the BIOS and, when serial_port_base is not zero, to
 * the serial port too; keys and the clock also come from BIOS calls. Each call starts from a
 * register block cleared by bios_regs_reset. The timed key wait polls the keyboard and the clock
 * in turn.
 */
#include "setup/console.h"

#include "boot/bios_services.h"
#include "bootlib/serial.h"
#include "hw/port_io.h"
#include "hw/uart16550.h"
#include "setup/setup.h"

namespace {

constexpr uint32_t serial_ready_reads = 0xffff;

void serial_putc(uint8_t c) {
  auto base = static_cast<uint16_t>(serial_port_base);
  // The bounded wait keeps a port that never becomes ready from hanging setup.
  for (uint32_t i = 0; i < serial_ready_reads; ++i) {
    if (hw::inb(base + uart16550::lsr) & uart16550::lsr_thr_empty) break;
    hw::cpu_pause();
  }
  // written whether or not the transmitter became ready
  hw::outb(base + uart16550::thr, c);
}

}  // namespace

void con_putc(int ch) {
  if (ch == '\n') con_putc('\r');
  bios_call_regs r;
  bios_regs_reset(&r);
  r.ah = bios::video_teletype;
  r.al = static_cast<uint8_t>(ch);
  r.bx = 0x0007;
  r.cx = 1;
  bios_int_call(bios::int_video, &r, nullptr);
  if (serial_port_base != 0) serial_putc(static_cast<uint8_t>(ch));
}

void con_puts(const char* s) {
  while (*s) con_putc(static_cast<uint8_t>(*s++));
}

int kbd_key_waiting() {
  bios_call_regs in, out;
  bios_regs_reset(&in);
  in.ah = bios::keyboard_peek;
  bios_int_call(bios::int_keyboard, &in, &out);
  // The BIOS sets the zero flag when no key is waiting.
  return (out.eflags & eflags_zf) ? 0 : 1;
}

uint8_t rtc_seconds() {
  bios_call_regs in, out;
  bios_regs_reset(&in);
  in.ah = bios::clock_read_rtc;
  bios_int_call(bios::int_clock, &in, &out);
  return out.dh;
}

int kbd_read_key() {
  bios_call_regs in, out;
  bios_regs_reset(&in);
  in.ah = bios::keyboard_read;
  bios_int_call(bios::int_keyboard, &in, &out);
  return out.al;
}

void kbd_drain() {
  while (kbd_key_waiting()) kbd_read_key();
}

int kbd_read_key_timeout() {
  uint8_t t = rtc_seconds();
  int changes_left = 30;
  for (;;) {
    if (kbd_key_waiting()) return kbd_read_key();
    uint8_t s = rtc_seconds();
    // Counts changes of the seconds value, so 59 to 0 is one change like the others. The first may
    // come at once, giving a wait of 29 to 30 seconds.
    if (s != t) {
      if (--changes_left == 0) return 0;
      t = s;
    }
  }
}
