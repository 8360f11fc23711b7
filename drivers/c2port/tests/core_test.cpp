// The C2 port core driven the way its users drive it: bus drivers register ports (the test bus,
// whose lines reach a simulated C2 device) and user space reads and writes the port files through
// the host model's sysfs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "c2_sim_device.h"
#include "c2port.h"
#include "kp/module.h"
#include "kp_host/model.h"
#include "kp_host/mutex.h"
#include "kp_host/net.h"
#include "kp_host/sysfs.h"
#include "test_bus.h"


namespace {

using c2sim::FrameKind;
using c2test::BusCall;
using c2test::TestBus;

// Errno numbers kept positive here and negated where they are compared. The tests expect -13 when
// a file's mode forbids the call and -27 for a write that starts at the end of flash_data.
constexpr long kEacces = 13;
constexpr long kEfbig = 27;

// Strips recorded frames down to their kinds, so a whole exchange can be compared with one
// expected list, order included.
std::vector<FrameKind> kinds(const std::vector<c2sim::Frame>& frames) {
  std::vector<FrameKind> out;
  for (const auto& f : frames) out.push_back(f.kind);
  return out;
}

using kp::host::log_texts;

// Gives a test a freshly loaded module plus helpers that build buses, register ports on them and
// use their files by path. Much of the checking happens in TearDown, so a test with few
// expectations of its own still fails on a line violation, a leak or misuse of the host model.
class C2Port : public ::testing::Test {
 protected:
  // Loading the module prints its banner, so the log is cleared afterwards and tests can compare
  // the log from their first registration on.
  void SetUp() override {
    kp::host::reset();
    ASSERT_EQ(kp::host::load_module(THIS_MODULE), 0);
    kp::host::clear_log();
  }

  void TearDown() override {
    // The hook set by the overlap test captures that test's locals by reference, and they are gone
    // by now. It is dropped before any further call into the model.
    kp::host::set_device_create_hook(nullptr);
    // Slots emptied by remove_port are null and are skipped. The remaining ports have to go before
    // the module is unloaded, and while their buses still exist.
    for (auto& p : ports_)
      if (p) c2port_device_unregister(p);
    EXPECT_EQ(kp::host::unload_module(THIS_MODULE), 0);
    for (auto& bus : buses_) {
      const auto& v = bus->device().violations();
      // The streamed message is evaluated only when the expectation fails, so front() is not
      // called on an empty list. The same holds for the misuse check further down.
      EXPECT_TRUE(v.empty()) << v.front();
      EXPECT_EQ(bus->foreign_ports(), 0u);
      EXPECT_EQ(bus->lines_without_access(), 0u);
    }
    const auto misuse = kp::host::misuse();
    EXPECT_TRUE(misuse.empty()) << misuse.front();
    // These counts are taken after the unload, so they cover what the module itself holds, such as
    // its class, as well as what the ports held.
    EXPECT_EQ(kp::host::live_allocations(), 0u);
    EXPECT_EQ(kp::host::live_class_devices(), 0u);
    EXPECT_EQ(kp::host::live_classes(), 0u);
  }

  // The buses are held through unique_ptr, so a returned reference and the ops pointer given to
  // the core stay valid when the vector grows. The default geometry is 512 x 2, or 1024 bytes.
  TestBus& new_bus(u16 block_size = 512, u16 blocks_num = 2) {
    buses_.push_back(std::make_unique<TestBus>(block_size, blocks_num));
    return *buses_.back();
  }

  // Registers a port on bus and returns its record (or the error pointer).
  c2port_device* add_port(TestBus& bus, const char* name = "test") {
    c2port_device* port = c2port_device_register(name, bus.ops());
    if (!IS_ERR(port)) {
      ports_.push_back(port);
      // The bus learns its port once registration has returned, so the set_access call made during
      // registration comes before that. A failed registration is neither recorded nor made known
      // to the bus.
      bus.set_port(port);
    }
    return port;
  }

  // The pointer is taken by value because callers pass ports_.back(). With a reference, the loop
  // would null the argument itself and the call below would get a null pointer.
  void remove_port(c2port_device* port) {
    // The slot is emptied but kept, so TearDown does not unregister the port twice. Until another
    // port is added, ports_.back() may therefore be null.
    for (auto& p : ports_)
      if (p == port) p = nullptr;
    c2port_device_unregister(port);
  }

  // A port of 2 blocks of 512 bytes with access and flash programming on, logs cleared.
  TestBus& flash_port() {
    // The writes below go to port 0, so no other port may be registered when this is called. Loops
    // that use it remove their port at the end of a round, and the next one gets number 0 again.
    TestBus& bus = new_bus(512, 2);
    EXPECT_FALSE(IS_ERR(add_port(bus)));
    // Access has to come first: a write to flash_access without it is answered with -EBUSY.
    EXPECT_EQ(write("access", "1"), 1);
    EXPECT_EQ(write("flash_access", "1"), 1);
    forget(bus);
    return bus;
  }

  // Clears what was recorded, not the state: the port keeps its flags and the device its behaviour
  // settings. Tests call it after their setup, so counts and logs start from the step under test.
  void forget(TestBus& bus) {
    bus.device().clear_log();
    bus.calls().clear();
    bus.clear_counts();
    kp::host::clear_log();
  }

  // For example, path("name", 1) gives "c2port/c2port1/name".
  static std::string path(const std::string& file, int port = 0) {
    return "c2port/c2port" + std::to_string(port) + "/" + file;
  }

  // Contents of a port file, or "error N".
  static std::string read(const std::string& file, int port = 0) {
    std::string out;
    // Errors are turned into text so that one comparison covers both outcomes. The number keeps
    // its sign, so a failed read with -EIO compares equal to "error " followed by the negative
    // value.
    long ret = kp::host::sysfs_read(path(file, port), out);
    return ret < 0 ? "error " + std::to_string(ret) : out;
  }

  // Returns the number of bytes taken, a newline included, or a negative error: "1\n" written to
  // access gives 2.
  static long write(const std::string& file, const std::string& text, int port = 0) {
    return kp::host::sysfs_write(path(file, port), text);
  }

