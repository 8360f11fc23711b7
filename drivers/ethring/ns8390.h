// The NS8390's register map as its datasheet names it: the registers of pages 0 and 1, the fields of
// each, and the header the chip writes before every frame in its receive ring. One definition for
// the chip library and for the simulated chip its tests run against.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ns8390 {

// Offsets from the chip's I/O base. CR is one register on every page; the others belong to the page
// that CR.PS selects, and on page 0 a read and a write at one offset reach different registers
// (BNRY and ISR read back what is written).
enum reg : uint8_t {
  CR = 0x00,
  // page 0, written
  PSTART = 0x01, PSTOP = 0x02, BNRY = 0x03, TPSR = 0x04, TBCR0 = 0x05, TBCR1 = 0x06, ISR = 0x07,
  RSAR0 = 0x08, RSAR1 = 0x09, RBCR0 = 0x0a, RBCR1 = 0x0b, RCR = 0x0c, TCR = 0x0d, DCR = 0x0e,
  IMR = 0x0f,
  // page 0, read
  CLDA0 = 0x01, CLDA1 = 0x02, TSR = 0x04, NCR = 0x05, FIFO = 0x06, CRDA0 = 0x08, CRDA1 = 0x09,
  RSR = 0x0c, CNTR0 = 0x0d, CNTR1 = 0x0e, CNTR2 = 0x0f,
  // page 1
  PAR0 = 0x01, PAR1 = 0x02, PAR2 = 0x03, PAR3 = 0x04, PAR4 = 0x05, PAR5 = 0x06, CURR = 0x07,
  MAR0 = 0x08, MAR1 = 0x09, MAR2 = 0x0a, MAR3 = 0x0b, MAR4 = 0x0c, MAR5 = 0x0d, MAR6 = 0x0e,
  MAR7 = 0x0f,
};
enum : unsigned { REGISTER_COUNT = 16 };

// CR, the command register.
enum : uint8_t {
  CR_STP = 0x01,       // stop
  CR_STA = 0x02,       // start
  CR_TXP = 0x04,       // transmit; reads as set while the transmitter is busy
  CR_RD_MASK = 0x38,   // RD2-RD0, remote DMA command
  CR_RD_ABORT = 0x20,  // RD2: abort or complete remote DMA ("remote DMA off")
  CR_PS_MASK = 0xc0,   // PS1-PS0, register page
  CR_PAGE0 = 0x00,
  CR_PAGE1 = 0x40,
};

// ISR, the interrupt status register; IMR enables the interrupt of each ISR bit at the same place.
enum : uint8_t {
  ISR_PRX = 0x01,  // frame received
  ISR_PTX = 0x02,  // frame transmitted
  ISR_RXE = 0x04,  // receive error
  ISR_TXE = 0x08,  // transmit error
  ISR_OVW = 0x10,  // receive ring overwrite
  ISR_CNT = 0x20,  // a tally counter needs reading
  ISR_RDC = 0x40,  // remote DMA complete
  ISR_RST = 0x80,  // stopped (reset state); not acknowledged by writing it
  ISR_INTERRUPTS = 0x7f,  // the bits that raise the interrupt output
};

// TSR, the transmit status register.
enum : uint8_t {
  TSR_PTX = 0x01,  // transmitted without error
  TSR_COL = 0x04,  // collided at least once
  TSR_ABT = 0x08,  // aborted after too many collisions
  TSR_CRS = 0x10,  // carrier lost
  TSR_FU = 0x20,   // FIFO underrun
  TSR_CDH = 0x40,  // collision detect heartbeat missing
  TSR_OWC = 0x80,  // out-of-window collision
};

// RSR, the receive status register, as the chip also stores it in a frame's ring header.
enum : uint8_t {
  RSR_PRX = 0x01,  // received intact
  RSR_CRC = 0x02,  // CRC error
  RSR_FAE = 0x04,  // frame alignment error
  RSR_FO = 0x08,   // FIFO overrun
  RSR_MPA = 0x10,  // missed packet
  RSR_PHY = 0x20,  // multicast or broadcast address
  RSR_DIS = 0x40,  // receiver disabled (monitor mode)
  RSR_DFR = 0x80,  // deferring
};

// RCR, the receive configuration register.
enum : uint8_t {
  RCR_SEP = 0x01,  // save frames with errors
  RCR_AR = 0x02,   // accept runt frames
  RCR_AB = 0x04,   // accept broadcast
  RCR_AM = 0x08,   // accept multicast that passes the hash filter
  RCR_PRO = 0x10,  // promiscuous
  RCR_MON = 0x20,  // monitor mode: frames are examined and counted, none is stored
};

// TCR, the transmit configuration register.
enum : uint8_t {
  TCR_CRC = 0x01,          // inhibit the CRC
  TCR_LB_MASK = 0x06,      // LB1-LB0, loopback mode
  TCR_LB_NORMAL = 0x00,
  TCR_LB_INTERNAL = 0x02,  // internal loopback: nothing reaches the wire
  TCR_ATD = 0x08,          // auto transmit disable
  TCR_OFST = 0x10,         // collision offset enable
};

// DCR, the data configuration register.
enum : uint8_t {
  DCR_WTS = 0x01,  // word-wide transfers
  DCR_BOS = 0x02,  // with WTS: big-endian byte order
  DCR_LAS = 0x04,  // long (32-bit) addresses
  DCR_LS = 0x08,   // loopback select clear: normal operation
  DCR_AR = 0x10,   // auto-initialise remote
  DCR_FT1 = 0x40,  // FIFO threshold 8 bytes (FT1-FT0 = 10)
};

// Card memory is counted in pages of 256 bytes; page numbers are 8 bits wide.
enum : unsigned { PAGE_BYTES = 256 };

}  // namespace ns8390

// The 4-byte header the chip writes before each frame in the receive ring.
struct [[gnu::packed]] ring_header {
  uint8_t frame_status;  // the frame's receive status (RSR)
  uint8_t next_page;     // ring page where the next frame begins
  uint16_t byte_count;   // frame length including this header
};
static_assert(sizeof(ring_header) == 4);
static_assert(offsetof(ring_header, frame_status) == 0);
static_assert(offsetof(ring_header, next_page) == 1);
static_assert(offsetof(ring_header, byte_count) == 2);
