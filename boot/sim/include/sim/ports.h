// Simulated I/O port bus for host tests: every access the code under test makes is recorded in order,
// and reads are answered by the device attached at that port (0xff.. when none is).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct PortAccess {
  enum Kind : uint8_t { read, write };
  Kind kind;
  uint16_t port;
  uint32_t value;
  uint8_t width;  // bytes
  bool operator==(const PortAccess&) const = default;
};

inline PortAccess rd(uint16_t port, uint32_t value, uint8_t width = 1) { return {PortAccess::read, port, value, width}; }
inline PortAccess wr(uint16_t port, uint32_t value, uint8_t width = 1) { return {PortAccess::write, port, value, width}; }

class PortDevice {
 public:
  virtual ~PortDevice();
  // offset is the port less the first port the device was attached at.
  virtual uint32_t read(uint16_t offset, uint8_t width) = 0;
  virtual void write(uint16_t offset, uint32_t value, uint8_t width) = 0;
};

class PortBus {
 public:
  static PortBus& instance();

  void attach(uint16_t first, uint16_t count, PortDevice* device);
  void detach(PortDevice* device);
  void reset();  // forgets devices, trace and pause count

  uint32_t read(uint16_t port, uint8_t width);
  void write(uint16_t port, uint32_t value, uint8_t width);
  void pause() { ++pauses_; }

  const std::vector<PortAccess>& trace() const { return trace_; }
  // The accesses to ports first .. first + count - 1, in order.
  std::vector<PortAccess> trace_of(uint16_t first, uint16_t count) const;
  void clear_trace() { trace_.clear(); }
  uint64_t pauses() const { return pauses_; }

 private:
  struct Mapping {
    uint16_t first;
    uint16_t count;
    PortDevice* device;
  };
  PortDevice* find(uint16_t port, uint16_t& offset) const;

  std::vector<Mapping> mappings_;
  std::vector<PortAccess> trace_;
  uint64_t pauses_ = 0;
};

// A 16550 UART: divisor latch, line control, and a line status register whose transmitter-ready bit
// a test can hold off for a number of reads, or for ever.
class Uart16550 : public PortDevice {
 public:
  explicit Uart16550(uint16_t base);
  ~Uart16550() override;
  // The bus holds this object's address: a copy would be a second device nobody attached.
  Uart16550(const Uart16550&) = delete;
  Uart16550& operator=(const Uart16550&) = delete;

  uint32_t read(uint16_t offset, uint8_t width) override;
  void write(uint16_t offset, uint32_t value, uint8_t width) override;

  uint16_t base() const { return base_; }
  uint16_t divisor() const { return static_cast<uint16_t>(dlm << 8 | dll); }
  const std::vector<uint8_t>& transmitted() const { return tx_; }
  std::string text() const;

  uint8_t ier = 0, fcr = 0, lcr = 0, mcr = 0, dll = 0, dlm = 0;
  int busy_reads = 0;       // LSR reads that report the transmitter busy before it becomes ready
  bool never_ready = false;

 private:
  uint16_t base_;
  std::vector<uint8_t> tx_;
};

// A CRTC index/data register pair.
class Crtc : public PortDevice {
 public:
  explicit Crtc(uint16_t index_port);
  ~Crtc() override;
  Crtc(const Crtc&) = delete;  // attached by address, like Uart16550
  Crtc& operator=(const Crtc&) = delete;

  uint32_t read(uint16_t offset, uint8_t width) override;
  void write(uint16_t offset, uint32_t value, uint8_t width) override;

  uint16_t cursor() const { return static_cast<uint16_t>(regs[14] << 8 | regs[15]); }
  uint8_t index = 0;
  uint8_t regs[256] = {};
};

}  // namespace sim
