/*
 * Chooses an early serial port from the command line and programs its UART by port I/O. The option
 * parsers turn text into a port and a speed and pass them to uart_program, which records the port
 * in serial_port_base. That variable also carries the outcome between the parsers: "console" is
 * tried only while it is still 0.
 */
#include "bootlib/serial.h"

#include "bootlib/cmdline.h"
#include "bootlib/string.h"
#include "hw/port_io.h"
#include "hw/uart16550.h"

BOOTLIB_BUILD_BEGIN

uint32_t serial_port_base;

namespace {

using namespace uart16550;

constexpr uint32_t default_port = 0x3f8;
constexpr int32_t default_speed = 9600;
constexpr uint32_t ttys_ports[2] = {0x3f8, 0x2f8};

// An I/O port address has 16 bits. A larger number names no port: cut to 16 bits it would program
// whatever chip sits at the low bits (0x10000 is the DMA controller's port 0).
constexpr uint64_t highest_port = 0xffff;

constexpr int32_t earlyprintk_value_size = 32;
constexpr int32_t console_value_size = 64;

bool starts_with(const char* s, const char* prefix, unsigned n) { return boot::strncmp(s, prefix, n) == 0; }

// Ports and speeds are the low 32 bits of the parsed number; text without a digit reads as 0.
uint32_t parse_number(const char* s, const char** end, unsigned base) {
  return static_cast<uint32_t>(boot::parse_unsigned(s, end, base));
}

// For "serial,0x2f8,115200", p goes from 6 to 7 past the comma, then to 12 after the port and 13
// at the speed. For "ttyS1,9600" it stops at 6.
void parse_earlyprintk(char* v) {
  if (cmdline_get_value("earlyprintk", v, earlyprintk_value_size) <= 0) return;
  uint32_t port = 0;
  unsigned p = 0;
  const char* end;
  if (starts_with(v, "serial", 6)) {
    port = default_port;
    p = 6;
  }
  if (v[p] == ',') ++p;
  // p is 7 only after "serial,", so an explicit port is accepted only there.
  if (p == 7 && starts_with(v + 7, "0x", 2)) {
    uint64_t parsed = boot::parse_unsigned(v + 7, &end, 16);
    // Tested before narrowing: 0x1000003f8 cut to 32 bits would pass as 0x3f8.
    if (parsed > highest_port) return;
    uint32_t given = static_cast<uint32_t>(parsed);
    if (given == 0) {
      port = default_port;
    } else {
      port = given;
      p = static_cast<unsigned>(end - v);
    }
  } else if (starts_with(v + p, "ttyS", 4)) {
    p += 4;
    port = ttys_ports[v[p] == '1' ? 1 : 0];
    // Does not step over the terminating NUL, so later reads stay inside the string.
    if (v[p] != 0) ++p;
  }
  if (v[p] == ',') ++p;
  int32_t speed = static_cast<int32_t>(parse_number(v + p, &end, 0));
  if (speed == 0) speed = default_speed;
  // Port stays 0 when the value names no serial port, and nothing is programmed.
  if (port != 0) uart_program(port, speed);
}

void parse_console(char* v) {
  if (cmdline_get_value("console", v, console_value_size) <= 0) return;
  unsigned p;
  if (starts_with(v, "uart8250,io,", 12))
    p = 12;
  else if (starts_with(v, "uart,io,", 8))
    p = 8;
  else
    return;
  const char* end;
  uint64_t parsed = boot::parse_unsigned(v + p, &end, 0);
  if (parsed == 0 || parsed > highest_port) return;
  auto port = static_cast<uint32_t>(parsed);
  int32_t speed;
  // Without a speed in the option, the one already in the divisor latch is kept.
  if (*end == ',')
    speed = static_cast<int32_t>(parse_number(end + 1, &end, 0));
  else
    speed = static_cast<int32_t>(probe_uart_speed(port));
  if (speed == 0) speed = default_speed;
  uart_program(port, speed);
}

}  // namespace

void uart_program(uint32_t port, int32_t speed) {
  auto base = static_cast<uint16_t>(port);
  // This also clears the divisor latch bit, so the next write reaches ier and not dlm.
  hw::outb(base + lcr, lcr_8n1);
  hw::outb(base + ier, 0);
  hw::outb(base + fcr, 0);
  hw::outb(base + mcr, mcr_dtr_rts);
  // 9600 gives 115200 / 9600 = 12, written as low byte 12 and high byte 0.
  int32_t divisor = static_cast<int32_t>(clock_hz) / speed;
  uint8_t c = hw::inb(base + lcr);
  hw::outb(base + lcr, c | lcr_dlab);
  hw::outb(base + dll, static_cast<uint8_t>(divisor & 0xff));
  hw::outb(base + dlm, static_cast<uint8_t>((divisor >> 8) & 0xff));
  // Closing the latch turns offsets 0 and 1 back into the data and interrupt enable registers.
  hw::outb(base + lcr, c & static_cast<uint8_t>(~lcr_dlab));
  serial_port_base = port;
}

uint32_t probe_uart_speed(uint32_t port) {
  auto base = static_cast<uint16_t>(port);
  uint8_t c = hw::inb(base + lcr);
  hw::outb(base + lcr, c | lcr_dlab);
  uint32_t lo = hw::inb(base + dll);
  uint32_t hi = hw::inb(base + dlm);
  // Puts back the line control value read above, so probing leaves the port's setup unchanged.
  hw::outb(base + lcr, c);
  uint32_t divisor = hi * 256 + lo;
  return divisor == 0 ? 0 : clock_hz / divisor;
}

void parse_console_options() {
  // Shared by both parsers, so it must hold the larger of their two value sizes.
  char value[console_value_size];
  parse_earlyprintk(value);
  if (serial_port_base == 0) parse_console(value);
}

BOOTLIB_BUILD_END
