// The VGA card: the adapter kind, and text modes built from BIOS mode 3 (or 7) with other fonts and
// scan-line counts.
#include "video_env.h"

using namespace video_env;

namespace {

const video_mode_entry cga_mda_modes[] = {{0x0f00, 80, 25, 0}};
const video_mode_entry ega_modes[] = {{0x0f00, 80, 25, 0}, {0x0f01, 80, 43, 0}};
const video_mode_entry vga_modes[] = {
    {0x0f00, 80, 25, 0}, {0x0f01, 80, 50, 0}, {0x0f02, 80, 43, 0}, {0x0f03, 80, 28, 0},
    {0x0f05, 80, 30, 0}, {0x0f06, 80, 34, 0}, {0x0f07, 80, 60, 0},
};

struct adapter_modes {
  const char* name;
  const video_mode_entry* modes;
  int count;
};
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
  r.ah = 0x01;
  r.cx = cx;
  video_bios(r);
}

}  // namespace

uint16_t vga_crtc_port() { return (hw::inb(0x3cc) & 1) ? 0x3d4 : 0x3b4; }

int vga_card_probe() {
  bios_call_regs r, out;
  bios_regs_reset(&r);
  r.ax = 0x1200;
  r.bl = 0x10;
  video_bios(r, &out);
  screen().ega_info = out.bx;
  int kind = adapter_cga_mda;
  if (out.bl != 0x10) {
    bios_regs_reset(&r);
    r.ax = 0x1a00;
    video_bios(r, &out);
    if (out.al == 0x1a) {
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
  video_bios_ax_bx(0x1112, 0x00);
  video_bios_ax_bx(0x1200, 0x20);
  video_bios_ax_bx(0x1201, 0x34);
  set_cursor_lines(0x0607);
}

void vga_load_8x14_font() {
  video_bios_ax_bx(0x1111, 0x00);
  video_bios_ax_bx(0x1201, 0x34);
  set_cursor_lines(0x0b0c);
}

void vga_program_480_lines() {
  uint16_t p = vga_crtc_port();
  crtc_write(p, 0x11, 0x0c);  // also clears the write protection of registers 0-7
  crtc_write(p, 0x06, 0x0b);
  crtc_write(p, 0x07, 0x3e);
  crtc_write(p, 0x10, 0xea);
  crtc_write(p, 0x12, 0xdf);
  crtc_write(p, 0x15, 0xe7);
  crtc_write(p, 0x16, 0x04);
  hw::outb(0x3c2, static_cast<uint8_t>((hw::inb(0x3cc) & 0x0d) | 0xe2));
}

int vga_card_set_mode(const video_mode_entry* entry) {
  bios_call_regs r, out;
  bios_regs_reset(&r);
  r.ah = 0x0f;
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
    case 0x0f01:
      vga_load_8x8_font();
      break;
    case 0x0f02:
      video_bios_ax_bx(0x1201, 0x30);  // 350 scan lines at the next mode set
      video_bios_ax_bx(0x0003, 0x00);
      vga_load_8x8_font();
      break;
    case 0x0f03:
      vga_load_8x14_font();
      break;
    case 0x0f05:
      vga_program_480_lines();
      p = vga_crtc_port();
      crtc_write(p, 0x07, 0x3e);
      crtc_write(p, 0x12, 0xdf);
      break;
    case 0x0f06:
      vga_program_480_lines();
      vga_load_8x14_font();
      p = vga_crtc_port();
      crtc_write(p, 0x07, 0x3e);
      crtc_write(p, 0x12, 0xdb);
      break;
    case 0x0f07:
      vga_program_480_lines();
      vga_load_8x8_font();
      p = vga_crtc_port();
      crtc_write(p, 0x07, 0x3e);
      crtc_write(p, 0x12, 0xdf);
      break;
    default:
      break;
  }
  return 0;
}
