// The simulated PC's video side for setup's video tests: text memory, a video BIOS (int 10h mode
// set and read-back, cursor, fonts and scan lines, EGA/VGA identification), the VGA registers
// (miscellaneous output, CRTC, attribute and graphics controllers), a VBE BIOS with a configurable
// mode list, and a keyboard script that types keys when the screen shows a text.
//
// Make a VideoMemory after the sim::Pc (its 32 KiB text memories at text_memory::mono and ::colour go
// in front of the Pc's 80x25 screen), then a VideoAdapter on both: it takes over int 10h from the Pc's
// defaults (teletype output still lands in Pc::teletype) and int 16h AH=01h for the script.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot/vbe.h"
#include "hw/pc_ports.h"
#include "hw/text_memory.h"
#include "sim/pc.h"
#include "sim/ports.h"

namespace sim {

class VideoMemory {
 public:
  static constexpr uint32_t bytes = 0x8000;
  VideoMemory();
  // Cell i (character in the low byte, attribute in the high byte) of the text memory at base.
  uint16_t cell(uint32_t base, uint32_t i) const;
  void set_cell(uint32_t base, uint32_t i, uint16_t value);
  // The characters of row y of a screen cols wide, trailing blanks removed.
  std::string row(uint32_t base, int cols, int y) const;

 private:
  uint8_t* colour_;
  uint8_t* mono_;
  uint8_t* at(uint32_t base) const { return base == text_memory::mono ? mono_ : colour_; }
};

// One BIOS mode number as the simulated adapter implements it.
struct BiosVideoMode {
  uint16_t cols = 80;
  uint8_t rows = 25;          // text rows with the mode's own font
  uint8_t char_height = 16;
  bool graphics = false;      // the attribute and graphics controllers report graphics
  bool reads_back = true;     // false: AH=00h leaves the adapter in the mode it was in
  uint8_t cursor_low = 0;     // CRTC register crtc_cursor_low after the set
};

struct VbeMode {
  struct vbe_mode_info info{};
  bool sets = true;           // 4F02h succeeds
};

// A VBE mode information block with the fields setup reads.
struct vbe_mode_info vbe_text_mode(uint16_t cols, uint16_t rows);
struct vbe_mode_info vbe_graphics_mode(uint16_t width, uint16_t height, uint8_t bpp, uint8_t model = 6,
                                uint32_t base = 0xe0000000);

class VideoAdapter : public PortDevice {
 public:
  enum class Kind { cga_mda, ega, vga };

  VideoAdapter(Pc& pc, VideoMemory& memory, Kind kind = Kind::vga);
  ~VideoAdapter() override;
  // The port bus and the BIOS handlers hold this object's address: a copy would be an adapter that
  // nothing reaches.
  VideoAdapter(const VideoAdapter&) = delete;
  VideoAdapter& operator=(const VideoAdapter&) = delete;

  // BIOS modes: 3 (80x25), 7 (80x25 monochrome) and 0x13 (graphics) are there from the start.
  std::map<uint8_t, BiosVideoMode> modes;
  // Puts the adapter into mode m as the BIOS would, without a call (the state before setup runs);
  // the screen is left as it is.
  void start_in(uint8_t m);
  uint8_t mode() const { return mode_; }
  int cols() const { return cols_; }
  int rows() const { return rows_; }
  uint32_t text_base() const { return mode_ == bios_video_mode_mono ? text_memory::mono : text_memory::colour; }
  std::string row(int y) const { return memory_.row(text_base(), cols_, y); }
  uint16_t cursor_shape = 0x0607;
  int scan_lines() const { return scan_lines_; }

  // VGA registers.
  uint8_t misc_output = 0x67;
  uint8_t crtc[256] = {};
  uint8_t attribute[32] = {};
  uint8_t graphics_ctl[16] = {};
  std::vector<PortAccess> crtc_writes;  // 16-bit index/value writes to the active CRTC, in order

  // VBE BIOS.
  bool vbe = true;
  char vbe_signature[4] = {'V', 'E', 'S', 'A'};
  uint16_t vbe_version = 0x0300;
  uint32_t vbe_capabilities = 0;
  uint16_t vbe_total_memory = 0x100;       // 16 MiB in 64 KiB units
  std::vector<uint16_t> vbe_list;          // the numbers of VideoModePtr, in order
  bool vbe_list_terminated = true;         // false: no end marker follows (the rest of the segment is 0x0000)
  uint16_t vbe_list_segment = 0xc000, vbe_list_offset = 0x0400;
  std::map<uint16_t, VbeMode> vbe_modes;   // what 4F01h knows
  bool dac_switchable = true;              // 4F08h answers
  uint8_t dac_bits = 8;                    // BH that 4F08h returns
  std::optional<std::pair<uint16_t, uint16_t>> vbe_pm;  // 4F0Ah: ES, DI; none: unsupported
  std::optional<uint16_t> vbe_current;     // BX of the last successful 4F02h

  // Keyboard script: once the teletype output ends with `after`, `keys` are typed. With
  // after_drain the keys are held back until setup has emptied the queue (an int 16h AH=01h call
  // that finds it empty) and are typed at its next look.
  void type_after(const std::string& after, const std::string& keys, bool after_drain = false);
  size_t script_left() const { return script_.size(); }

  uint32_t read(uint16_t offset, uint8_t width) override;
  void write(uint16_t offset, uint32_t value, uint8_t width) override;

 private:
  struct KeyStep {
    std::string after;
    std::string keys;
    bool after_drain;
    bool armed = false, drained = false;
  };
  // The video BIOS, one service at a time; each VBE function returns the AX it answers with.
  void install();
  void install_mode_and_cursor();
  void install_fonts();
  void install_alternate_select();
  void install_display_combination();
  void install_vbe();
  void install_key_script();
  uint16_t vbe_controller(bios_call_regs& r);
  uint16_t vbe_mode(bios_call_regs& r);
  uint16_t vbe_set(bios_call_regs& r);
  uint16_t vbe_dac(bios_call_regs& r);
  uint16_t vbe_protected_mode(bios_call_regs& r);
  void set_mode(uint8_t m, bool clear);
  void apply_geometry();
  void teletype(uint8_t c);
  void clear_text();
  void write_bda();
  uint16_t crtc_index_port() const {
    return (misc_output & pc_ports::vga_misc_colour) ? pc_ports::vga_crtc_colour : pc_ports::vga_crtc_mono;
  }
  void script_on_text();

  Pc& pc_;
  VideoMemory& memory_;
  Kind kind_;
  uint8_t mode_ = 3;
  int cols_ = 80, rows_ = 25, char_height_ = 16;
  int scan_lines_ = 400, next_scan_lines_ = 400;
  bool attribute_flip_ = false;
  uint8_t attribute_index_ = 0, graphics_index_ = 0, crtc_index_ = 0;
  std::vector<KeyStep> script_;
};

}  // namespace sim
