// The host model's network side: names, registration, link kinds, attributes, queues, per-CPU
// blocks, packet buffers and the Ethernet helpers.
#include <gtest/gtest.h>

#include <cstring>

#include "kp/etherdevice.h"
#include "kp/percpu.h"
#include "kp/rtnetlink.h"
#include "kp_host/model.h"
#include "kp_host/net.h"

namespace host = kp::host;

namespace {

// Gives the suite a name of its own per release, so that the tests of both builds can share one
// run.
#define Net KP_CONCAT(Net, KP_RELEASE)

// Globals because the hooks are plain function pointers. A test sets init_result to make the init
// hook, and with it the registration, fail.
int init_calls, uninit_calls, release_calls, init_result;
int counting_init(netdev*) {
  ++init_calls;
  return init_result;
}
void counting_uninit(netdev*) { ++uninit_calls; }
// A release hook takes over the device and has to free it; without the free_netdev call it would
// stay alive.
void counting_release(netdev* dev) {
  ++release_calls;
  free_netdev(dev);
}
const netdev_ops counting_ops = {.init = counting_init, .uninit = counting_uninit};

void plain_setup(netdev* dev) {
  ether_setup(dev);
  // Set after ether_setup, so that nothing the general set-up does can replace it. This function
  // runs inside the allocation, before the caller has the device.
  dev->ops = &counting_ops;
}

netdev* allocate(const char* pattern, int private_size = 0) {
#if KP_RELEASE == 318
  // Release 318 takes one more argument, the origin of the name; this wrapper keeps the difference
  // out of most tests.
  return alloc_netdev_mqs(private_size, pattern, NET_NAME_UNKNOWN, plain_setup, 1, 1);
#else
  return alloc_netdev_mqs(private_size, pattern, plain_setup, 1, 1);
#endif
}

class Net : public ::testing::Test {
 protected:
  void SetUp() override {
    // Throws away anything left from before, so that the check in TearDown speaks of this test
    // alone.
    host::leftovers_and_reset();
    host::set_possible_cpus({0, 1, 2, 3});
    init_calls = uninit_calls = release_calls = init_result = 0;
  }
  void TearDown() override {
    // Fails a test that leaves anything behind, so each one has to free its devices and buffers
    // even when it is about something else.
    auto left = host::leftovers_and_reset();
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  }
  // Registers under the lock; frees the device when registration fails.
  static int add(netdev* dev) {
    rtnl_lock();
    int error = register_netdevice(dev);
    rtnl_unlock();
    // After an error the device is gone, so the caller must not touch its pointer again.
    if (error) free_netdev(dev);
    return error;
  }
  static void remove_all() {
    rtnl_lock();
    for (netdev* dev : host::devices()) {
      // With this hook the device is freed when the lock is released. Without a hook the test
      // would have to free it itself.
      dev->release_hook = free_netdev;
      unregister_netdevice(dev);
    }
    rtnl_unlock();
  }
};

TEST_F(Net, AllocationZeroFillsAndRunsTheSetUp) {
  netdev* dev = allocate("eth%d", 40);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->ops, &counting_ops);
  EXPECT_EQ(dev->mtu, 1500u);
  EXPECT_EQ(dev->private_size, 40);
  // The private area starts at an aligned address behind the device, whatever the size of the
  // device record.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(netdev_priv(dev)) % NETDEV_ALIGN, 0u);
  const auto* area = static_cast<const unsigned char*>(netdev_priv(dev));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(area[i], 0) << i;
  EXPECT_EQ(dev->io_base, 0u);
  EXPECT_EQ(dev->percpu_counters, nullptr);
  EXPECT_EQ(dev->hw_addr, dev->addr_storage);
  ASSERT_NE(dev->tx_queues, nullptr);
  EXPECT_EQ(dev->tx_queues[0].dev, dev);
  free_netdev(dev);

#if KP_RELEASE == 318
  // A device needs at least one transmit queue, so a count of 0 is refused.
  EXPECT_EQ(alloc_netdev_mqs(0, "eth%d", NET_NAME_UNKNOWN, plain_setup, 0, 1), nullptr);
#else
  EXPECT_EQ(alloc_netdev_mqs(0, "eth%d", plain_setup, 0, 1), nullptr);
#endif
  // 14 letters and "%d" make 16 characters, and with the end 17, one more than a name of 16 bytes
  // can hold. The 13-letter pattern in the next test just fits.
  EXPECT_EQ(allocate("abcdefghijklmn%d"), nullptr);  // the pattern does not fit a name
  // Sets the call counts back to zero, so that "call 1" below means the next allocation and not
  // the first one of this test.
  host::reset();
  host::fail_call("alloc_netdev_mqs", 1);
  EXPECT_EQ(allocate("eth%d"), nullptr);
  EXPECT_EQ(host::live_devices(), 0u);
}

