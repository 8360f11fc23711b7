// Network devices: the device record, its operations table, statistics records and transmit queues.
#pragma once

#include "list.h"
#include "printk.h"
#include "types.h"

// Ties a network driver to the platform through one record, netdev, which carries the operations
// table, counters, addresses and transmit queues. A device is allocated with a private area, given
// its operations, registered, and later unregistered and freed. The inline helpers work directly
// on the record: they read run_state, and they set and clear the stopped bit of queue 0
// atomically, because several processors may touch that word at once. Assertions pin the layout of
// the counters and the operations table, so the order of their fields must not change.
#define IFNAMSIZ 16
#define MAX_ADDR_LEN 32
#define ETH_ALEN 6

struct netdev;
struct sk_buff;
struct link_ops;

typedef int netdev_tx_t;
#define NETDEV_TX_OK 0     // the frame was taken
#define NETDEV_TX_BUSY 16  // nothing was taken: the caller keeps the frame and tries again

// if_flags
#define IFF_UP 0x1
#define IFF_BROADCAST 0x2
#define IFF_NOARP 0x80
#define IFF_PROMISC 0x100
#define IFF_ALLMULTI 0x200
#define IFF_MULTICAST 0x1000
// private_flags
#define IFF_LIVE_ADDR_CHANGE 0x100000
// addr_origin
#define NET_ADDR_PERM 0
#define NET_ADDR_RANDOM 1
#define NET_ADDR_SET 3
// feature_bits
#define NETIF_F_SG 0x1ull
#define NETIF_F_HW_CSUM 0x8ull
#define NETIF_F_HIGHDMA 0x20ull
#define NETIF_F_FRAGLIST 0x40ull
#define NETIF_F_LLTX 0x1000ull
#define NETIF_F_TSO 0x10000ull
// run_state bits
#define KP_STATE_RUNNING 0   // the device is up
// A bit number, not a mask like the if_flags values: bit 2 is mask 0x4. The bit means absence, so
// a zeroed run_state reads as down but with carrier.
#define KP_STATE_NOCARRIER 2  // the carrier is absent
// queue_state bits
#define KP_QUEUE_STOPPED 0
// Name-assignment type given to alloc_netdev_mqs.
#define NET_NAME_UNKNOWN 0
#define NET_NAME_USER 3

// Device statistics; both records have the same counters in the same order.
#define KP_NET_COUNTERS(X)                                                                 \
  X(packets_received) X(packets_transmitted) X(bytes_received) X(bytes_transmitted)        \
  X(receive_errors) X(transmit_errors) X(receive_dropped) X(spare) X(multicast_received)   \
  X(collisions) X(receive_length_errors) X(receive_overruns) X(receive_crc_errors)         \
  X(receive_frame_errors) X(receive_fifo_errors) X(receive_missed) X(transmit_aborted)     \
  X(transmit_carrier_errors) X(transmit_fifo_errors) X(transmit_heartbeat_errors)          \
  X(transmit_window_errors)
// Turns each name in the list into a u64 field. The 21 names give 21 * 8 = 168 bytes, and adding
// one changes both records.
#define KP_NET_COUNTER_FIELD(name) u64 name;
struct netdev_stats {
  KP_NET_COUNTERS(KP_NET_COUNTER_FIELD)
};
struct stats64 {
  KP_NET_COUNTERS(KP_NET_COUNTER_FIELD)
};
#undef KP_NET_COUNTER_FIELD
static_assert(offsetof(netdev_stats, packets_received) == 0);
static_assert(offsetof(netdev_stats, packets_transmitted) == 8);
static_assert(offsetof(netdev_stats, bytes_received) == 16);
static_assert(offsetof(netdev_stats, bytes_transmitted) == 24);
static_assert(offsetof(netdev_stats, receive_errors) == 32);
static_assert(offsetof(netdev_stats, transmit_errors) == 40);
static_assert(offsetof(netdev_stats, receive_dropped) == 48);
// Offset 56 is the spare counter, hence the step from 48 to 64.
static_assert(offsetof(netdev_stats, multicast_received) == 64);
static_assert(offsetof(netdev_stats, collisions) == 72);
static_assert(offsetof(netdev_stats, receive_length_errors) == 80);
static_assert(offsetof(netdev_stats, receive_overruns) == 88);
static_assert(offsetof(netdev_stats, receive_crc_errors) == 96);
static_assert(offsetof(netdev_stats, receive_frame_errors) == 104);
static_assert(offsetof(netdev_stats, receive_fifo_errors) == 112);
static_assert(offsetof(netdev_stats, receive_missed) == 120);
static_assert(offsetof(netdev_stats, transmit_aborted) == 128);
static_assert(offsetof(netdev_stats, transmit_carrier_errors) == 136);
static_assert(offsetof(netdev_stats, transmit_fifo_errors) == 144);
static_assert(offsetof(netdev_stats, transmit_heartbeat_errors) == 152);
static_assert(offsetof(netdev_stats, transmit_window_errors) == 160);
static_assert(sizeof(netdev_stats) == 168 && sizeof(stats64) == 168);
static_assert(offsetof(stats64, packets_transmitted) == 8 && offsetof(stats64, bytes_transmitted) == 24);

