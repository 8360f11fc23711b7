// Early serial console: the "earlyprintk" and "console" options and 16550 programming.
#pragma once

#include <stdint.h>

#include "bootlib/build.h"

BOOTLIB_BUILD_BEGIN

// I/O base of the early serial port; 0 = none. Port accesses use its low 16 bits.
extern uint32_t serial_port_base;

// 8 data bits, no parity, one stop bit, divisor 115200 / speed; records the port in serial_port_base.
// speed is never 0.
void uart_program(uint32_t port, int32_t speed);
// The speed the divisor latch holds now; 0 for a divisor of 0.
uint32_t probe_uart_speed(uint32_t port);
// Programs the port named by "earlyprintk", or else by "console", on the command line. Quietly leaves
// the serial console off when neither names a port it understands.
void parse_console_options();

BOOTLIB_BUILD_END
