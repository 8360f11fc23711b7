// The firmware's frame buffer described in screen_info for the kernel proper.
#pragma once

#include <stdint.h>

#include "boot/boot_params.h"

// Clears all 64 bytes of si, then describes the mode in force of the graphics output device (the
// console's, else the first that answers), or the size of a UGA draw device. Never sets a mode, never
// fails, prints nothing.
void configure_graphics_output(screen_info* si);

// Writes fb_depth, fb_line_bytes and the eight colour fields for the pixel format; reads fb_width,
// which must be stored already.
void set_pixel_layout(screen_info* si, uint32_t pixels_per_scan_line, uint32_t red_mask,
                      uint32_t green_mask, uint32_t blue_mask, uint32_t reserved_mask,
                      uint32_t pixel_format);