  // Owns the buses until the fixture is destroyed, which is after TearDown has unregistered the
  // ports that use them.
  std::vector<std::unique_ptr<TestBus>> buses_;
  // Registered ports, which belong to the core and not to this list. An entry is null once
  // remove_port has taken it.
  std::vector<c2port_device*> ports_;
};

// ---------------------------------------------------------------------------------------------
// Registration

TEST_F(C2Port, PortsAreNumberedFromZeroAndFreedNumbersAreReused) {
  c2port_device* p0 = add_port(new_bus(), "a");
  c2port_device* p1 = add_port(new_bus(), "b");
  c2port_device* p2 = add_port(new_bus(), "c");
  ASSERT_FALSE(IS_ERR(p0) || IS_ERR(p1) || IS_ERR(p2));
  EXPECT_EQ(kp::host::sysfs_list("c2port"),
            (std::vector<std::string>{"c2port0", "c2port1", "c2port2"}));

  remove_port(p0);
  EXPECT_EQ(kp::host::sysfs_list("c2port"), (std::vector<std::string>{"c2port1", "c2port2"}));
  EXPECT_EQ(read("name", 1), "b\n");

  c2port_device* again = add_port(new_bus(), "d");
  ASSERT_FALSE(IS_ERR(again));
  // Numbers 1 and 2 are still in use, so the freed 0 is the lowest one available.
  EXPECT_EQ(again->port_id, 0);
  EXPECT_EQ(read("name", 0), "d\n");

  // Removing the middle port takes its directory only, though every port has device number 0.
  remove_port(p1);
  EXPECT_EQ(kp::host::sysfs_list("c2port"), (std::vector<std::string>{"c2port0", "c2port2"}));
  EXPECT_EQ(read("name", 2), "c\n");
}

TEST_F(C2Port, RefusesABusRecordWithoutEveryCallback) {
  // Each entry removes one callback through a lambda without captures, which converts to the plain
  // function pointer in the table.
  struct Case {
    const char* missing;
    void (*clear)(c2port_bus_ops&);
  } cases[] = {
      {"set_access", [](c2port_bus_ops& o) { o.set_access = nullptr; }},
      {"set_c2d_direction", [](c2port_bus_ops& o) { o.set_c2d_direction = nullptr; }},
      {"get_c2d", [](c2port_bus_ops& o) { o.get_c2d = nullptr; }},
      {"set_c2d", [](c2port_bus_ops& o) { o.set_c2d = nullptr; }},
      {"set_c2ck", [](c2port_bus_ops& o) { o.set_c2ck = nullptr; }},
  };
  // Each round takes a new bus, because the callback cleared in a record stays cleared.
  for (const auto& c : cases) {
    TestBus& bus = new_bus();
    c.clear(*bus.ops());
    c2port_device* port = add_port(bus);
    ASSERT_TRUE(IS_ERR(port)) << c.missing;
    EXPECT_EQ(PTR_ERR(port), -EINVAL) << c.missing;
    // A successful registration calls set_access once, so a count of zero shows that the record is
    // refused before any of its callbacks is used.
    EXPECT_EQ(bus.callbacks(), 0u) << c.missing;
  }
  // A null record gets the same error as an incomplete one. This goes to the core directly, since
  // add_port needs a bus.
  c2port_device* port = c2port_device_register("none", nullptr);
  EXPECT_EQ(PTR_ERR(port), -EINVAL);
  EXPECT_TRUE(kp::host::sysfs_list("c2port").empty());
  EXPECT_TRUE(kp::host::log_lines().empty());
  EXPECT_EQ(kp::host::live_allocations(), 0u);
}

TEST_F(C2Port, RegistrationLogsTheGeometryAndCreatesTheFilesInOrder) {
  TestBus& bus = new_bus(512, 32);
  ASSERT_FALSE(IS_ERR(add_port(bus, "bus-a")));

  const auto lines = kp::host::log_lines();
  ASSERT_EQ(lines.size(), 2u);
  // Level 6 is the kernel's informational level; the failure messages checked elsewhere come at
  // level 3, the error level.
  EXPECT_EQ(lines[0].level, 6);
  EXPECT_EQ(lines[0].text, "c2port c2port0: C2 port bus-a added\n");
  EXPECT_EQ(lines[1].level, 6);
  EXPECT_EQ(lines[1].text,
            "c2port c2port0: bus-a flash has 32 blocks x 512 bytes (16384 bytes total)\n");

  // The kernel's mutex_init names a lock after the text of its argument, so this expectation
  // depends on how the core spells that expression.
  EXPECT_EQ(kp::host::mutex_name(&ports_.back()->mutex), "&c2dev->mutex");
  EXPECT_FALSE(kp::host::mutex_is_locked(&ports_.back()->mutex));

  // The bus driver is told once that it has no access, and nothing moves on the lines.
  EXPECT_EQ(bus.calls(), (std::vector<BusCall>{{"set_access", 0}}));
  EXPECT_EQ(bus.device().strobes(), 0u);

  struct File {
    const char* name;
    int mode;
  } files[] = {
      {"name", 0444},   {"flash_blocks_num", 0444}, {"flash_block_size", 0444},
      {"flash_size", 0444}, {"access", 0644},       {"reset", 0200},
      {"dev_id", 0444}, {"rev_id", 0444},           {"flash_access", 0644},
      {"flash_erase", 0200}, {"flash_data", 0644},
  };
  // The names are collected in table order and compared with the full listing, so a file that is
  // added, lost or moved fails the test as surely as a wrong mode does.
  std::vector<std::string> names;
  for (const auto& f : files) {
    names.push_back(f.name);
    EXPECT_EQ(kp::host::sysfs_mode(path(f.name)), f.mode) << f.name;
  }
  EXPECT_EQ(kp::host::sysfs_list("c2port/c2port0"), names);
  // The size of the binary file is the whole flash: 32 blocks of 512 bytes make 16384.
  EXPECT_EQ(kp::host::sysfs_size(path("flash_data")), 16384);

  EXPECT_EQ(read("name"), "bus-a\n");
  EXPECT_EQ(read("flash_blocks_num"), "32\n");
  EXPECT_EQ(read("flash_block_size"), "512\n");
  EXPECT_EQ(read("flash_size"), "16384\n");
  EXPECT_EQ(read("access"), "0\n");
  EXPECT_EQ(read("flash_access"), "0\n");
  // reset is write-only and name is read-only, so the opposite call is refused because of the
  // mode.
  EXPECT_EQ(read("reset"), "error " + std::to_string(-kEacces));
  EXPECT_EQ(write("name", "x"), -kEacces);
}

TEST_F(C2Port, LongNamesAreCutTo31CharactersButLoggedWhole) {
  const std::string given = "abcdefghij0123456789ABCDEFGHIJ-+*/";  // 34 characters
  TestBus& bus = new_bus();
  ASSERT_FALSE(IS_ERR(add_port(bus, given.c_str())));
  // The 31 characters kept are the three runs of ten and the first of the four signs. The log line
  // below still shows all 34, so it cannot come from the shortened copy.
  EXPECT_EQ(read("name"), "abcdefghij0123456789ABCDEFGHIJ-\n");
  EXPECT_EQ(log_texts().at(0), "c2port c2port0: C2 port " + given + " added\n");
}

TEST_F(C2Port, EachPortKeepsAFlashDataFileOfItsOwnSize) {
  TestBus& small = new_bus(64, 4);
  TestBus& large = new_bus(1024, 8);
  ASSERT_FALSE(IS_ERR(add_port(small)));
  ASSERT_FALSE(IS_ERR(add_port(large)));
  // Both sizes are looked at after both registrations. If the ports shared one file record, the
  // second registration would have changed the first port's 256 to 8192.
  EXPECT_EQ(kp::host::sysfs_size(path("flash_data", 0)), 256);
  EXPECT_EQ(kp::host::sysfs_size(path("flash_data", 1)), 8192);
  EXPECT_EQ(read("flash_size", 0), "256\n");
  EXPECT_EQ(read("flash_size", 1), "8192\n");
}

TEST_F(C2Port, TwoPortsRegisteringAtOnceDoNotMixTheirFlashSizes) {
  TestBus& first = new_bus(512, 2);
  TestBus& second = new_bus(512, 16);
  // The first port is held inside the creation of its class device until the second registration
  // has come as far as it can meanwhile: waiting for a lock the first holds, or, with nothing to
  // stop it, creating its own class device. Only then does the first go on, so the two overlap
  // for certain; the latch gives up after a generous time, and the test fails if it had to.
  std::atomic<bool> first_inside{false};
  // The two flags are atomic because they cross threads. The plain bool overlapped is written only
  // by the thread creating c2port0 and is read after both joins.
  std::atomic<bool> second_creating{false};
  bool overlapped = false;
  // Taken before either thread starts, so any difference seen later comes from a wait during these
  // two registrations.
  const unsigned long waits_before = kp::host::mutex_waits();
  // Runs for both class devices. For c2port1 it just sets the flag and returns; for c2port0 it
  // holds the caller until that flag is set or the count of mutex waits has changed.
  kp::host::set_device_create_hook([&](const std::string& name) {
    if (name == "c2port1") second_creating = true;
    if (name != "c2port0") return;
    first_inside = true;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The assignment sits inside the condition, so overlapped keeps the last result: true if the
    // second registration showed up, false if the ten seconds ran out.
    while (!(overlapped = second_creating || kp::host::mutex_waits() != waits_before) &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::yield();
  });
  c2port_device* p0 = nullptr;
  c2port_device* p1 = nullptr;
  std::thread a([&] { p0 = c2port_device_register("first", first.ops()); });
  while (!first_inside) std::this_thread::yield();
  // Started only once the first registration is inside the hook, where its name is already
  // c2port0. That fixes which registration gets number 0 and which gets 1.
  std::thread b([&] { p1 = c2port_device_register("second", second.ops()); });
  a.join();
  b.join();
  EXPECT_TRUE(overlapped) << "the second registration never reached the first";
  ASSERT_FALSE(IS_ERR(p0) || IS_ERR(p1));
  // The ports are recorded here and not through add_port, which would change ports_ from two
  // threads at once. TearDown then removes them as usual.
  ports_.push_back(p0);
  ports_.push_back(p1);
  // 512 x 2 is 1024 and 512 x 16 is 8192. A size shared between the overlapping registrations
  // would show up as a wrong value for one of them.
  EXPECT_EQ(kp::host::sysfs_size(path("flash_data", 0)), 1024);
  EXPECT_EQ(kp::host::sysfs_size(path("flash_data", 1)), 8192);
}

TEST_F(C2Port, RefusesAFlashLargerThanTheSixteenBitAddressReaches) {
  // The limit is 65536 bytes and is itself allowed: 256 x 256 passes, while 257 x 256 is 65792 and
  // fails. 65535 x 65535 is 4294836225, which does not fit a signed 32-bit product and would turn
  // negative there. A size of 0 is accepted.
  struct Case {
    u16 block_size, blocks_num;
    bool accepted;
  } cases[] = {
      {256, 256, true}, {1, 65535, true}, {0, 7, true},
      {257, 256, false}, {65535, 65535, false}, {32768, 3, false},
  };
  for (const auto& c : cases) {
    TestBus& bus = new_bus(c.block_size, c.blocks_num);
    c2port_device* port = add_port(bus);
    EXPECT_EQ(!IS_ERR(port), c.accepted) << c.block_size << " x " << c.blocks_num;
    if (IS_ERR(port)) {
      EXPECT_EQ(PTR_ERR(port), -EINVAL);
    } else {
      remove_port(port);
    }
  }
  EXPECT_TRUE(kp::host::sysfs_list("c2port").empty());
}

TEST_F(C2Port, AFailedRegistrationLeavesNothingBehind) {
  // The services that can fail during registration, each with the error the caller must see. The
  // later a step fails, the more earlier steps have to be undone.
  struct Case {
    const char* service;
    long error;
  } cases[] = {
      {"kmem_cache_alloc_trace", -ENOMEM},
      {"idr_alloc", -ENOMEM},
      {"device_create", -ENOMEM},
  };
  for (const auto& c : cases) {
    // The previous round ended with a successful registration and removal, which both log, while
    // the check below expects an empty log.
    kp::host::reset();
    // Makes the first call of the service fail. The call after it works again, which the second
    // registration in this round relies on.
    kp::host::fail_call(c.service, 1);
    TestBus& bus = new_bus();
    c2port_device* port = add_port(bus);
    ASSERT_TRUE(IS_ERR(port)) << c.service;
    EXPECT_EQ(PTR_ERR(port), c.error) << c.service;
    EXPECT_EQ(kp::host::live_allocations(), 0u) << c.service;
    EXPECT_TRUE(kp::host::sysfs_list("c2port").empty()) << c.service;
    EXPECT_TRUE(kp::host::log_lines().empty()) << c.service;
    EXPECT_EQ(bus.callbacks(), 0u) << c.service;
    // The number was given back.
    c2port_device* next = add_port(bus);
    ASSERT_FALSE(IS_ERR(next)) << c.service;
    // Had the failed attempt kept its number, this port would get 1.
    EXPECT_EQ(next->port_id, 0) << c.service;
    remove_port(next);
  }
}

TEST_F(C2Port, UnregisteringLogsAndCallsNoCallback) {
  TestBus& bus = new_bus();
  c2port_device* port = add_port(bus, "gone");
  ASSERT_FALSE(IS_ERR(port));
  forget(bus);
  remove_port(port);
  EXPECT_EQ(log_texts(), std::vector<std::string>{"c2port c2port0: C2 port gone removed\n"});
  // Unlike registration, which calls set_access with 0, removal does not touch the bus driver.
  EXPECT_EQ(bus.callbacks(), 0u);
  EXPECT_FALSE(kp::host::sysfs_exists("c2port/c2port0"));
  // A null port is accepted and ignored.
  c2port_device_unregister(nullptr);
}

// Does not use the fixture, whose SetUp would already have loaded the module; here the load itself
// is under test.
TEST(C2PortModule, StartPrintsTheBannerAndStopsCleanlyWhenTheClassCannotBeMade) {
  kp::host::reset();
  ASSERT_EQ(kp::host::load_module(THIS_MODULE), 0);
  ASSERT_EQ(kp::host::log_lines().size(), 1u);
  EXPECT_EQ(kp::host::log_lines()[0].level, 6);
  // rfind with position 0 can match only at the start, so this is a prefix test and leaves the
  // rest of the banner open.
  EXPECT_EQ(kp::host::log_lines()[0].text.rfind("Silicon Labs C2 port support v. 0.51.0", 0), 0u);
  EXPECT_TRUE(kp::host::sysfs_exists("c2port"));
  EXPECT_EQ(kp::host::unload_module(THIS_MODULE), 0);
  EXPECT_FALSE(kp::host::sysfs_exists("c2port"));

  kp::host::reset();
  kp::host::fail_call("__class_create", 1);
  EXPECT_EQ(kp::host::load_module(THIS_MODULE), -ENOMEM);
  EXPECT_FALSE(kp::host::module_loaded(THIS_MODULE));
  const auto lines = kp::host::log_lines();
  // The banner is printed before the class is created, so it is still there as the first line when
  // the load fails; the error is the second.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, 3);
  EXPECT_EQ(lines[1].text, "c2port: failed to allocate class\n");
  EXPECT_EQ(kp::host::live_classes(), 0u);
  EXPECT_TRUE(kp::host::misuse().empty());
}

// ---------------------------------------------------------------------------------------------
// Line protocol, seen through the register files

TEST_F(C2Port, EachFrameKindTakesItsStrobesAndSamples) {
  TestBus& bus = new_bus();
  ASSERT_FALSE(IS_ERR(add_port(bus)));
  ASSERT_EQ(write("access", "1"), 1);
  forget(bus);

  // One register read is two frames: an address write that selects the register and a data read
  // that fetches its value.
  EXPECT_EQ(read("dev_id"), "15\n");
  const auto& frames = bus.device().frames();
  ASSERT_EQ(kinds(frames), (std::vector<FrameKind>{FrameKind::AddressWrite, FrameKind::DataRead}));
  EXPECT_EQ(frames[0].value, C2PORT_DEVICEID);
  // The 12 strobes are start, 2 instruction bits, 8 address bits and stop. The host never samples
  // C2D in this frame.
  EXPECT_EQ(frames[0].strobes, 12u);
  EXPECT_EQ(frames[0].samples, 0u);
  EXPECT_EQ(frames[1].strobes, 15u);  // start, 2 instruction, 2 length, 1 wait, 8 data, stop
  // One sample of the wait strobe and one for each of the 8 data bits.
  EXPECT_EQ(frames[1].samples, 9u);
  EXPECT_EQ(frames[1].wait_strobes, 1u);
  EXPECT_TRUE(frames[1].stopped);

  // Data writes: the enable sequence is an address write and two data writes.
  forget(bus);
  ASSERT_EQ(write("flash_access", "1"), 1);
  ASSERT_EQ(kinds(bus.device().frames()),
            (std::vector<FrameKind>{FrameKind::AddressWrite, FrameKind::DataWrite,
                                    FrameKind::DataWrite}));
  for (int i : {1, 2}) {
    EXPECT_EQ(bus.device().frames()[i].strobes, 15u);  // start, 2, 2, 8 data, 1 wait, stop
    // The host drives the data bits itself, so the single sample is the wait strobe that follows
    // them.
    EXPECT_EQ(bus.device().frames()[i].samples, 1u);
  }

  // Address reads: the status polls of an erase.
  forget(bus);
  // A successful erase checks the device status along the way, which makes it a ready source of
  // address reads.
  ASSERT_EQ(write("flash_erase", "1"), 1);
  // Counted so that the loop cannot pass merely because there was no address read to check.
  unsigned address_reads = 0;
  for (const auto& f : bus.device().frames()) {
    if (f.kind != FrameKind::AddressRead) continue;
    address_reads++;
    // Start, 2 instruction bits, 8 status bits and stop. There is no wait strobe in an address
    // read, so the samples are the 8 status bits alone.
    EXPECT_EQ(f.strobes, 12u);
    EXPECT_EQ(f.samples, 8u);
  }
  EXPECT_GT(address_reads, 0u);
}

TEST_F(C2Port, ClockLowPhasesRunWithInterruptsMaskedAndTakeAtLeastTwoMicroseconds) {
  TestBus& bus = new_bus();
  ASSERT_FALSE(IS_ERR(add_port(bus)));
  ASSERT_EQ(write("access", "1"), 1);
  forget(bus);
  // Taken after access is on, so the difference covers the register read alone.
  const uint64_t before = kp::host::delayed_nanoseconds();
  EXPECT_EQ(read("rev_id"), "2\n");
  EXPECT_TRUE(kp::host::local_irqs_enabled());
  // The simulated device checks every low phase against the interrupt state (see TearDown).
  EXPECT_GE(kp::host::delayed_nanoseconds() - before, bus.device().strobes() * 2000);
}

TEST_F(C2Port, ADataFrameWaitsTwentyStrobesForTheDevice) {
  // answer_after counts the wait strobes left unanswered first. With 19 the answer comes on the
  // 20th and is still seen; with 20 it would need a 21st, which the host does not give.
  struct Case {
    unsigned answer_after;
    bool answered;
  } cases[] = {{0, true}, {19, true}, {20, false}, {1000, false}};
  for (const auto& c : cases) {
    TestBus& bus = new_bus();
    c2port_device* port = add_port(bus);
    ASSERT_FALSE(IS_ERR(port));
    ASSERT_EQ(write("access", "1", port->port_id), 1);
    forget(bus);
    bus.device().behaviour().answer_after = c.answer_after;
    // 0x5A is 90 in decimal, the text expected when the device answers.
    bus.device().behaviour().device_id = 0x5A;

    const std::string got = read("dev_id", port->port_id);
    const auto& frames = bus.device().frames();
    if (c.answered) {
      EXPECT_EQ(got, "90\n") << c.answer_after;
      ASSERT_EQ(frames.size(), 2u);
      EXPECT_EQ(frames[1].wait_strobes, c.answer_after + 1);
      EXPECT_TRUE(log_texts().empty());
    } else {
      EXPECT_EQ(got, "error " + std::to_string(-EIO)) << c.answer_after;
      // The data read is left open after its 20th wait strobe: no stop strobe.
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_TRUE(bus.device().frame_open());
      EXPECT_EQ(bus.device().current_frame().wait_strobes, 20u);
      // Start, 2 instruction bits, 2 length bits and 20 wait strobes make 25. The 12 added below
      // belong to the address write before it.
      EXPECT_EQ(bus.device().current_frame().strobes, 25u);
      EXPECT_EQ(bus.device().strobes(), 12u + 25u);
      EXPECT_EQ(log_texts(), std::vector<std::string>{"c2port c2port" +
                                                      std::to_string(port->port_id) +
                                                      ": cannot read from test\n"});
      EXPECT_EQ(kp::host::log_lines()[0].level, 3);
    }
    // The lock must be free on the failure path too, or the next use of the port would hang.
    EXPECT_FALSE(kp::host::mutex_is_locked(&port->mutex));
    remove_port(port);
  }
}

TEST_F(C2Port, AnyNonzeroC2dLevelCountsAsHigh) {
  // 2 has its lowest bit clear and -1 is not equal to 1, so a host that masks the level or
  // compares it with 1 would read these as low.
  for (int high : {1, 2, -1}) {
    TestBus& bus = new_bus();
    c2port_device* port = add_port(bus);
    ASSERT_FALSE(IS_ERR(port));
    bus.device().behaviour().high_value = high;
    // 0xF0 has four low and four high bits, so a level misread in either direction changes the
    // 240.
    bus.device().behaviour().device_id = 0xF0;
    ASSERT_EQ(write("access", "1", port->port_id), 1);
    EXPECT_EQ(read("dev_id", port->port_id), "240\n") << high;
    remove_port(port);
  }
}

TEST_F(C2Port, StatusPollsGiveUpAfterTheirLimits) {
  // The read counts say how often the device still gives the unwanted status before it changes.
  // The host looks for InBusy up to 20 times and for OutReady up to 10000 times, so 19 and 9999
  // just succeed and 20 and 10000 just fail.
  struct Case {
    const char* what;
    unsigned in_busy_reads, out_ready_reads;
    long result;
  } cases[] = {
      {"InBusy clear at once", 0, 0, 1},
      {"InBusy clears on the 20th read", 19, 0, 1},
      {"InBusy set for 20 reads", 20, 0, -EIO},
      {"OutReady set on the 10000th read", 0, 9999, 1},
      {"OutReady missing for 10000 reads", 0, 10000, -EIO},
  };
  for (const auto& c : cases) {
    TestBus& bus = flash_port();
    bus.device().behaviour().in_busy_reads = c.in_busy_reads;
    bus.device().behaviour().out_ready_reads = c.out_ready_reads;
    EXPECT_EQ(write("flash_erase", "1"), c.result) << c.what;
    if (c.result > 0) {
      EXPECT_EQ(bus.device().erases(), 1u) << c.what;
      EXPECT_TRUE(log_texts().empty()) << c.what;
    } else {
      EXPECT_EQ(log_texts(), std::vector<std::string>{"c2port c2port0: cannot erase test flash\n"})
          << c.what;
    }
    // The next round's flash_port needs number 0 to be free again.
    remove_port(ports_.back());
  }
}

// ---------------------------------------------------------------------------------------------
// Access, reset and the identification registers

TEST_F(C2Port, SwitchingAccessOnDrivesTheClockHighFirstAndReleasesC2dLast) {
  TestBus& bus = new_bus();
  c2port_device* port = add_port(bus);
  ASSERT_FALSE(IS_ERR(port));
  forget(bus);

  // The count returned covers the newline as well as the digit.
  EXPECT_EQ(write("access", "1\n"), 2);
  // The comparison covers the order: the clock is high before access is granted, and the direction
  // call comes last.
  EXPECT_EQ(bus.calls(), (std::vector<BusCall>{
                             {"set_c2ck", 1}, {"set_access", 1}, {"set_c2d_direction", 1}}));
  EXPECT_EQ(read("access"), "1\n");
  ASSERT_EQ(write("flash_access", "1"), 1);
  // Ties the layout of the record: both flags must stay in the lowest two bits of its first byte.
  // A field placed ahead of them breaks this.
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(port)[0] & 3, 3);  // both flags in byte 0

  bus.calls().clear();
  EXPECT_EQ(write("access", "0"), 1);
  EXPECT_EQ(bus.calls(), (std::vector<BusCall>{{"set_access", 0}}));
  EXPECT_EQ(read("access"), "0\n");
  // Switching access off does not clear the flash flag; a write to reset does.
  EXPECT_EQ(read("flash_access"), "1\n");
}

TEST_F(C2Port, AccessTakesTheFirstNumberOfTheText) {
  // Any nonzero number switches access on, so "7" and "-3" read back as 1. Leading blanks, a sign
  // and text after the number are accepted, and the result is the length of the whole text: 4 for
  // "  0\n". Text that does not begin with a number changes nothing.
  struct Case {
    const char* text;
    long result;
    const char* access;  // afterwards, from "1"
  } cases[] = {
      {"7", 1, "1\n"},     {"-3", 2, "1\n"}, {"0", 1, "0\n"},   {"  0\n", 4, "0\n"},
      {"+0", 2, "0\n"},    {"1x", 2, "1\n"}, {"x1", -EINVAL, "1\n"},
      {"", -EINVAL, "1\n"}, {"\n", -EINVAL, "1\n"},
  };
  for (const auto& c : cases) {
    TestBus& bus = new_bus();
    c2port_device* port = add_port(bus);
    ASSERT_FALSE(IS_ERR(port));
    ASSERT_EQ(write("access", "1", port->port_id), 1);
    bus.calls().clear();
    EXPECT_EQ(write("access", c.text, port->port_id), c.result) << '"' << c.text << '"';
    EXPECT_EQ(read("access", port->port_id), c.access) << '"' << c.text << '"';
    // A refused text must not reach the bus driver at all, not even to set the same state again.
    if (c.result < 0) EXPECT_TRUE(bus.calls().empty()) << '"' << c.text << '"';
    remove_port(port);
  }
}

TEST_F(C2Port, RegisterFilesAndResetNeedAccess) {
  TestBus& bus = new_bus();
  ASSERT_FALSE(IS_ERR(add_port(bus)));
  forget(bus);
  EXPECT_EQ(read("dev_id"), "error " + std::to_string(-EBUSY));
  EXPECT_EQ(read("rev_id"), "error " + std::to_string(-EBUSY));
  EXPECT_EQ(write("reset", "1"), -EBUSY);
  // The access check comes before any line is moved, and these refusals are not logged.
  EXPECT_EQ(bus.callbacks(), 0u);
  EXPECT_TRUE(kp::host::log_lines().empty());
}

TEST_F(C2Port, ResetHoldsTheClockLowFor25Microseconds) {
  TestBus& bus = flash_port();
  ASSERT_TRUE(bus.device().programming_enabled());
  const uint64_t before = kp::host::delayed_nanoseconds();
  // The text written to reset is not parsed; the result is its length, 8.
  EXPECT_EQ(write("reset", "whatever"), 8);
  EXPECT_EQ(bus.calls(), (std::vector<BusCall>{{"set_c2ck", 0}, {"set_c2ck", 1}}));
  EXPECT_EQ(bus.device().resets(), 1u);
  // The device takes a low phase of 20 microseconds or more as a reset and does not count it as a
  // strobe.
  EXPECT_EQ(bus.device().strobes(), 0u);
  // 26000 nanoseconds are the 25 microseconds of the low phase and one more microsecond of delay.
  EXPECT_GE(kp::host::delayed_nanoseconds() - before, 26000u);
  EXPECT_FALSE(bus.device().programming_enabled());
  // The reset ends programming mode in the device, and the core drops its flag to match. Access
  // stays on, so programming has to be enabled again but access does not.
  EXPECT_EQ(read("flash_access"), "0\n");
  EXPECT_EQ(read("access"), "1\n");
  EXPECT_TRUE(kp::host::local_irqs_enabled());
}

TEST_F(C2Port, IdentificationRegistersReadAsDecimal) {
  TestBus& bus = new_bus();
  ASSERT_FALSE(IS_ERR(add_port(bus)));
  bus.device().behaviour().device_id = 0x0F;
  // 0xFF shows that the byte is printed unsigned, as 255 and not -1.
  bus.device().behaviour().rev_id = 0xFF;
  ASSERT_EQ(write("access", "1"), 1);
  forget(bus);
  EXPECT_EQ(read("dev_id"), "15\n");
  EXPECT_EQ(read("rev_id"), "255\n");
  ASSERT_EQ(bus.device().frames().size(), 4u);
  // Each read is two frames, so index 2 is the address write of the second read.
  EXPECT_EQ(bus.device().frames()[2].value, C2PORT_REVID);
}

// ---------------------------------------------------------------------------------------------
// Flash programming

TEST_F(C2Port, EnablingFlashProgrammingSendsTheKeysAndWaits25Milliseconds) {
  TestBus& bus = new_bus();
  ASSERT_FALSE(IS_ERR(add_port(bus)));
  ASSERT_EQ(write("access", "1"), 1);
  forget(bus);
  const uint64_t before = kp::host::delayed_nanoseconds();
  EXPECT_EQ(write("flash_access", "1"), 1);
  // 25 milliseconds in nanoseconds. The strobes add to the delay as well, so this is a lower
  // bound.
  EXPECT_GE(kp::host::delayed_nanoseconds() - before, 25000000u);
  const auto& frames = bus.device().frames();
  ASSERT_EQ(frames.size(), 3u);
  // The control register is selected once and both key bytes follow as data writes, 0x02 before
  // 0x01.
  EXPECT_EQ(frames[0].value, C2PORT_FPCTL);
  EXPECT_EQ(frames[1].value, 0x02);
  EXPECT_EQ(frames[2].value, 0x01);
  EXPECT_TRUE(bus.device().programming_enabled());
  EXPECT_EQ(read("flash_access"), "1\n");
}

TEST_F(C2Port, FlashAccessCases) {
  // Without access both 0 and 1 are refused and logged, while text that is no number is refused
  // silently. When the device does not acknowledge the keys the write fails with -EIO, yet
  // flash_access reads 1 afterwards.
  struct Case {
    const char* what;
    bool access;
    const char* text;
    bool device_answers;
    long result;
    const char* flash_access;
    bool lines;  // anything sent to the device
    bool message;
  } cases[] = {
      {"0 without access", false, "0", true, -EBUSY, "0\n", false, true},
      {"1 without access", false, "1", true, -EBUSY, "0\n", false, true},
      {"no number", true, "on", true, -EINVAL, "0\n", false, false},
      {"0 with access", true, "0", true, 1, "0\n", false, false},
      {"keys not acknowledged", true, "1", false, -EIO, "1\n", true, true},
  };
  for (const auto& c : cases) {
    TestBus& bus = new_bus();
    c2port_device* port = add_port(bus);
    ASSERT_FALSE(IS_ERR(port));
    const int id = port->port_id;
    if (c.access) ASSERT_EQ(write("access", "1", id), 1);
    forget(bus);
    // Set after access is switched on, so it affects just the write under test.
    bus.device().behaviour().silent = !c.device_answers;
    EXPECT_EQ(write("flash_access", c.text, id), c.result) << c.what;
    EXPECT_EQ(read("flash_access", id), c.flash_access) << c.what;
    EXPECT_EQ(bus.device().strobes() > 0, c.lines) << c.what;
    if (c.message) {
      EXPECT_EQ(log_texts(), std::vector<std::string>{"c2port c2port" + std::to_string(id) +
                                                      ": cannot enable test flash programming\n"})
          << c.what;
    } else {
      EXPECT_TRUE(log_texts().empty()) << c.what;
    }
    EXPECT_FALSE(kp::host::mutex_is_locked(&port->mutex)) << c.what;
    remove_port(port);
  }
}

TEST_F(C2Port, FlashFilesNeedBothFlags) {
  struct Case {
    const char* what;
    bool access, flash_access;
  } cases[] = {
      {"access off", false, true},
      {"flash_access off", true, false},
      {"both off", false, false},
  };
  for (const auto& c : cases) {
    TestBus& bus = flash_port();
    const int id = ports_.back()->port_id;
    // Writing reset clears the flash flag but itself needs access, so it has to come before access
    // is switched off. The "both off" case depends on this order.
    if (!c.flash_access) ASSERT_EQ(write("reset", "1", id), 1);
    if (!c.access) ASSERT_EQ(write("access", "0", id), 1);
    forget(bus);
    const unsigned long callbacks = bus.callbacks();
    std::string out;
    char data[16] = {};
    EXPECT_EQ(write("flash_erase", "1", id), -EBUSY) << c.what;
    EXPECT_EQ(kp::host::sysfs_read(path("flash_data", id), out, 0, 16), -EBUSY) << c.what;
    EXPECT_EQ(kp::host::sysfs_write(path("flash_data", id), data, 16, 0), -EBUSY) << c.what;
    // The refusal has to come before any callback, so the device sees nothing of the three calls.
    EXPECT_EQ(bus.callbacks(), callbacks) << c.what;
    EXPECT_TRUE(log_texts().empty()) << c.what;
    remove_port(ports_.back());
  }
}

TEST_F(C2Port, ReadsStopAtTheFlashEndAndAt128Bytes) {
  // A call moves at most 128 bytes and never passes the flash end at 1024. At offset 1000 there
  // are 24 bytes left, so the address bytes are 0x03 0xE8 and the count is 0x18. An empty
  // parameter list marks a call that must send nothing.
  struct Case {
    long long offset;
    std::size_t count;
    long result;
    std::vector<uint8_t> parameters;  // address high, address low, count
  } cases[] = {
      {0, 300, 128, {0x00, 0x00, 0x80}},
      {1000, 128, 24, {0x03, 0xE8, 0x18}},
      {1023, 1, 1, {0x03, 0xFF, 0x01}},
      {1024, 128, 0, {}},
      {5000, 1, 0, {}},
      {10, 0, 0, {}},
  };
  for (const auto& c : cases) {
    TestBus& bus = flash_port();
    auto& flash = bus.device().flash();
    // Neighbouring bytes differ and the pattern repeats only after 256 bytes, so data taken from a
    // slightly wrong address is noticed.
    for (std::size_t i = 0; i < flash.size(); i++) flash[i] = static_cast<uint8_t>(i * 7 + 3);
    std::string out;
    // Called the way no platform rule clips it, to see the core's own limits.
    long got = kp::host::sysfs_call_bin_read(path("flash_data"), out, c.offset, c.count);
    EXPECT_EQ(got, c.result) << c.offset << "+" << c.count;
    ASSERT_EQ(out.size(), static_cast<std::size_t>(c.result > 0 ? c.result : 0));
    for (std::size_t i = 0; i < out.size(); i++)
      EXPECT_EQ(static_cast<uint8_t>(out[i]), flash[c.offset + i]) << c.offset + i;
    if (c.parameters.empty()) {
      EXPECT_EQ(bus.device().strobes(), 0u) << c.offset << "+" << c.count;
    } else {
      // The command goes first, then the address high byte, the address low byte and the count.
      std::vector<uint8_t> expected{C2PORT_BLOCK_READ};
      expected.insert(expected.end(), c.parameters.begin(), c.parameters.end());
      EXPECT_EQ(bus.device().fpdat_writes(), expected) << c.offset << "+" << c.count;
    }
    EXPECT_TRUE(log_texts().empty());
    remove_port(ports_.back());
  }
}

TEST_F(C2Port, WritesSendCommandParametersAndData) {
  TestBus& bus = flash_port();
  const std::string data = "0123456789";
  // Offset 291 is 0x0123 and the length 10 is 0x0A, which gives the three parameter bytes below.
  // The two address bytes differ, so swapping them would be seen.
  EXPECT_EQ(kp::host::sysfs_write(path("flash_data"), data.data(), data.size(), 291), 10);
  std::vector<uint8_t> expected{C2PORT_BLOCK_WRITE, 0x01, 0x23, 0x0A};
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(bus.device().fpdat_writes(), expected);
  EXPECT_EQ(std::string(bus.device().flash().begin() + 291, bus.device().flash().begin() + 301),
            data);
  // The bytes on both sides of the written range, 291 to 300, must still hold the erased value.
  EXPECT_EQ(bus.device().flash()[290], 0xFF);
  EXPECT_EQ(bus.device().flash()[301], 0xFF);
  EXPECT_TRUE(log_texts().empty());
}

TEST_F(C2Port, WritesStopAtTheFlashEnd) {
  // A write at or past the end is an error with a message, where a read there just returns 0. The
  // offset has to be checked at full width: cut to 16 bits, -65536 would become address 0 and look
  // valid.
  struct Case {
    long long offset;
    std::size_t count;
    long result;
    bool message;
  } cases[] = {
      {1000, 128, 24, false},
      {0, 300, 128, false},
      {1024, 1, -EINVAL, true},
      {70000, 1, -EINVAL, true},
      {-1, 1, -EINVAL, true},
      {-65536, 128, -EINVAL, true},
      // The device would read a count byte of 0 as a 256-byte block, so none is sent.
      {10, 0, 0, false},
  };
  for (const auto& c : cases) {
    TestBus& bus = flash_port();
    // Holds at least one byte, so that the pointer passed for a count of 0 still points at real
    // storage.
    std::vector<char> data(c.count ? c.count : 1, 0x11);
    long got = kp::host::sysfs_call_bin_write(path("flash_data"), data.data(), c.count, c.offset);
    EXPECT_EQ(got, c.result) << c.offset << "+" << c.count;
    // When nothing is to be written, the decision must fall before the first strobe.
    if (c.result <= 0) EXPECT_EQ(bus.device().strobes(), 0u) << c.offset << "+" << c.count;
    if (c.message) {
      EXPECT_EQ(log_texts(), std::vector<std::string>{"c2port c2port0: cannot write test flash\n"});
    } else {
      EXPECT_TRUE(log_texts().empty());
    }
    remove_port(ports_.back());
  }
}

TEST_F(C2Port, NegativeReadOffsetsAreRefused) {
  TestBus& bus = flash_port();
  // -65536 would become 0 if cut to 16 bits, and INT64_MIN overflows if it is negated or
  // subtracted from the flash size. Each offset is tried past the model's clipping and through it,
  // with the same result expected.
  for (long long offset : {-1ll, -1024ll, -65536ll, static_cast<long long>(INT64_MIN)}) {
    std::string out;
    EXPECT_EQ(kp::host::sysfs_call_bin_read(path("flash_data"), out, offset, 16), -EINVAL);
    EXPECT_EQ(kp::host::sysfs_read(path("flash_data"), out, offset, 16), -EINVAL);
  }
  EXPECT_EQ(bus.device().strobes(), 0u);
}

TEST_F(C2Port, ThePlatformClipsFileCallsBeforeTheCoreSeesThem) {
  TestBus& bus = flash_port();
  std::string out;
  EXPECT_EQ(kp::host::sysfs_read(path("flash_data"), out, 1024, 16), 0);
  char byte = 0;
  // At the end of the file the platform itself answers: 0 for a read, and -27 for a write instead
  // of the -EINVAL that the core gives when called directly.
  EXPECT_EQ(kp::host::sysfs_write(path("flash_data"), &byte, 1, 1024), -kEfbig);
  EXPECT_EQ(bus.device().strobes(), 0u);
  // A read of 100 at 1000 reaches the core as 24.
  EXPECT_EQ(kp::host::sysfs_read(path("flash_data"), out, 1000, 100), 24);
  // A read writes nothing to FPDAT after its parameters, so the last byte there is the count the
  // core asked for: 1024 - 1000 = 24.
  EXPECT_EQ(bus.device().fpdat_writes().back(), 24);
}

TEST_F(C2Port, EraseSendsTheArmingKeysOnlyAfterTheCommandIsTaken) {
  TestBus& bus = flash_port();
  // Zeros are written first so that the erased value 0xFF can come only from the erase.
  std::fill(bus.device().flash().begin(), bus.device().flash().end(), 0x00);
  EXPECT_EQ(write("flash_erase", "1"), 1);
  // The erase command 0x03 and then the three arming keys, in this order.
  EXPECT_EQ(bus.device().fpdat_writes(), (std::vector<uint8_t>{0x03, 0xDE, 0xAD, 0xA5}));
  EXPECT_EQ(bus.device().erases(), 1u);
  EXPECT_EQ(bus.device().flash()[0], 0xFF);
  EXPECT_EQ(bus.device().flash()[1023], 0xFF);
  // The whole exchange: select FPDAT, command, both polls, answer, then each key with its InBusy
  // poll, and the final OutReady poll. Each poll finds its bit at the first read.
  using K = FrameKind;
  EXPECT_EQ(kinds(bus.device().frames()),
            (std::vector<K>{K::AddressWrite, K::DataWrite, K::AddressRead, K::AddressRead,
                            K::DataRead, K::DataWrite, K::AddressRead, K::DataWrite,
                            K::AddressRead, K::DataWrite, K::AddressRead, K::AddressRead}));

  forget(bus);
  // The device now answers the command with a refusal. The keys must not follow it, so the command
  // byte is all that may appear in the FPDAT log.
  bus.device().behaviour().refuse_command = 0x02;
  EXPECT_EQ(write("flash_erase", "1"), -EBUSY);
  EXPECT_EQ(bus.device().fpdat_writes(), (std::vector<uint8_t>{0x03}));
  EXPECT_EQ(log_texts(), std::vector<std::string>{"c2port c2port0: cannot erase test flash\n"});
}

// Every failure of the flash operations, produced through the lines, and the port afterwards.
TEST_F(C2Port, FlashFailuresAreReportedAndLeaveThePortUsable) {
  enum Op { Erase, Read, Write };
  struct Case {
    const char* what;
    Op op;
    // Sets one fault in the device's behaviour. The generic lambdas below convert to this pointer
    // type because they capture nothing.
    void (*set)(c2sim::Device::Behaviour&);
    long result;
    const char* message;
  } cases[] = {
      {"erase: command refused", Erase, [](auto& b) { b.refuse_command = 0x00; }, -EBUSY,
       "cannot erase test flash\n"},
      {"erase: silent device", Erase, [](auto& b) { b.silent = true; }, -EIO,
       "cannot erase test flash\n"},
      {"erase: InBusy stuck", Erase, [](auto& b) { b.in_busy_stuck = true; }, -EIO,
       "cannot erase test flash\n"},
      {"erase: no OutReady", Erase, [](auto& b) { b.out_ready_never = true; }, -EIO,
       "cannot erase test flash\n"},
      {"read: command refused", Read, [](auto& b) { b.refuse_command = 0x01; }, -EBUSY,
       "cannot read test flash\n"},
      {"read: parameters refused", Read, [](auto& b) { b.refuse_parameters = 0x01; }, -EBUSY,
       "cannot read test flash\n"},
      {"read: InBusy stuck", Read, [](auto& b) { b.in_busy_stuck = true; }, -EIO,
       "cannot read test flash\n"},
      {"read: device falls silent mid-block", Read, [](auto& b) { b.answers_left = 20; }, -EIO,
       "cannot read test flash\n"},
      {"write: command refused", Write, [](auto& b) { b.refuse_command = 0x00; }, -EBUSY,
       "cannot write test flash\n"},
      {"write: parameters refused", Write, [](auto& b) { b.refuse_parameters = 0x00; }, -EBUSY,
       "cannot write test flash\n"},
      {"write: device falls silent mid-block", Write, [](auto& b) { b.answers_left = 12; }, -EIO,
       "cannot write test flash\n"},
      {"write: no OutReady", Write, [](auto& b) { b.out_ready_never = true; }, -EIO,
       "cannot write test flash\n"},
  };
  for (const auto& c : cases) {
    TestBus& bus = flash_port();
    c2port_device* port = ports_.back();
    // The fault is set after flash_port has enabled programming, which would otherwise fail first.
    // The answer limits of 20 and 12 are both below the 32 bytes transferred, so the device falls
    // silent before the block is complete.
    c.set(bus.device().behaviour());
    std::string out;
    const std::string data(32, 'w');
    long got = 0;
    switch (c.op) {
      case Erase: got = write("flash_erase", "1"); break;
      case Read: got = kp::host::sysfs_read(path("flash_data"), out, 0, 32); break;
      case Write: got = kp::host::sysfs_write(path("flash_data"), data.data(), 32, 0); break;
    }
    EXPECT_EQ(got, c.result) << c.what;
    // Comparing the whole list shows that a failure is logged exactly once, however deep in the
    // exchange it happened.
    EXPECT_EQ(log_texts(), std::vector<std::string>{std::string("c2port c2port0: ") + c.message})
        << c.what;
    EXPECT_FALSE(kp::host::mutex_is_locked(&port->mutex)) << c.what;
    // A failed operation leaves both flags as they were; the port is not switched off behind the
    // user's back.
    EXPECT_EQ(read("access"), "1\n") << c.what;
    EXPECT_EQ(read("flash_access"), "1\n") << c.what;

    // A well-behaved device again, after a reset: the port works.
    bus.device().behaviour() = c2sim::Device::Behaviour{};
    // The reset also clears flash_access, so programming has to be enabled again before the write
    // below.
    ASSERT_EQ(write("reset", "1"), 1) << c.what;
    ASSERT_EQ(write("flash_access", "1"), 1) << c.what;
    // Offset 64 lies beyond bytes 0 to 31, the range of the failed read or write, so leftovers of
    // that call cannot disturb the comparison.
    EXPECT_EQ(kp::host::sysfs_write(path("flash_data"), data.data(), 32, 64), 32) << c.what;
    out.clear();
    EXPECT_EQ(kp::host::sysfs_read(path("flash_data"), out, 64, 32), 32) << c.what;
    EXPECT_EQ(out, data) << c.what;
    remove_port(port);
  }
}

TEST_F(C2Port, AWholeFlashImageWrittenAndReadBackIn128ByteCalls) {
  // 256 x 256 is 65536 bytes, the largest flash the core accepts. The last 128-byte call starts at
  // 65408, or 0xFF80.
  TestBus& bus = new_bus(256, 256);  // the whole 16-bit address range
  ASSERT_FALSE(IS_ERR(add_port(bus)));
  ASSERT_EQ(write("access", "1"), 1);
  ASSERT_EQ(write("flash_access", "1"), 1);
  ASSERT_EQ(write("flash_erase", "1"), 1);
  // Otherwise the bus would record each of the very many line changes of this test in its call
  // list.
  bus.log_calls(false);
  // A slower device: every frame waits, every byte keeps InBusy up for a while.
  bus.device().behaviour().answer_after = 3;
  bus.device().behaviour().in_busy_reads = 2;
  bus.device().behaviour().out_ready_reads = 1;

  std::vector<char> image(65536);
  // A fixed seed gives the same image on every run, so a failure can be repeated.
  std::mt19937 random(6);
  for (auto& b : image) b = static_cast<char>(random());

  const std::string file = path("flash_data");
  for (std::size_t offset = 0; offset < image.size(); offset += 128)
    ASSERT_EQ(kp::host::sysfs_write(file, image.data() + offset, 128, offset), 128) << offset;
  std::string back;
  // The reads add to the end of back, which is why its size is compared with that of the whole
  // image afterwards.
  for (std::size_t offset = 0; offset < image.size(); offset += 128)
    ASSERT_EQ(kp::host::sysfs_read(file, back, offset, 128), 128) << offset;
  std::string out;
  // 65536 does not fit in 16 bits. It must count as the end of the file and not wrap round to
  // address 0.
  EXPECT_EQ(kp::host::sysfs_read(file, out, 65536, 128), 0);

  ASSERT_EQ(back.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), back.begin()));
  // Compares with the device's own memory too, since the same addressing mistake in write and read
  // would cancel out in the comparison above. The cast is needed because a char of 0x80 or more
  // may be negative and would then never equal the uint8_t.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), bus.device().flash().begin(),
                         [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
  const auto texts = log_texts();
  EXPECT_EQ(texts.size(), 2u) << texts.back();  // the registration lines only
}

}  // namespace
