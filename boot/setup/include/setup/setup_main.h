// The body of setup: fills setup_boot_params from the header, the command line and the BIOS, refuses
// an unfit processor, selects the video mode and switches to protected mode into code32_start.
// Called once by setup_entry with the zero-initialised data cleared; does not return.
#pragma once

extern "C" [[noreturn]] void setup_main();
