// Host model of the network side of the platform: devices, link kinds and the request path, per-CPU
// processors, packet buffers, randomness and module loading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kp/module.h"
#include "kp/netdevice.h"
#include "kp/rtnetlink.h"
#include "kp/skbuff.h"

namespace kp::host {

// --- devices -------------------------------------------------------------------------------
// Registered devices in registration order.
std::vector<netdev*> devices();
netdev* find_device(const std::string& name);
std::vector<std::string> device_names();
// Devices allocated and not yet freed, registered or not.
std::size_t live_devices();
// Statistics as a reader of the device gets them: get_stats64 into a zeroed record, else get_stats,
// else the device's own record.
stats64 device_statistics(netdev* dev);
// A carrier change request from user space, through change_carrier.
int request_carrier(netdev* dev, bool on);
// Reschedules of a transmit queue by netif_tx_wake_queue.
unsigned queue_reschedules(const netdev* dev);

// --- link kinds and requests --------------------------------------------------------------------
bool kind_registered(const std::string& kind);
link_ops* find_kind(const std::string& kind);
// One attribute: header with the given length field (by default the true one) and the payload.
std::vector<std::uint8_t> attribute(std::uint16_t type, const std::vector<std::uint8_t>& payload,
                                    int length_field = -1);
// A creation request: the attributes are parsed (each must lie inside the message), the kind is
// looked up (loading a module offered for its alias "rtnl-link-<kind>" if it is not known), the
// kind's check runs, then a device is allocated with the kind's set-up and registered.
int new_link(const std::string& kind, const std::vector<std::uint8_t>& attributes);
int delete_link(const std::string& name);
// Parses a message into a table indexed by attribute type (IFLA_MAX + 1 entries). 0 or -EINVAL.
int parse_attributes(const std::uint8_t* message, std::size_t length, nlattr* table[IFLA_MAX + 1]);

// --- processors ---------------------------------------------------------------------------------
// The possible processors (default 0..3). Only while no per-CPU block is allocated.
void set_possible_cpus(const std::vector<int>& cpus);
std::vector<int> possible_cpus();
// The processor the calling thread runs on (default: the lowest possible one).
void set_current_cpu(int cpu);
int current_cpu();
std::size_t live_percpu_blocks();

// --- packet buffers -----------------------------------------------------------------------------
// A buffer holding a frame of the given length (bytes 0, 1, 2, ...).
sk_buff* make_frame(netdev* dev, unsigned length);
int transmit(netdev* dev, sk_buff* skb);
struct SkbCounts {
  unsigned consumed = 0;
  unsigned dropped = 0;
  unsigned stamped = 0;
  unsigned received = 0;  // handed to netif_rx
};
SkbCounts skb_counts();
std::size_t live_skbs();
// Frames handed to netif_rx, oldest first; the caller frees them (consume_skb or kfree_skb).
std::vector<sk_buff*> take_received();

// --- randomness -----------------------------------------------------------------------------
// The next random bytes get_random_bytes gives; after them it goes on with a fixed sequence.
void script_random_bytes(const std::vector<std::uint8_t>& bytes);

// --- modules ----------------------------------------------------------------------------------
// Loads a module: applies the parameter string ("name=value ..."), then runs its init. 0 or the error.
int load_module(module* mod, const std::string& parameters = "");
int unload_module(module* mod);
bool module_loaded(const module* mod);
// The parameter's file, as user space would read it; none when its permission gives no file.
std::optional<std::string> read_parameter_file(const module* mod, const std::string& name);
int write_parameter_file(const module* mod, const std::string& name, const std::string& value);
// Lets the request path load this module on demand under the alias.
void offer_module(module* mod, const std::string& alias);

// Checks that nothing is left (devices, kinds, per-CPU blocks, buffers, loaded modules, allocations)
// and returns a description of each leftover; then forgets all of it and resets the model.
std::vector<std::string> leftovers_and_reset();

}  // namespace kp::host
