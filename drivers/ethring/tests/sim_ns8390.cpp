#include "sim_ns8390.h"

#include <cstdio>
#include <cstring>

namespace sim {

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
  return crc >> 26;
}

const char* const kPage0Write[16] = {"CR",    "PSTART", "PSTOP", "BNRY", "TPSR", "TBCR0",
                                     "TBCR1", "ISR",    "RSAR0", "RSAR1", "RBCR0", "RBCR1",
                                     "RCR",   "TCR",    "DCR",   "IMR"};
const char* const kPage0Read[16] = {"CR",   "CLDA0", "CLDA1", "BNRY",  "TSR",  "NCR",
                                    "FIFO", "ISR",   "CRDA0", "CRDA1", "R0A",  "R0B",
                                    "RSR",  "CNTR0", "CNTR1", "CNTR2"};
const char* const kPage1[16] = {"CR",   "PAR0", "PAR1", "PAR2", "PAR3", "PAR4", "PAR5", "CURR",
                                "MAR0", "MAR1", "MAR2", "MAR3", "MAR4", "MAR5", "MAR6", "MAR7"};

}  // namespace

Ns8390::Ns8390(uint16_t io_base) : io_base_(io_base) {}

bool Ns8390::irq_asserted() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return (isr_ & imr_ & 0x7f) != 0;
}

void Ns8390::notify_if_rose(bool before) {
  if (!before && irq_asserted() && on_assert) on_assert();
}

void Ns8390::set_isr(uint8_t bits) { isr_ |= bits; }

void Ns8390::tick() {
  if (countdown_ > 0 && transmitting() && --countdown_ == 0) finish_tx(auto_tsr_);
}

uint8_t Ns8390::read(uint16_t port) {
  bool before;
  uint8_t v = 0;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    before = irq_asserted();
    tick();
    uint8_t off = static_cast<uint8_t>(port - io_base_) & 0x0f;
    uint8_t page = cr_ >> 6;
    if (absent_) {
      v = 0xff;
    } else if (off == 0) {
      v = cr_ | stuck_cr_;
    } else if (page == 0) {
      switch (off) {
        case 0x03: v = bnry_; break;
        case 0x04: v = tsr_; break;
        case 0x07: v = isr_ | stuck_isr_; break;
        case 0x0d: case 0x0e: case 0x0f:
          v = cntr_[off - 0x0d];
          cntr_[off - 0x0d] = 0;  // the tallies clear when read
          break;
        default: v = 0; break;
      }
    } else if (page == 1) {
      if (off <= 6) v = par_[off - 1];
      else if (off == 7) v = curr_;
      else v = mar_[off - 8];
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
    uint8_t off = static_cast<uint8_t>(port - io_base_) & 0x0f;
    uint8_t page = cr_ >> 6;
    trace.push_back({true, page, off, value});
    if (off == 0) {
      if ((value & CR_PS_MASK) >= 0x80) bad_page_selects++;
      uint8_t run = cr_ & (CR_STA | CR_STP);
      if (value & CR_STP) {
        if (transmitting()) {
          if (finish_tx_on_stop_) {
            finish_tx(TSR_PTX);
          } else {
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
      cr_ = (value & (CR_PS_MASK | CR_RD_MASK)) | run | (cr_ & CR_TXP);
      if ((value & CR_TXP) && started() && !transmitting()) start_tx();
    } else if (page == 0) {
      switch (off) {
        case 0x01: pstart_ = value; break;
        case 0x02: pstop_ = value; break;
        case 0x03: bnry_ = value; break;
        case 0x04: tpsr_ = value; break;
        case 0x05: tbcr_ = (tbcr_ & 0xff00) | value; break;
        case 0x06: tbcr_ = (tbcr_ & 0x00ff) | (value << 8); break;
        case 0x07: isr_ &= static_cast<uint8_t>(~(value & 0x7f)); break;  // RST is not acknowledged
        case 0x0a: rbcr_ = (rbcr_ & 0xff00) | value; break;
        case 0x0b: rbcr_ = (rbcr_ & 0x00ff) | (value << 8); break;
        case 0x0c: rcr_ = value; break;
        case 0x0d: tcr_ = value; break;
        case 0x0e: dcr_ = value; break;
        case 0x0f: imr_ = value & 0x7f; break;
        default: break;
      }
    } else if (page == 1) {
      if (off <= 6) par_[off - 1] = (stuck_par_ == off - 1) ? stuck_par_value_ : value;
      else if (off == 7) curr_ = value;
      else mar_[off - 8] = value;
    }
  }
  notify_if_rose(before);
}

void Ns8390::start_tx() {
  cr_ |= CR_TXP;
  tx_from_ = tpsr_ * 256u;
  tx_count_ = tbcr_;
  tx_page_ = tpsr_;
  tx_loopback_ = (tcr_ & 0x06) != 0;
  countdown_ = auto_complete_;
}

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
  if (!(dst[0] & 1)) return (rcr_ & RCR_PRO) || memcmp(dst, par_, 6) == 0;
  static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  if (memcmp(dst, bcast, 6) == 0) return (rcr_ & RCR_AB) != 0;
  if (!(rcr_ & RCR_AM)) return false;
  unsigned idx = hash_index(dst);
  return (mar_[idx >> 3] >> (idx & 7)) & 1;
}

void Ns8390::bump_tally(int which) {
  if (cntr_[which] != 0xff) cntr_[which]++;
  if (cntr_[which] & 0x80) set_isr(ISR_CNT);
}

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
      unsigned pages = 1 + count / 256;
      auto next = [&](uint8_t p) -> uint8_t {
        uint8_t n = static_cast<uint8_t>(p + 1);
        return n == pstop_ ? pstart_ : n;
      };
      uint8_t p = curr_;
      bool room = true;
      for (unsigned i = 0; i < pages; i++, p = next(p)) {
        if (p == bnry_ || p < pstart_ || p >= pstop_) { room = false; break; }
      }
      if (!room) {
        overruns++;
        bump_tally(2);
        set_isr(ISR_OVW);
      } else {
        uint8_t status = rsr | ((frame[0] & 1) ? RSR_PHY : 0);
        uint8_t hdr[4] = {status, p, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
        std::vector<uint8_t> bytes(hdr, hdr + 4);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
        unsigned a = curr_ * 256u;
        for (uint8_t b : bytes) {
          if (a >= pstop_ * 256u) a = pstart_ * 256u;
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

void Ns8390::receive_crc_error() {
  bool before;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    before = irq_asserted();
    bump_tally(1);
    set_isr(ISR_RXE);
  }
  notify_if_rose(before);
}

void Ns8390::receive_alignment_error() {
  bool before;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    before = irq_asserted();
    bump_tally(0);
    set_isr(ISR_RXE);
  }
  notify_if_rose(before);
}

void Ns8390::place_raw(uint8_t page, const std::vector<uint8_t>& bytes, uint8_t new_curr) {
  bool before;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    before = irq_asserted();
    mem_write(page * 256u, bytes.data(), static_cast<unsigned>(bytes.size()));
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
