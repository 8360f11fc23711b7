// The dummy module against the host model of the platform (built once per release).
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "kp/etherdevice.h"
#include "kp/module.h"
#include "kp/percpu.h"
#include "kp_host/model.h"
#include "kp_host/net.h"

namespace host = kp::host;

namespace {

// One suite name per release, so that both builds' tests can sit in one test run.
#define Dummy KP_CONCAT(Dummy, KP_RELEASE)

// Each test starts from a reset host with processors 0 to 3 and may leave the module loaded.
// TearDown unloads it and then fails the test if the host still holds anything.
class Dummy : public ::testing::Test {
 protected:
  void SetUp() override {
    host::leftovers_and_reset();
    host::set_possible_cpus({0, 1, 2, 3});
  }
  void TearDown() override {
    // Unloading comes first, because devices of a loaded module would otherwise be reported as
    // leftovers.
    if (host::module_loaded(THIS_MODULE)) EXPECT_EQ(host::unload_module(THIS_MODULE), 0);
    auto left = host::leftovers_and_reset();
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  }
  // A missing device is only a non-fatal failure here, and null is returned, so callers assert on
  // the result before using it.
  static netdev* only(const char* name) {
    netdev* dev = host::find_device(name);
    EXPECT_NE(dev, nullptr) << name;
    return dev;
  }
};

using Names = std::vector<std::string>;

TEST_F(Dummy, LoadMakesNumdummiesDevicesAndUnloadRemovesThem) {
  struct Case {
    const char* parameters;
    Names names;
  };
  const Case cases[] = {
      {"", {"dummy0"}},
      {"numdummies=0", {}},
      {"numdummies=3", {"dummy0", "dummy1", "dummy2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters);
    // All cases share one SetUp, so the host is reset here to keep one case's call counts and
    // devices out of the next.
    host::reset();
    ASSERT_EQ(host::load_module(THIS_MODULE, c.parameters), 0);
    EXPECT_TRUE(host::kind_registered("dummy"));
    EXPECT_EQ(host::device_names(), c.names);
    // The load loop yields once per pass, so the count equals the number of devices, and is zero
    // for numdummies=0.
    EXPECT_EQ(host::cond_resched_calls(), c.names.size());
    for (netdev* dev : host::devices()) EXPECT_EQ(dev->link_kind, host::find_kind("dummy"));
    EXPECT_TRUE(host::log_lines().empty());
    ASSERT_EQ(host::unload_module(THIS_MODULE), 0);
    EXPECT_FALSE(host::kind_registered("dummy"));
    EXPECT_TRUE(host::devices().empty());
    EXPECT_EQ(host::live_devices(), 0u);  // the release hook freed each device
    EXPECT_EQ(host::live_percpu_blocks(), 0u);
    EXPECT_TRUE(host::misuse().empty()) << ::testing::PrintToString(host::misuse());
  }
}

// Each case makes one platform call fail during a load that asks for three devices. Failing the
// second __alloc_percpu, for example, happens when dummy0 is already registered: the second device
// is freed by dummy_init_one, and unregistering the kind then deletes dummy0.
TEST_F(Dummy, AFailedStartLeavesNothingBehind) {
  struct Case {
    const char* service;
    // Counted from 1 over the calls to that service, so 2 lets the first call succeed.
    unsigned nth;
    int error;
  };
  const Case cases[] = {
      {"__rtnl_link_register", 1, -ENOMEM},
      {"__alloc_percpu", 1, -ENOMEM},       // the first device's counters
      {"__alloc_percpu", 2, -ENOMEM},       // the second of three
      {"__alloc_percpu", 3, -ENOMEM},       // the last of three
      {"alloc_netdev_mqs", 2, -ENOMEM},     // the second device cannot be allocated
      {"register_netdevice", 2, -ENOMEM},   // the second registration is refused by the platform
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " #" + std::to_string(c.nth));
    host::reset();
    // Has to follow the reset and precede the load, since the calls to be counted are made while
    // the module starts.
    host::fail_call(c.service, c.nth);
    EXPECT_EQ(host::load_module(THIS_MODULE, "numdummies=3"), c.error);
    EXPECT_FALSE(host::module_loaded(THIS_MODULE));
    EXPECT_FALSE(host::kind_registered("dummy"));
    EXPECT_TRUE(host::devices().empty());
    EXPECT_EQ(host::live_devices(), 0u);
    EXPECT_EQ(host::live_percpu_blocks(), 0u);
    EXPECT_TRUE(host::log_lines().empty());  // the module logs nothing on these paths
    EXPECT_TRUE(host::misuse().empty()) << ::testing::PrintToString(host::misuse());
  }
}

// A value that is no number and a missing value give -EINVAL, while an unknown name gives -ENOENT.
// The refusal comes before the module's start has any lasting effect, so neither kind nor device
// exists afterwards.
TEST_F(Dummy, BadParametersRefuseTheLoad) {
  EXPECT_EQ(host::load_module(THIS_MODULE, "numdummies=two"), -EINVAL);
  EXPECT_EQ(host::load_module(THIS_MODULE, "numdummies"), -EINVAL);
  EXPECT_EQ(host::load_module(THIS_MODULE, "numdevices=2"), -ENOENT);
  EXPECT_FALSE(host::kind_registered("dummy"));
  EXPECT_TRUE(host::devices().empty());
}

// The parameter is declared with mode 0, so it can be set at load time but has no file to read or
// write later. The refused write leaves the two devices as they were.
TEST_F(Dummy, TheParameterHasNoFile) {
  ASSERT_EQ(host::load_module(THIS_MODULE, "numdummies=2"), 0);
  EXPECT_EQ(host::read_parameter_file(THIS_MODULE, "numdummies"), std::nullopt);
  EXPECT_EQ(host::write_parameter_file(THIS_MODULE, "numdummies", "5"), -ENOENT);
  EXPECT_EQ(host::devices().size(), 2u);
}

// Unloading removes devices by their kind, not from a list kept by the module, so devices made on
// request must go as well.
TEST_F(Dummy, UnloadRemovesRequestCreatedDevicesToo) {
  ASSERT_EQ(host::load_module(THIS_MODULE), 0);
  ASSERT_EQ(host::new_link("dummy", {}), 0);
  // The name is sent with its terminating zero, and the platform replaces %d with a free number,
  // giving blue0.
  auto named = host::attribute(IFLA_IFNAME, {'b', 'l', 'u', 'e', '%', 'd', 0});
  ASSERT_EQ(host::new_link("dummy", named), 0);
  EXPECT_EQ(host::device_names(), (Names{"dummy0", "dummy1", "blue0"}));
  // The lowest free unit is reused.
  ASSERT_EQ(host::delete_link("dummy0"), 0);
  // dummy1 still exists, so the free number is 0; the new dummy0 is listed last because the list
  // is in order of creation.
  ASSERT_EQ(host::new_link("dummy", {}), 0);
  EXPECT_EQ(host::device_names(), (Names{"dummy1", "blue0", "dummy0"}));
  for (netdev* dev : host::devices()) EXPECT_EQ(dev->ops, host::devices()[0]->ops);
  ASSERT_EQ(host::unload_module(THIS_MODULE), 0);
  EXPECT_TRUE(host::devices().empty());
  EXPECT_EQ(host::live_devices(), 0u);
  // With the kind gone and no module offered for it, the request has nothing to create a device
  // from.
  EXPECT_EQ(host::new_link("dummy", {}), -EOPNOTSUPP);
}

// The request finds no such kind, so the host loads the module offered under the alias. Loading
// with the default numdummies of 1 makes dummy0 first, and the request itself then gets dummy1.
TEST_F(Dummy, TheKindIsLoadedOnDemandUnderItsAlias) {
  host::offer_module(THIS_MODULE, "rtnl-link-dummy");
  ASSERT_EQ(host::new_link("dummy", {}), 0);
  EXPECT_TRUE(host::module_loaded(THIS_MODULE));
  EXPECT_EQ(host::device_names(), (Names{"dummy0", "dummy1"}));
}

// Runs addresses through dummy_validate by way of real creation requests. Length is tested before
// content: an address of five bytes gives -EINVAL, whereas six bytes that are multicast, broadcast
// or zero give -EADDRNOTAVAIL.
TEST_F(Dummy, CreationRequestsAreCheckedByTheKind) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* what;
    Bytes address;
    int length_field;  // -1: the true length
    int error;
  };
  const Case cases[] = {
      {"unicast", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, -1, 0},
      {"universal unicast", {0x00, 0x16, 0x3e, 0x00, 0x00, 0x01}, -1, 0},
      {"five bytes", {0x02, 0x11, 0x22, 0x33, 0x44}, -1, -EINVAL},
      {"eight bytes", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, -1, -EINVAL},
      {"empty", {}, -1, -EINVAL},
      {"multicast", {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, -1, -EADDRNOTAVAIL},
      {"broadcast", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -1, -EADDRNOTAVAIL},
      {"zero", {0, 0, 0, 0, 0, 0}, -1, -EADDRNOTAVAIL},
      // Length fields that lie about the payload never reach the kind: the platform refuses them.
      {"length past the message", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 40, -EINVAL},
      {"length below the header", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 3, -EINVAL},
  };
  // No devices are made at load, so whatever is in the list afterwards came from a request.
  ASSERT_EQ(host::load_module(THIS_MODULE, "numdummies=0"), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(host::new_link("dummy", host::attribute(IFLA_ADDRESS, c.address, c.length_field)),
              c.error);
    if (c.error) {
      EXPECT_TRUE(host::devices().empty());
      continue;
    }
    ASSERT_EQ(host::devices().size(), 1u);
    netdev* dev = host::devices()[0];
    // The requested address must replace the random one that dummy_setup had put there, and the
    // origin must change with it.
    EXPECT_EQ(Bytes(dev->hw_addr, dev->hw_addr + ETH_ALEN), c.address);
    EXPECT_EQ(dev->addr_origin, NET_ADDR_SET);
    // Deleted so that the next case can again expect an empty list or exactly one device.
    ASSERT_EQ(host::delete_link(dev->name), 0);
  }
  // The kind's check looks at the link address only.
  link_ops* kind = host::find_kind("dummy");
  ASSERT_NE(kind, nullptr);
  // All entries are null, which stands for a request without any attributes; without a link
  // address there is nothing to refuse.
  nlattr* empty[IFLA_MAX + 1] = {};
  EXPECT_EQ(kind->validate_request(empty, nullptr), 0);
}

// dummy_setup clears bit 0x01 of the first random byte and then sets bit 0x02. So 0xff becomes
// 0xfe, 0x00 becomes 0x02, and 0x01 becomes 0x00 and then 0x02; the other five bytes stay as
// drawn.
TEST_F(Dummy, DevicesGetARandomLocallyAdministeredUnicastAddress) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    Bytes random;
    Bytes address;
  };
  const Case cases[] = {
      {{0xff, 0x01, 0x02, 0x03, 0x04, 0x05}, {0xfe, 0x01, 0x02, 0x03, 0x04, 0x05}},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {{0x01, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}, {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee}},
  };
  ASSERT_EQ(host::load_module(THIS_MODULE, "numdummies=0"), 0);
  for (const auto& c : cases) {
    // Scripted before the request, because the bytes are drawn while the device is being set up.
    host::script_random_bytes(c.random);
    ASSERT_EQ(host::new_link("dummy", {}), 0);
    // Devices from earlier cases are still there, and the newest one is at the end.
    netdev* dev = host::devices().back();
    EXPECT_EQ(Bytes(dev->hw_addr, dev->hw_addr + ETH_ALEN), c.address);
    EXPECT_EQ(dev->addr_origin, NET_ADDR_RANDOM);
  }
  // Unscripted addresses follow the same rule.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(host::new_link("dummy", {}), 0);
  for (netdev* dev : host::devices()) {
    EXPECT_EQ(dev->hw_addr[0] & 0x01, 0) << dev->name;
    EXPECT_EQ(dev->hw_addr[0] & 0x02, 0x02) << dev->name;
    EXPECT_EQ(eth_validate_addr(dev), 0) << dev->name;
  }
}