// The device's operations, one slot per operation in this order; a slot a driver does not fill is null.
struct netdev_ops {
  int (*init)(netdev* dev);
  void (*uninit)(netdev* dev);
  int (*open)(netdev* dev);
  int (*close)(netdev* dev);
  // The return value decides who owns skb: after NETDEV_TX_BUSY the driver must not keep or free
  // it, because the caller will offer it again.
  netdev_tx_t (*start_xmit)(sk_buff* skb, netdev* dev);
  void (*set_receive_mode)(netdev* dev);
  int (*set_mac_addr)(netdev* dev, void* address);
  int (*validate_addr)(netdev* dev);
  int (*change_mtu)(netdev* dev, int new_mtu);
  void (*tx_timeout)(netdev* dev);
  stats64* (*get_stats64)(netdev* dev, stats64* stats);
  netdev_stats* (*get_stats)(netdev* dev);
  void (*poll)(netdev* dev);
  int (*change_carrier)(netdev* dev, bool new_carrier);
#if KP_RELEASE == 310
  // The 3.10 table is longer; these slots follow the ones above and no module of ours fills them.
  void (*release_slots[8])(void);
#endif
};
// Slot n lies at n * 8, so a slot inserted in the middle fails to compile instead of shifting the
// later ones.
static_assert(offsetof(netdev_ops, init) == 0 * 8);
static_assert(offsetof(netdev_ops, uninit) == 1 * 8);
static_assert(offsetof(netdev_ops, open) == 2 * 8);
static_assert(offsetof(netdev_ops, close) == 3 * 8);
static_assert(offsetof(netdev_ops, start_xmit) == 4 * 8);
static_assert(offsetof(netdev_ops, set_receive_mode) == 5 * 8);
static_assert(offsetof(netdev_ops, set_mac_addr) == 6 * 8);
static_assert(offsetof(netdev_ops, validate_addr) == 7 * 8);
static_assert(offsetof(netdev_ops, change_mtu) == 8 * 8);
static_assert(offsetof(netdev_ops, tx_timeout) == 9 * 8);
static_assert(offsetof(netdev_ops, get_stats64) == 10 * 8);
static_assert(offsetof(netdev_ops, get_stats) == 11 * 8);
static_assert(offsetof(netdev_ops, poll) == 12 * 8);
static_assert(offsetof(netdev_ops, change_carrier) == 13 * 8);
#if KP_RELEASE == 310
// The 14 common slots plus 8 release slots.
static_assert(sizeof(netdev_ops) == 22 * 8);
#else
static_assert(sizeof(netdev_ops) == 14 * 8);
#endif

// One transmit queue.
struct netdev_queue {
  netdev* dev;
  // Bits numbered by KP_QUEUE_*; change them with atomic operations so that a concurrent change to
  // another bit is not lost.
  unsigned long queue_state;
  unsigned long last_tx_time;
};

// One entry of the multicast list.
struct netdev_hw_addr {
  // netdev_for_each_mc_addr gets from this link back to its entry by subtracting the member's
  // offset.
  list_head list;
  u8 addr[MAX_ADDR_LEN];
};

// Registration state of a device.
enum netdev_reg_state : u8 {
  // Zero, so a zero-filled record starts in this state.
  KP_REG_UNINITIALIZED = 0,
  KP_REG_REGISTERED,
  KP_REG_UNREGISTERING,
  KP_REG_UNREGISTERED,
};

// Do not copy an initialised record by value: an empty list head points at itself, and the copy's
// head would still point into the original.
struct netdev {
  // Printed with %s, so it must keep its terminating NUL: at most 15 characters of name.
  char name[IFNAMSIZ];
  list_head dev_list;  // the platform's list of registered devices
  unsigned long io_base;
  int irq_line;
  unsigned long run_state;
  u64 feature_bits;
  netdev_stats device_stats;
  const netdev_ops* ops;
  unsigned int if_flags;
  unsigned int private_flags;
  unsigned int mtu;
  unsigned short type;
  unsigned short hard_header_len;
  u8 addr_origin;
  u8 addr_len;
  u8 name_assign_type;
  netdev_reg_state reg_state;
  // Needs INIT_LIST_HEAD before the first walk; a merely zeroed head does not compare as empty.
  list_head multicast_list;
  int multicast_count;
  // A pointer, so sizeof gives the pointer's size and not the address length.
  u8* hw_addr;
  u8 addr_storage[MAX_ADDR_LEN];
  u8 broadcast[MAX_ADDR_LEN];
  // May still be null early in a device's life; netif_stop_queue checks for that, the other queue
  // helpers here do not.
  netdev_queue* tx_queues;
  unsigned int num_tx_queues;
  unsigned int num_rx_queues;
  unsigned long tx_queue_limit;
  unsigned long last_tx_time;
  int watchdog_timeout;
  void (*release_hook)(netdev* dev);
  void* percpu_counters;
  const link_ops* link_kind;
  void* private_area;
  int private_size;
  unsigned int carrier_changes;
  list_head todo_list;  // the platform's list of devices waiting for their release
};

