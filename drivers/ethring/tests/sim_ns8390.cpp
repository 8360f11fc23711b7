/*
 * Simulates an 8390 network chip in memory: port reads and writes act on a register model, and
 * frames pass through a simulated packet memory. Operations that can raise the interrupt request
 * sample it under the lock, change the state, release the lock and then call on_assert if the
 * request rose. A CR write with TXP starts a transmission, which ends through complete_tx(), after
 * a set number of register accesses, or at a stop. receive() filters a frame, checks for room up
 * to BNRY and stores it behind a header. Register accesses are recorded in trace, which can be
 * rendered as text for comparison.
 */
#include "sim_ns8390.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace sim {

using namespace ns8390;

namespace {

// The chip's multicast hash: CRC-32 shifted through a register MSB first while the address bits
// enter least significant bit first, as the serial hardware does; the top six bits pick the
// filter bit. Derived here independently of the library's table-free arithmetic.
unsigned hash_index(const uint8_t* addr) {
  uint32_t crc = 0xffffffffu;
  for (int i = 0; i < 6; i++) {
    for (int b = 0; b < 8; b++) {
      unsigned bit = (addr[i] >> b) & 1u;
      unsigned feedback = (crc >> 31) ^ bit;
      crc <<= 1;
      if (feedback) crc ^= 0x04c11db7u;
    }
  }
  // The result is 0 to 63, which accepts() splits into a filter byte and a bit: 42 is bit 2 of
  // byte 5.
  return crc >> 26;
}

using Names = std::array<const char*, REGISTER_COUNT>;

// Register names by page and direction for the trace, placed by the register map's offsets.
const Names kPage0Write = [] {
  Names n{};
  n[CR] = "CR", n[PSTART] = "PSTART", n[PSTOP] = "PSTOP", n[BNRY] = "BNRY", n[TPSR] = "TPSR";
  n[TBCR0] = "TBCR0", n[TBCR1] = "TBCR1", n[ISR] = "ISR", n[RSAR0] = "RSAR0", n[RSAR1] = "RSAR1";
  n[RBCR0] = "RBCR0", n[RBCR1] = "RBCR1", n[RCR] = "RCR", n[TCR] = "TCR", n[DCR] = "DCR";
  n[IMR] = "IMR";
  return n;
}();
const Names kPage0Read = [] {
  Names n{};
  n[CR] = "CR", n[CLDA0] = "CLDA0", n[CLDA1] = "CLDA1", n[BNRY] = "BNRY", n[TSR] = "TSR";
  n[NCR] = "NCR", n[FIFO] = "FIFO", n[ISR] = "ISR", n[CRDA0] = "CRDA0", n[CRDA1] = "CRDA1";
  // These need names as well, because name() passes the entry to snprintf's %s and an unset one is
  // null.
  n[0x0a] = "R0A", n[0x0b] = "R0B";  // reserved
  n[RSR] = "RSR", n[CNTR0] = "CNTR0", n[CNTR1] = "CNTR1", n[CNTR2] = "CNTR2";
  return n;
}();
const Names kPage1 = [] {
  Names n{};
  n[CR] = "CR", n[PAR0] = "PAR0", n[PAR1] = "PAR1", n[PAR2] = "PAR2", n[PAR3] = "PAR3";
  n[PAR4] = "PAR4", n[PAR5] = "PAR5", n[CURR] = "CURR", n[MAR0] = "MAR0", n[MAR1] = "MAR1";
  n[MAR2] = "MAR2", n[MAR3] = "MAR3", n[MAR4] = "MAR4", n[MAR5] = "MAR5", n[MAR6] = "MAR6";
  n[MAR7] = "MAR7";
  return n;
}();

}  // namespace

Ns8390::Ns8390(uint16_t io_base) : io_base_(io_base) {}

// The mutex is recursive because read(), write() and others call this while they already hold it.
bool Ns8390::irq_asserted() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return (isr_ & imr_ & ISR_INTERRUPTS) != 0;
}

// Only a rise triggers the callback: a further event while the request is already up adds no call.
// Callers run this after leaving their locked block, so the callback can access the chip from any
// thread.
void Ns8390::notify_if_rose(bool before) {
  if (!before && irq_asserted() && on_assert) on_assert();
}