// Compares a fresh device with what dummy_setup writes on top of the Ethernet defaults, then
// checks which operations are filled in. The operations that must be null are those the module
// leaves to the platform.
TEST_F(Dummy, SetUpGivesTheDummyFlagsFeaturesAndOperations) {
  ASSERT_EQ(host::load_module(THIS_MODULE), 0);
  netdev* dev = only("dummy0");
  ASSERT_NE(dev, nullptr);
  EXPECT_TRUE(dev->if_flags & IFF_NOARP);
  EXPECT_FALSE(dev->if_flags & IFF_MULTICAST);
  EXPECT_TRUE(dev->if_flags & IFF_BROADCAST);  // the Ethernet defaults stay
  EXPECT_TRUE(dev->private_flags & IFF_LIVE_ADDR_CHANGE);
  EXPECT_EQ(dev->feature_bits, 0x11069u);
  EXPECT_EQ(dev->tx_queue_limit, 0u);
  EXPECT_EQ(dev->mtu, 1500u);
  EXPECT_EQ(dev->private_size, 0);
  EXPECT_EQ(dev->release_hook, free_netdev);
  EXPECT_NE(dev->percpu_counters, nullptr);

  const netdev_ops* ops = dev->ops;
  ASSERT_NE(ops, nullptr);
  EXPECT_NE(ops->init, nullptr);
  EXPECT_NE(ops->uninit, nullptr);
  EXPECT_NE(ops->start_xmit, nullptr);
  EXPECT_NE(ops->set_receive_mode, nullptr);
  EXPECT_EQ(ops->set_mac_addr, eth_mac_addr);
  EXPECT_EQ(ops->validate_addr, eth_validate_addr);
  EXPECT_NE(ops->get_stats64, nullptr);
  EXPECT_NE(ops->change_carrier, nullptr);
  EXPECT_EQ(ops->open, nullptr);
  EXPECT_EQ(ops->close, nullptr);
  EXPECT_EQ(ops->change_mtu, nullptr);
  EXPECT_EQ(ops->tx_timeout, nullptr);
  EXPECT_EQ(ops->get_stats, nullptr);
  EXPECT_EQ(ops->poll, nullptr);
#if KP_RELEASE == 310
  for (auto slot : ops->release_slots) EXPECT_EQ(slot, nullptr);
#endif
  ops->set_receive_mode(dev);  // does nothing
  // The address can change while the device is up.
  dev->run_state |= 1ul << KP_STATE_RUNNING;
  sockaddr address{};
  const char next[] = {0x02, 0x01, 0x01, 0x01, 0x01, 0x01};
  std::memcpy(address.sa_data, next, sizeof next);
  EXPECT_EQ(ops->set_mac_addr(dev, &address), 0);
  EXPECT_EQ(std::memcmp(dev->hw_addr, next, sizeof next), 0);
  // Cleared again so that TearDown removes a device that is down, as it was before.
  dev->run_state &= ~(1ul << KP_STATE_RUNNING);
}

