// Frame-buffer description: the graphics output protocol's mode in force, or failing that a UGA draw
// device's size.
#include "efi/graphics.h"

#include "boot/uefi.h"
#include "boot/uefi_display_pci.h"
#include "bootlib/string.h"
#include "efi/firmware.h"
#include "efi/protocol_handles.h"

namespace {

// Width and position of the run of one bits that starts at a colour mask's lowest set bit; ones above
// a gap do not count.
struct colour_field {
  uint8_t bits;
  uint8_t shift;
};

colour_field field_of_mask(uint32_t mask) {
  colour_field f = {0, 0};
  if (mask == 0) return f;
  while ((mask & 1) == 0) {
    mask >>= 1;
    f.shift++;
  }
  while ((mask & 1) != 0) {
    mask >>= 1;
    f.bits++;
  }
  return f;
}

void write_colour_fields(screen_info* si, colour_field r, colour_field g, colour_field b, colour_field x) {
  si->red_bits = r.bits;
  si->red_shift = r.shift;
  si->green_bits = g.bits;
  si->green_shift = g.shift;
  si->blue_bits = b.bits;
  si->blue_shift = b.shift;
  si->reserved_bits = x.bits;
  si->reserved_shift = x.shift;
}

enum class step_outcome { done, try_uga };

struct gop_choice {
  bool chosen = false;
  uint32_t width, height, pixel_format, pixels_per_scan_line;
  uint32_t red_mask, green_mask, blue_mask, reserved_mask;
  uint32_t frame_buffer_base;  // low 32 bits: screen_info has no field for the rest
};

step_outcome describe_gop(screen_info* si) {
  handle_list list;
  efi_status probe;
  switch (locate_protocol_handles(&efi_graphics_output_protocol_guid, &list, &probe)) {
    case handle_list_result::listed: break;
    case handle_list_result::probe_refused: return probe == efi_success ? step_outcome::done : step_outcome::try_uga;
    case handle_list_result::no_buffer:
    case handle_list_result::locate_failed: return step_outcome::try_uga;
  }
  if (list.count == 0) {
    free_pool_buffer(list.handles);
    return step_outcome::done;
  }

  gop_choice c;
  for (uint64_t i = 0; i < list.count; ++i) {
    const efi_handle handle = list.handles[i];
    efi_graphics_output_protocol* gop = nullptr;
    if (handle_protocol(handle, &gop) != efi_success) continue;
    bool is_console = handle_has_protocol<efi_console_out_device>(handle);
    const auto* mode = firmware_ptr<const efi_graphics_output_protocol_mode>(gop->mode);
    uint64_t info_bytes = 0;
    efi_graphics_output_mode_information* mode_info = nullptr;
    if (call_firmware<&efi_graphics_output_protocol::query_mode>(gop, mode->mode, &info_bytes, &mode_info) !=
        efi_success)
      continue;
    if (is_console || !c.chosen) {
      const auto* info = firmware_ptr<const efi_graphics_output_mode_information>(mode_info);
      c.chosen = true;
      c.width = info->horizontal_resolution;
      c.height = info->vertical_resolution;
      c.pixel_format = info->pixel_format;
      c.red_mask = info->red_mask;
      c.green_mask = info->green_mask;
      c.blue_mask = info->blue_mask;
      c.reserved_mask = info->reserved_mask;
      c.pixels_per_scan_line = info->pixels_per_scan_line;
      c.frame_buffer_base = static_cast<uint32_t>(mode->frame_buffer_base);
    }
    if (is_console) break;
  }

  if (c.chosen) {
    si->fb_pages = 1;
    si->video_type = video_type_efi;
    si->fb_width = static_cast<uint16_t>(c.width);
    si->fb_height = static_cast<uint16_t>(c.height);
    si->fb_base = c.frame_buffer_base;
    set_pixel_layout(si, c.pixels_per_scan_line, c.red_mask, c.green_mask, c.blue_mask, c.reserved_mask,
                     c.pixel_format);
    si->video_capabilities |= video_capability_skip_quirks;
    // From the line length, not the firmware's FrameBufferSize: the kernel proper maps what it draws on.
    si->fb_size = static_cast<uint32_t>(si->fb_line_bytes) * si->fb_height;
  }
  free_pool_buffer(list.handles);
  // A described GOP device ends the set-up even when a later handle failed to answer: a UGA device
  // would overwrite half of the description and leave the GOP frame buffer's base and size beside it.
  return c.chosen ? step_outcome::done : step_outcome::try_uga;
}

void describe_uga(screen_info* si) {
  handle_list list;
  efi_status probe;
  if (locate_protocol_handles(&efi_uga_draw_protocol_guid, &list, &probe) != handle_list_result::listed)
    return;

  bool chosen = false;
  uint32_t width = 0, height = 0;
  for (uint64_t i = 0; i < list.count; ++i) {
    const efi_handle handle = list.handles[i];
    efi_uga_draw_protocol* uga = nullptr;
    if (handle_protocol(handle, &uga) != efi_success) continue;
    // Only the interface tells: a device is PCI-backed when the query hands one back.
    efi_pci_io_protocol* pci = nullptr;
    handle_protocol(handle, &pci);
    uint32_t w = 0, h = 0, depth = 0, refresh = 0;
    if (call_firmware<&efi_uga_draw_protocol::get_mode>(uga, &w, &h, &depth, &refresh) != efi_success) continue;
    if (!chosen || pci != nullptr) {
      width = w;
      height = h;
      chosen = true;
      if (pci != nullptr) break;
    }
  }

  if (width != 0 || height != 0) {
    si->video_type = video_type_efi;
    si->fb_depth = 32;
    write_colour_fields(si, {8, 16}, {8, 8}, {8, 0}, {8, 24});
    si->fb_width = static_cast<uint16_t>(width);
    si->fb_height = static_cast<uint16_t>(height);
  }
  free_pool_buffer(list.handles);
}

}  // namespace