// Does not notify; the caller compares the request before and after.
void Ns8390::set_isr(uint8_t bits) { isr_ |= bits; }

// Each register access counts as one step. With a count of 3, the third access after the start
// finishes the frame before it is decoded, so an ISR read at that point already shows the result.
// A count of 0 turns this off.
void Ns8390::tick() {
  if (countdown_ > 0 && transmitting() && --countdown_ == 0) finish_tx(auto_tsr_);
}

uint8_t Ns8390::read(uint16_t port) {
  bool before;
  uint8_t v = 0;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Sampled before tick(), so that a transmission ending on this very access still counts as a
    // rise.
    before = irq_asserted();
    tick();
    uint8_t off = static_cast<uint8_t>(port - io_base_) % REGISTER_COUNT;
    uint8_t page = selected_page();
    if (absent_) {
      // An absent card reads as all ones, but the access is still traced.
      v = 0xff;
    } else if (off == CR) {
      v = cr_ | stuck_cr_;
    } else if (page == 0) {
      switch (off) {
        case BNRY: v = bnry_; break;
        case TSR: v = tsr_; break;
        case ISR: v = isr_ | stuck_isr_; break;
        case CNTR0: case CNTR1: case CNTR2:
          v = cntr_[off - CNTR0];
          cntr_[off - CNTR0] = 0;  // the tallies clear when read
          break;
        default: v = 0; break;
      }
    } else if (page == 1) {
      if (off <= PAR5) v = par_[off - PAR0];
      else if (off == CURR) v = curr_;
      else v = mar_[off - MAR0];
    } else {
      v = 0xff;
    }
    trace.push_back({false, page, off, v});
  }
  notify_if_rose(before);
  return v;
}

void Ns8390::write(uint16_t port, uint8_t value) {
  bool before;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    before = irq_asserted();
    tick();
    uint8_t off = static_cast<uint8_t>(port - io_base_) % REGISTER_COUNT;
    uint8_t page = selected_page();
    // Recorded before CR changes, so the entry carries the page on which the write landed.
    trace.push_back({true, page, off, value});
    if (off == CR) {
      if ((value & CR_PS_MASK) > CR_PAGE1) bad_page_selects++;
      // A write with neither STA nor STP keeps the current run state, so 0x20 only changes page
      // and DMA bits. If both are set, STP wins.
      uint8_t run = cr_ & (CR_STA | CR_STP);
      if (value & CR_STP) {
        if (transmitting()) {
          if (finish_tx_on_stop_) {
            finish_tx(TSR_PTX);
          } else {
            // The cut frame sets neither PTX nor TXE; a driver has to notice the loss by itself.
            cr_ &= ~CR_TXP;
            dropped_transmissions++;
          }
        }
        run = CR_STP;
        set_isr(ISR_RST);
      } else if (value & CR_STA) {
        run = CR_STA;
        isr_ &= ~ISR_RST;
      }
      // TXP is carried over from the old state and not from the value, so writing it as 0 does not
      // cancel a transmission, and the test below can tell a new start from one in progress.
      cr_ = (value & (CR_PS_MASK | CR_RD_MASK)) | run | (cr_ & CR_TXP);
      if ((value & CR_TXP) && started() && !transmitting()) start_tx();
    } else if (page == 0) {
      switch (off) {
        case PSTART: pstart_ = value; break;
        case PSTOP: pstop_ = value; break;
        case BNRY: bnry_ = value; break;
        case TPSR: tpsr_ = value; break;
        case TBCR0: tbcr_ = (tbcr_ & 0xff00) | value; break;
        case TBCR1: tbcr_ = (tbcr_ & 0x00ff) | (value << 8); break;
        // Writing a one clears that bit: 0x05 pending and 0x01 written leaves 0x04.
        case ISR: isr_ &= static_cast<uint8_t>(~(value & ISR_INTERRUPTS)); break;  // not RST
        case RBCR0: rbcr_ = (rbcr_ & 0xff00) | value; break;
        case RBCR1: rbcr_ = (rbcr_ & 0x00ff) | (value << 8); break;
        case RCR: rcr_ = value; break;
        case TCR: tcr_ = value; break;
        case DCR: dcr_ = value; break;
        case IMR: imr_ = value & ISR_INTERRUPTS; break;
        default: break;
      }
    } else if (page == 1) {
      // A stuck address byte stores its fixed value whatever is written, so reading the address
      // back shows a difference.
      if (off <= PAR5) par_[off - PAR0] = (stuck_par_ == off - PAR0) ? stuck_par_value_ : value;
      else if (off == CURR) curr_ = value;
      else mar_[off - MAR0] = value;
    }
  }
  notify_if_rose(before);
}

