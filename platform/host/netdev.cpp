// Network devices, the rtnetlink lock, link kinds and the link request path.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kp/etherdevice.h"
#include "kp/netdevice.h"
#include "kp/rtnetlink.h"
#include "kp_host/model.h"
#include "kp_host/net.h"
#include "model_internal.h"

namespace kp::host {
int request_module_for_alias(const std::string& alias);
}

namespace {
std::mutex rtnl_mutex;
std::atomic<std::thread::id> rtnl_owner{};

// Guards the registries below against readers outside the rtnetlink lock (tests).
std::recursive_mutex state_mutex;
list_head registered = {&registered, &registered};
list_head kinds = {&kinds, &kinds};
list_head todo = {&todo, &todo};
std::set<const netdev*> allocated;
std::map<const netdev*, unsigned> reschedules;

bool rtnl_held() { return rtnl_owner.load() == std::this_thread::get_id(); }

void assert_rtnl(const char* service) {
  if (!rtnl_held()) kp::host::report_misuse(std::string(service) + " without the rtnetlink lock");
}

netdev* device_of(list_head* entry) { return kp_container_of(entry, netdev, dev_list); }
link_ops* kind_of(list_head* entry) { return kp_container_of(entry, link_ops, list); }

netdev* lookup(const char* name) {
  std::lock_guard<std::recursive_mutex> guard(state_mutex);
  for (list_head* p = registered.next; p != &registered; p = p->next)
    if (std::strncmp(device_of(p)->name, name, IFNAMSIZ) == 0) return device_of(p);
  return nullptr;
}

link_ops* lookup_kind(const std::string& kind) {
  std::lock_guard<std::recursive_mutex> guard(state_mutex);
  for (list_head* p = kinds.next; p != &kinds; p = p->next)
    if (kind == kind_of(p)->kind_name) return kind_of(p);
  return nullptr;
}

// Gives a name pattern with one "%d" the lowest unit number not taken by a registered device.
int assign_name(netdev* dev) {
  const char* percent = std::strchr(dev->name, '%');
  if (!percent) {
    if (!dev->name[0]) return -EINVAL;
    return lookup(dev->name) ? -EEXIST : 0;
  }
  if (percent[1] != 'd' || std::strchr(percent + 1, '%')) return -EINVAL;
  std::string prefix(static_cast<const char*>(dev->name), percent), suffix(percent + 2);
  for (int unit = 0; unit < 32768; ++unit) {
    std::string candidate = prefix + std::to_string(unit) + suffix;
    if (candidate.size() >= IFNAMSIZ) return -ENFILE;
    if (!lookup(candidate.c_str())) {
      std::memset(dev->name, 0, IFNAMSIZ);
      std::memcpy(dev->name, candidate.data(), candidate.size());
      return 0;
    }
  }
  return -ENFILE;
}

void release_device(netdev* dev) {
  {
    std::lock_guard<std::recursive_mutex> guard(state_mutex);
    if (!allocated.erase(dev)) {
      kp::host::report_misuse("free_netdev: device freed twice or never allocated");
      return;
    }
    reschedules.erase(dev);
  }
  std::free(dev->tx_queues);
  std::free(dev);
}

// Devices unregistered under the lock get their release hook once the lock is given back.
void run_todo() {
  std::vector<netdev*> done;
  {
    std::lock_guard<std::recursive_mutex> guard(state_mutex);
    while (!list_empty(&todo)) {
      netdev* dev = kp_container_of(todo.next, netdev, todo_list);
      list_del_init(&dev->todo_list);
      dev->reg_state = KP_REG_UNREGISTERED;
      done.push_back(dev);
    }
  }
  for (netdev* dev : done)
    if (dev->release_hook) dev->release_hook(dev);
}

void delete_device(netdev* dev) {
  const link_ops* kind = dev->link_kind;
  if (kind && kind->delete_device) kind->delete_device(dev, nullptr);
  else unregister_netdevice_queue(dev, nullptr);
}

void device_log(int level, const netdev* dev, const char* format, va_list args) {
  kp::host::log_message_at(level, std::string(dev->name, strnlen(dev->name, IFNAMSIZ)) + ": ", format,
                           args);
}
}  // namespace

