// Dummy network interfaces: everything sent to them is counted per processor and thrown away.
#include "kp/delay.h"
#include "kp/etherdevice.h"
#include "kp/module.h"
#include "kp/netdevice.h"
#include "kp/percpu.h"
#include "kp/random.h"
#include "kp/rtnetlink.h"
#include "kp/skbuff.h"

KP_EXTERN_C_BEGIN

static int numdummies KP_SYMBOL(numdummies) = 1;

// One per possible processor in each device's per-CPU block.
struct dummy_cpu_counters {
  u64 packets_sent;
  u64 bytes_sent;
};
static_assert(sizeof(dummy_cpu_counters) == 16 && alignof(dummy_cpu_counters) == 8);
static_assert(offsetof(dummy_cpu_counters, bytes_sent) == 8);

// Only the running processor writes its counters, so a plain load and store is enough; the
// relaxed atomic form keeps each access one 64-bit move without a locked instruction, and lets a
// statistics reader on another processor load the value whole.
static inline void dummy_add(u64* counter, u64 amount) {
  __atomic_store_n(counter, __atomic_load_n(counter, __ATOMIC_RELAXED) + amount, __ATOMIC_RELAXED);
}

static dummy_cpu_counters* dummy_counters(const netdev* dev) {
  return static_cast<dummy_cpu_counters*>(dev->percpu_counters);
}

static void set_multicast_list(netdev* dev) { (void)dev; }

static stats64* dummy_get_stats64(netdev* dev, stats64* stats) {
  int cpu;
  for_each_possible_cpu(cpu) {
    const dummy_cpu_counters* counters = per_cpu_ptr(dummy_counters(dev), cpu);
    stats->packets_transmitted += __atomic_load_n(&counters->packets_sent, __ATOMIC_RELAXED);
    stats->bytes_transmitted += __atomic_load_n(&counters->bytes_sent, __ATOMIC_RELAXED);
  }
  return stats;
}

static netdev_tx_t dummy_xmit(sk_buff* skb, netdev* dev) {
  dummy_cpu_counters* counters = this_cpu_ptr(dummy_counters(dev));
  dummy_add(&counters->packets_sent, 1);
  dummy_add(&counters->bytes_sent, skb->length);
  consume_skb(skb);
  return NETDEV_TX_OK;
}

static int dummy_dev_init(netdev* dev) {
  void* block = __alloc_percpu(sizeof(dummy_cpu_counters), alignof(dummy_cpu_counters));
  dev->percpu_counters = block;
  return block ? 0 : -ENOMEM;
}

static void dummy_dev_uninit(netdev* dev) { free_percpu(dev->percpu_counters); }

static int dummy_change_carrier(netdev* dev, bool new_carrier) {
  if (new_carrier)
    netif_carrier_on(dev);
  else
    netif_carrier_off(dev);
  return 0;
}

static const netdev_ops dummy_netdev_ops KP_SYMBOL(dummy_netdev_ops) = {
    .init = dummy_dev_init,
    .uninit = dummy_dev_uninit,
    .start_xmit = dummy_xmit,
    .set_receive_mode = set_multicast_list,
    .set_mac_addr = eth_mac_addr,
    .validate_addr = eth_validate_addr,
    .get_stats64 = dummy_get_stats64,
    .change_carrier = dummy_change_carrier,
};

enum : u64 {
  DUMMY_FEATURES =
      NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST | NETIF_F_LLTX | NETIF_F_TSO,
};
static_assert(DUMMY_FEATURES == 0x11069);

// Bits of an Ethernet address's first byte.
enum : u8 {
  ETH_ADDR_GROUP = 0x01,  // multicast or broadcast
  ETH_ADDR_LOCAL = 0x02,  // locally administered
};

static void dummy_setup(netdev* dev) {
  ether_setup(dev);

  dev->ops = &dummy_netdev_ops;
  dev->release_hook = free_netdev;
  dev->tx_queue_limit = 0;

  dev->if_flags |= IFF_NOARP;
  dev->if_flags &= ~IFF_MULTICAST;
  dev->private_flags |= IFF_LIVE_ADDR_CHANGE;
  dev->feature_bits |= DUMMY_FEATURES;

  // A random, locally administered unicast address.
  dev->addr_origin = NET_ADDR_RANDOM;
  get_random_bytes(dev->hw_addr, ETH_ALEN);
  dev->hw_addr[0] &= static_cast<u8>(~ETH_ADDR_GROUP);
  dev->hw_addr[0] |= ETH_ADDR_LOCAL;
}

static int dummy_validate(nlattr* tb[], nlattr* data[]) {
  (void)data;
  if (tb[IFLA_ADDRESS]) {
    if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN) return -EINVAL;
    if (!is_valid_ether_addr(static_cast<const u8*>(nla_data(tb[IFLA_ADDRESS]))))
      return -EADDRNOTAVAIL;
  }
  return 0;
}

static link_ops dummy_link_ops KP_SYMBOL(dummy_link_ops) = {
    .list = {nullptr, nullptr},
    .kind_name = "dummy",
    .private_size = 0,
    .setup_device = dummy_setup,
    .max_attribute = 0,
    .attribute_policy = nullptr,
    .validate_request = dummy_validate,
    .new_device = nullptr,
    .change_device = nullptr,
    .delete_device = nullptr,
};

static int dummy_init_one(void) {
#if KP_RELEASE == 318
  netdev* dev = alloc_netdev_mqs(0, "dummy%d", NET_NAME_UNKNOWN, dummy_setup, 1, 1);
#else
  netdev* dev = alloc_netdev_mqs(0, "dummy%d", dummy_setup, 1, 1);
#endif
  if (!dev) return -ENOMEM;

  dev->link_kind = &dummy_link_ops;
  int error = register_netdevice(dev);
  if (error) free_netdev(dev);
  return error;
}

static int dummy_init_module(void) {
  rtnl_lock();
  int error = __rtnl_link_register(&dummy_link_ops);
  if (!error) {
    for (int i = 0; i < numdummies && !error; i++) {
      error = dummy_init_one();
      cond_resched();
    }
    // Taking the kind away deletes the devices made in the passes before the failure.
    if (error) __rtnl_link_unregister(&dummy_link_ops);
  }
  rtnl_unlock();
  return error;
}

static void dummy_cleanup_module(void) { rtnl_link_unregister(&dummy_link_ops); }

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);

MODULE_ALIAS_RTNL_LINK("dummy");
MODULE_LICENSE("GPL");
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");
module_param(numdummies, int, 0);

KP_EXTERN_C_END