TEST_F(Net, RegistrationAssignsTheLowestFreeName) {
  struct Case {
    const char* pattern;
    int error;
    const char* name;
  };
  // The rows build on each other, since their devices stay registered: the second "eth%d" gets 1
  // and the second "fixed" is a duplicate. A bad pattern such as "a%d%d" passes the allocation and
  // is refused only at registration.
  const Case cases[] = {
      {"eth%d", 0, "eth0"},        {"eth%d", 0, "eth1"},
      {"fixed", 0, "fixed"},       {"fixed", -EEXIST, nullptr},
      {"x%dy", 0, "x0y"},          {"a%d%d", -EINVAL, nullptr},
      {"a%s", -EINVAL, nullptr},   {"", -EINVAL, nullptr},
      {"abcdefghijklm%d", 0, "abcdefghijklm0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    netdev* dev = allocate(c.pattern);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(add(dev), c.error);
    if (!c.error) EXPECT_NE(host::find_device(c.name), nullptr);
  }
  rtnl_lock();
  netdev* first = host::find_device("eth0");
  first->release_hook = free_netdev;
  unregister_netdevice(first);
  // The device is released when the lock is given up, so first must not be used after this. Its
  // name is free again, and the next "eth%d" gets eth0 although eth1 is still taken.
  rtnl_unlock();
  netdev* again = allocate("eth%d");
  ASSERT_EQ(add(again), 0);
  EXPECT_STREQ(again->name, "eth0");
  remove_all();
}

TEST_F(Net, RegistrationRunsInitAndUnregistrationUninitThenTheReleaseHook) {
  netdev* dev = allocate("eth%d");
  dev->release_hook = counting_release;
  ASSERT_EQ(add(dev), 0);
  EXPECT_EQ(init_calls, 1);
  EXPECT_EQ(dev->reg_state, KP_REG_REGISTERED);

  rtnl_lock();
  unregister_netdevice(dev);
  EXPECT_EQ(uninit_calls, 1);
  // Unregistering takes the device out of the list and runs uninit at once, but puts the release
  // hook off until rtnl_unlock. The device may therefore still be read between the two.
  EXPECT_EQ(release_calls, 0);  // not while the lock is held
  EXPECT_TRUE(host::devices().empty());
  rtnl_unlock();
  EXPECT_EQ(release_calls, 1);
  EXPECT_EQ(host::live_devices(), 0u);

  // A failing init hook decides the result of the registration, and the device must not show up in
  // the list. add() frees it.
  init_result = -ENOMEM;
  netdev* refused = allocate("eth%d");
  EXPECT_EQ(add(refused), -ENOMEM);
  EXPECT_TRUE(host::devices().empty());
  EXPECT_TRUE(host::misuse().empty());
}

TEST_F(Net, MisuseOfRegistrationIsReported) {
  netdev* dev = allocate("eth%d");
  // The registration goes through in spite of the missing lock; the model only records the misuse.
  EXPECT_EQ(register_netdevice(dev), 0);  // without the lock
  ASSERT_EQ(host::misuse().size(), 1u);
  // Because the model refuses to free it, dev stays valid and registered, and remove_all can take
  // it down properly at the end.
  free_netdev(dev);                        // still registered: refused
  EXPECT_EQ(host::misuse().size(), 2u);
  EXPECT_EQ(host::live_devices(), 1u);
  // Clears the two expected reports. The device itself survives the reset, which is why it still
  // has to be removed.
  host::reset();
  remove_all();
}

// Registration links the record itself into a list, so it must live as long as the kind is
// registered.
link_ops kind_a = {.list = {}, .kind_name = "kinda", .setup_device = plain_setup};
link_ops kind_b = {.list = {}, .kind_name = "kindb", .setup_device = plain_setup};

TEST_F(Net, UnregisteringAKindDeletesEveryDeviceOfItAndNoOther) {
  ASSERT_EQ(rtnl_link_register(&kind_a), 0);
  ASSERT_EQ(rtnl_link_register(&kind_b), 0);
  EXPECT_EQ(rtnl_link_register(&kind_a), -EEXIST);
  ASSERT_EQ(host::new_link("kinda", {}), 0);
  ASSERT_EQ(host::new_link("kindb", {}), 0);
  ASSERT_EQ(host::new_link("kinda", {}), 0);
  // Numbers are counted per kind, so kindb starts at 0 again, and the list keeps the order of
  // creation.
  EXPECT_EQ(host::device_names(), (std::vector<std::string>{"kinda0", "kindb0", "kinda1"}));
  // Gives each device a hook that frees it, because unregistering a kind deletes the devices
  // without handing them back to the test.
  for (netdev* dev : host::devices()) dev->release_hook = free_netdev;
  // Called without rtnl_lock, since this function takes the lock itself.
  rtnl_link_unregister(&kind_a);
  EXPECT_EQ(host::device_names(), (std::vector<std::string>{"kindb0"}));
  EXPECT_EQ(uninit_calls, 2);
  EXPECT_FALSE(host::kind_registered("kinda"));
  EXPECT_EQ(host::new_link("kinda", {}), -EOPNOTSUPP);
  rtnl_link_unregister(&kind_b);
  EXPECT_TRUE(host::devices().empty());
  EXPECT_EQ(host::live_devices(), 0u);
}

TEST_F(Net, AttributesMustLieInsideTheMessage) {
  using Bytes = std::vector<std::uint8_t>;
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // A 4-byte header and 6 address bytes make a length of 10, padded to 12 in the message. The
  // cases below use these numbers: cutting at 10 loses only padding, while a claimed length of 13
  // runs past the 12 bytes there are.
  const Bytes addr = host::attribute(IFLA_ADDRESS, {2, 0, 0, 0, 0, 1});
  const Bytes addr2 = host::attribute(IFLA_ADDRESS, {2, 0, 0, 0, 0, 2});
  struct Case {
    const char* what;
    Bytes message;
    int error;
    int address_last_byte;  // -1: no address in the table
  };
  // A length below the 4-byte header must be an error, for a length of 0 would keep the parser on
  // the same attribute. Fewer bytes than a header at the end are ignored instead. For a type given
  // twice the last one counts, so the address ends in 2.
  const Case cases[] = {
      {"empty", {}, 0, -1},
      {"one address", addr, 0, 1},
      {"the last of a type wins", cat({addr, addr2}), 0, 2},
      {"unknown types are skipped", cat({host::attribute(200, {1, 2, 3}), addr}), 0, 1},
      {"flag bits of the type are ignored", host::attribute(IFLA_ADDRESS | 0x8000, {2, 0, 0, 0, 0, 7}), 0, 7},
      {"a short tail is ignored", cat({addr, Bytes{1, 2}}), 0, 1},
      {"padding cut off the last attribute", Bytes(addr.begin(), addr.begin() + 10), 0, 1},
      {"length past the end", host::attribute(IFLA_ADDRESS, {2, 0, 0, 0, 0, 1}, 13), -EINVAL, -1},
      {"length below the header", host::attribute(IFLA_ADDRESS, {}, 2), -EINVAL, -1},
      {"zero length", host::attribute(IFLA_MTU, {}, 0), -EINVAL, -1},
      {"name without its end", host::attribute(IFLA_IFNAME, {'a', 'b'}), -EINVAL, -1},
      {"empty name", host::attribute(IFLA_IFNAME, {0}), -EINVAL, -1},
      {"address longer than any", host::attribute(IFLA_ADDRESS, Bytes(33, 2)), -EINVAL, -1},
      {"mtu of the wrong size", host::attribute(IFLA_MTU, {1, 2}), -EINVAL, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The table points into the message, so this copy has to live until the table has been read.
    Bytes message = c.message;
    // Left unset on purpose of the check: the "empty" case passes only if the parser clears the
    // entries itself.
    nlattr* table[IFLA_MAX + 1];
    EXPECT_EQ(host::parse_attributes(message.data(), message.size(), table), c.error);
    if (c.error) continue;
    if (c.address_last_byte < 0) {
      EXPECT_EQ(table[IFLA_ADDRESS], nullptr);
    } else {
      ASSERT_NE(table[IFLA_ADDRESS], nullptr);
      EXPECT_EQ(static_cast<const std::uint8_t*>(nla_data(table[IFLA_ADDRESS]))[5], c.address_last_byte);
    }
  }
}

TEST_F(Net, QueuesStopAndWakeWithOneRescheduleEach) {
  netdev* dev = allocate("eth%d");
  netif_start_queue(dev);
  EXPECT_FALSE(netif_queue_stopped(dev));
  // A wake reschedules only a queue that was stopped. This one is a no-op, so the count reaches 1
  // with the later wake.
  netif_wake_queue(dev);  // not stopped: nothing to reschedule
  EXPECT_EQ(host::queue_reschedules(dev), 0u);
  netif_stop_queue(dev);
  EXPECT_TRUE(netif_queue_stopped(dev));
  netif_tx_wake_queue(netdev_get_tx_queue(dev, 0));
  EXPECT_FALSE(netif_queue_stopped(dev));
  EXPECT_EQ(host::queue_reschedules(dev), 1u);

  netdev_queue* queues = dev->tx_queues;
  dev->tx_queues = nullptr;
  netif_stop_queue(dev);  // only warns
  // Put back before free_netdev, which needs the real queues to release them.
  dev->tx_queues = queues;
  auto lines = host::log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 4);
  free_netdev(dev);
}

TEST_F(Net, CarrierChangesAreCountedOnlyWhenTheStateChanges) {
  netdev* dev = allocate("eth%d");
  EXPECT_TRUE(netif_carrier_ok(dev));
  netif_carrier_on(dev);
  // A new device already has its carrier, so this first "on" is no change. Of the four calls only
  // one "off" and the last "on" count, which gives 2.
  EXPECT_EQ(dev->carrier_changes, 0u);
  netif_carrier_off(dev);
  netif_carrier_off(dev);
  EXPECT_FALSE(netif_carrier_ok(dev));
  netif_carrier_on(dev);
  EXPECT_TRUE(netif_carrier_ok(dev));
  EXPECT_EQ(dev->carrier_changes, 2u);
  free_netdev(dev);
}

TEST_F(Net, DeviceMessagesCarryTheDeviceName) {
  netdev* dev = allocate("eth%d");
  // Registration turns the pattern "eth%d" into eth0, the name the messages start with.
  ASSERT_EQ(add(dev), 0);
  netdev_err(dev, "mismap %d\n", 3);
  netdev_warn(dev, "w\n");
  netdev_notice(dev, "n\n");
  netdev_info(dev, "i\n");
  auto lines = host::log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].text, "eth0: mismap 3\n");
  EXPECT_EQ(lines[1].level, 4);
  EXPECT_EQ(lines[2].level, 5);
  EXPECT_EQ(lines[3].level, 6);
  remove_all();
}