// The host's requests reach dummy_change_carrier, which passes them to the platform's carrier
// functions. The device starts with its carrier on, so off and on again make two changes.
TEST_F(Dummy, CarrierSwitchesOffAndOn) {
  ASSERT_EQ(host::load_module(THIS_MODULE), 0);
  netdev* dev = only("dummy0");
  ASSERT_NE(dev, nullptr);
  EXPECT_TRUE(netif_carrier_ok(dev));
  EXPECT_EQ(host::request_carrier(dev, false), 0);
  EXPECT_FALSE(netif_carrier_ok(dev));
  EXPECT_EQ(host::request_carrier(dev, true), 0);
  EXPECT_TRUE(netif_carrier_ok(dev));
  EXPECT_EQ(dev->carrier_changes, 2u);
}

// The frame must be released with consume_skb, which reports normal completion; another way of
// freeing it could show up as a drop although the frame was sent successfully.
TEST_F(Dummy, AFrameIsCountedAndFreedAsConsumed) {
  ASSERT_EQ(host::load_module(THIS_MODULE), 0);
  netdev* dev = only("dummy0");
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(host::transmit(dev, host::make_frame(dev, 100)), NETDEV_TX_OK);
  stats64 stats = host::device_statistics(dev);
  EXPECT_EQ(stats.packets_transmitted, 1u);
  EXPECT_EQ(stats.bytes_transmitted, 100u);
  EXPECT_EQ(host::skb_counts().consumed, 1u);
  EXPECT_EQ(host::skb_counts().dropped, 0u);
  EXPECT_EQ(host::live_skbs(), 0u);
  EXPECT_FALSE(netif_queue_stopped(dev));

  // The statistics are added into the caller's record, and only the two transmit counters.
  stats64 filled;
  std::memset(&filled, 0, sizeof filled);
  auto* words = reinterpret_cast<u64*>(&filled);
  // Every 64-bit word gets a different nonzero value, so a field that is overwritten instead of
  // added to, or touched by mistake, shows in the comparison.
  for (size_t i = 0; i < sizeof filled / 8; ++i) words[i] = 1000 + i;
  stats64 expected = filled;
  expected.packets_transmitted += 1;
  expected.bytes_transmitted += 100;
  EXPECT_EQ(dev->ops->get_stats64(dev, &filled), &filled);
  EXPECT_EQ(std::memcmp(&filled, &expected, sizeof filled), 0);
}

