// Arbitrary command lines through parse_console_options, with both standard UARTs present: whatever
// the text, the only effects are UART programming at the named port, no memory fault, no division by 0.
#include <cstring>

#include "boot/boot_params.h"
#include "bootlib/cmdline.h"
#include "bootlib/serial.h"
#include "sim/memory.h"
#include "sim/ports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::reset();
  sim::Uart16550 com1(0x3f8), com2(0x2f8);
  if (size > 0) com2.dll = data[0];  // what a probe of the second port finds
  static boot_params params;
  params = {};
  boot_params_ptr = &params;
  serial_port_base = 0;

  constexpr uint64_t address = 0x50000;
  uint8_t* p = sim::Memory::instance().add(address, size + 1);
  if (size) std::memcpy(p, data, size);
  p[size] = 0;
  params.hdr.cmd_line_ptr = address;

  parse_console_options();

  // A recorded port is a 16-bit I/O address, as the command line wrote it: one that had to be cut to
  // 16 bits would program whatever chip sits at its low bits.
  if (serial_port_base > 0xffff) __builtin_trap();
  // Every access goes to the port recorded in serial_port_base, at its registers 0 to 5.
  for (const auto& a : sim::PortBus::instance().trace()) {
    if (serial_port_base == 0 || static_cast<uint16_t>(a.port - serial_port_base) > 5) __builtin_trap();
  }
  return 0;
}
