// What the video code takes from the rest of setup (the BIOS gate, the console, the keyboard, the
// heap, the segment copies) and the small helpers its three cards share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/bios_data_area.h"
#include "boot/bios_services.h"
#include "boot/boot_params.h"
#include "bootlib/cmdline.h"
#include "bootlib/string.h"
#include "hw/bios.h"
#include "hw/pc_ports.h"
#include "hw/phys_mem.h"
#include "hw/port_io.h"
#include "hw/real_mode.h"
#include "hw/text_memory.h"
#include "setup/console.h"
#include "setup/format.h"
#include "setup/setup.h"
#include "setup/video.h"

namespace video_env {

// A block of setup's segment from its offset (what setup_heap_alloc returns), and an object's offset
// for ES:DI.
inline void* setup_ptr(uint32_t offset, size_t len) { return hw::data_pointer(offset, len); }
inline uint16_t setup_offset(const void* p) { return hw::data_offset(p); }

// Bytes of another segment (the BIOS data area, the VBE mode list), one at a time so that a read
// never runs past the segment's end.
inline uint8_t far_read8(uint16_t segment, uint16_t offset) {
  return hw::MemWindow(static_cast<uint64_t>(segment) << 4).read8(offset);
}
inline uint16_t far_read16(uint16_t segment, uint16_t offset) {
  return static_cast<uint16_t>(far_read8(segment, offset) | far_read8(segment, static_cast<uint16_t>(offset + 1)) << 8);
}

// Text memory through FS.
inline void copy_from_segment(uint16_t segment, void* dst, uint16_t src_offset, uint16_t n) {
  hw::write_fs(segment);
  boot::copy_from_fs_seg(dst, src_offset, n);
}
inline void copy_to_segment(uint16_t segment, uint16_t dst_offset, const void* src, uint16_t n) {
  hw::write_fs(segment);
  boot::copy_to_fs_seg(dst_offset, src, n);
}

inline screen_info& screen() { return boot_params_ptr->screen_info; }

// The BIOS data area (boot/bios_data_area.h), read through segment 0.
inline uint8_t bda_read8(uint16_t offset) { return far_read8(0, offset); }
inline uint16_t bda_read16(uint16_t offset) { return far_read16(0, offset); }

// CRTC registers: written as one 16-bit access (value in the high byte, index in the low), read as
// an index write and a data read.
inline void crtc_write(uint16_t port, uint8_t index, uint8_t value) {
  hw::outw(port, static_cast<uint16_t>(value << 8 | index));
}
inline uint8_t crtc_read(uint16_t port, uint8_t index) {
  hw::outb(port, index);
  return hw::inb(static_cast<uint16_t>(port + 1));
}

// int 10h with a register image from bios_regs_reset that the caller filled.
inline void video_bios(const bios_call_regs& in, bios_call_regs* out = nullptr) {
  bios_int_call(bios::int_video, &in, out);
}

}  // namespace video_env
