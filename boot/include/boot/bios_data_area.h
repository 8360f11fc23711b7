// The BIOS data area fields that setup reads and the simulated video BIOS keeps, as offsets in
// segment 0 (so also linear addresses).
#pragma once

#include <stdint.h>

namespace bios_data_area {

inline constexpr uint16_t video_mode = 0x449;    // u8: the current BIOS video mode
inline constexpr uint16_t columns = 0x44a;       // u16: text columns
inline constexpr uint16_t cursor = 0x450;        // u8 column, then u8 row, of page 0
inline constexpr uint16_t cursor_shape = 0x460;  // u16: end line, then start line
inline constexpr uint16_t rows_minus_1 = 0x484;  // u8: text rows - 1 (EGA and later)
inline constexpr uint16_t char_height = 0x485;   // u16: scan lines per character (EGA and later)

static_assert(video_mode == 0x449 && columns == 0x44a && cursor == 0x450 && cursor_shape == 0x460);
static_assert(rows_minus_1 == 0x484 && char_height == 0x485);

}  // namespace bios_data_area
