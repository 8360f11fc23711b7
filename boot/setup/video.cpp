// Video mode selection: snapshot of the text screen, card probes, the prompt and the menu, the mode
// search, and the restore of the old screen into the new text mode.
#include "video_env.h"

using namespace video_env;

// Runs the video step of setup: it saves the text screen, finds the modes, sets one and puts the
// old text back. video_select drives it. It reads the current text parameters, takes the snapshot,
// probes the cards of class 0, then loops between the prompt and video_set_mode until a number is
// accepted. The cards meet in this table, where a probe's return value becomes the card's mode
// count and the mode search walks the cards in table order. A card's set_mode reports back through
// the globals below, which decide how the new screen is measured and whether the snapshot is
// restored.
video_card video_cards[video_card_count] = {
    {"VGA", vga_card_set_mode, vga_card_probe, nullptr, 0, 0, 0, 0},
    {"VESA", vbe_card_set_mode, vbe_card_probe, nullptr, 0, 0, video_mode_vesa_first, 0x200},
    {"BIOS", bios_card_set_mode, bios_card_probe, nullptr, 0, 1, video_mode_bios_first, 0x80},
};

// Set by the card code after a text mode set; video_select copies the snapshot back only when this
// is nonzero.
uint8_t video_restore_needed;
uint16_t video_text_segment;
int video_adapter_kind;
// Zero means no override: save_text_mode_params then takes the size from the BIOS data area. The
// cards fill these from the chosen entry.
int forced_cols, forced_rows;
uint8_t graphics_mode_set;
// Indexed by a card's unsafe_class, 0 or 1.
uint8_t class_probed[2];
saved_text_screen_state saved_text_screen;

namespace {

// Colour and monochrome text memory are 32 KiB each: the restore writes nothing beyond that, whatever
// column and row counts the BIOS data area reports.
constexpr uint32_t text_memory_bytes = 0x8000;

// Copies n cells to text memory at byte offset *pos and advances it, never past the text memory.
void put_cells(uint32_t& pos, const uint16_t* cells, int n) {
  if (n <= 0 || pos >= text_memory_bytes) return;
  uint32_t bytes = 2u * static_cast<uint32_t>(n);
  // With pos at 32760, 16 cells ask for 32 bytes and are cut to the 8 that remain. pos then equals
  // the limit and later calls return at once.
  if (bytes > text_memory_bytes - pos) bytes = text_memory_bytes - pos;
  copy_to_segment(video_text_segment, static_cast<uint16_t>(pos), cells, static_cast<uint16_t>(bytes));
  pos += bytes;
}

// Writes in runs of 16, so 50 blanks go out as 16, 16, 16 and 2. A count of zero writes nothing.
void put_blanks(uint32_t& pos, int n) {
  uint16_t blanks[16];
  for (uint16_t& b : blanks) b = video_blank_cell;
  while (n > 0) {
    int k = n < 16 ? n : 16;
    put_cells(pos, blanks, k);
    n -= k;
  }
}

void take_snapshot() {
  const screen_info& s = screen();
  saved_text_screen.cols = s.text_cols;
  saved_text_screen.rows = s.text_rows;
  saved_text_screen.cursor_col = s.cursor_col;
  saved_text_screen.cursor_row = s.cursor_row;
  saved_text_screen.cells = nullptr;
  int32_t cells = saved_text_screen.cols * saved_text_screen.rows;
  int32_t need = 2 * cells;
  // An 80x25 screen needs 4000 bytes and is saved only if 4512 are free, which leaves heap for the
  // mode entries. Otherwise cells stays null and video_select skips the restore.
  if (setup_heap_room() < need + 512) return;
  saved_text_screen.cells =
      static_cast<uint16_t*>(setup_ptr(setup_heap_alloc(2, 2, static_cast<uint32_t>(cells)), static_cast<size_t>(need)));
  copy_from_segment(video_text_segment, saved_text_screen.cells, 0, static_cast<uint16_t>(need));
}

void restore_snapshot() {
  const screen_info& s = screen();
  int nc = s.text_cols, nr = s.text_rows;
  int oc = saved_text_screen.cols, orows = saved_text_screen.rows;
  uint32_t pos = 0;
  for (int i = 0; i < nr; ++i) {
    int copied = 0;
    if (i < orows) {
      // The source stride stays the old width while the target uses the new one. Going from 80x25
      // to 80x50 copies 25 full rows and blanks 25 more; a narrower screen loses the right end of
      // each row.
      copied = nc < oc ? nc : oc;
      put_cells(pos, saved_text_screen.cells + i * oc, copied);
    }
    put_blanks(pos, nc - copied);
  }
  int col = saved_text_screen.cursor_col, row = saved_text_screen.cursor_row;
  // An old cursor on row 49 lands on row 24 of a 25-row screen.
  if (col >= nc) col = nc - 1;
  if (row >= nr) row = nr - 1;
  bios_call_regs r;
  bios_regs_reset(&r);
  r.ah = bios::video_set_cursor;
  r.dh = static_cast<uint8_t>(row);
  r.dl = static_cast<uint8_t>(col);
  video_bios(r);
  save_cursor_state();
}

int menu_label(int index) {
  if (index < 10) return '0' + index;
  if (index < 36) return 'a' + index - 10;
  return ' ';
}

// The typed characters read as one number: digits 0-9, letters 10-35, in base 16.
uint32_t entry_value(const char* buf, int len) {
  uint32_t v = 0;
  for (int i = 0; i < len; ++i) {
    char c = buf[i];
    uint32_t d;
    if (c >= '0' && c <= '9')
      d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'z')
      d = static_cast<uint32_t>(c - 'a' + 10);
    else
      d = static_cast<uint32_t>(c - 'A' + 10);
    // "f02" gives 15, 240, then 0x0f02. Letters past f carry upwards: "scan" gives 0x1ccb7, which
    // needs more than 16 bits, so the value must stay 32 bits wide until it has been compared with
    // video_menu_scan.
    v = 16 * v + d;
  }
  return v;
}

