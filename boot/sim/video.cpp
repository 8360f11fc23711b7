#include "sim/video.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot/bios_data_area.h"
#include "boot/bios_services.h"
#include "hw/pc_ports.h"
#include "sim/memory.h"

namespace sim {

using namespace pc_ports;

namespace {

// Asks for two bytes, so callers may access a byte or a word at the address, but no more.
uint8_t* bda(uint32_t address) {
  uint8_t* p = Memory::instance().find(address, 2);
  if (!p) {
    std::fprintf(stderr, "simulated video: no BIOS data area (make the sim::Pc first)\n");
    std::abort();
  }
  return p;
}
// Writes the low byte first whatever the host's byte order, and needs no alignment.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

VideoMemory::VideoMemory()
    : colour_(Memory::instance().add_in_front(text_memory::colour, bytes)),
      mono_(Memory::instance().add_in_front(text_memory::mono, bytes)) {}

// A cell is the character in the low byte and its attribute in the high byte: 0x0720 is a space
// with attribute 07h.
uint16_t VideoMemory::cell(uint32_t base, uint32_t i) const {
  const uint8_t* p = at(base) + 2 * i;
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

void VideoMemory::set_cell(uint32_t base, uint32_t i, uint16_t value) { put16(at(base) + 2 * i, value); }

std::string VideoMemory::row(uint32_t base, int cols, int y) const {
  std::string s;
  for (int x = 0; x < cols; ++x) s += static_cast<char>(cell(base, static_cast<uint32_t>(y * cols + x)) & 0xff);
  // For a row of spaces find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole
  // string is erased and a blank row reads as empty.
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

vbe_mode_info vbe_text_mode(uint16_t cols, uint16_t rows) {
  vbe_mode_info m{};
  m.mode_attributes = vbe_attr_supported | vbe_attr_optional_info | vbe_attr_bios_output;
  m.x_resolution = cols;
  m.y_resolution = rows;
  m.number_of_planes = 4;
  m.memory_model = 0;
  return m;
}

vbe_mode_info vbe_graphics_mode(uint16_t width, uint16_t height, uint8_t bpp, uint8_t model, uint32_t base) {
  vbe_mode_info m{};
  m.mode_attributes =
      vbe_attr_supported | vbe_attr_optional_info | vbe_attr_colour | vbe_attr_graphics | vbe_attr_linear_fb;
  m.x_resolution = width;
  m.y_resolution = height;
  m.bytes_per_scan_line = static_cast<uint16_t>(width * ((bpp + 7) / 8));
  m.number_of_planes = 1;
  m.bits_per_pixel = bpp;
  m.memory_model = model;
  m.number_of_image_pages = 3;
  if (bpp == 32 || bpp == 24) {
    m.red_mask_size = 8, m.red_field_position = 16;
    m.green_mask_size = 8, m.green_field_position = 8;
    m.blue_mask_size = 8, m.blue_field_position = 0;
    m.reserved_mask_size = bpp == 32 ? 8 : 0, m.reserved_field_position = bpp == 32 ? 24 : 0;
  } else if (bpp == 16) {
    m.red_mask_size = 5, m.red_field_position = 11;
    m.green_mask_size = 6, m.green_field_position = 5;
    m.blue_mask_size = 5, m.blue_field_position = 0;
  } else {
    // A palette mode: whatever the BIOS leaves here is replaced by setup.
    m.red_mask_size = 0x11, m.red_field_position = 0x22;
  }
  m.phys_base_ptr = base;
  return m;
}

VideoAdapter::VideoAdapter(Pc& pc, VideoMemory& memory, Kind kind) : pc_(pc), memory_(memory), kind_(kind) {
  modes[0x03] = {};
  modes[bios_video_mode_mono] = {80, 25, 14};
  modes[0x13] = {320, 25, 8, true};
  if (kind_ == Kind::ega) scan_lines_ = next_scan_lines_ = 350;
  PortBus::instance().attach(vga_first, vga_ports, this);
  install();
  start_in(3);
}

// The bus was given this pointer, so it has to drop it before the object goes.
VideoAdapter::~VideoAdapter() { PortBus::instance().detach(this); }

void VideoAdapter::write_bda() {
  bda(bios_data_area::video_mode)[0] = mode_;
  put16(bda(bios_data_area::columns), static_cast<uint16_t>(cols_));
  put16(bda(bios_data_area::cursor_shape), cursor_shape);
  // The rows and character height fields are left untouched for the oldest adapters, whose BIOS
  // does not maintain them.
  if (kind_ != Kind::cga_mda) {
    bda(bios_data_area::rows_minus_1)[0] = static_cast<uint8_t>(rows_ - 1);
    put16(bda(bios_data_area::char_height), static_cast<uint16_t>(char_height_));
  }
}

// Makes m the current mode without checking it: modes.at throws for a number not in the table, so
// set_mode looks it up first. The scan lines chosen through AH=12h take effect here and not
// before.
void VideoAdapter::start_in(uint8_t m) {
  const BiosVideoMode& d = modes.at(m);
  mode_ = m;
  cols_ = d.cols;
  rows_ = d.rows;
  scan_lines_ = next_scan_lines_;
  attribute_flip_ = false;  // a mode set leaves the attribute controller expecting an index
  // At 400 lines the mode's own height holds; otherwise the lines are shared among its rows, so
  // 350 / 25 gives 14 and 200 / 25 gives 8.
  char_height_ = scan_lines_ == 400 ? d.char_height : scan_lines_ / d.rows;
  apply_geometry();
  bda(bios_data_area::cursor)[0] = 0;
  bda(bios_data_area::cursor)[1] = 0;
  write_bda();
}

void VideoAdapter::apply_geometry() {
  const BiosVideoMode& d = modes.at(mode_);
  if (mode_ == bios_video_mode_mono)
    misc_output &= static_cast<uint8_t>(~vga_misc_colour);
  else
    misc_output |= vga_misc_colour;
  const uint8_t mode_bit = d.graphics ? vga_graphics_mode_bit : 0;
  attribute[vga_attribute_mode_control] =
      static_cast<uint8_t>((attribute[vga_attribute_mode_control] & ~vga_graphics_mode_bit) | mode_bit);
  graphics_ctl[vga_graphics_misc] =
      static_cast<uint8_t>((graphics_ctl[vga_graphics_misc] & ~vga_graphics_mode_bit) | mode_bit);
  crtc[crtc_cursor_high] = 0;
  crtc[crtc_cursor_low] = d.cursor_low;
}

void VideoAdapter::set_mode(uint8_t m, bool clear) {
  auto it = modes.find(m);
  // An unknown mode, or one marked as not reading back, changes nothing. The caller finds out by
  // asking for the current mode and getting the old one.
  if (it == modes.end() || !it->second.reads_back) return;
  start_in(m);
  vbe_current.reset();
  if (clear && !it->second.graphics) clear_text();
}

void VideoAdapter::clear_text() {
  uint32_t cells = static_cast<uint32_t>(cols_) * static_cast<uint32_t>(rows_);
  // The second limit matters for a VBE text mode that claims more cells than the memory holds.
  for (uint32_t i = 0; i < cells && i < VideoMemory::bytes / 2; ++i) memory_.set_cell(text_base(), i, 0x0720);
}

// Adds the character to the transcript before anything else, so scripted keys still work when the
// screen can show nothing. The cursor lives in the BIOS data area, where the int 10h cursor calls
// also change it.
void VideoAdapter::teletype(uint8_t c) {
  pc_.teletype += static_cast<char>(c);
  // A screen the text memory cannot hold (as a VBE text mode may claim) shows nothing.
  if (cols_ <= 0 || rows_ <= 0 || static_cast<uint32_t>(cols_) * static_cast<uint32_t>(rows_) > VideoMemory::bytes / 2) {
    script_on_text();
    return;
  }
  uint8_t* cur = bda(bios_data_area::cursor);
  int col = cur[0], row = cur[1];
  teletype_cursor(c, col, row, cols_, [this, c](int x, int y) {
    if (x < cols_ && y < rows_)
      memory_.set_cell(text_base(), static_cast<uint32_t>(y * cols_ + x), static_cast<uint16_t>(0x0700 | c));
  });
  // Scrolls up one row. Copying in ascending order reads each cell before it is overwritten: at 80
  // by 25, cells 0 to 1919 take 80 to 1999, then 1920 to 1999 are blanked.
  if (row >= rows_) {
    for (int i = 0; i < (rows_ - 1) * cols_; ++i)
      memory_.set_cell(text_base(), static_cast<uint32_t>(i), memory_.cell(text_base(), static_cast<uint32_t>(i + cols_)));
    for (int x = 0; x < cols_; ++x) memory_.set_cell(text_base(), static_cast<uint32_t>((rows_ - 1) * cols_ + x), 0x0720);
    row = rows_ - 1;
  }
  cur[0] = static_cast<uint8_t>(col);
  cur[1] = static_cast<uint8_t>(row);
  script_on_text();
}

void VideoAdapter::type_after(const std::string& after, const std::string& keys, bool after_drain) {
  script_.push_back({after, keys, after_drain});
  // The awaited text may already be at the end of the transcript, so the new step is tried at once
  // instead of at the next character.
  script_on_text();
}

// Looks at the first step only, so steps run in the order they were added, at most one per call.
void VideoAdapter::script_on_text() {
  if (script_.empty()) return;
  KeyStep& s = script_.front();
  // Once armed, a step stays armed even if more text follows. The match is against the end of the
  // transcript, and an empty text matches immediately.
  if (!s.armed) {
    const std::string& t = pc_.teletype;
    s.armed = t.size() >= s.after.size() && t.compare(t.size() - s.after.size(), s.after.size(), s.after) == 0;
  }
  // Steps that wait for a drained queue are left to the int 16h handler. The keys are copied
  // before the erase, which invalidates s.
  if (s.armed && !s.after_drain) {
    for (char k : s.keys) pc_.keys.push_back(static_cast<uint8_t>(k));
    script_.erase(script_.begin());
  }
}

// Most of these handlers capture this, so they must not be called once the adapter is destroyed.
void VideoAdapter::install() {
  install_mode_and_cursor();
  install_fonts();
  install_alternate_select();
  install_display_combination();
  install_vbe();
  install_key_script();
}

// int 10h: mode set and read-back, cursor shape and position, teletype.
void VideoAdapter::install_mode_and_cursor() {
  Bios& b = pc_.bios();
  b.on_ah(bios::int_video, bios::video_set_mode,
          [this](bios_call_regs& r) { set_mode(r.al & bios::video_mode_mask, !(r.al & bios::video_keep_memory)); });
  b.on_ah(bios::int_video, bios::video_cursor_shape, [this](bios_call_regs& r) {
    cursor_shape = r.cx;
    write_bda();
  });
  b.on_ah(bios::int_video, bios::video_set_cursor, [](bios_call_regs& r) {
    bda(bios_data_area::cursor)[0] = r.dl;
    bda(bios_data_area::cursor)[1] = r.dh;
  });
  b.on_ah(bios::int_video, bios::video_get_cursor, [this](bios_call_regs& r) {
    r.dl = bda(bios_data_area::cursor)[0];
    r.dh = bda(bios_data_area::cursor)[1];
    r.cx = cursor_shape;
  });
  b.on_ah(bios::int_video, bios::video_teletype, [this](bios_call_regs& r) { teletype(r.al); });
  b.on_ah(bios::int_video, bios::video_get_mode, [this](bios_call_regs& r) {
    r.al = mode_;
    r.ah = static_cast<uint8_t>(cols_);
    r.bh = 0;
  });
}

// int 10h AH=11h: a font load on EGA and VGA sets the character height and the rows it leaves.
void VideoAdapter::install_fonts() {
  pc_.bios().on_ah(bios::int_video, bios::video_font, [this](bios_call_regs& r) {
    if (kind_ == Kind::cga_mda) return;
    int h = r.al == bios::video_font_8x14 ? 14 : r.al == bios::video_font_8x8 ? 8 : r.al == bios::video_font_8x16 ? 16 : 0;
    // Any other AL value, or a graphics mode, leaves the geometry alone.
    if (!h || modes.at(mode_).graphics) return;
    char_height_ = h;
    // Integer division drops a partial row: 400 / 8 gives 50 rows, 350 / 8 gives 43.
    rows_ = scan_lines_ / h;
    write_bda();
  });
}

// int 10h AH=12h: EGA information, and the scan lines of the next mode set (VGA only).
void VideoAdapter::install_alternate_select() {
  pc_.bios().on_ah(bios::int_video, bios::video_alternate, [this](bios_call_regs& r) {
    if (kind_ == Kind::cga_mda) return;
    switch (r.bl) {
      case bios::video_alt_ega_info:
        r.bh = mode_ == bios_video_mode_mono ? 1 : 0;
        r.bl = 3;
        r.cx = 0x0009;
        break;
      case bios::video_alt_scan_lines:
        if (kind_ != Kind::vga) return;
        next_scan_lines_ = r.al == 0 ? 200 : r.al == 1 ? 350 : 400;
        r.al = bios::video_alt_supported;
        break;
      case bios::video_alt_print_screen:
      case bios::video_alt_cursor_emulation:
        r.al = bios::video_alt_supported;
        break;
      default: break;
    }
  });
}

// int 10h AX=1A00h: answered by a VGA only.
void VideoAdapter::install_display_combination() {
  pc_.bios().on_ah(bios::int_video, bios::video_display_combination, [this](bios_call_regs& r) {
    // AL changes to the function number only when the call is supported, so an untouched AL tells
    // the caller there is no VGA.
    if (kind_ != Kind::vga || r.al != 0) return;
    r.al = bios::video_display_combination;
    r.bx = 0x0008;
  });
}

// int 10h AH=4Fh: the VBE functions setup calls, when the adapter has a VBE BIOS.
void VideoAdapter::install_vbe() {
  pc_.bios().on_ah(bios::int_video, bios::video_vbe, [this](bios_call_regs& r) {
    if (!vbe) return;
    switch (r.ax) {
      case bios::vbe_controller_info: r.ax = vbe_controller(r); break;
      case bios::vbe_mode_info: r.ax = vbe_mode(r); break;
      case bios::vbe_set_mode: r.ax = vbe_set(r); break;
      case bios::vbe_dac_format: r.ax = vbe_dac(r); break;
      case bios::vbe_pm_interface: r.ax = vbe_protected_mode(r); break;
      default: break;
    }
  });
}

uint16_t VideoAdapter::vbe_controller(bios_call_regs& r) {
  // The list is placed afresh at every call, in memory of its own: just its numbers and the end
  // marker, or the whole segment (zero after the numbers) when the end marker is missing.
  uint32_t seg_base = static_cast<uint32_t>(vbe_list_segment) << 4;
  uint32_t at = seg_base + vbe_list_offset;
  Memory::instance().remove(at);
  Memory::instance().remove(seg_base);
  uint8_t* list;
  if (vbe_list_terminated)
    list = Memory::instance().add_in_front(at, 2 * (vbe_list.size() + 1));
  else
    list = Memory::instance().add_in_front(seg_base, 0x10000) + vbe_list_offset;
  for (size_t i = 0; i < vbe_list.size(); ++i) put16(list + 2 * i, vbe_list[i]);
  if (vbe_list_terminated) put16(list + 2 * vbe_list.size(), vbe_mode_list_end);
  vbe_controller_info info{};
  std::memcpy(info.signature, vbe_signature, 4);
  info.version = vbe_version;
  info.capabilities = vbe_capabilities;
  info.video_mode_offset = vbe_list_offset;
  info.video_mode_segment = vbe_list_segment;
  info.total_memory = vbe_total_memory;
  std::memcpy(pc_.resolve(r.es, r.di, sizeof info), &info, sizeof info);
  return bios::vbe_success;
}

uint16_t VideoAdapter::vbe_mode(bios_call_regs& r) {
  auto it = vbe_modes.find(static_cast<uint16_t>(r.cx));
  if (it == vbe_modes.end()) return bios::vbe_failed;
  std::memcpy(pc_.resolve(r.es, r.di, sizeof(vbe_mode_info)), &it->second.info, sizeof(vbe_mode_info));
  return bios::vbe_success;
}

uint16_t VideoAdapter::vbe_set(bios_call_regs& r) {
  auto it = vbe_modes.find(static_cast<uint16_t>(r.bx & vbe_mode_number_mask));
  if (it == vbe_modes.end() || !it->second.sets) return bios::vbe_failed;
  vbe_current = static_cast<uint16_t>(r.bx);
  const vbe_mode_info& m = it->second.info;
  if (!(m.mode_attributes & vbe_attr_graphics)) {
    cols_ = m.x_resolution;
    rows_ = m.y_resolution;
    write_bda();
    clear_text();
  }
  return bios::vbe_success;
}

uint16_t VideoAdapter::vbe_dac(bios_call_regs& r) {
  if (!dac_switchable || r.bl != 0) return bios::vbe_failed;
  // Reports dac_bits whatever width the caller asked for in BH, so the caller has to look at the
  // answer.
  r.bh = dac_bits;
  return bios::vbe_success;
}

uint16_t VideoAdapter::vbe_protected_mode(bios_call_regs& r) {
  if (!vbe_pm) return bios::vbe_failed;
  r.es = vbe_pm->first;
  r.di = vbe_pm->second;
  r.cx = 0x0100;
  return bios::vbe_success;
}

// int 16h AH=01h as the Pc answers it, with the keyboard script's keys held back until setup has
// found the queue empty once.
void VideoAdapter::install_key_script() {
  pc_.bios().on_ah(bios::int_keyboard, bios::keyboard_peek, [this](bios_call_regs& r) {
    if (!script_.empty() && script_.front().armed && script_.front().after_drain) {
      KeyStep& s = script_.front();
      // The peek that finds the queue empty only marks the step and still reports no key; the
      // following peek delivers the keys. A caller that flushes old input until the queue is empty
      // therefore does not swallow them.
      if (!s.drained) {
        if (pc_.keys.empty()) s.drained = true;
      } else {
        for (char k : s.keys) pc_.keys.push_back(static_cast<uint8_t>(k));
        script_.erase(script_.begin());
      }
    }
    bool empty = pc_.keys.empty();
    // ZF set means no key is waiting. A waiting key is returned but stays in the queue.
    r.eflags = empty ? (r.eflags | eflags_zf) : (r.eflags & ~eflags_zf);
    if (!empty) r.ax = pc_.keys.front();
  });
}

uint32_t VideoAdapter::read(uint16_t offset, uint8_t) {
  uint16_t port = static_cast<uint16_t>(vga_first + offset);
  switch (port) {
    case vga_attribute_read: return attribute[attribute_index_ & 0x1f];
    case vga_misc_output_read: return misc_output;
    case vga_graphics_index: return graphics_index_;
    case vga_graphics_data: return graphics_ctl[graphics_index_ & 0x0f];
    case vga_input_status_mono:
    case vga_input_status_colour:
      // Reading the input status resets the toggle, so the next write to the attribute port is
      // taken as an index.
      attribute_flip_ = false;
      return 0;
    default: break;
  }
  // Only the CRTC port pair currently selected answers; the other one falls through to 0xff.
  uint16_t p = crtc_index_port();
  if (port == p) return crtc_index_;
  if (port == p + 1) return crtc[crtc_index_];
  return 0xff;
}

void VideoAdapter::write(uint16_t offset, uint32_t value, uint8_t width) {
  uint16_t port = static_cast<uint16_t>(vga_first + offset);
  auto v = static_cast<uint8_t>(value);
  switch (port) {
    case vga_attribute:
      // One port takes index and data in turn. The index keeps 6 bits, but only the low 5 select a
      // register.
      if (!attribute_flip_)
        attribute_index_ = v & 0x3f;
      else
        attribute[attribute_index_ & 0x1f] = v;
      attribute_flip_ = !attribute_flip_;
      return;
    case vga_misc_output_write: misc_output = v; return;
    case vga_graphics_index:
      graphics_index_ = v;
      // A 16-bit write carries the index in the low byte and the data in the high byte: 0x0506
      // puts 05h in register 6.
      if (width == 2) graphics_ctl[v & 0x0f] = static_cast<uint8_t>(value >> 8);
      return;
    case vga_graphics_data: graphics_ctl[graphics_index_ & 0x0f] = v; return;
    default: break;
  }
  uint16_t p = crtc_index_port();
  if (port == p) {
    crtc_index_ = v;
    // Only 16-bit writes are logged in crtc_writes; an index or data byte written alone changes
    // the registers without an entry.
    if (width == 2) {
      crtc[v] = static_cast<uint8_t>(value >> 8);
      crtc_writes.push_back(wr(port, value, 2));
    }
  } else if (port == p + 1) {
    crtc[crtc_index_] = v;
  }
}

}  // namespace sim
