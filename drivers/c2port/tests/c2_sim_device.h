// A simulated C2 microcontroller for the host tests.
//
// It sits on the two C2 lines and sees exactly what a real device sees: the level changes of C2CK
// and who drives C2D with which level. It decodes every frame from those changes, clock by clock,
// answers address reads with its status byte, serves the DEVICEID, REVID, FPCTL and FPDAT registers
// and runs the flash commands (block read, block write, device erase) on its own flash array.
//
// The timing of a real device (how many wait strobes before it answers a data frame, how many status
// reads see InBusy or miss OutReady) and its misbehaviour (silence, refusals, a stuck InBusy) are
// knobs, so that a test can produce each failure through the lines alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../c2_protocol.h"

namespace c2sim {

// What the simulated device answers a command or parameters it does not take.
inline constexpr uint8_t kResponseRefused = 0x00;

enum class FrameKind { AddressWrite, AddressRead, DataRead, DataWrite };

const char* frame_kind_name(FrameKind kind);

// One decoded frame as the device saw it.
struct Frame {
  FrameKind kind;
  uint8_t value = 0;          // address or data byte carried by the frame (in either direction)
  unsigned strobes = 0;       // strobes of the frame, start and stop included
  unsigned samples = 0;       // C2D samples the host took during the frame
  unsigned wait_strobes = 0;  // strobes of the wait phase of a data frame, the answering one included
  bool answered = false;      // the device raised C2D in the wait phase
  bool stopped = false;       // the frame ended with its stop strobe
};

class Device {
 public:
  // Knobs a test may set at any time.
  struct Behaviour {
    uint8_t device_id = 0x0F;
    uint8_t rev_id = 0x02;
    unsigned answer_after = 0;       // low wait strobes before the device raises C2D
    bool silent = false;             // never answer a data frame (C2D held low in the wait phase)
    long answers_left = -1;          // answer this many more data frames, then fall silent (-1: always)
    unsigned in_busy_reads = 0;      // status reads that see InBusy after each FPDAT write
    bool in_busy_stuck = false;      // InBusy never clears once set
    unsigned out_ready_reads = 0;    // status reads after InBusy clears that miss OutReady
    bool out_ready_never = false;    // OutReady never sets
    int refuse_command = -1;         // answer every flash command with this byte instead of 0x0D
    int refuse_parameters = -1;      // answer the block parameters with this byte instead of 0x0D
    int high_value = 1;              // what the bus reports as a high C2D level (any nonzero is high)
  };

  explicit Device(size_t flash_size);

  Behaviour& behaviour() { return behaviour_; }

  // Optional: a microsecond clock (reset is C2CK held low for 20 us or more) and a probe telling
  // whether local interrupts are masked (every low phase of C2CK must run with them masked).
  void set_clock(std::function<uint64_t()> now_us) { now_us_ = std::move(now_us); }
  void set_irq_probe(std::function<bool()> irqs_masked) { irqs_masked_ = std::move(irqs_masked); }

  // The lines, as the bus driver moves them.
  void set_c2ck(int level);
  void set_c2d_direction(int released);  // 0: the host drives C2D, 1: the host lets go of it
  void set_c2d(int level);
  int get_c2d();

  // What the device has seen.
  unsigned long strobes() const { return strobes_; }
  unsigned long samples() const { return samples_; }
  unsigned resets() const { return resets_; }
  const std::vector<Frame>& frames() const { return frames_; }
  // Bytes the device accepted on FPDAT (commands, parameters, data), in order.
  const std::vector<uint8_t>& fpdat_writes() const { return fpdat_writes_; }
  const std::vector<std::string>& violations() const { return violations_; }
  unsigned erases() const { return erases_; }
  bool programming_enabled() const { return fpctl_state_ == FpctlEnabled; }
  bool frame_open() const { return phase_ != Phase::Idle; }
  // The frame being decoded right now (a data frame the host gave up on has no stop strobe).
  const Frame& current_frame() const { return current_; }
  bool host_drives_c2d() const { return host_drives_; }
  // False once the host and the device may disagree on where a flash command stands (a frame or a
  // byte went astray, or a knob made the device misbehave); a reset brings them together again.
  bool in_sync() const { return in_sync_; }

  std::vector<uint8_t>& flash() { return flash_; }
  void clear_log();  // forgets strobes, samples, frames, FPDAT writes and violations

 private:
  enum class Phase { Idle, Ins, Address, Length, WriteData, Wait, ReadData, Stop };
  enum FpctlState { FpctlLocked, FpctlFirstKey, FpctlEnabled };
  enum class Flash { Idle, Params, ReadOut, WriteIn, EraseKeys };

  void strobe();
  void violation(std::string what);
  bool line_level() const;
  void begin_frame();
  void end_frame(bool stopped);
  bool answers_now();
  uint8_t status_read();
  uint8_t register_read(uint8_t reg);
  void register_write(uint8_t reg, uint8_t value);
  void fpdat_write(uint8_t value);
  uint8_t fpdat_read();
  void respond(uint8_t value);
  void reset();
  bool behaves_well() const;

  Behaviour behaviour_;
  std::function<uint64_t()> now_us_;
  std::function<bool()> irqs_masked_;

  // Lines.
  int clock_ = -1;  // unknown until the host first sets it
  uint64_t low_since_ = 0;
  bool host_drives_ = false;
  int host_level_ = 1;
  bool device_drives_ = false;
  int device_level_ = 1;

  // Frame decoder.
  Phase phase_ = Phase::Idle;
  unsigned bit_ = 0;
  unsigned ins_ = 0;
  unsigned shift_ = 0;
  unsigned long answer_strobe_ = 0;
  Frame current_{FrameKind::AddressWrite};

  // Registers.
  uint8_t address_ = 0;
  FpctlState fpctl_state_ = FpctlLocked;
  bool in_busy_ = false;
  unsigned long status_reads_since_write_ = 0;
  unsigned in_busy_left_ = 0;
  bool out_ready_ = false;
  unsigned out_ready_wait_ = 0;
  uint8_t out_byte_ = 0;

  // Flash engine.
  bool in_sync_ = true;
  Flash flash_state_ = Flash::Idle;
  uint8_t command_ = 0;
  std::vector<uint8_t> params_;
  unsigned block_address_ = 0;
  unsigned block_left_ = 0;
  std::vector<uint8_t> flash_;

  // Log.
  unsigned long strobes_ = 0;
  unsigned long samples_ = 0;
  unsigned resets_ = 0;
  unsigned erases_ = 0;
  std::vector<Frame> frames_;
  std::vector<uint8_t> fpdat_writes_;
  std::vector<std::string> violations_;
};

}  // namespace c2sim
