// Setup's console: the BIOS teletype and, once parse_console_options has named one, the early serial
// port; and the keyboard and clock helpers of the video menu.
#pragma once

#include <stdint.h>

// A line feed is preceded by a carriage return, on the teletype and the serial port alike.
void con_putc(int ch);
void con_puts(const char* s);

// 1 when a keystroke waits, else 0.
int kbd_key_waiting();
// The clock's seconds byte (BCD) as the BIOS reports it.
uint8_t rtc_seconds();
// Waits for a keystroke; its character byte.
int kbd_read_key();
void kbd_drain();
// The character byte of a keystroke, or 0 when none came within 30 changes of the seconds byte.
int kbd_read_key_timeout();
