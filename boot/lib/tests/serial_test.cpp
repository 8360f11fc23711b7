#include <optional>
#include <vector>

#include "boot_test.h"

namespace {

using sim::PortAccess;
using sim::rd;
using sim::wr;

// The exact register traffic of programming port b at divisor d, with LCR reading back as lcr.
std::vector<PortAccess> programming(uint16_t b, uint16_t d, uint8_t lcr = 0x03) {
  return {wr(b + 3, 0x03), wr(b + 1, 0x00), wr(b + 2, 0x00), wr(b + 4, 0x03), rd(b + 3, lcr),
          wr(b + 3, lcr | 0x80), wr(b + 0, d & 0xff), wr(b + 1, d >> 8), wr(b + 3, lcr & 0x7f)};
}

class SerialOptions : public BootTest {
 protected:
  // Each UART attaches itself to the bus it is made on: made afresh (after the fixture's bus reset
  // and for each case) rather than copied.
  std::optional<sim::Uart16550> uart1, uart2;
  sim::Uart16550& com1 = uart1.emplace(0x3f8);
  sim::Uart16550& com2 = uart2.emplace(0x2f8);

  void SetUp() override {
    BootTest::SetUp();
    power_on();
  }
  void power_on() {
    uart1.reset();
    uart2.reset();
    uart1.emplace(0x3f8);
    uart2.emplace(0x2f8);
  }
};

struct OptionCase {
  std::string line;
  uint32_t port;     // 0: no port programmed
  uint16_t divisor;
};

TEST_F(SerialOptions, EarlyprintkAndConsoleValues) {
  const OptionCase cases[] = {
      {"earlyprintk=serial", 0x3f8, 12},
      {"earlyprintk=serial,0x2f8,115200", 0x2f8, 1},
      {"earlyprintk=serial,ttyS1,9600", 0x2f8, 12},
      {"earlyprintk=ttyS0,115200", 0x3f8, 1},
      {"earlyprintk=ttyS1", 0x2f8, 12},
      {"earlyprintk=ttyS7,115200", 0x3f8, 1},
      {"earlyprintk=,ttyS1", 0x2f8, 12},
      {"earlyprintk=serial,0x0,115200", 0x3f8, 12},  // port 0 -> 0x3f8, speed read from "0x0,..." is 0
      {"earlyprintk=serial,0X2f8", 0x3f8, 151},      // speed 0x2f8 = 760
      {"earlyprintk=serialttyS1", 0x2f8, 12},
      {"earlyprintk=ttyS", 0x3f8, 12},
      {"earlyprintk=ttyS0,230400", 0x3f8, 0},        // above 115200: divisor 0 written as is
      {"earlyprintk=vga", 0, 0},
      {"earlyprintk=serial earlyprintk=vga", 0, 0},  // the last occurrence counts
      {"console=uart8250,io,0x3f8 console=tty0", 0, 0},
      {"console=uart8250,io,0x2f8,115200", 0x2f8, 1},
      {"console=uart,io,1016,57600", 0x3f8, 2},      // decimal 1016 = 0x3f8
      {"console=uart,io,0x3f8,", 0x3f8, 12},
      {"console=uart,io,0x3f8,9600n8", 0x3f8, 12},
      {"console=uart,io,0,115200", 0, 0},
      // A port that does not fit 16 bits names none, whatever its low bits are.
      {"earlyprintk=serial,0x10000", 0, 0},
      {"earlyprintk=serial,0x100003f8,115200", 0, 0},
      {"earlyprintk=serial,0x1000000000003f8", 0, 0},
      {"console=uart,io,0x10000,9600", 0, 0},
      {"console=uart8250,io,0x100002f8", 0, 0},
      {"console=uart,io,4294968312,9600", 0, 0},  // 2^32 + 0x3f8
      {"earlyprintk=serial,0x10000 console=uart,io,0x2f8,115200", 0x2f8, 1},
      {"console=uart,io,ttyS0", 0, 0},
      {"console=ttyS0,115200", 0, 0},
      {"earlyprintk=ttyS1,115200 console=uart,io,0x3f8,9600", 0x2f8, 1},
      {"earlyprintk=vga console=uart,io,0x2f8,38400", 0x2f8, 3},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    serial_port_base = 0;
    power_on();
    sim::Memory::instance().reset();
    bus().clear_trace();
    set_cmdline(c.line);
    parse_console_options();
    EXPECT_EQ(serial_port_base, c.port);
    if (c.port == 0) {
      EXPECT_TRUE(bus().trace().empty());
    } else {
      EXPECT_EQ(bus().trace(), programming(static_cast<uint16_t>(c.port), c.divisor));
    }
  }
}

TEST_F(SerialOptions, ConsoleWithoutSpeedProbesTheDivisorLatch) {
  com2.dll = 12;
  com2.lcr = 0x1b;  // the probe must put back exactly what it found
  set_cmdline("console=uart,io,0x2f8");
  parse_console_options();
  std::vector<PortAccess> expected = {rd(0x2fb, 0x1b), wr(0x2fb, 0x9b), rd(0x2f8, 12), rd(0x2f9, 0), wr(0x2fb, 0x1b)};
  auto tail = programming(0x2f8, 12, 0x03);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(bus().trace(), expected);
  EXPECT_EQ(serial_port_base, 0x2f8u);
  EXPECT_EQ(com2.divisor(), 12);
}

TEST_F(SerialOptions, ProbedDivisorZeroMeans9600) {
  set_cmdline("console=uart8250,io,0x3f8");
  parse_console_options();
  EXPECT_EQ(serial_port_base, 0x3f8u);
  EXPECT_EQ(com1.divisor(), 12);
}

TEST_F(SerialOptions, NegativeSpeedDividesAsSigned) {
  // 4294967295 is -1 as a 32-bit signed speed: divisor -115200, of which the low 16 bits are written.
  set_cmdline("earlyprintk=ttyS0,4294967295");
  parse_console_options();
  EXPECT_EQ(com1.divisor(), static_cast<uint16_t>(-115200));
}

TEST_F(SerialOptions, UartProgramUsesLowSixteenBitsOfPort) {
  uart_program(0x100003f8, 115200);
  EXPECT_EQ(serial_port_base, 0x100003f8u);
  EXPECT_EQ(com1.divisor(), 1);
  EXPECT_EQ(com1.lcr, 0x03);
  EXPECT_EQ(com1.mcr, 0x03);
}

}  // namespace
