// The shared routines are built twice with different rules: once as the loader's (and the UEFI
// stub's) and once as setup's (command line from cmd_line_ptr alone, setup's own serial_port_base).
// Each build's symbols live in an inline namespace of their own, so a host test or fuzz target can
// link both builds side by side and compare them; callers name the routines without it.
#pragma once

#if BOOT_SETUP_RULES
#define BOOTLIB_BUILD_BEGIN inline namespace setup_build {
#else
#define BOOTLIB_BUILD_BEGIN inline namespace loader_build {
#endif
#define BOOTLIB_BUILD_END }