TEST_F(Net, PerCpuBlocksAreZeroedAndSeparatePerProcessor) {
  host::set_possible_cpus({0, 2, 5});
  std::vector<int> seen;
  int cpu;
  for_each_possible_cpu(cpu) seen.push_back(cpu);
  EXPECT_EQ(seen, (std::vector<int>{0, 2, 5}));
  // This is the highest number plus one and not the count of processors: 0, 2 and 5 give 6. An
  // array indexed by processor needs that many entries.
  EXPECT_EQ(nr_cpu_ids, 6);

  auto* first = static_cast<u64*>(__alloc_percpu(16, 8));
  ASSERT_NE(first, nullptr);
  for_each_possible_cpu(cpu) {
    // A different value for each processor, such as 0x105 for processor 5, shows up any two copies
    // that share memory.
    per_cpu_ptr(first, cpu)[0] = 0x100u + cpu;
    per_cpu_ptr(first, cpu)[1] = 0x200u + cpu;
  }
  auto* second = static_cast<u64*>(__alloc_percpu(16, 8));
  ASSERT_NE(second, nullptr);
  for_each_possible_cpu(cpu) {
    // The second block is allocated after the first was filled, so a value other than 0 would mean
    // an overlap or missing zeroing.
    EXPECT_EQ(per_cpu_ptr(second, cpu)[0], 0u);
    EXPECT_EQ(per_cpu_ptr(first, cpu)[1], 0x200u + cpu);
  }
  host::set_current_cpu(2);
  EXPECT_EQ(this_cpu_ptr(first), per_cpu_ptr(first, 2));
  // Processor 1 lies below nr_cpu_ids but is not in the set, so choosing it is recorded as misuse.
  host::set_current_cpu(1);  // not possible
  EXPECT_EQ(host::misuse().size(), 1u);
  host::reset();
  host::set_current_cpu(0);
  free_percpu(first);
  auto* reused = static_cast<u64*>(__alloc_percpu(16, 8));
  for_each_possible_cpu(cpu) EXPECT_EQ(per_cpu_ptr(reused, cpu)[0], 0u);  // zeroed again
  free_percpu(reused);
  free_percpu(second);
  // Freed a second time, which must be recorded once and do no other harm.
  free_percpu(second);
  EXPECT_EQ(host::misuse().size(), 1u);
  host::reset();
  host::fail_call("__alloc_percpu", 1);
  EXPECT_EQ(__alloc_percpu(16, 8), nullptr);
}