bool entry_character(int k) {
  return (k >= 'A' && k <= 'Z') || (k >= 'a' && k <= 'z') || (k >= '0' && k <= '9');
}

void show_menu() {
  int total = 0;
  for (const video_card& card : video_cards) total += card.mode_count;
  int columns = total > 19 ? 3 : 1;
  for (int i = 0; i < columns; ++i) con_puts("Mode: Resolution:  Type: ");
  con_putc('\n');
  int shown = 0, on_line = 0;
  for (const video_card& card : video_cards) {
    for (int i = 0; i < card.mode_count; ++i) {
      const video_mode_entry& e = card.modes[i];
      if (e.cols == 0 || e.rows == 0) continue;
      char resolution[16];
      // Graphics entries have a depth and print as 800x600x8; text entries have depth 0 and print
      // columns and rows alone.
      if (e.depth)
        format_to_buffer(resolution, sizeof resolution, "%dx%d", e.rows, e.depth);
      else
        format_to_buffer(resolution, sizeof resolution, "%d", e.rows);
      con_printf("%c %03X %4dx%-7s %-6s", menu_label(shown), e.mode, e.cols, resolution, card.card_name);
      ++shown;
      if (++on_line == columns) {
        con_putc('\n');
        on_line = 0;
      }
    }
  }
  if (on_line) con_putc('\n');
}

// The menu and the entry line; scan probes the BIOS card and shows the menu again.
uint16_t menu_and_entry() {
  for (;;) {
    show_menu();
    con_puts("Enter a video mode or \"scan\" to scan for additional modes: ");
    char buf[4];
    int len = 0;
    for (;;) {
      int k = kbd_read_key();
      if (k == 0x08) {
        if (len > 0) {
          con_puts("\b \b");
          --len;
        }
      } else if (entry_character(k)) {
        // Characters past the fourth are neither stored nor echoed, so the screen and buf stay in
        // step for backspace.
        if (len < 4) {
          buf[len++] = static_cast<char>(k);
          con_putc(k);
        }
      } else if (k == 0x0d) {
        con_putc('\n');
        break;
      }
    }
    if (len == 0) return video_mode_current;
    uint32_t v = entry_value(buf, len);
    if (v != video_menu_scan) return static_cast<uint16_t>(v);
    probe_video_cards(1);
  }
}

uint16_t ask_user() {
  con_puts("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
  kbd_drain();
  for (;;) {
    int k = kbd_read_key_timeout();
    // A zero key is the timeout and counts as a space: the current mode is kept.
    if (k == 0 || k == ' ') return video_mode_current;
    if (k == 0x0d) return menu_and_entry();
    con_putc(0x07);
  }
}

// Vertical display end for the rows now on the screen and the character height.
void recalculate_vertical_end() {
  unsigned h = bda_read8(bios_data_area::char_height);
  unsigned r = forced_rows ? static_cast<unsigned>(forced_rows) : bda_read8(bios_data_area::rows_minus_1) + 1u;
  unsigned v = r * h - 1;
  uint16_t p = vga_crtc_port();
  using namespace pc_ports;
  // The overflow register is among CRTC registers 0-7, which ignore writes while the protect bit
  // is set.
  crtc_write(p, crtc_vertical_retrace_end, crtc_read(p, crtc_vertical_retrace_end) & ~crtc_protect);
  crtc_write(p, crtc_vertical_display_end, static_cast<uint8_t>(v));
  // the overflow register holds bit 8 of the display end in bit 1, bit 9 in bit 6
  uint8_t overflow = crtc_read(p, crtc_overflow) & ~0x42;
  // 25 rows of 16 lines give v = 399 = 0x18f: 0x8f goes to the display end register and bit 8
  // becomes 0x02 here.
  overflow |= static_cast<uint8_t>((v >> 8 & 1) << 1 | (v >> 9 & 1) << 6);
  crtc_write(p, crtc_overflow, overflow);
}

}  // namespace

