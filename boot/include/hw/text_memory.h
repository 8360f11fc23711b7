// Where the PC's display adapters show their text-mode screen: the physical address of the character
// cells, one for the monochrome text mode (BIOS mode 7) and one for every colour text mode. Setup
// (through a real-mode segment), the loader and the simulated video memory in boot/sim all take them
// from here.
#pragma once

#include <stdint.h>

namespace text_memory {

inline constexpr uint32_t colour = 0xb8000;
inline constexpr uint32_t mono = 0xb0000;

// The real-mode segment that starts at a text memory.
constexpr uint16_t segment(uint32_t base) { return static_cast<uint16_t>(base >> 4); }

static_assert(colour == 0xb8000 && mono == 0xb0000);
static_assert(segment(colour) << 4 == colour && segment(mono) << 4 == mono);

}  // namespace text_memory