// Page, count and loopback mode are latched here, so register writes for a next frame do not alter
// the one being sent.
void Ns8390::start_tx() {
  cr_ |= CR_TXP;
  tx_from_ = tpsr_ * PAGE_BYTES;
  tx_count_ = tbcr_;
  tx_page_ = tpsr_;
  tx_loopback_ = (tcr_ & TCR_LB_MASK) != TCR_LB_NORMAL;
  countdown_ = auto_complete_;
}

// The frame is copied from packet memory at its end, not at its start, so bytes overwritten
// meanwhile show up in `sent`. Without TSR_PTX nothing is recorded and TXE is raised. The caller
// holds the lock.
void Ns8390::finish_tx(uint8_t tsr) {
  if (tsr & TSR_PTX) {
    SentFrame f;
    f.bytes.resize(tx_count_);
    mem_read(tx_from_, f.bytes.data(), tx_count_);
    f.page = tx_page_;
    f.loopback = tx_loopback_;
    sent.push_back(std::move(f));
  }
  tsr_ = tsr;
  cr_ &= ~CR_TXP;
  set_isr((tsr & TSR_PTX) ? ISR_PTX : ISR_TXE);
}

void Ns8390::complete_tx(uint8_t tsr) {
  bool before;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    before = irq_asserted();
    if (!transmitting()) return;
    finish_tx(tsr);
  }
  notify_if_rose(before);
}

void Ns8390::set_auto_complete(int accesses, uint8_t tsr) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto_complete_ = accesses;
  auto_tsr_ = tsr;
}

void Ns8390::mem_write(unsigned addr, const void* data, unsigned count) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  auto* src = static_cast<const uint8_t*>(data);
  for (unsigned i = 0; i < count; i++) {
    unsigned a = (addr + i) % kMemBytes;
    // The subtraction is unsigned, so an address below the buffer becomes a huge number and fails
    // the comparison; one test covers both ends. Each byte is counted separately.
    if (transmitting() && a - tx_from_ < tx_count_) writes_to_sending_buffer++;
    mem_[a] = src[i];
  }
}

void Ns8390::mem_read(unsigned addr, void* data, unsigned count) const {
  auto* dst = static_cast<uint8_t*>(data);
  for (unsigned i = 0; i < count; i++) dst[i] = mem_[(addr + i) % kMemBytes];
}

bool Ns8390::accepts(const std::vector<uint8_t>& frame) const {
  if (frame.size() < 6) return false;
  const uint8_t* dst = frame.data();
  // A clear lowest bit in the first byte marks an individual address. Broadcast has that bit set
  // too, so it is tested before the hash filter and depends on RCR_AB alone.
  if (!(dst[0] & 1)) return (rcr_ & RCR_PRO) || memcmp(dst, par_, 6) == 0;
  static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  if (memcmp(dst, bcast, 6) == 0) return (rcr_ & RCR_AB) != 0;
  if (!(rcr_ & RCR_AM)) return false;
  unsigned idx = hash_index(dst);
  return (mar_[idx >> 3] >> (idx & 7)) & 1;
}

// The tally sticks at 0xff instead of wrapping. CNT is raised again on each error from 128 on, so
// acknowledging it without reading the tally does not silence it.
void Ns8390::bump_tally(int which) {
  if (cntr_[which] != 0xff) cntr_[which]++;
  if (cntr_[which] & 0x80) set_isr(ISR_CNT);
}