void save_cursor_state() {
  bios_call_regs r, out;
  bios_regs_reset(&r);
  r.ah = bios::video_get_cursor;
  video_bios(r, &out);
  screen_info& s = screen();
  s.cursor_col = out.dl;
  s.cursor_row = out.dh;
  uint8_t start = out.ch, end = out.cl;
  // The cursor counts as hidden if bit 5 of its start line is set or it starts below its end line.
  // The flag is set here but not cleared.
  if ((start & 0x20) || (start & 0x1f) > (end & 0x1f)) s.video_flags |= 1;
}

void save_text_mode_params() {
  save_cursor_state();
  bios_call_regs r, out;
  bios_regs_reset(&r);
  r.ah = bios::video_get_mode;
  video_bios(r, &out);
  screen_info& s = screen();
  s.bios_video_mode = out.al & bios::video_mode_mask;
  s.video_page = out.bh;
  video_text_segment = s.bios_video_mode == bios_video_mode_mono ? text_memory::segment(text_memory::mono)
                                                                  : text_memory::segment(text_memory::colour);
  s.font_height = bda_read16(bios_data_area::char_height);
  s.text_cols = static_cast<uint8_t>(forced_cols ? forced_cols : bda_read16(bios_data_area::columns));
  if (forced_rows)
    s.text_rows = static_cast<uint8_t>(forced_rows);
  else if (video_adapter_kind != adapter_cga_mda)
    s.text_rows = static_cast<uint8_t>(bda_read8(bios_data_area::rows_minus_1) + 1);
  else
    s.text_rows = 25;
}

void probe_video_cards(int unsafe_class) {
  if (class_probed[unsafe_class]) return;
  // Marked before probing, so a second "scan" just shows the menu again and takes no more heap.
  class_probed[unsafe_class] = 1;
  for (video_card& card : video_cards)
    if (card.unsafe_class == unsafe_class) card.mode_count = card.probe();
}

int video_mode_known(uint16_t mode) {
  for (const video_card& card : video_cards)
    for (int i = 0; i < card.mode_count; ++i)
      if (card.modes[i].mode == mode) return 1;
  return 0;
}

int video_set_mode(uint16_t number) {
  if (number == video_mode_current) return 0;
  if (number == video_mode_normal)
    number = video_mode_80x25;
  else if (number == video_mode_extended)
    number = video_mode_vga_second;
  // The lookup ignores the recalculation flag; number keeps it for the step after the mode set.
  uint16_t n = number & static_cast<uint16_t>(~video_mode_recalc);

  video_card* owner = nullptr;
  const video_mode_entry* taken = nullptr;
  int index = 0;
  for (video_card& card : video_cards) {
    for (int i = 0; i < card.mode_count && !taken; ++i) {
      const video_mode_entry& e = card.modes[i];
      bool counts = e.cols != 0 || e.rows != 0;
      // A mode can be named by its position across all cards, by its number, or by its size: 80x25
      // is 25 * 256 + 80 = 0x1950. The first match in table order wins.
      if ((counts && n == index) || n == e.mode || n == e.rows * 256u + e.cols) {
        taken = &e;
        owner = &card;
      }
      if (counts) ++index;
    }
    if (taken) break;
  }
  // Stands in for a number that no probe listed. Its zero size leaves forced_cols and forced_rows
  // at zero for a VESA text mode, so the BIOS data area supplies the size.
  video_mode_entry extra = {n, 0, 0, 0};
  if (!taken) {
    for (video_card& card : video_cards) {
      if (n >= card.extra_mode_first && n < static_cast<uint32_t>(card.extra_mode_first) + card.extra_mode_count) {
        owner = &card;
        taken = &extra;
        break;
      }
    }
    if (!taken) return -1;
  }
  int rc = owner->set_mode(taken);
  if (rc) return rc;
  // Must follow set_mode, which may change forced_rows and the font height used in the
  // calculation.
  if (number & video_mode_recalc) recalculate_vertical_end();
  return 0;
}

void video_select() {
  uint16_t n = boot_params_ptr->hdr.vid_mode;
  setup_heap_reset();
  save_text_mode_params();
  // Needs the segment and size just stored, and must come before any mode change, since a scan
  // from the menu switches modes repeatedly.
  take_snapshot();
  probe_video_cards(0);
  bool ask = n == video_mode_ask;
  for (;;) {
    if (ask) n = ask_user();
    if (video_set_mode(n) == 0) break;
    con_printf("Undefined video mode number: %x\n", n);
    ask = true;
  }
  boot_params_ptr->hdr.vid_mode = n;
  // The restore works from the new columns, rows and text segment, so they are read again first. A
  // graphics mode has no text screen to measure.
  if (!graphics_mode_set) save_text_mode_params();
  if (video_restore_needed && !graphics_mode_set && saved_text_screen.cells) restore_snapshot();
}
