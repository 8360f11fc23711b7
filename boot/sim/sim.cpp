/*
 * Carries the simulated hardware below the BIOS: a port bus that routes and traces accesses,
 * devices that attach themselves to it for their lifetime, and a map from physical addresses to
 * host buffers. PortBus and Memory are single instances shared by the whole process, and reset()
 * empties both, which also drops the mappings of devices still alive and ends the life of region
 * pointers handed out earlier. expect_halt and halt work as a pair that turns a halt for ever into
 * a return value.
 */
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "hw/uart16550.h"
#include "sim/memory.h"
#include "sim/ports.h"

namespace sim {

PortDevice::~PortDevice() = default;

PortBus& PortBus::instance() {
  static PortBus bus;
  return bus;
}

void PortBus::attach(uint16_t first, uint16_t count, PortDevice* device) { mappings_.push_back({first, count, device}); }

void PortBus::detach(PortDevice* device) {
  std::erase_if(mappings_, [device](const Mapping& m) { return m.device == device; });
}

void PortBus::reset() {
  mappings_.clear();
  trace_.clear();
  pauses_ = 0;
}

PortDevice* PortBus::find(uint16_t port, uint16_t& offset) const {
  // Searched from the newest mapping back, so a device attached later takes over ports of an
  // earlier one until it is detached. Port 0x3fd in a mapping of 8 ports from 0x3f8 gives offset
  // 5.
  for (auto it = mappings_.rbegin(); it != mappings_.rend(); ++it) {
    if (port >= it->first && port - it->first < it->count) {
      offset = static_cast<uint16_t>(port - it->first);
      return it->device;
    }
  }
  return nullptr;
}

uint32_t PortBus::read(uint16_t port, uint8_t width) {
  uint16_t offset;
  PortDevice* d = find(port, offset);
  // Width 4 is a case of its own because shifting a 32-bit value by 32 is undefined. A port
  // without a device reads as all ones, cut to the width: 0xff for a byte.
  uint32_t mask = width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
  uint32_t v = (d ? d->read(offset, width) : 0xffffffffu) & mask;
  trace_.push_back({PortAccess::read, port, v, width});
  return v;
}

void PortBus::write(uint16_t port, uint32_t value, uint8_t width) {
  // Traced before the device acts, so accesses that the device itself causes come after this one.
  // A read is traced afterwards, as its value is not known sooner.
  trace_.push_back({PortAccess::write, port, value, width});
  uint16_t offset;
  if (PortDevice* d = find(port, offset)) d->write(offset, value, width);
}

std::vector<PortAccess> PortBus::trace_of(uint16_t first, uint16_t count) const {
  std::vector<PortAccess> out;
  for (const auto& a : trace_)
    if (a.port >= first && a.port - first < count) out.push_back(a);
  return out;
}

// The chip's register names; the members of the same names hold the simulated registers.
namespace uart = uart16550;

Uart16550::Uart16550(uint16_t base) : base_(base) { PortBus::instance().attach(base, uart::register_count, this); }
Uart16550::~Uart16550() { PortBus::instance().detach(this); }

uint32_t Uart16550::read(uint16_t offset, uint8_t) {
  // While DLAB is set in LCR, offsets 0 and 1 reach the divisor latch instead of the data and
  // interrupt enable registers; write makes the same switch.
  const bool latch = lcr & uart::lcr_dlab;
  switch (offset) {
    case uart::rbr: return latch ? dll : 0;  // nothing is ever received
    case uart::ier: return latch ? dlm : ier;
    case uart::iir: return uart::iir_no_interrupt;
    case uart::lcr: return lcr;
    case uart::mcr: return mcr;
    case uart::lsr:
      if (never_ready) return 0x00;
      // Each status read uses up one busy answer: with busy_reads at 2 two reads return 0 and the
      // third reports ready.
      if (busy_reads > 0) {
        --busy_reads;
        return 0x00;
      }
      return uart::lsr_thr_empty | uart::lsr_transmitter_empty;
    default: return 0;
  }
}

void Uart16550::write(uint16_t offset, uint32_t value, uint8_t) {
  auto v = static_cast<uint8_t>(value);
  const bool latch = lcr & uart::lcr_dlab;
  switch (offset) {
    case uart::thr:
      if (latch)
        dll = v;
      else
        tx_.push_back(v);
      break;
    case uart::ier:
      if (latch)
        dlm = v;
      else
        ier = v;
      break;
    case uart::fcr: fcr = v; break;
    case uart::lcr: lcr = v; break;
    case uart::mcr: mcr = v; break;
    default: break;
  }
}

std::string Uart16550::text() const { return std::string(tx_.begin(), tx_.end()); }

Crtc::Crtc(uint16_t index_port) { PortBus::instance().attach(index_port, 2, this); }
Crtc::~Crtc() { PortBus::instance().detach(this); }

// Offset 0 is the index port and offset 1 the data port, which reaches the register selected last.
uint32_t Crtc::read(uint16_t offset, uint8_t) { return offset == 0 ? index : regs[index]; }

void Crtc::write(uint16_t offset, uint32_t value, uint8_t) {
  if (offset == 0)
    index = static_cast<uint8_t>(value);
  else
    regs[index] = static_cast<uint8_t>(value);
}

Memory& Memory::instance() {
  static Memory memory;
  return memory;
}

uint8_t* Memory::add(uint64_t base, size_t size) {
  // Each region has its own allocation, zero-filled, so the returned pointer survives later
  // additions to regions_.
  auto r = std::make_unique<Region>(Region{base, std::vector<uint8_t>(size)});
  uint8_t* p = r->bytes.data();
  regions_.push_back(std::move(r));
  return p;
}

void Memory::reset() {
  regions_.clear();
  host_ranges_.clear();
}

void Memory::add_host(const void* host, size_t size) {
  // Host memory is registered under its own address, so find returns such an address unchanged.
  host_ranges_.push_back({reinterpret_cast<uintptr_t>(host), size});
}

void Memory::remove_host(const void* host) {
  const uint64_t base = reinterpret_cast<uintptr_t>(host);
  std::erase_if(host_ranges_, [base](const HostRange& r) { return r.base == base; });
}

uint8_t* Memory::add_in_front(uint64_t base, size_t size) {
  auto r = std::make_unique<Region>(Region{base, std::vector<uint8_t>(size)});
  uint8_t* p = r->bytes.data();
  // Put first because find takes the first region that fits, so this one hides older regions where
  // they overlap.
  regions_.insert(regions_.begin(), std::move(r));
  return p;
}

void Memory::remove(uint64_t base) {
  // Drops every region starting at base, including one hidden behind another.
  std::erase_if(regions_, [base](const std::unique_ptr<Region>& r) { return r->base == base; });
}

uint8_t* Memory::find(uint64_t addr, size_t len) const {
  for (const auto& r : regions_) {
    // Compared by subtraction so that addr + len cannot overflow. The whole range must lie in one
    // region: with base 0x1000 and size 0x100, address 0x10f0 fits 0x10 bytes but not 0x11. A
    // region that covers only part of the range is passed over for the next.
    if (addr >= r->base && addr - r->base <= r->bytes.size() && len <= r->bytes.size() - (addr - r->base))
      return const_cast<uint8_t*>(r->bytes.data()) + (addr - r->base);
  }
  for (const HostRange& r : host_ranges_) {
    if (addr >= r.base && addr - r.base <= r.size && len <= r.size - (addr - r.base))
      return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr));
  }
  return nullptr;
}

