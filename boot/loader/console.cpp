#include "loader/console.h"

#include "boot/boot_params.h"
#include "bootlib/cmdline.h"
#include "bootlib/serial.h"
#include "bootlib/string.h"
#include "hw/cpu.h"
#include "hw/pc_ports.h"
#include "hw/phys_mem.h"
#include "hw/port_io.h"
#include "hw/text_memory.h"
#include "hw/uart16550.h"

uint64_t screen_text_base;
uint32_t screen_crtc_port;
int32_t screen_rows;
int32_t screen_cols;

namespace {

constexpr uint32_t uart_ready_polls = 0xffff;

// A stuck or missing transmitter costs at most uart_ready_polls status reads; the byte goes out anyway.
void serial_put(uint8_t c) {
  auto base = static_cast<uint16_t>(serial_port_base);
  for (uint32_t reads = 1; !(hw::inb(base + uart16550::lsr) & uart16550::lsr_thr_empty) && reads < uart_ready_polls; ++reads)
    hw::cpu_pause();
  hw::outb(base, c);
}

void serial_write(const char* s) {
  for (; *s; ++s) {
    if (*s == '\n') serial_put('\r');
    serial_put(static_cast<uint8_t>(*s));
  }
}

uint64_t cell_address(int32_t x, int32_t y) {
  return screen_text_base + 2 * static_cast<uint64_t>(x + screen_cols * y);
}

// Advances to column 0 of the next row, scrolling when y is the last row.
void new_line(int32_t& x, int32_t& y) {
  x = 0;
  if (y + 1 >= screen_rows)
    screen_scroll();
  else
    ++y;
}

void screen_write(const char* s) {
  if (screen_rows == 0 || screen_cols == 0) return;
  screen_info& si = boot_params_ptr->screen_info;
  int32_t x = si.cursor_col;
  int32_t y = si.cursor_row;
  // A record may carry a cursor outside the screen: a row below the last is taken as the last row,
  // a column past the end as the start of the next line.
  if (y >= screen_rows) y = screen_rows - 1;
  if (x >= screen_cols) new_line(x, y);

  for (; *s; ++s) {
    if (*s == '\n') {
      new_line(x, y);
      continue;
    }
    *static_cast<volatile uint8_t*>(hw::phys_to_ptr(cell_address(x, y), 1)) = static_cast<uint8_t>(*s);
    if (++x >= screen_cols) new_line(x, y);
  }
  si.cursor_col = static_cast<uint8_t>(x);
  si.cursor_row = static_cast<uint8_t>(y);

  uint32_t pos = static_cast<uint32_t>(x + screen_cols * y);
  auto index = static_cast<uint16_t>(screen_crtc_port);
  hw::outb(index, pc_ports::crtc_cursor_high);
  hw::outb(index + 1, static_cast<uint8_t>((pos >> 8) & 0xff));
  hw::outb(index, pc_ports::crtc_cursor_low);
  hw::outb(index + 1, static_cast<uint8_t>(pos & 0xff));
}

}  // namespace

void console_setup_screen(const screen_info& si) {
  bool mono = si.bios_video_mode == bios_video_mode_mono;
  screen_text_base = mono ? text_memory::mono : text_memory::colour;
  screen_crtc_port = mono ? pc_ports::vga_crtc_mono : pc_ports::vga_crtc_colour;
  screen_rows = si.text_rows;
  screen_cols = si.text_cols;
}

void screen_scroll() {
  size_t row_bytes = 2 * static_cast<size_t>(screen_cols);
  size_t moved = row_bytes * static_cast<size_t>(screen_rows - 1);
  void* screen = hw::phys_to_ptr(screen_text_base, moved + row_bytes);
  boot::memcpy(screen, static_cast<uint8_t*>(screen) + row_bytes, moved);
  auto* last_row = static_cast<volatile uint8_t*>(screen) + moved;
  for (size_t i = 0; i < row_bytes; i += 2) last_row[i] = ' ';
}

void console_write(const char* s) {
  if (serial_port_base != 0) serial_write(s);
  screen_write(s);
}

void fatal_halt(const char* message) {
  console_write("\n\n");
  console_write(message);
  console_write("\n\n -- System halted");
  hw::halt_forever();
}