TEST_F(Net, PacketBuffersGrowAtTheTailAndAreFreedOnce) {
  netdev* dev = allocate("eth%d");
  sk_buff* skb = __netdev_alloc_skb(dev, 60, GFP_ATOMIC);
  ASSERT_NE(skb, nullptr);
  skb_reserve(skb, 2);
  // The 2 bytes reserved at the front come out of the tail: 60 - 2 = 58. With the 14-byte Ethernet
  // header they put the data behind it at offset 16.
  EXPECT_EQ(skb_tailroom(skb), 58u);
  u8* data = skb_put(skb, 58);
  EXPECT_EQ(data, skb->data_start);
  EXPECT_EQ(skb->length, 58u);
  std::memset(data, 0, 58);
  data[12] = 0x08;  // IPv4
  // The type is returned in network byte order: the bytes 08 00 read as 0x0008 on a little-endian
  // machine. The call also moves the start past the 14-byte header, so 44 of the 58 bytes remain.
  EXPECT_EQ(eth_type_trans(skb, dev), 0x0008);
  EXPECT_EQ(skb->length, 58u - ETH_HLEN);
  EXPECT_EQ(skb->dev, dev);
  EXPECT_EQ(skb_shinfo(skb)->stamp_flags, 0);
  // Hands the buffer over to the receive side. From here on it is reached through take_received,
  // which gives it back to be freed.
  EXPECT_EQ(netif_rx(skb), 0);
  auto received = host::take_received();
  ASSERT_EQ(received.size(), 1u);
  kfree_skb(received[0]);
  sk_buff* other = host::make_frame(dev, 10);
  // The reason decides the counter: this buffer counts as consumed, whereas kfree_skb above
  // counted its one as dropped.
  __dev_kfree_skb_any(other, SKB_REASON_CONSUMED);
  EXPECT_EQ(host::skb_counts().dropped, 1u);
  EXPECT_EQ(host::skb_counts().consumed, 1u);
  EXPECT_EQ(host::skb_counts().received, 1u);
  EXPECT_EQ(host::live_skbs(), 0u);
  free_netdev(dev);
}

