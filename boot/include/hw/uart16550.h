// 16550 UART register map, as offsets from the port's I/O base, and the bits of them that this system
// uses. One definition for the console code (boot/lib/serial.cpp, the loader's console) and for the
// host simulation (boot/sim). It sits beside the other port maps (hw/pc_ports.h).
#pragma once

#include <stdint.h>

namespace uart16550 {

inline constexpr uint16_t register_count = 8;  // I/O ports the chip decodes from its base

inline constexpr uint16_t thr = 0;  // transmit holding register (write)
inline constexpr uint16_t rbr = 0;  // receive buffer register (read)
inline constexpr uint16_t ier = 1;  // interrupt enable
inline constexpr uint16_t dll = 0;  // divisor latch low, in place of thr/rbr while lcr_dlab is set
inline constexpr uint16_t dlm = 1;  // divisor latch high, in place of ier while lcr_dlab is set
inline constexpr uint16_t iir = 2;  // interrupt identification (read)
inline constexpr uint16_t fcr = 2;  // FIFO control (write)
inline constexpr uint16_t lcr = 3;  // line control
inline constexpr uint16_t mcr = 4;  // modem control
inline constexpr uint16_t lsr = 5;  // line status

inline constexpr uint8_t iir_no_interrupt = 0x01;  // no interrupt pending
inline constexpr uint8_t lcr_8n1 = 0x03;           // 8 data bits, no parity, 1 stop bit
inline constexpr uint8_t lcr_dlab = 0x80;          // divisor latch access
inline constexpr uint8_t mcr_dtr_rts = 0x03;       // data terminal ready, request to send
inline constexpr uint8_t lsr_thr_empty = 0x20;     // the holding register takes a byte
inline constexpr uint8_t lsr_transmitter_empty = 0x40;  // holding and shift register both empty

inline constexpr uint32_t clock_hz = 115200;  // divisor = clock_hz / speed

}  // namespace uart16550