extern "C" {
void rtnl_lock(void) {
  if (!kp::host::local_irqs_enabled()) kp::host::report_misuse("rtnl_lock with local interrupts off");
  if (rtnl_held()) {
    kp::host::report_misuse("rtnl_lock taken again by its holder");
    std::fprintf(stderr, "kp host model: recursive rtnl_lock\n");
    std::abort();
  }
  rtnl_mutex.lock();
  rtnl_owner = std::this_thread::get_id();
}

void rtnl_unlock(void) {
  if (!rtnl_held()) {
    kp::host::report_misuse("rtnl_unlock without holding the lock");
    return;
  }
  rtnl_owner = std::thread::id();
  rtnl_mutex.unlock();
  run_todo();
}

int rtnl_is_locked(void) { return rtnl_owner.load() != std::thread::id(); }

#if KP_RELEASE == 318
netdev* alloc_netdev_mqs(int private_size, const char* name, unsigned char name_assign_type,
                         void (*setup)(netdev* dev), unsigned int txqs, unsigned int rxqs) {
#else
netdev* alloc_netdev_mqs(int private_size, const char* name, void (*setup)(netdev* dev),
                         unsigned int txqs, unsigned int rxqs) {
  const unsigned char name_assign_type = NET_NAME_UNKNOWN;
#endif
  if (txqs < 1 || rxqs < 1) {
    printk(KERN_ERR "alloc_netdev: a device needs at least one queue of each kind\n");
    return nullptr;
  }
  if (private_size < 0 || !name || std::strlen(name) >= IFNAMSIZ) return nullptr;
  if (kp::host::should_fail("alloc_netdev_mqs")) return nullptr;
  std::size_t record = (sizeof(netdev) + NETDEV_ALIGN - 1) & ~std::size_t{NETDEV_ALIGN - 1};
  // The record is aligned like the private area behind it.
  std::size_t total = (record + private_size + NETDEV_ALIGN - 1) & ~std::size_t{NETDEV_ALIGN - 1};
  auto* dev = static_cast<netdev*>(std::aligned_alloc(NETDEV_ALIGN, total));
  if (dev) std::memset(static_cast<void*>(dev), 0, total);
  auto* queues = static_cast<netdev_queue*>(std::calloc(txqs, sizeof(netdev_queue)));
  if (!dev || !queues) {
    std::free(dev);
    std::free(queues);
    return nullptr;
  }
  std::memcpy(dev->name, name, std::strlen(name));
  dev->name_assign_type = name_assign_type;
  dev->private_area = reinterpret_cast<char*>(dev) + record;
  dev->private_size = private_size;
  dev->hw_addr = dev->addr_storage;
  INIT_LIST_HEAD(&dev->dev_list);
  INIT_LIST_HEAD(&dev->multicast_list);
  INIT_LIST_HEAD(&dev->todo_list);
  for (unsigned i = 0; i < txqs; ++i) queues[i].dev = dev;
  dev->tx_queues = queues;
  dev->num_tx_queues = txqs;
  dev->num_rx_queues = rxqs;
  {
    std::lock_guard<std::recursive_mutex> guard(state_mutex);
    allocated.insert(dev);
  }
  setup(dev);
  return dev;
}

void free_netdev(netdev* dev) {
  if (!dev) return;
  if (dev->reg_state == KP_REG_REGISTERED || dev->reg_state == KP_REG_UNREGISTERING) {
    kp::host::report_misuse("free_netdev of a device that is still registered");
    return;
  }
  release_device(dev);
}

int register_netdevice(netdev* dev) {
  assert_rtnl("register_netdevice");
  if (dev->reg_state != KP_REG_UNINITIALIZED) {
    kp::host::report_misuse("register_netdevice of a device registered before");
    return -EINVAL;
  }
  std::lock_guard<std::recursive_mutex> guard(state_mutex);
  if (kp::host::should_fail("register_netdevice")) return -ENOMEM;
  int error = assign_name(dev);
  if (error) return error;
  if (dev->ops && dev->ops->init) {
    error = dev->ops->init(dev);
    if (error) return error;
  }
  dev->reg_state = KP_REG_REGISTERED;
  list_add_tail(&dev->dev_list, &registered);
  return 0;
}

void unregister_netdevice_queue(netdev* dev, list_head* head) {
  (void)head;  // the model releases each device on its own
  assert_rtnl("unregister_netdevice_queue");
  std::lock_guard<std::recursive_mutex> guard(state_mutex);
  if (dev->reg_state != KP_REG_REGISTERED) {
    kp::host::report_misuse("unregister of a device that is not registered");
    return;
  }
  if (netif_running(dev)) {
    dev->run_state &= ~(1ul << KP_STATE_RUNNING);
    dev->if_flags &= ~IFF_UP;
    if (dev->ops && dev->ops->close) dev->ops->close(dev);
  }
  if (dev->ops && dev->ops->uninit) dev->ops->uninit(dev);
  list_del_init(&dev->dev_list);
  dev->reg_state = KP_REG_UNREGISTERING;
  list_add_tail(&dev->todo_list, &todo);
}

int register_netdev(netdev* dev) {
  rtnl_lock();
  int error = register_netdevice(dev);
  rtnl_unlock();
  return error;
}

void unregister_netdev(netdev* dev) {
  rtnl_lock();
  unregister_netdevice(dev);
  rtnl_unlock();
}

void ether_setup(netdev* dev) {
  dev->type = 1;  // Ethernet
  dev->hard_header_len = ETH_HLEN;
  dev->mtu = ETH_DATA_LEN;
  dev->addr_len = ETH_ALEN;
  dev->tx_queue_limit = 1000;
  dev->if_flags = IFF_BROADCAST | IFF_MULTICAST;
  dev->private_flags = 0;
  std::memset(dev->broadcast, 0xff, ETH_ALEN);
}

int eth_mac_addr(netdev* dev, void* address) {
  auto* addr = static_cast<const sockaddr*>(address);
  if (netif_running(dev) && !(dev->private_flags & IFF_LIVE_ADDR_CHANGE)) return -EBUSY;
  const u8* bytes = reinterpret_cast<const u8*>(addr->sa_data);
  if (!is_valid_ether_addr(bytes)) return -EADDRNOTAVAIL;
  std::memcpy(dev->hw_addr, bytes, ETH_ALEN);
  dev->addr_origin = NET_ADDR_SET;
  return 0;
}

int eth_validate_addr(netdev* dev) {
  return is_valid_ether_addr(dev->hw_addr) ? 0 : -EADDRNOTAVAIL;
}

int eth_change_mtu(netdev* dev, int new_mtu) {
  if (new_mtu < 68 || new_mtu > ETH_DATA_LEN) return -EINVAL;
  dev->mtu = static_cast<unsigned>(new_mtu);
  return 0;
}

void netif_carrier_on(netdev* dev) {
  unsigned long bit = 1ul << KP_STATE_NOCARRIER;
  if (__atomic_fetch_and(&dev->run_state, ~bit, __ATOMIC_SEQ_CST) & bit) ++dev->carrier_changes;
}

void netif_carrier_off(netdev* dev) {
  unsigned long bit = 1ul << KP_STATE_NOCARRIER;
  if (!(__atomic_fetch_or(&dev->run_state, bit, __ATOMIC_SEQ_CST) & bit)) ++dev->carrier_changes;
}

void __netif_schedule(netdev_queue* queue) {
  std::lock_guard<std::recursive_mutex> guard(state_mutex);
  ++reschedules[queue->dev];
}

void netif_tx_wake_queue(netdev_queue* queue) {
  unsigned long bit = 1ul << KP_QUEUE_STOPPED;
  if (__atomic_fetch_and(&queue->queue_state, ~bit, __ATOMIC_SEQ_CST) & bit) __netif_schedule(queue);
}

#define KP_DEVICE_LOG(fn, level)                           \
  void fn(const netdev* dev, const char* format, ...) {    \
    va_list args;                                          \
    va_start(args, format);                                \
    device_log(level, dev, format, args);                  \
    va_end(args);                                          \
  }
KP_DEVICE_LOG(netdev_err, 3)
KP_DEVICE_LOG(netdev_warn, 4)
KP_DEVICE_LOG(netdev_notice, 5)
KP_DEVICE_LOG(netdev_info, 6)

int __rtnl_link_register(link_ops* ops) {
  assert_rtnl("__rtnl_link_register");
  if (!ops->kind_name || lookup_kind(ops->kind_name)) return -EEXIST;
  if (kp::host::should_fail("__rtnl_link_register")) return -ENOMEM;
  std::lock_guard<std::recursive_mutex> guard(state_mutex);
  list_add_tail(&ops->list, &kinds);
  return 0;
}

void __rtnl_link_unregister(link_ops* ops) {
  assert_rtnl("__rtnl_link_unregister");
  std::lock_guard<std::recursive_mutex> guard(state_mutex);
  if (lookup_kind(ops->kind_name) != ops) {
    kp::host::report_misuse("__rtnl_link_unregister of a kind that is not registered");
    return;
  }
  for (list_head* p = registered.next; p != &registered;) {
    netdev* dev = device_of(p);
    p = p->next;
    if (dev->link_kind == ops) delete_device(dev);
  }
  list_del_init(&ops->list);
}

int rtnl_link_register(link_ops* ops) {
  rtnl_lock();
  int error = __rtnl_link_register(ops);
  rtnl_unlock();
  return error;
}

void rtnl_link_unregister(link_ops* ops) {
  rtnl_lock();
  __rtnl_link_unregister(ops);
  rtnl_unlock();
}
}

namespace kp::host {
std::vector<netdev*> devices() {
  std::lock_guard<std::recursive_mutex> guard(state_mutex);
  std::vector<netdev*> out;
  for (list_head* p = registered.next; p != &registered; p = p->next) out.push_back(device_of(p));
  return out;
}

netdev* find_device(const std::string& name) { return lookup(name.c_str()); }

std::vector<std::string> device_names() {
  std::vector<std::string> names;
  for (netdev* dev : devices()) names.emplace_back(dev->name);
  return names;
}

std::size_t live_devices() {
  std::lock_guard<std::recursive_mutex> guard(state_mutex);
  return allocated.size();
}

stats64 device_statistics(netdev* dev) {
  stats64 stats{};
  if (dev->ops && dev->ops->get_stats64) {
    dev->ops->get_stats64(dev, &stats);
  } else {
    const netdev_stats* from = dev->ops && dev->ops->get_stats ? dev->ops->get_stats(dev)
                                                               : &dev->device_stats;
    static_assert(sizeof stats == sizeof *from);
    std::memcpy(&stats, from, sizeof stats);
  }
  return stats;
}

int request_carrier(netdev* dev, bool on) {
  if (!dev->ops || !dev->ops->change_carrier) return -EOPNOTSUPP;
  rtnl_lock();
  int error = dev->ops->change_carrier(dev, on);
  rtnl_unlock();
  return error;
}

unsigned queue_reschedules(const netdev* dev) {
  std::lock_guard<std::recursive_mutex> guard(state_mutex);
  auto it = reschedules.find(dev);
  return it == reschedules.end() ? 0 : it->second;
}

bool kind_registered(const std::string& kind) { return lookup_kind(kind) != nullptr; }
link_ops* find_kind(const std::string& kind) { return lookup_kind(kind); }

std::vector<std::uint8_t> attribute(std::uint16_t type, const std::vector<std::uint8_t>& payload,
                                    int length_field) {
  std::uint16_t length = length_field >= 0 ? static_cast<std::uint16_t>(length_field)
                                           : static_cast<std::uint16_t>(NLA_HDRLEN + payload.size());
  std::vector<std::uint8_t> out(NLA_ALIGN(NLA_HDRLEN + payload.size()), 0);
  std::memcpy(out.data(), &length, 2);
  std::memcpy(out.data() + 2, &type, 2);
  if (!payload.empty()) std::memcpy(out.data() + NLA_HDRLEN, payload.data(), payload.size());
  return out;
}

int parse_attributes(const std::uint8_t* message, std::size_t length, nlattr* table[IFLA_MAX + 1]) {
  for (int i = 0; i <= IFLA_MAX; ++i) table[i] = nullptr;
  std::size_t at = 0;
  while (length - at >= static_cast<std::size_t>(NLA_HDRLEN)) {
    auto* attr = reinterpret_cast<nlattr*>(const_cast<std::uint8_t*>(message) + at);
    // Every attribute must lie wholly inside the message: a length field that lies is refused here,
    // so no kind's check ever reads past the message.
    if (attr->nla_len < NLA_HDRLEN || attr->nla_len > length - at) return -EINVAL;
    unsigned type = attr->nla_type & NLA_TYPE_MASK;
    if (type <= IFLA_MAX) table[type] = attr;
    at += NLA_ALIGN(attr->nla_len);
    if (at > length) break;
  }
  if (table[IFLA_IFNAME]) {
    const char* name = static_cast<const char*>(nla_data(table[IFLA_IFNAME]));
    int len = nla_len(table[IFLA_IFNAME]);
    if (len < 1 || len > IFNAMSIZ || strnlen(name, len) == static_cast<std::size_t>(len) ||
        strnlen(name, len) == 0)
      return -EINVAL;
  }
  if (table[IFLA_ADDRESS] && nla_len(table[IFLA_ADDRESS]) > MAX_ADDR_LEN) return -EINVAL;
  if (table[IFLA_MTU] && nla_len(table[IFLA_MTU]) != 4) return -EINVAL;
  return 0;
}

int new_link(const std::string& kind, const std::vector<std::uint8_t>& attributes) {
  // The message is copied to a buffer of its own size, so that reading past it is caught.
  std::vector<std::uint8_t> message(attributes);
  nlattr* tb[IFLA_MAX + 1];
  int error = parse_attributes(message.data(), message.size(), tb);
  if (error) return error;

  rtnl_lock();
  link_ops* ops = lookup_kind(kind);
  if (!ops) {
    rtnl_unlock();
    request_module_for_alias("rtnl-link-" + kind);
    rtnl_lock();
    ops = lookup_kind(kind);
  }
  if (!ops) {
    rtnl_unlock();
    return -EOPNOTSUPP;
  }
  if (ops->validate_request) {
    error = ops->validate_request(tb, nullptr);
    if (error) {
      rtnl_unlock();
      return error;
    }
  }
  std::string pattern = tb[IFLA_IFNAME] ? static_cast<const char*>(nla_data(tb[IFLA_IFNAME]))
                                        : kind + "%d";
  if (pattern.size() >= IFNAMSIZ) pattern = kind.substr(0, IFNAMSIZ - 3) + "%d";
  void (*setup)(netdev*) = ops->setup_device ? ops->setup_device : ether_setup;
#if KP_RELEASE == 318
  netdev* dev = alloc_netdev_mqs(static_cast<int>(ops->private_size), pattern.c_str(), NET_NAME_USER, setup,
                                 1, 1);
#else
  netdev* dev = alloc_netdev_mqs(static_cast<int>(ops->private_size), pattern.c_str(), setup, 1, 1);
#endif
  if (!dev) {
    rtnl_unlock();
    return -ENOMEM;
  }
  if (tb[IFLA_MTU]) std::memcpy(&dev->mtu, nla_data(tb[IFLA_MTU]), 4);
  if (tb[IFLA_ADDRESS]) {
    std::memcpy(dev->hw_addr, nla_data(tb[IFLA_ADDRESS]), nla_len(tb[IFLA_ADDRESS]));
    dev->addr_origin = NET_ADDR_SET;
  }
  dev->link_kind = ops;
  error = ops->new_device ? ops->new_device(nullptr, dev, tb, nullptr) : register_netdevice(dev);
  if (error) free_netdev(dev);
  rtnl_unlock();
  return error;
}

int delete_link(const std::string& name) {
  rtnl_lock();
  netdev* dev = lookup(name.c_str());
  int error = 0;
  if (!dev) error = -ENODEV;
  else if (!dev->link_kind) error = -EOPNOTSUPP;
  else delete_device(dev);
  rtnl_unlock();
  return error;
}

// Called by leftovers_and_reset: removes what a test left behind, describing each thing.
void clear_network_state(std::vector<std::string>& found) {
  rtnl_lock();
  for (netdev* dev : devices()) {
    found.push_back(std::string("device left registered: ") + dev->name);
    unregister_netdevice(dev);
  }
  {
    std::lock_guard<std::recursive_mutex> guard(state_mutex);
    while (!list_empty(&kinds)) {
      found.push_back(std::string("link kind left registered: ") + kind_of(kinds.next)->kind_name);
      list_del_init(kinds.next);
    }
  }
  rtnl_unlock();
  std::lock_guard<std::recursive_mutex> guard(state_mutex);
  if (!allocated.empty()) found.push_back(std::to_string(allocated.size()) + " device(s) never freed");
  for (const netdev* dev : allocated) std::free(const_cast<netdev*>(dev)->tx_queues);
  for (const netdev* dev : allocated) std::free(const_cast<netdev*>(dev));
  allocated.clear();
  reschedules.clear();
}
}  // namespace kp::host
