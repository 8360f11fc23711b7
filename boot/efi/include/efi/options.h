// The command line on the UEFI application road: the loaded image's UTF-16 load options converted
// to UTF-8, and the stub's own "efi=" options read from it.
#pragma once

#include <stdint.h>

#include "boot/uefi.h"

// The most bytes one file Read asks for: 1 MiB, all ones (a file in one Read) after "efi=nochunk".
extern uint64_t read_chunk_size;
inline constexpr uint64_t default_read_chunk_size = 0x100000;

// The load options up to the first NUL or line feed as a NUL-terminated UTF-8 line in pages of its
// own (bottom-up); *buffer_size gets the bytes reserved, NUL included. 0 when the pages cannot be
// had; nothing is printed.
uint64_t load_options_to_cmdline(const efi_loaded_image_protocol* image, uint32_t* buffer_size);

// Applies the "efi=" options of line (comma-separated entries; only "nochunk" is known).
void parse_stub_options(const char* line);
