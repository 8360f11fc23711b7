// The VESA card: the text and linear-frame-buffer graphics modes of a VBE 1.2 or later BIOS, and the
// frame-buffer fields of screen_info for a graphics mode.
#include "video_env.h"

using namespace video_env;

// Lists the VBE modes that setup can use and sets one of them through int 10h. The probe fills the
// controller block once and reads the mode block for each number in the BIOS list, appending
// accepted modes to the setup heap. Setting a mode reads the mode block afresh, switches, and then
// either records a text size or describes the frame buffer in screen_info. It also uses the
// controller block, so the probe has to run first.
struct vbe_controller_info vbe_controller_info;
struct vbe_mode_info vbe_mode_info;

namespace {

// A mode list of 64 KiB holds 32768 numbers; a list without its end marker is walked once, not for
// ever round its segment.
constexpr uint32_t vbe_mode_list_max = 0x8000;

bool is_text_mode(uint16_t attributes) { return (attributes & vbe_text_mask) == vbe_text_value; }
bool is_graphics_mode(uint16_t attributes) { return (attributes & vbe_graphics_mask) == vbe_graphics_value; }

// 4F01h into a cleared vbe_mode_info; true when the BIOS answered it.
bool read_mode_info(uint16_t mode) {
  auto* bytes = reinterpret_cast<uint8_t*>(&vbe_mode_info);
  // Clearing first means that a field the BIOS leaves unwritten reads as zero, not as the previous
  // mode's value.
  for (size_t i = 0; i < sizeof vbe_mode_info; ++i) bytes[i] = 0;
  bios_call_regs r, out;
  bios_regs_reset(&r);
  r.ax = bios::vbe_mode_info;
  r.cx = mode;
  r.di = setup_offset(&vbe_mode_info);
  video_bios(r, &out);
  return out.ax == bios::vbe_success;
}

}  // namespace

int vbe_card_probe() {
  video_card& card = video_cards[video_card_vesa];
  // The zero-length allocation marks where the array starts. The entries allocated in the loop
  // must follow it without a gap, so nothing else may take heap in between.
  card.modes = static_cast<const video_mode_entry*>(setup_ptr(setup_heap_alloc(0, 2, 0), 0));

  bios_call_regs r, out;
  bios_regs_reset(&r);
  r.ax = bios::vbe_controller_info;
  r.di = setup_offset(&vbe_controller_info);
  video_bios(r, &out);
  const char* sig = vbe_controller_info.signature;
  if (out.ax != bios::vbe_success || sig[0] != 'V' || sig[1] != 'E' || sig[2] != 'S' || sig[3] != 'A' ||
      vbe_controller_info.version <= 0x0101)
    return 0;

  uint16_t segment = vbe_controller_info.video_mode_segment;
  uint16_t offset = vbe_controller_info.video_mode_offset;
  int count = 0;
  for (uint32_t walked = 0; walked < vbe_mode_list_max; ++walked, offset = static_cast<uint16_t>(offset + 2)) {
    uint16_t m = far_read16(segment, offset);
    if (m == vbe_mode_list_end) break;
    // Too little heap ends the walk but keeps the entries found so far.
    if (setup_heap_room() <= 7) break;
    if (m & ~vbe_mode_number_mask) continue;
    if (!read_mode_info(m)) continue;
    uint16_t depth;
    if (is_text_mode(vbe_mode_info.mode_attributes)) {
      // Zero depth marks a text mode, whose resolution fields count characters instead of pixels.
      depth = 0;
    } else if (is_graphics_mode(vbe_mode_info.mode_attributes) &&
               (vbe_mode_info.memory_model == vbe_model_packed_pixel ||
                vbe_mode_info.memory_model == vbe_model_direct_colour) &&
               vbe_mode_info.number_of_planes == 1) {
      depth = vbe_mode_info.bits_per_pixel;
    } else {
      continue;
    }
    auto* e = static_cast<video_mode_entry*>(
        setup_ptr(setup_heap_alloc(sizeof(video_mode_entry), 2, 1), sizeof(video_mode_entry)));
    // Numbers are stored shifted: VBE mode 0x101 becomes video_mode_vesa_first + 0x101, and
    // vbe_card_set_mode subtracts the base again.
    e->mode = static_cast<uint16_t>(m + video_mode_vesa_first);
    e->cols = vbe_mode_info.x_resolution;
    e->rows = vbe_mode_info.y_resolution;
    e->depth = depth;
    ++count;
  }
  return count;
}

