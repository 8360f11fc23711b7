// The loader's only output: the message of a failure that ends the boot, on the early serial port
// (when one is programmed) and on the text screen that screen_info describes.
#pragma once

#include <stdint.h>

struct screen_info;

extern uint64_t screen_text_base;  // text_memory::mono for the monochrome mode, else text_memory::colour
extern uint32_t screen_crtc_port;  // CRTC index port; data port is index + 1
extern int32_t screen_rows;
extern int32_t screen_cols;

// Derives the screen globals from the record's video mode, rows and columns.
void console_setup_screen(const screen_info& si);
// Writes s to the serial port, then to the screen.
void console_write(const char* s);
// Moves the screen up by one row; the last row becomes spaces with its attributes kept.
void screen_scroll();
// Frames the message with blank lines and a closing line, writes it, and stops the processor.
[[noreturn]] void fatal_halt(const char* message);
