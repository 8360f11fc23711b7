/*
 * Decodes the two C2 lines the way a device on them would and runs registers and a flash engine
 * behind the decoder. Each rise of C2CK from low is either a reset or a strobe, and a strobe moves
 * the current frame on by one bit or phase. Writes take effect at the stop strobe; one to FPDAT
 * feeds the flash engine, whose answer waits in a one-byte output that the host finds by polling
 * the status. Flash commands are heard only after the FPCTL key sequence, which a reset cancels.
 * Host mistakes are collected as text and decoding goes on.
 */
#include "c2_sim_device.h"

namespace c2sim {

namespace {
constexpr uint64_t kResetLowUs = 20;
}  // namespace

const char* frame_kind_name(FrameKind kind) {
  switch (kind) {
    case FrameKind::AddressWrite: return "address write";
    case FrameKind::AddressRead: return "address read";
    case FrameKind::DataRead: return "data read";
    case FrameKind::DataWrite: return "data write";
  }
  return "?";
}

Device::Device(size_t flash_size) : flash_(flash_size, 0xFF) {}

// Clears the log only: lines, decoder, registers and flash keep their state, and the reset and
// erase counts run on.
void Device::clear_log() {
  strobes_ = 0;
  samples_ = 0;
  frames_.clear();
  fpdat_writes_.clear();
  violations_.clear();
}

// The strobe number counts from the last clear_log(). A fault found on a C2CK edge is recorded
// before that edge's own strobe is counted.
void Device::violation(std::string what) {
  violations_.push_back(std::move(what) + " (strobe " + std::to_string(strobes_) + ")");
}

// The host's level wins when both sides drive, so a device still holding the line cannot disturb
// the bits the host sends.
bool Device::line_level() const {
  if (host_drives_) return host_level_ != 0;
  if (device_drives_) return device_level_ != 0;
  return true;  // pulled up
}

// Only a change between 0 and 1 acts. The first call finds clock_ at -1 and just records the
// level, and repeating a level does nothing.
void Device::set_c2ck(int level) {
  if (level != 0 && level != 1) violation("C2CK set to " + std::to_string(level));
  level = level ? 1 : 0;
  const uint64_t now = now_us_ ? now_us_() : 0;
  if (clock_ == 1 && level == 0) {
    if (irqs_masked_ && !irqs_masked_()) violation("C2CK driven low with interrupts enabled");
    low_since_ = now;
  } else if (clock_ == 0 && level == 1) {
    if (irqs_masked_ && !irqs_masked_()) violation("C2CK low phase ended with interrupts enabled");
    // The limit is inclusive: 20 us low is a reset, 19 us a strobe. Without a clock function every
    // low phase counts as a strobe.
    if (now_us_ && now - low_since_ >= kResetLowUs) {
      reset();
    } else {
      strobe();
    }
  }
  clock_ = level;
}

// Checks the moment the host takes the line; letting go is only recorded. This is also where an
// abandoned wait shows, because the start strobe of a new frame looks like one more wait strobe
// until the host drives C2D.
void Device::set_c2d_direction(int released) {
  if (released != 0 && released != 1) violation("C2D direction " + std::to_string(released));
  const bool drives = released == 0;
  if (drives && !host_drives_) {
    switch (phase_) {
      case Phase::Ins:
        if (bit_ != 0) violation("host takes C2D inside the instruction field");
        break;
      case Phase::Idle:
        violation("host drives C2D without a start strobe");
        break;
      case Phase::Wait:
        // The host gave up waiting: its last strobe was the start of a new frame.
        if (current_.wait_strobes > 0) current_.wait_strobes--;
        // Moves that strobe to the new frame. After 20 unanswered wait strobes the start strobe
        // makes wait_strobes 21; the old frame is logged with 20 and the new one begins with 1.
        current_.strobes--;
        end_frame(false);
        begin_frame();
        current_.strobes = 1;
        break;
      case Phase::ReadData:
      case Phase::Stop:
        // Only the answering strobe itself can be such a mistaken start; one strobe later the host
        // is breaking into a frame.
        if (current_.answered && strobes_ == answer_strobe_) {
          // The device answered with the very strobe the host meant as the start of its next
          // frame, having given up waiting: the answer went unseen.
          current_.answered = false;
          current_.wait_strobes--;
          current_.strobes--;
          end_frame(false);
          begin_frame();
          current_.strobes = 1;
        } else {
          violation("host drives C2D before the frame's stop strobe");
        }
        break;
      default:
        break;
    }
    device_drives_ = false;
  }
  host_drives_ = drives;
}

void Device::set_c2d(int level) {
  if (level != 0 && level != 1) violation("C2D set to " + std::to_string(level));
  if (!host_drives_) violation("C2D level set while the host does not drive it");
  host_level_ = level ? 1 : 0;
}

int Device::get_c2d() {
  samples_++;
  if (phase_ != Phase::Idle) current_.samples++;
  return line_level() ? behaviour_.high_value : 0;
}

// The kind set here is a placeholder until the instruction field is complete.
void Device::begin_frame() {
  phase_ = Phase::Ins;
  bit_ = 0;
  ins_ = 0;
  shift_ = 0;
  current_ = Frame{FrameKind::AddressWrite};
}

// Judges the knobs, not what has happened so far. The bounds are exclusive: answer_after of 19
// still passes, 20 does not.
bool Device::behaves_well() const {
  const Behaviour& b = behaviour_;
  return !b.silent && b.answers_left < 0 && !b.in_busy_stuck && !b.out_ready_never &&
         b.refuse_command < 0 && b.refuse_parameters < 0 && b.answer_after < 20 &&
         b.in_busy_reads < 20 && b.out_ready_reads < 10000;
}

void Device::end_frame(bool stopped) {
  // A frame cut short may have carried a byte one side counts and the other does not.
  if (!stopped) in_sync_ = false;
  current_.stopped = stopped;
  frames_.push_back(current_);
  phase_ = Phase::Idle;
  device_drives_ = false;
}

// Call once per wait strobe, after counting it, since a yes uses up one of answers_left. With
// answer_after at 2, wait strobes 1 and 2 stay low and the third answers.
bool Device::answers_now() {
  if (behaviour_.silent) return false;
  if (current_.wait_strobes <= behaviour_.answer_after) return false;
  if (behaviour_.answers_left == 0) return false;
  if (behaviour_.answers_left > 0) behaviour_.answers_left--;
  return true;
}

// One rising edge of C2CK after a short low phase. The device takes in the host's bit as the clock
// rises and presents its own bit at the same moment, so that the host reads it after the strobe.
void Device::strobe() {
  strobes_++;
  // Sampled before the phase is handled, because the code below may change the level the device
  // drives.
  const int in = line_level() ? 1 : 0;
  if (phase_ != Phase::Idle) current_.strobes++;
  auto need_host = [&](const char* field) {
    if (!host_drives_) violation(std::string("host does not drive C2D in the ") + field);
  };
  auto need_released = [&](const char* field) {
    if (host_drives_) violation(std::string("host drives C2D in the ") + field);
  };
  // The host's byte of an address or data field, bit 0 first; true once all eight are in.
  auto host_byte = [&](const char* field) {
    need_host(field);
    shift_ |= unsigned(in) << bit_;
    if (++bit_ < 8) return false;
    current_.value = uint8_t(shift_);
    return true;
  };

  switch (phase_) {
    case Phase::Idle:
      need_released("start strobe");
      begin_frame();
      current_.strobes = 1;
      return;

    case Phase::Ins:
      need_host("instruction field");
      ins_ |= unsigned(in) << bit_;
      if (++bit_ < C2PORT_CODE_BITS) return;
      bit_ = 0;
      switch (ins_) {
        case C2PORT_INS_ADDRESS_WRITE:
          current_.kind = FrameKind::AddressWrite;
          phase_ = Phase::Address;
          return;
        case C2PORT_INS_ADDRESS_READ:
          // The host lets go of C2D now; the first status bit comes with the next strobe.
          current_.kind = FrameKind::AddressRead;
          // The status is taken once per frame, before its first bit goes out, so the eight bits
          // belong together and the frame counts as one poll.
          current_.value = status_read();
          phase_ = Phase::ReadData;
          return;
        case C2PORT_INS_DATA_READ:
          current_.kind = FrameKind::DataRead;
          phase_ = Phase::Length;
          return;
        case C2PORT_INS_DATA_WRITE:
          current_.kind = FrameKind::DataWrite;
          phase_ = Phase::Length;
          return;
      }
      return;

    case Phase::Address:
      if (host_byte("address field")) phase_ = Phase::Stop;
      return;

    case Phase::Length:
      need_host("length field");
      if (in) violation("length code other than one byte");
      if (++bit_ < C2PORT_CODE_BITS) return;
      bit_ = 0;
      phase_ = current_.kind == FrameKind::DataWrite ? Phase::WriteData : Phase::Wait;
      return;

    case Phase::WriteData:
      if (host_byte("data field")) phase_ = Phase::Wait;
      return;

    case Phase::Wait:
      need_released("wait phase");
      current_.wait_strobes++;
      device_drives_ = true;
      if (!answers_now()) {
        device_level_ = 0;
        return;
      }
      device_level_ = 1;
      current_.answered = true;
      answer_strobe_ = strobes_;
      if (current_.kind == FrameKind::DataRead) {
        // Fetching FPDAT here does not consume it; that waits for the stop strobe, so a read
        // broken off earlier leaves the byte in place.
        current_.value = register_read(address_);
        bit_ = 0;
        phase_ = Phase::ReadData;
      } else {
        phase_ = Phase::Stop;
      }
      return;

    case Phase::ReadData:
      need_released("read field");
      device_drives_ = true;
      device_level_ = (current_.value >> bit_) & 1;
      if (++bit_ < 8) return;
      phase_ = Phase::Stop;
      return;

    case Phase::Stop:
      need_released("stop strobe");
      // A frame takes effect only once it is complete.
      if (current_.kind == FrameKind::AddressWrite) address_ = current_.value;
      if (current_.kind == FrameKind::DataWrite) register_write(address_, current_.value);
      if (current_.kind == FrameKind::DataRead && address_ == C2PORT_FPDAT) fpdat_read();
      end_frame(true);
      return;
  }
}

// Each call is one poll and uses up the delays. With in_busy_reads 2 and out_ready_reads 1, polls
// 1 and 2 show InBusy, poll 3 finds it clear, poll 4 misses OutReady and poll 5 shows it. With
// out_ready_reads 0, OutReady can appear together with InBusy.
uint8_t Device::status_read() {
  uint8_t status = 0;
  // A read that still finds the last write pending is no OutReady poll yet.
  const bool after_write = in_busy_;
  status_reads_since_write_++;
  if (in_busy_) {
    if (!behaviour_.in_busy_stuck && in_busy_left_ == 0) {
      in_busy_ = false;
    } else {
      if (in_busy_left_ > 0) in_busy_left_--;
      status |= C2PORT_IN_BUSY;
    }
  }
  if (out_ready_ && !behaviour_.out_ready_never) {
    if (out_ready_wait_ > 0) {
      if (after_write) return status;
      out_ready_wait_--;
    } else {
      status |= C2PORT_OUT_READY;
    }
  }
  return status;
}

uint8_t Device::register_read(uint8_t reg) {
  switch (reg) {
    case C2PORT_DEVICEID: return behaviour_.device_id;
    case C2PORT_REVID: return behaviour_.rev_id;
    case C2PORT_FPDAT:
      if (!out_ready_) violation("FPDAT read with nothing to read");
      return out_byte_;
    default: return 0;
  }
}

void Device::register_write(uint8_t reg, uint8_t value) {
  switch (reg) {
    case C2PORT_FPCTL:
      // Flash programming opens with the key sequence.
      if (value == C2PORT_FPCTL_KEY1) {
        fpctl_state_ = FpctlFirstKey;
      } else if (value == C2PORT_FPCTL_KEY2 && fpctl_state_ == FpctlFirstKey) {
        fpctl_state_ = FpctlEnabled;
      } else {
        fpctl_state_ = FpctlLocked;
      }
      return;
    case C2PORT_FPDAT:
      fpdat_write(value);
      return;
    default:
      return;
  }
}

// Runs after the host has received out_byte_ and loads the next one. In a block read, taking the
// parameters' OK loads the first flash byte; taking the last data byte finds block_left_ at 0 and
// ends the command.
uint8_t Device::fpdat_read() {
  out_ready_ = false;
  if (flash_state_ == Flash::ReadOut) {
    if (block_left_ > 0) {
      respond(flash_[block_address_++]);
      block_left_--;
    } else {
      flash_state_ = Flash::Idle;
    }
  }
  return out_byte_;
}

void Device::respond(uint8_t value) {
  out_byte_ = value;
  out_ready_ = true;
  out_ready_wait_ = behaviour_.out_ready_reads;
}

// An accepted byte is logged and raises InBusy even while programming is locked; a byte sent
// during InBusy is neither logged nor executed.
void Device::fpdat_write(uint8_t value) {
  if (!behaves_well()) in_sync_ = false;
  if (in_busy_) {
    in_sync_ = false;
    // The previous byte has not been taken yet: this one is lost. A host that gave up polling
    // may do that; one that never looked at InBusy must not.
    if (status_reads_since_write_ == 0) violation("FPDAT written again without an InBusy poll");
    return;
  }
  status_reads_since_write_ = 0;
  fpdat_writes_.push_back(value);
  in_busy_ = true;
  in_busy_left_ = behaviour_.in_busy_reads;
  if (fpctl_state_ != FpctlEnabled) return;  // the flash interface does not listen yet

  switch (flash_state_) {
    case Flash::Idle:
    case Flash::ReadOut:  // a new command ends an unfinished read
      out_ready_ = false;
      command_ = value;
      // An unknown command gets this answer even when refuse_command is set.
      if (value != C2PORT_BLOCK_READ && value != C2PORT_BLOCK_WRITE && value != C2PORT_DEVICE_ERASE) {
        flash_state_ = Flash::Idle;
        respond(kResponseRefused);
        return;
      }
      if (behaviour_.refuse_command >= 0) {
        flash_state_ = Flash::Idle;
        respond(uint8_t(behaviour_.refuse_command));
        return;
      }
      params_.clear();
      flash_state_ = value == C2PORT_DEVICE_ERASE ? Flash::EraseKeys : Flash::Params;
      respond(C2PORT_COMMAND_OK);
      return;

    case Flash::Params: {
      params_.push_back(value);
      if (params_.size() < 3) return;
      // The address comes high byte first: 0x12, 0x34, 0x00 means 256 bytes from 0x1234.
      block_address_ = unsigned(params_[0]) << 8 | params_[1];
      block_left_ = params_[2] ? params_[2] : 256;  // a count of 0 means a whole 256-byte block
      const bool fits = block_address_ + block_left_ <= flash_.size();
      // Out of step, the device may take other bytes for parameters, so the host is not blamed
      // then.
      if (!fits && in_sync_) violation("block of " + std::to_string(block_left_) + " bytes at " +
                           std::to_string(block_address_) + " beyond the flash");
      if (!fits || behaviour_.refuse_parameters >= 0) {
        flash_state_ = Flash::Idle;
        respond(fits ? uint8_t(behaviour_.refuse_parameters) : kResponseRefused);
        return;
      }
      respond(C2PORT_COMMAND_OK);
      if (command_ == C2PORT_BLOCK_READ) {
        flash_state_ = Flash::ReadOut;
      } else {
        flash_state_ = Flash::WriteIn;
      }
      return;
    }

    case Flash::WriteIn:
      out_ready_ = false;
      flash_[block_address_++] = value;
      // The count is at least 1 here, as 0 became 256, so it cannot wrap. Only the last byte of
      // the block is answered.
      if (--block_left_ == 0) {
        flash_state_ = Flash::Idle;
        respond(C2PORT_COMMAND_OK);
      }
      return;

    case Flash::EraseKeys: {
      static constexpr uint8_t kKeys[3] = {C2PORT_ERASE_KEY1, C2PORT_ERASE_KEY2, C2PORT_ERASE_KEY3};
      // The number of keys taken so far picks the next one expected; it stays below 3 because the
      // third key ends the command.
      if (value != kKeys[params_.size()]) {
        flash_state_ = Flash::Idle;
        return;  // a wrong key ends the command without an answer
      }
      params_.push_back(value);
      if (params_.size() < 3) return;
      for (auto& b : flash_) b = 0xFF;
      erases_++;
      flash_state_ = Flash::Idle;
      respond(C2PORT_COMMAND_OK);
      return;
    }
  }
}

// Flash contents and logs survive. A frame in progress is dropped without being logged, and who
// drives C2D on the host side stays as it was.
void Device::reset() {
  resets_++;
  in_sync_ = true;
  phase_ = Phase::Idle;
  device_drives_ = false;
  address_ = 0;
  fpctl_state_ = FpctlLocked;
  in_busy_ = false;
  out_ready_ = false;
  flash_state_ = Flash::Idle;
}

}  // namespace c2sim