int vbe_card_set_mode(const video_mode_entry* entry) {
  uint16_t v = static_cast<uint16_t>(entry->mode - video_mode_vesa_first);
  // vbe_mode_info still holds whichever mode was read last, and the frame-buffer fields below are
  // copied from it.
  if (!read_mode_info(v)) return -1;
  uint8_t graphics;
  if (is_text_mode(vbe_mode_info.mode_attributes)) {
    graphics = 0;
  } else if (is_graphics_mode(vbe_mode_info.mode_attributes)) {
    graphics = 1;
    // The linear frame buffer is requested by a flag in the mode number, added after the query,
    // which takes the plain number.
    v |= vbe_mode_linear_fb;
  } else {
    return -1;
  }
  bios_call_regs r, out;
  bios_regs_reset(&r);
  r.ax = bios::vbe_set_mode;
  r.bx = v;
  video_bios(r, &out);
  if (out.ax != bios::vbe_success) return -1;

  // Written only once the BIOS has accepted the mode, so a failed attempt leaves the flags and
  // forced sizes as they were.
  graphics_mode_set = graphics;
  if (!graphics) {
    forced_cols = entry->cols;
    forced_rows = entry->rows;
    video_restore_needed = 1;
    return 0;
  }

  screen_info& s = screen();
  const struct vbe_mode_info& m = vbe_mode_info;
  s.video_type = video_type_vesa;
  s.vbe_mode_attributes = m.mode_attributes;
  s.fb_line_bytes = m.bytes_per_scan_line;
  s.fb_width = m.x_resolution;
  s.fb_height = m.y_resolution;
  s.fb_depth = m.bits_per_pixel;
  s.fb_pages = m.number_of_image_pages;
  s.fb_base = m.phys_base_ptr;
  s.red_bits = m.red_mask_size;
  s.red_shift = m.red_field_position;
  s.green_bits = m.green_mask_size;
  s.green_shift = m.green_field_position;
  s.blue_bits = m.blue_mask_size;
  s.blue_shift = m.blue_field_position;
  s.reserved_bits = m.reserved_mask_size;
  s.reserved_shift = m.reserved_field_position;
  s.fb_size = vbe_controller_info.total_memory;

  if (m.bits_per_pixel <= 8) {
    // Palette modes: the fields describe the DAC's width per colour instead.
    uint8_t dac = 6;
    // Capability bit 0 says that the DAC can switch width. Without it, or if the call fails, 6
    // bits per colour are reported.
    if (vbe_controller_info.capabilities & 1) {
      bios_regs_reset(&r);
      r.ax = bios::vbe_dac_format;
      r.bl = 0x00;
      r.bh = 0x08;  // ask for 8 bits per colour
      video_bios(r, &out);
      // BH returns the width now in effect, which may differ from the 8 requested.
      if (out.ax == bios::vbe_success) dac = out.bh;
    }
    s.red_bits = s.green_bits = s.blue_bits = s.reserved_bits = dac;
    s.red_shift = s.green_shift = s.blue_shift = s.reserved_shift = 0;
  }

  bios_regs_reset(&r);
  r.ax = bios::vbe_pm_interface;
  r.bl = 0x00;
  video_bios(r, &out);
  // The protected-mode interface is optional: if the call fails, these fields keep their old
  // values and the mode set still succeeds.
  if (out.ax == bios::vbe_success) {
    s.vbe_pm_segment = out.es;
    s.vbe_pm_offset = out.di;
  }
  return 0;
}