void configure_graphics_output(screen_info* si) {
  boot::memset(si, 0, sizeof(*si));
  if (describe_gop(si) == step_outcome::try_uga) describe_uga(si);
}

void set_pixel_layout(screen_info* si, uint32_t pixels_per_scan_line, uint32_t red_mask,
                      uint32_t green_mask, uint32_t blue_mask, uint32_t reserved_mask,
                      uint32_t pixel_format) {
  switch (pixel_format) {
    case efi_pixel_red_green_blue_reserved_8bit:
      si->fb_depth = 32;
      si->fb_line_bytes = static_cast<uint16_t>(pixels_per_scan_line * 4);
      write_colour_fields(si, {8, 0}, {8, 8}, {8, 16}, {8, 24});
      break;
    case efi_pixel_blue_green_red_reserved_8bit:
      si->fb_depth = 32;
      si->fb_line_bytes = static_cast<uint16_t>(pixels_per_scan_line * 4);
      write_colour_fields(si, {8, 16}, {8, 8}, {8, 0}, {8, 24});
      break;
    case efi_pixel_bit_mask: {
      colour_field r = field_of_mask(red_mask), g = field_of_mask(green_mask);
      colour_field b = field_of_mask(blue_mask), x = field_of_mask(reserved_mask);
      uint32_t depth = r.bits + g.bits + b.bits + x.bits;
      si->fb_depth = static_cast<uint16_t>(depth);
      si->fb_line_bytes = static_cast<uint16_t>(depth * pixels_per_scan_line / 8);
      write_colour_fields(si, r, g, b, x);
      break;
    }
    default:  // PixelBltOnly, or a format this stub does not know: no layout to describe
      si->fb_depth = 4;
      si->fb_line_bytes = static_cast<uint16_t>(si->fb_width / 2);
      write_colour_fields(si, {0, 0}, {0, 0}, {0, 0}, {0, 0});
      break;
  }
}
