// C2 port core: what a C2 bus driver sees.
//
// A bus driver knows how to move the two lines of one C2 programming port and hands the core one
// callback per line action; the core builds the C2 protocol, flash programming and the port's sysfs
// files of the class "c2port" on top of them.
#pragma once

#include "kp/device.h"
#include "kp/mutex.h"
#include "kp/types.h"

struct c2port_device;

// Owned by the bus driver, which keeps it valid from registration until unregistration.
struct c2port_bus_ops {
  u16 block_size;  // bytes per flash block
  u16 blocks_num;  // number of flash blocks; block_size * blocks_num is at most 65536

  void (*set_access)(struct c2port_device* dev, int status);        // line access on (1) / off (0)
  void (*set_c2d_direction)(struct c2port_device* dev, int released);  // 0: host drives C2D
  int (*get_c2d)(struct c2port_device* dev);                        // nonzero: C2D is high
  void (*set_c2d)(struct c2port_device* dev, int level);
  void (*set_c2ck)(struct c2port_device* dev, int level);  // must not sleep: strobes mask interrupts
};
static_assert(offsetof(c2port_bus_ops, set_access) == 8);
static_assert(offsetof(c2port_bus_ops, set_c2ck) == 40);
static_assert(sizeof(c2port_bus_ops) == 48);

enum : unsigned { C2PORT_NAME_LEN = 32 };

// The port record, allocated by the core at registration and freed at unregistration.
struct c2port_device {
  unsigned int access : 1;        // access to the C2 lines is on
  unsigned int flash_access : 1;  // flash programming is enabled on the device
  int port_id;
  char name[C2PORT_NAME_LEN];
  struct c2port_bus_ops* bus_ops;
  struct mutex mutex;  // held around every hardware sequence on the port
  struct device* class_device;
  void* bus_private;  // the bus driver's own; the core never touches it
};
static_assert(offsetof(c2port_device, port_id) == 4);
static_assert(offsetof(c2port_device, name) == 8);
static_assert(offsetof(c2port_device, bus_ops) == 40);
static_assert(offsetof(c2port_device, mutex) == 48);
static_assert(offsetof(c2port_device, class_device) == 88);
static_assert(offsetof(c2port_device, bus_private) == 96);
static_assert(sizeof(c2port_device) > 64 && sizeof(c2port_device) <= 128,
              "the record comes from the 128-byte size class");

KP_EXTERN_C_BEGIN
// The new port, or an error pointer: -EINVAL, -ENOMEM, or the error of the number allocator or of
// the class device's creation. May sleep.
struct c2port_device* c2port_device_register(const char* name, struct c2port_bus_ops* ops);
// Removes the port and its files and frees the record; a null pointer is ignored. May sleep.
void c2port_device_unregister(struct c2port_device* dev);
KP_EXTERN_C_END
