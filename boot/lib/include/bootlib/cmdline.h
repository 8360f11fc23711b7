// Kernel command-line lookups. Both work on the command line in place and never read beyond the 64 KiB
// window that starts at its address rounded down to 16 bytes (what a real-mode segment reaches).
// Callers count an option as present only when the result is greater than 0.
#pragma once

#include <stdint.h>

#include "bootlib/build.h"

struct boot_params;

BOOTLIB_BUILD_BEGIN

// Base of the window of the latest scan (the loader's record of it).
extern uint64_t cmdline_window_base;
// The boot_params this build works with: the loader's from its entry, setup's own record in setup.
extern boot_params* boot_params_ptr;

// Value of the LAST word name=value: its full length (which may exceed size - 1), -1 when address is 0
// or no such word occurs. The buffer receives at most size - 1 bytes and a NUL whenever size > 0.
int32_t cmdline_get_value_at(uint64_t address, const char* name, char* buffer, int32_t size);
// Position (from 1) of the first byte of the FIRST word equal to name; 0 when none; -1 for address 0.
int32_t cmdline_has_flag_at(uint64_t address, const char* name);

// The same on the command line of boot_params_ptr. The loader takes cmd_line_ptr with
// ext_cmd_line_ptr above it; setup takes cmd_line_ptr alone and leaves a line above 1 MiB unread.
uint64_t cmdline_address();
int32_t cmdline_get_value(const char* name, char* buffer, int32_t size);
int32_t cmdline_has_flag(const char* name);

BOOTLIB_BUILD_END
