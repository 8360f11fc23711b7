// 16550 UART registers, as offsets from the port's I/O base.
#pragma once

#include <stdint.h>

namespace uart16550 {

inline constexpr uint16_t thr = 0;  // transmit holding register; divisor latch low while the latch is open
inline constexpr uint16_t ier = 1;  // interrupt enable; divisor latch high while the latch is open
inline constexpr uint16_t fcr = 2;  // FIFO control
inline constexpr uint16_t lcr = 3;  // line control
inline constexpr uint16_t mcr = 4;  // modem control
inline constexpr uint16_t lsr = 5;  // line status

inline constexpr uint8_t lcr_8n1 = 0x03;
inline constexpr uint8_t lcr_dlab = 0x80;
inline constexpr uint8_t mcr_dtr_rts = 0x03;
inline constexpr uint8_t lsr_thr_empty = 0x20;

inline constexpr uint32_t clock_hz = 115200;  // divisor = clock_hz / speed

}  // namespace uart16550
