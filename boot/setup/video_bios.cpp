// The BIOS card: BIOS mode numbers tried one by one (only when the user asks for a scan), and any
// BIOS mode set by number.
#include "video_env.h"

using namespace video_env;

static_assert(bios::video_set_mode == 0, "the mode sets below leave AH as bios_regs_reset cleared it");

int bios_video_set_mode_num(uint8_t mode) {
  bios_call_regs r, out;
  bios_regs_reset(&r);  // AH = 0: video_set_mode
  r.al = mode;
  video_bios(r);
  bios_regs_reset(&r);
  r.ah = bios::video_get_mode;
  video_bios(r, &out);
  video_restore_needed = 1;
  uint8_t now = out.al & bios::video_mode_mask;
  if (now == mode) return 0;
  // A mode that does not read back leaves the display in the mode video_select started in.
  uint8_t start = screen().bios_video_mode;
  if (now != start) {
    bios_regs_reset(&r);  // AH = 0: video_set_mode
    r.al = start;
    video_bios(r);
  }
  return -1;
}

int bios_card_set_mode(const video_mode_entry* entry) {
  return bios_video_set_mode_num(static_cast<uint8_t>(entry->mode));
}

int bios_card_probe() {
  if (video_adapter_kind != adapter_ega && video_adapter_kind != adapter_vga) return 0;
  uint16_t p = vga_crtc_port();
  video_card& card = video_cards[video_card_bios];
  card.modes = static_cast<const video_mode_entry*>(setup_ptr(setup_heap_alloc(0, 2, 0), 0));
  int count = 0;
  for (uint16_t number = 0x114; number < 0x180; ++number) {
    if (setup_heap_room() <= 7) break;
    if (video_mode_known(number)) continue;
    if (bios_video_set_mode_num(static_cast<uint8_t>(number))) continue;
    hw::outb(pc_ports::vga_attribute, pc_ports::vga_attribute_mode_control);
    if (hw::inb(pc_ports::vga_attribute_read) & pc_ports::vga_graphics_mode_bit) continue;
    hw::outb(pc_ports::vga_graphics_index, pc_ports::vga_graphics_misc);
    if (hw::inb(pc_ports::vga_graphics_data) & pc_ports::vga_graphics_mode_bit) continue;
    if (crtc_read(p, pc_ports::crtc_cursor_low)) continue;  // a text mode starts with the cursor at offset 0
    auto* e = static_cast<video_mode_entry*>(
        setup_ptr(setup_heap_alloc(sizeof(video_mode_entry), 2, 1), sizeof(video_mode_entry)));
    e->mode = number;
    e->cols = bda_read16(bios_data_area::columns);
    e->rows = static_cast<uint16_t>(bda_read8(bios_data_area::rows_minus_1) + 1);
    e->depth = 0;
    ++count;
  }
  bios_video_set_mode_num(screen().bios_video_mode);
  return count;
}
