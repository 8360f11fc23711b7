// The VGA card: the adapter kind, and text modes built from BIOS mode 3 (or 7) with other fonts and
// scan-line counts.
#include "video_env.h"

using namespace video_env;
using namespace pc_ports;

namespace {

// Detects the display adapter and builds its text modes by varying font height and scan-line
// count. The probe picks one of the fixed lists below, so it takes no heap. Setting a mode starts
// from a plain BIOS text mode, then loads a font, reprograms the CRTC or does both, according to
// the entry's number. The entry's size goes into the forced size, which the caller uses when it
// measures the screen.
const video_mode_entry cga_mda_modes[] = {{video_mode_80x25, 80, 25, 0}};
const video_mode_entry ega_modes[] = {{video_mode_80x25, 80, 25, 0}, {video_mode_vga_second, 80, 43, 0}};
const video_mode_entry vga_modes[] = {
    {video_mode_80x25, 80, 25, 0}, {video_mode_vga_second, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};

struct adapter_modes {
  const char* name;
  const video_mode_entry* modes;
  int count;
};
// Indexed by the adapter kind, so the order must follow the adapter constants, and each count must
// equal the length of its list.
const adapter_modes adapters[] = {
    {"CGA/MDA/HGC", cga_mda_modes, 1},
    {"EGA", ega_modes, 2},
    {"VGA", vga_modes, 7},
};

void video_bios_ax_bx(uint16_t ax, uint16_t bx) {
  bios_call_regs r;
  bios_regs_reset(&r);
  r.ax = ax;
  r.bx = bx;
  video_bios(r);
}

void set_cursor_lines(uint16_t cx) {
  bios_call_regs r;
  bios_regs_reset(&r);
  r.ah = bios::video_cursor_shape;
  r.cx = cx;
  video_bios(r);
}

}  // namespace

uint16_t vga_crtc_port() { return (hw::inb(vga_misc_output_read) & vga_misc_colour) ? vga_crtc_colour : vga_crtc_mono; }

int vga_card_probe() {
  bios_call_regs r, out;
  bios_regs_reset(&r);
  r.ax = bios::ax(bios::video_alternate, 0);
  r.bl = bios::video_alt_ega_info;
  video_bios(r, &out);
  screen().ega_info = out.bx;
  int kind = adapter_cga_mda;
  // A BIOS without this call leaves BL as it was passed in, which means an adapter older than EGA.
  if (out.bl != bios::video_alt_ega_info) {
    bios_regs_reset(&r);
    r.ax = bios::ax(bios::video_display_combination, 0);
    video_bios(r, &out);
    // AL echoes the function number only where display combination is supported, which tells VGA
    // from EGA.
    if (out.al == bios::video_display_combination) {
      kind = adapter_vga;
      screen().video_type = video_type_vga;
    } else {
      kind = adapter_ega;
    }
  }
  video_adapter_kind = kind;
  video_card& card = video_cards[video_card_vga];
  card.card_name = adapters[kind].name;
  card.modes = adapters[kind].modes;
  return adapters[kind].count;
}

void vga_load_8x8_font() {
  video_bios_ax_bx(bios::ax(bios::video_font, bios::video_font_8x8), 0x00);
  video_bios_ax_bx(bios::ax(bios::video_alternate, 0), bios::video_alt_print_screen);
  // With cursor emulation off, the BIOS takes the lines set next literally: 6 to 7 of the 8-line
  // character.
  video_bios_ax_bx(bios::ax(bios::video_alternate, 1), bios::video_alt_cursor_emulation);
  set_cursor_lines(0x0607);
}

void vga_load_8x14_font() {
  video_bios_ax_bx(bios::ax(bios::video_font, bios::video_font_8x14), 0x00);
  video_bios_ax_bx(bios::ax(bios::video_alternate, 1), bios::video_alt_cursor_emulation);
  set_cursor_lines(0x0b0c);
}

void vga_program_480_lines() {
  uint16_t p = vga_crtc_port();
  crtc_write(p, crtc_vertical_retrace_end, 0x0c);  // also clears the write protection of registers 0-7
  crtc_write(p, crtc_vertical_total, 0x0b);
  // Supplies the high bits of the vertical values: the display end becomes 0x1df = 479, for 480
  // lines, and the total 0x20b, for 525 lines.
  crtc_write(p, crtc_overflow, 0x3e);
  crtc_write(p, crtc_vertical_retrace_start, 0xea);
  crtc_write(p, crtc_vertical_display_end, 0xdf);
  crtc_write(p, crtc_vertical_blank_start, 0xe7);
  crtc_write(p, crtc_vertical_blank_end, 0x04);
  // Keeps the colour/mono address bit and the clock bits; the top two bits select the sync
  // polarity of 480-line modes.
  hw::outb(vga_misc_output_write, static_cast<uint8_t>((hw::inb(vga_misc_output_read) & 0x0d) | 0xe2));
}

int vga_card_set_mode(const video_mode_entry* entry) {
  bios_call_regs r, out;
  bios_regs_reset(&r);
  r.ah = bios::video_get_mode;
  video_bios(r, &out);
  // Stay monochrome on a monochrome display: 7 is set again, everything else becomes 3.
  uint8_t mode = (out.al & 0xfb) == 3 ? out.al : 3;
  bios_regs_reset(&r);
  r.al = mode;
  video_bios(r);

  video_restore_needed = 1;
  forced_cols = entry->cols;
  forced_rows = entry->rows;
  uint16_t p;
  switch (entry->mode) {
    case video_mode_vga_second:
      vga_load_8x8_font();
      break;
    case 0x0f02:
      video_bios_ax_bx(bios::ax(bios::video_alternate, 1), bios::video_alt_scan_lines);  // 350 at the next mode set
      // The 350-line choice takes effect only at a mode set, hence the second one; 350 / 8 gives
      // 43 rows.
      video_bios_ax_bx(bios::ax(bios::video_set_mode, 3), 0x00);
      vga_load_8x8_font();
      break;
    case 0x0f03:
      // 400 lines / 14 gives 28 rows.
      vga_load_8x14_font();
      break;
    case 0x0f05:
      vga_program_480_lines();
      p = vga_crtc_port();
      crtc_write(p, crtc_overflow, 0x3e);
      crtc_write(p, crtc_vertical_display_end, 0xdf);
      break;
    case 0x0f06:
      vga_program_480_lines();
      vga_load_8x14_font();
      p = vga_crtc_port();
      crtc_write(p, crtc_overflow, 0x3e);
      // 34 rows of 14 lines use 476 of the 480 lines, so the display ends at 475 = 0x1db. This
      // follows the font load because that call recalculates the display end itself.
      crtc_write(p, crtc_vertical_display_end, 0xdb);
      break;
    case 0x0f07:
      vga_program_480_lines();
      vga_load_8x8_font();
      p = vga_crtc_port();
      crtc_write(p, crtc_overflow, 0x3e);
      // 60 rows of 8 lines fill all 480, so the end is 479 = 0x1df.
      crtc_write(p, crtc_vertical_display_end, 0xdf);
      break;
    default:
      break;
  }
  return 0;
}
