// A simulated NS8390 Ethernet controller with its card memory, for host tests.
//
// Written from the chip's register interface: register pages 0 and 1 selected by CR, ISR bits
// acknowledged by writing ones, a receive ring of 256-byte pages between PSTART and PSTOP that the
// chip fills at CURR and the host frees by moving BNRY, each frame behind a 4-byte header, the
// transmitter started by CR.TXP from TPSR/TBCR, TSR status, three tally counters that clear when
// read, and the ring overwrite condition.
//
// The chip is driven only through port accesses (read/write at io_base + offset) and through the
// "wire" side: frames arriving from the network, transmissions completing, line errors. Tests never
// touch the library's record; they act on the chip.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "../ns8390.h"

namespace sim {

class Ns8390 {
 public:
  // Every page number a register can name.
  static constexpr unsigned kMemBytes = 256 * ns8390::PAGE_BYTES;

  struct Access {
    bool write;
    uint8_t page;
    uint8_t offset;
    uint8_t value;
  };

  struct SentFrame {
    std::vector<uint8_t> bytes;
    uint8_t page;       // TPSR at the start
    bool loopback;      // TCR selected internal loopback
  };

  explicit Ns8390(uint16_t io_base);

  // Port side: single-byte accesses at io_base + offset (offsets 0x00-0x0f).
  uint8_t read(uint16_t port);
  void write(uint16_t port, uint8_t value);
  bool claims(uint16_t port) const { return port >= io_base_ && port < io_base_ + 16; }

  // Card memory, as the board's data port reaches it. Addresses wrap at 64 KiB like the chip's.
  void mem_write(unsigned addr, const void* data, unsigned count);
  void mem_read(unsigned addr, void* data, unsigned count) const;
  uint8_t* mem() { return mem_; }

  // Wire side. A frame arriving from the network (destination first, without the CRC) is stored
  // in the ring when the chip is started and its receive filter accepts it; returns whether it
  // was stored. `rsr` is the status the chip writes into the frame's header.
  bool receive(const std::vector<uint8_t>& frame, uint8_t rsr = ns8390::RSR_PRX);
  // A frame lost on the wire with a CRC or alignment error: counted in the tallies, with RXE.
  void receive_crc_error();
  void receive_alignment_error();
  // Writes a raw header and payload at a ring page and moves CURR; for headers a chip should
  // never write.
  void place_raw(uint8_t page, const std::vector<uint8_t>& bytes, uint8_t new_curr);
  void set_tallies(uint8_t frame_errors, uint8_t crc_errors, uint8_t missed);
  // Latches interrupt causes as the chip would (e.g. RDC, or OVW from a stuck ring).
  void raise(uint8_t isr_bits);

  // Transmissions: by default each one completes when the test calls complete_tx(). With
  // auto_complete the chip finishes a transmission after `auto_complete` further port accesses.
  bool transmitting() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return (cr_ & ns8390::CR_TXP) != 0;
  }
  void complete_tx(uint8_t tsr = ns8390::TSR_PTX);
  void set_auto_complete(int accesses, uint8_t tsr = ns8390::TSR_PTX);
  // On a stop command while transmitting: true finishes the frame first (PTX), false drops it
  // with neither PTX nor TXE, as when the stop cuts the transmission short.
  void set_finish_tx_on_stop(bool finish) { finish_tx_on_stop_ = finish; }

  // Card faults: a PAR register that does not keep what is written; ISR or CR bits that always
  // read as set; a card that is gone (every register reads 0xff).
  void set_stuck_par(int index, uint8_t value) { stuck_par_ = index; stuck_par_value_ = value; }
  void set_stuck_isr_bits(uint8_t bits) { stuck_isr_ = bits; }
  void set_stuck_cr_bits(uint8_t bits) { stuck_cr_ = bits; }
  void set_absent(bool absent) { absent_ = absent; }
  // Moves the boundary pointer as a confused card might.
  void set_bnry(uint8_t page) { std::lock_guard<std::recursive_mutex> g(lock_); bnry_ = page; }

  // The interrupt output: ISR & IMR. `on_assert` runs when it rises (outside the chip's lock).
  bool irq_asserted() const;
  std::function<void()> on_assert;

  // Observation.
  std::vector<Access> trace;          // every port access, in order
  std::vector<SentFrame> sent;        // completed transmissions that reached the wire
  int dropped_transmissions = 0;      // cut short by a stop
  int stored_frames = 0;
  int overruns = 0;
  int bad_page_selects = 0;           // CR written with page 2 or 3 (never used by the library)
  int writes_to_sending_buffer = 0;   // card memory changed under a running transmission
  uint8_t isr() const { return isr_; }
  uint8_t imr() const { return imr_; }
  uint8_t cr() const { return cr_; }
  uint8_t curr() const { return curr_; }
  uint8_t bnry() const { return bnry_; }
  uint8_t rcr() const { return rcr_; }
  uint8_t tcr() const { return tcr_; }
  uint8_t dcr() const { return dcr_; }
  uint8_t pstart() const { return pstart_; }
  uint8_t pstop() const { return pstop_; }
  uint8_t tpsr() const { return tpsr_; }
  unsigned tbcr() const { return tbcr_; }
  const uint8_t* par() const { return par_; }
  const uint8_t* mar() const { return mar_; }
  bool started() const { return (cr_ & ns8390::CR_STA) && !(cr_ & ns8390::CR_STP); }

  // Trace rendered as "w CR 21" / "r ISR" lines, by page-resolved register names.
  static std::string name(const Access& a);
  std::vector<std::string> trace_names(bool writes_only = false) const;
  void clear_trace() { std::lock_guard<std::recursive_mutex> g(lock_); trace.clear(); }

  // Serialises the model against concurrent port accesses and wire events.
  mutable std::recursive_mutex lock_;

 private:
  uint8_t selected_page() const { return (cr_ & ns8390::CR_PS_MASK) >> 6; }
  void set_isr(uint8_t bits);
  void tick();
  void start_tx();
  void finish_tx(uint8_t tsr);
  bool accepts(const std::vector<uint8_t>& frame) const;
  void bump_tally(int which);
  // A frame lost on the wire: the tally (0 alignment errors, 1 CRC errors) counts it, RXE latched.
  void receive_error(int tally);
  void notify_if_rose(bool before);

  uint16_t io_base_;
  uint8_t mem_[kMemBytes] = {};
  uint8_t cr_ = ns8390::CR_STP | ns8390::CR_RD_ABORT;
  uint8_t pstart_ = 0, pstop_ = 0, bnry_ = 0, tpsr_ = 0, isr_ = ns8390::ISR_RST, imr_ = 0;
  unsigned tbcr_ = 0, rbcr_ = 0;
  uint8_t rcr_ = 0, tcr_ = 0, dcr_ = 0, tsr_ = 0;
  uint8_t cntr_[3] = {};
  uint8_t par_[6] = {}, mar_[8] = {}, curr_ = 0;
  int stuck_par_ = -1;
  uint8_t stuck_isr_ = 0, stuck_cr_ = 0;
  bool absent_ = false;
  uint8_t stuck_par_value_ = 0;
  int auto_complete_ = 0, countdown_ = 0;
  uint8_t auto_tsr_ = ns8390::TSR_PTX;
  bool finish_tx_on_stop_ = false;
  unsigned tx_from_ = 0, tx_count_ = 0;  // byte range of the running transmission
  uint8_t tx_page_ = 0;
  bool tx_loopback_ = false;
};

}  // namespace sim