void place_string(uint64_t addr, const std::string& s) {
  // The extra byte is the terminator; add has already zeroed it.
  uint8_t* p = Memory::instance().add(addr, s.size() + 1);
  std::copy(s.begin(), s.end(), p);
}

TextScreen::TextScreen(uint64_t base, int cols, int rows, uint8_t attribute)
    : cells_(Memory::instance().add(base, static_cast<size_t>(2 * cols * rows))), cols_(cols), rows_(rows) {
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < cols; ++x) set(x, y, ' ', attribute);
}

void TextScreen::set(int x, int y, char c, uint8_t attribute) {
  // Cells are a character byte followed by an attribute byte. Column 2 of row 1 on 80 columns is 2
  // * (2 + 80), bytes 164 and 165.
  cells_[2 * (x + cols_ * y)] = static_cast<uint8_t>(c);
  cells_[2 * (x + cols_ * y) + 1] = attribute;
}

std::string TextScreen::row(int y) const {
  std::string s;
  for (int x = 0; x < cols_; ++x) s += char_at(x, y);
  // On a blank row the search returns npos, and npos + 1 wraps to 0, so the whole string is
  // erased.
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

namespace {
// Where halt jumps to; null while no expect_halt is running.
std::jmp_buf* halt_target;
}

bool expect_halt(const std::function<void()>& fn) {
  std::jmp_buf target;
  std::jmp_buf* outer = halt_target;
  halt_target = &target;
  // setjmp returns 0 at first and 1 when halt jumps back here. Both ways out restore the outer
  // target, so calls can be nested.
  if (setjmp(target) != 0) {
    halt_target = outer;
    return true;
  }
  fn();
  halt_target = outer;
  return false;
}

void reset() {
  PortBus::instance().reset();
  Memory::instance().reset();
}

void halt() {
  if (halt_target) std::longjmp(*halt_target, 1);
  std::fprintf(stderr, "halt_forever reached outside sim::expect_halt\n");
  // Callers count on halt not returning, so without a target the process ends here.
  std::abort();
}

}  // namespace sim