// The processor numbers have gaps, so code that looped from 0 up to the number of processors would
// miss processor 5. One thread sends per processor, which dummy_add depends on: its load and store
// are separate, and two writers on the same counters could lose counts.
TEST_F(Dummy, FramesFromSeveralProcessorsAreAllCounted) {
  host::set_possible_cpus({0, 2, 5});
  ASSERT_EQ(host::load_module(THIS_MODULE), 0);
  netdev* dev = only("dummy0");
  ASSERT_NE(dev, nullptr);
  struct Sender {
    int cpu;
    unsigned frames;
    unsigned length;
  };
  // Together 300 + 500 + 7 = 807 frames and 18000 + 750000 + 63000 = 831000 bytes.
  const Sender senders[] = {{0, 300, 60}, {2, 500, 1500}, {5, 7, 9000}};
  std::vector<std::thread> threads;
  for (const auto& s : senders)
    threads.emplace_back([dev, s] {
      // Set inside the thread and before the first frame, so that this thread's frames go to the
      // intended counters.
      host::set_current_cpu(s.cpu);
      for (unsigned i = 0; i < s.frames; ++i) host::transmit(dev, host::make_frame(dev, s.length));
    });
  // All senders must have finished before exact totals can be expected.
  for (auto& t : threads) t.join();

  stats64 stats = host::device_statistics(dev);
  EXPECT_EQ(stats.packets_transmitted, 807u);
  EXPECT_EQ(stats.bytes_transmitted, 300u * 60 + 500u * 1500 + 7u * 9000);
  EXPECT_EQ(host::skb_counts().consumed, 807u);
  // Each processor counted only its own frames.
  for (const auto& s : senders) {
    // Reads the block as plain u64 values: index 0 is packets_sent and index 1, at byte 8, is
    // bytes_sent.
    auto* counters = per_cpu_ptr(static_cast<u64*>(dev->percpu_counters), s.cpu);
    EXPECT_EQ(counters[0], s.frames) << s.cpu;
    EXPECT_EQ(counters[1], u64{s.frames} * s.length) << s.cpu;
  }
}

// Sends on one device only, then replaces the other. The new device must read zero even if its
// block held counts before, and the first must keep its five frames.
TEST_F(Dummy, CountersStartAtZeroForEveryDevice) {
  ASSERT_EQ(host::load_module(THIS_MODULE, "numdummies=2"), 0);
  netdev* first = only("dummy0");
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 5; ++i) host::transmit(first, host::make_frame(first, 10));
  ASSERT_EQ(host::delete_link("dummy1"), 0);
  // dummy0 is still in use, so the new device takes the freed name dummy1.
  ASSERT_EQ(host::new_link("dummy", {}), 0);  // its counters may reuse the freed block
  stats64 stats = host::device_statistics(only("dummy1"));
  EXPECT_EQ(stats.packets_transmitted, 0u);
  EXPECT_EQ(stats.bytes_transmitted, 0u);
  EXPECT_EQ(host::device_statistics(first).packets_transmitted, 5u);
}

}  // namespace