// Private areas start at this alignment behind the record.
#define NETDEV_ALIGN 32

static inline void* netdev_priv(const netdev* dev) { return dev->private_area; }
static inline bool netif_running(const netdev* dev) {
  return (dev->run_state >> KP_STATE_RUNNING) & 1;
}
static inline bool netif_carrier_ok(const netdev* dev) {
  return !((dev->run_state >> KP_STATE_NOCARRIER) & 1);
}

// The end test runs before ha is assigned, so the head is never taken for an entry and an empty
// list leaves ha untouched. The next link is read after the body, so the body must not free or
// unlink the current entry: after list_del_init the entry points at itself and the loop would not
// end.
#define netdev_for_each_mc_addr(ha, dev)                                            \
  for (list_head* kp_pos_ = (dev)->multicast_list.next;                             \
       kp_pos_ != &(dev)->multicast_list &&                                         \
       ((ha) = kp_container_of(kp_pos_, netdev_hw_addr, list), true);               \
       kp_pos_ = kp_pos_->next)

KP_EXTERN_C_BEGIN
#if KP_RELEASE == 318
netdev* alloc_netdev_mqs(int private_size, const char* name, unsigned char name_assign_type,
                         void (*setup)(netdev* dev), unsigned int txqs, unsigned int rxqs);
#else
// This form takes no name_assign_type, so callers built for both releases must choose their
// argument list by KP_RELEASE.
netdev* alloc_netdev_mqs(int private_size, const char* name, void (*setup)(netdev* dev),
                         unsigned int txqs, unsigned int rxqs);
#endif
void free_netdev(netdev* dev);
// As in Linux, the caller holds the RTNL lock here, whereas register_netdev takes it itself.
int register_netdevice(netdev* dev);
void unregister_netdevice_queue(netdev* dev, list_head* head);
int register_netdev(netdev* dev);
void unregister_netdev(netdev* dev);
void netif_carrier_on(netdev* dev);
void netif_carrier_off(netdev* dev);
void netif_tx_wake_queue(netdev_queue* queue);
void __netif_schedule(netdev_queue* queue);
void netdev_err(const netdev* dev, const char* format, ...) KP_PRINTF(2, 3);
void netdev_warn(const netdev* dev, const char* format, ...) KP_PRINTF(2, 3);
void netdev_notice(const netdev* dev, const char* format, ...) KP_PRINTF(2, 3);
void netdev_info(const netdev* dev, const char* format, ...) KP_PRINTF(2, 3);
KP_EXTERN_C_END

static inline void unregister_netdevice(netdev* dev) { unregister_netdevice_queue(dev, nullptr); }

#if KP_RELEASE == 318
// One transmit and one receive queue, which suits the helpers below that act on queue 0 alone.
#define alloc_netdev(size, name, assign, setup) alloc_netdev_mqs(size, name, assign, setup, 1, 1)
#else
#define alloc_netdev(size, name, setup) alloc_netdev_mqs(size, name, setup, 1, 1)
#endif

// The index is not checked; it must be below num_tx_queues.
static inline netdev_queue* netdev_get_tx_queue(const netdev* dev, unsigned int index) {
  return &dev->tx_queues[index];
}

// Only clears the stopped bit. To resume a queue that may have frames waiting, use
// netif_wake_queue, which in Linux also schedules transmission.
static inline void netif_start_queue(netdev* dev) {
  // Clears bit 0 and keeps the others: a queue_state of 5 becomes 4.
  __atomic_fetch_and(&dev->tx_queues[0].queue_state, ~(1ul << KP_QUEUE_STOPPED), __ATOMIC_SEQ_CST);
}

static inline void netif_stop_queue(netdev* dev) {
  if (!dev->tx_queues) {
    printk(KERN_WARNING "%s: transmit queue stopped before the device has one\n", dev->name);
    // Nothing is recorded in this case, so a queue attached later does not start out stopped
    // because of this call.
    return;
  }
  __atomic_fetch_or(&dev->tx_queues[0].queue_state, 1ul << KP_QUEUE_STOPPED, __ATOMIC_SEQ_CST);
}

static inline bool netif_queue_stopped(const netdev* dev) {
  // A snapshot: another processor may stop or wake the queue right after the load.
  return (__atomic_load_n(&dev->tx_queues[0].queue_state, __ATOMIC_SEQ_CST) >> KP_QUEUE_STOPPED) & 1;
}

static inline void netif_wake_queue(netdev* dev) { netif_tx_wake_queue(&dev->tx_queues[0]); }