TEST_F(Net, PuttingPastTheBufferEndStops) {
  netdev* dev = allocate("eth%d");
  sk_buff* skb = __netdev_alloc_skb(dev, 8, GFP_ATOMIC);
  // The statement runs in a child process, so the buffer here is unchanged and still has to be
  // freed. The empty pattern accepts any message.
  EXPECT_DEATH(skb_put(skb, 9), "");
  consume_skb(skb);
  free_netdev(dev);
}

TEST_F(Net, EthernetHelpersCheckTheirValues) {
  netdev* dev = allocate("eth%d");
  struct MtuCase {
    int mtu;
    int error;
  };
  // Both ends of the range 68 to 1500 are allowed; the values just outside it and a negative one
  // are not.
  for (auto c : {MtuCase{68, 0}, MtuCase{1500, 0}, MtuCase{67, -EINVAL}, MtuCase{1501, -EINVAL},
                 MtuCase{-1, -EINVAL}})
    EXPECT_EQ(eth_change_mtu(dev, c.mtu), c.error) << c.mtu;

  sockaddr address{};
  const char unicast[] = {0x02, 1, 2, 3, 4, 5};
  // The lowest bit of the first byte marks a group address: 0x01 has it and is refused, 0x02 does
  // not.
  const char multicast[] = {0x01, 1, 2, 3, 4, 5};
  std::memcpy(address.sa_data, multicast, 6);
  EXPECT_EQ(eth_mac_addr(dev, &address), -EADDRNOTAVAIL);
  std::memcpy(address.sa_data, unicast, 6);
  dev->run_state |= 1ul << KP_STATE_RUNNING;
  EXPECT_EQ(eth_mac_addr(dev, &address), -EBUSY);  // up, and no live address change
  // With the running bit cleared, the same address that just gave -EBUSY is accepted.
  dev->run_state = 0;
  EXPECT_EQ(eth_mac_addr(dev, &address), 0);
  EXPECT_EQ(dev->addr_origin, NET_ADDR_SET);
  EXPECT_EQ(eth_validate_addr(dev), 0);
  // Written directly, because eth_mac_addr would refuse an all-zero address and this check could
  // not be reached.
  std::memset(dev->hw_addr, 0, ETH_ALEN);
  EXPECT_EQ(eth_validate_addr(dev), -EADDRNOTAVAIL);
  free_netdev(dev);
}

}  // namespace
