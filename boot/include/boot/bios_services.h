// BIOS services that setup calls and the simulated BIOS in boot/sim answers: interrupt vectors,
// function numbers (AH, or AX where the function is a 16-bit number) with their subfunctions, the
// VESA BIOS Extension functions and status, and the signatures that travel in registers.
#pragma once

#include <stdint.h>

namespace bios {

// AX from a function number and a subfunction.
constexpr uint16_t ax(uint8_t ah, uint8_t al) { return static_cast<uint16_t>(ah << 8 | al); }

inline constexpr uint8_t int_video = 0x10;
inline constexpr uint8_t int_disk = 0x13;
inline constexpr uint8_t int_system = 0x15;
inline constexpr uint8_t int_keyboard = 0x16;
inline constexpr uint8_t int_clock = 0x1a;

// int 10h, AH.
inline constexpr uint8_t video_set_mode = 0x00;       // AL: mode; bit 7 keeps the screen's contents
inline constexpr uint8_t video_keep_memory = 0x80;
inline constexpr uint8_t video_mode_mask = 0x7f;      // the mode number in AL, of AH=00h and of AH=0Fh
inline constexpr uint8_t video_cursor_shape = 0x01;   // CX: start and end scan lines
inline constexpr uint8_t video_set_cursor = 0x02;     // DH row, DL column
inline constexpr uint8_t video_get_cursor = 0x03;     // returns DH row, DL column, CX shape
inline constexpr uint8_t video_teletype = 0x0e;       // AL: the byte
inline constexpr uint8_t video_get_mode = 0x0f;       // returns AL mode, AH columns, BH page
inline constexpr uint8_t video_font = 0x11;           // AL: one of the video_font_* loads
inline constexpr uint8_t video_font_8x14 = 0x11;
inline constexpr uint8_t video_font_8x8 = 0x12;
inline constexpr uint8_t video_font_8x16 = 0x14;
inline constexpr uint8_t video_alternate = 0x12;      // BL: one of the video_alt_* selects
inline constexpr uint8_t video_alt_ega_info = 0x10;   // returns BX; BL stays 0x10 without an EGA
inline constexpr uint8_t video_alt_print_screen = 0x20;
inline constexpr uint8_t video_alt_scan_lines = 0x30;  // AL: 0 for 200, 1 for 350, 2 for 400 lines
inline constexpr uint8_t video_alt_cursor_emulation = 0x34;  // AL: 0 on, 1 off
inline constexpr uint8_t video_alt_supported = 0x12;  // AL after a supported alternate select
inline constexpr uint8_t video_display_combination = 0x1a;  // AL 0: read; AL = 1Ah when supported

// VESA BIOS Extension: AX = 4Fxxh, and AX = vbe_success after a supported, successful function.
inline constexpr uint8_t video_vbe = 0x4f;
inline constexpr uint16_t vbe_controller_info = 0x4f00;  // ES:DI: the block of boot/vbe.h
inline constexpr uint16_t vbe_mode_info = 0x4f01;        // CX: mode; ES:DI: the block
inline constexpr uint16_t vbe_set_mode = 0x4f02;         // BX: mode (vbe_mode_linear_fb for the frame buffer)
inline constexpr uint16_t vbe_dac_format = 0x4f08;       // BL 0: set, BH: bits per colour
inline constexpr uint16_t vbe_pm_interface = 0x4f0a;     // BL 0: returns ES:DI, CX
inline constexpr uint16_t vbe_success = 0x004f;
inline constexpr uint16_t vbe_failed = 0x014f;

// int 13h, AH; DL: the drive.
inline constexpr uint8_t disk_read = 0x02;          // AL sectors from CH/CL cylinder and sector, DH head
inline constexpr uint8_t disk_get_params = 0x08;
inline constexpr uint8_t disk_edd_check = 0x41;     // BX = edd_check_in; returns BX = edd_check_out
inline constexpr uint8_t disk_edd_params = 0x48;    // DS:SI: the parameter table
inline constexpr uint16_t edd_check_in = 0x55aa;
inline constexpr uint16_t edd_check_out = 0xaa55;

// int 15h.
inline constexpr uint16_t system_e820 = 0xe820;          // EAX; EDX = smap_signature
inline constexpr uint32_t smap_signature = 0x534d4150;   // "SMAP", also in EAX after each record
inline constexpr uint16_t system_e801 = 0xe801;          // AX
inline constexpr uint8_t system_extended_memory = 0x88;  // AH
inline constexpr uint8_t system_config_table = 0xc0;     // AH; returns ES:BX
inline constexpr uint16_t system_a20_on = 0x2401;        // AX
inline constexpr uint16_t system_cpu_mode = 0xec00;      // AX; BL: the mode the kernel runs in
inline constexpr uint8_t system_cpu_mode_long = 2;
inline constexpr uint16_t system_speedstep = 0xe980;     // AX; EDX = speedstep_signature
inline constexpr uint32_t speedstep_signature = 0x47534943;  // "ISGC"

// int 16h, AH.
inline constexpr uint8_t keyboard_read = 0x00;
inline constexpr uint8_t keyboard_peek = 0x01;        // ZF set when no key waits
inline constexpr uint8_t keyboard_shift_flags = 0x02;
inline constexpr uint8_t keyboard_typematic = 0x03;   // AL = 5: set rate (BL) and delay (BH)
inline constexpr uint8_t keyboard_typematic_set = 0x05;

// int 1Ah, AH.
inline constexpr uint8_t clock_read_rtc = 0x02;  // returns CH hours, CL minutes, DH seconds (BCD)

static_assert(int_video == 0x10 && int_disk == 0x13 && int_system == 0x15 && int_keyboard == 0x16 &&
              int_clock == 0x1a);
static_assert(video_keep_memory == 0x80 && video_mode_mask == static_cast<uint8_t>(~video_keep_memory));
static_assert(video_teletype == 0x0e && video_get_mode == 0x0f && video_display_combination == 0x1a);
static_assert(ax(video_font, video_font_8x8) == 0x1112 && ax(video_alternate, 0) == 0x1200);
static_assert(vbe_controller_info == ax(video_vbe, 0x00) && vbe_mode_info == 0x4f01 && vbe_set_mode == 0x4f02 &&
              vbe_dac_format == 0x4f08 && vbe_pm_interface == 0x4f0a);
static_assert(vbe_success == 0x004f && vbe_failed == 0x014f);
static_assert(disk_edd_check == 0x41 && disk_edd_params == 0x48 && edd_check_in == 0x55aa);
static_assert(system_e820 == 0xe820 && smap_signature == 0x534d4150 && system_e801 == 0xe801);
static_assert(system_a20_on == 0x2401 && system_cpu_mode == 0xec00 && system_speedstep == 0xe980);
static_assert(speedstep_signature == 0x47534943);
static_assert(keyboard_peek == 0x01 && clock_read_rtc == 0x02);

}  // namespace bios
