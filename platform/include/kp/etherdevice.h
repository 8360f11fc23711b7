// Ethernet devices: defaults, address checks and the Ethernet slot values.
#pragma once

#include "netdevice.h"
#include "skbuff.h"

#define ETH_HLEN 14
#define ETH_DATA_LEN 1500

KP_EXTERN_C_BEGIN
void ether_setup(netdev* dev);
int eth_mac_addr(netdev* dev, void* address);
int eth_validate_addr(netdev* dev);
int eth_change_mtu(netdev* dev, int new_mtu);
KP_EXTERN_C_END

// The address record handed to set_mac_addr.
struct sockaddr {
  unsigned short sa_family;
  char sa_data[14];
};

static inline bool is_multicast_ether_addr(const u8* addr) { return addr[0] & 0x01; }
static inline bool is_zero_ether_addr(const u8* addr) {
  return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}
static inline bool is_valid_ether_addr(const u8* addr) {
  return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr);
}
