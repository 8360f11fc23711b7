// Setup's video mode selection: the card table, the mode-number scheme, the prompt and the menu, and
// the three card drivers (VGA, VESA, BIOS). video_select is the last step before protected mode.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/boot_params.h"
#include "boot/vbe.h"

// One mode a card offers. Text modes have depth 0 and count cols and rows in characters; graphics
// modes count them in pixels.
struct __attribute__((packed)) video_mode_entry {
  uint16_t mode;
  uint16_t cols;
  uint16_t rows;
  uint16_t depth;
};
static_assert(sizeof(video_mode_entry) == 8);

struct video_card {
  const char* card_name;                        // the menu's type column
  int (*set_mode)(const video_mode_entry* entry);  // 0 on success
  int (*probe)();                               // fills modes, returns the number of entries
  const video_mode_entry* modes;
  int mode_count;
  int unsafe_class;                             // 0: probed every run; 1: probed on scan only
  uint16_t extra_mode_first;                    // numbers in [first, first + count) that no list
  uint16_t extra_mode_count;                    //   holds are passed to this card as they are
};

inline constexpr int video_card_count = 3;
// VGA, VESA, BIOS: the order of the menu and of the mode search.
extern video_card video_cards[video_card_count];
inline constexpr int video_card_vga = 0, video_card_vesa = 1, video_card_bios = 2;

// Mode numbers; video_mode_normal (boot/boot_params.h, beside vid_mode) is taken as video_mode_80x25.
inline constexpr uint16_t video_mode_extended = 0xfffe; // taken as video_mode_vga_second
inline constexpr uint16_t video_mode_ask = 0xfffd;      // the boot loader asks setup to ask the user
inline constexpr uint16_t video_mode_current = 0x0f04;  // keep the mode the display is in
inline constexpr uint16_t video_mode_80x25 = 0x0f00;
inline constexpr uint16_t video_mode_vga_second = 0x0f01;
inline constexpr uint16_t video_mode_recalc = 0x8000;   // reprogram the vertical display end
inline constexpr uint16_t video_mode_bios_first = 0x100;   // + BIOS mode number
inline constexpr uint16_t video_mode_vesa_first = 0x200;   // + VBE mode number
inline constexpr uint32_t video_menu_scan = 0x1ccb7;    // "scan" read as a base-16 number of letters

inline constexpr uint16_t video_blank_cell = 0x0720;    // a blank with attribute 7

enum video_adapter : int { adapter_cga_mda = 0, adapter_ega = 1, adapter_vga = 2 };

// The text screen as video_select found it.
struct saved_text_screen_state {
  int cols, rows;
  int cursor_col, cursor_row;
  uint16_t* cells;  // on setup_heap; null when no snapshot was taken
};

// Setup's video state, in its zeroed data.
extern uint8_t video_restore_needed;
extern uint16_t video_text_segment;
extern int video_adapter_kind;
extern int forced_cols, forced_rows;
extern uint8_t graphics_mode_set;
extern uint8_t class_probed[2];
extern saved_text_screen_state saved_text_screen;
// The VBE buffers; the mode block is cleared before each 4F01h.
extern struct vbe_controller_info vbe_controller_info;
extern struct vbe_mode_info vbe_mode_info;

void video_select();
void save_cursor_state();
void save_text_mode_params();
void probe_video_cards(int unsafe_class);
int video_mode_known(uint16_t mode);
int video_set_mode(uint16_t mode);

// The cards.
int vga_card_probe();
int vga_card_set_mode(const video_mode_entry* entry);
int vbe_card_probe();
int vbe_card_set_mode(const video_mode_entry* entry);
int bios_card_probe();
int bios_card_set_mode(const video_mode_entry* entry);
int bios_video_set_mode_num(uint8_t mode);
uint16_t vga_crtc_port();
void vga_load_8x8_font();
void vga_load_8x14_font();
void vga_program_480_lines();
