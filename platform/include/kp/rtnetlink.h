// rtnetlink: its lock, link kinds and netlink attributes.
#pragma once

#include "list.h"
#include "netdevice.h"
#include "types.h"

// A netlink attribute: length (header included), type, then the payload, padded to 4 bytes.
struct nlattr {
  u16 nla_len;
  u16 nla_type;
};
static_assert(sizeof(nlattr) == 4);

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(nlattr)))
#define NLA_TYPE_MASK 0x3fff

static inline void* nla_data(const nlattr* attr) {
  return reinterpret_cast<char*>(const_cast<nlattr*>(attr)) + NLA_HDRLEN;
}
static inline int nla_len(const nlattr* attr) { return attr->nla_len - NLA_HDRLEN; }

// Link attribute types (the index into an attribute table).
enum {
  IFLA_UNSPEC,
  IFLA_ADDRESS,
  IFLA_BROADCAST,
  IFLA_IFNAME,
  IFLA_MTU,
  IFLA_MAX = IFLA_MTU,
};

struct net;

// A link kind. The platform owns `list`; a null callback means the platform's default.
struct link_ops {
  list_head list;
  const char* kind_name;
  size_t private_size;
  void (*setup_device)(netdev* dev);
  unsigned int max_attribute;
  const void* attribute_policy;
  int (*validate_request)(nlattr* tb[], nlattr* data[]);
  int (*new_device)(net* namespace_, netdev* dev, nlattr* tb[], nlattr* data[]);
  int (*change_device)(netdev* dev, nlattr* tb[], nlattr* data[]);
  void (*delete_device)(netdev* dev, list_head* head);
};

KP_EXTERN_C_BEGIN
void rtnl_lock(void);
void rtnl_unlock(void);
int rtnl_is_locked(void);
int __rtnl_link_register(link_ops* ops);
void __rtnl_link_unregister(link_ops* ops);
int rtnl_link_register(link_ops* ops);
void rtnl_link_unregister(link_ops* ops);
KP_EXTERN_C_END

#define MODULE_ALIAS_RTNL_LINK(kind) MODULE_ALIAS("rtnl-link-" kind)