// Returns true only if the frame was stored; a filtered, monitored or overrun frame gives false.
bool Ns8390::receive(const std::vector<uint8_t>& frame, uint8_t rsr) {
  bool before, stored = false;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    before = irq_asserted();
    if (!started() || !accepts(frame)) {
      // nothing happens on the chip's side
    } else if (rcr_ & RCR_MON) {
      bump_tally(2);
    } else {
      unsigned count = static_cast<unsigned>(frame.size()) + 4;
      // The chip moves to a fresh page once a page is full, so a frame that fills its last page
      // exactly still takes the following page: 1 + count / 256 pages in all.
      unsigned pages = 1 + count / PAGE_BYTES;
      auto next = [&](uint8_t p) -> uint8_t {
        uint8_t n = static_cast<uint8_t>(p + 1);
        return n == pstop_ ? pstart_ : n;
      };
      uint8_t p = curr_;
      bool room = true;
      for (unsigned i = 0; i < pages; i++, p = next(p)) {
        // The page at BNRY is never filled, which keeps a full ring distinct from an empty one.
        // After the loop p is the page behind the frame, used both as the header's next page and
        // as the new CURR: two pages from 0x4e in a ring of 0x4c to 0x4f give 0x4c.
        if (p == bnry_ || p < pstart_ || p >= pstop_) { room = false; break; }
      }
      if (!room) {
        overruns++;
        bump_tally(2);
        set_isr(ISR_OVW);
      } else {
        ring_header header{static_cast<uint8_t>(rsr | ((frame[0] & 1) ? RSR_PHY : 0)), p,
                           static_cast<uint16_t>(count)};
        const auto* raw = reinterpret_cast<const uint8_t*>(&header);
        std::vector<uint8_t> bytes(raw, raw + sizeof header);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        unsigned a = curr_ * PAGE_BYTES;
        for (uint8_t b : bytes) {
          if (a >= pstop_ * PAGE_BYTES) a = pstart_ * PAGE_BYTES;
          mem_[a++] = b;
        }
        curr_ = p;
        stored_frames++;
        stored = true;
        set_isr(ISR_PRX);
      }
    }
  }
  notify_if_rose(before);
  return stored;
}

void Ns8390::receive_crc_error() { receive_error(1); }

void Ns8390::receive_alignment_error() { receive_error(0); }

void Ns8390::receive_error(int tally) {
  bool before;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    before = irq_asserted();
    bump_tally(tally);
    set_isr(ISR_RXE);
  }
  notify_if_rose(before);
}

// No filter, room or ring check applies, and the bytes wrap at the end of memory and not at PSTOP,
// so a caller has to lay out a frame crossing the ring's end itself.
void Ns8390::place_raw(uint8_t page, const std::vector<uint8_t>& bytes, uint8_t new_curr) {
  bool before;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    before = irq_asserted();
    mem_write(page * PAGE_BYTES, bytes.data(), static_cast<unsigned>(bytes.size()));
    curr_ = new_curr;
    set_isr(ISR_PRX);
  }
  notify_if_rose(before);
}

void Ns8390::set_tallies(uint8_t frame_errors, uint8_t crc_errors, uint8_t missed) {
  bool before;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    before = irq_asserted();
    cntr_[0] = frame_errors;
    cntr_[1] = crc_errors;
    cntr_[2] = missed;
    // OR-ing the three values shows whether at least one has its top bit set; smaller tallies wait
    // without raising CNT.
    if ((frame_errors | crc_errors | missed) & 0x80) set_isr(ISR_CNT);
  }
  notify_if_rose(before);
}

void Ns8390::raise(uint8_t isr_bits) {
  bool before;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    before = irq_asserted();
    set_isr(isr_bits);
  }
  notify_if_rose(before);
}

std::string Ns8390::name(const Access& a) {
  const char* reg = a.page == 1 ? kPage1[a.offset]
                  : a.page == 0 ? (a.write ? kPage0Write : kPage0Read)[a.offset]
                                : "P2/3";
  char buf[32];
  // Writes show two lower-case hex digits and reads no value, so expected traces contain "w ISR
  // 05" but plain "r ISR".
  if (a.write) snprintf(buf, sizeof buf, "w %s %02x", reg, a.value);
  else snprintf(buf, sizeof buf, "r %s", reg);
  return buf;
}

std::vector<std::string> Ns8390::trace_names(bool writes_only) const {
  std::vector<std::string> out;
  for (const Access& a : trace)
    if (a.write || !writes_only) out.push_back(name(a));
  return out;
}

}  // namespace sim
