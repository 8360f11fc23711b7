// Devices and device classes: a class device is a directory under its class in sysfs, filled with
// the files of the class's attribute groups, and the device log prefixes each line with the
// device's identity.
#pragma once

#include "mutex.h"
#include "printk.h"
#include "sysfs.h"
#include "types.h"

struct module;

struct kobject {
  const char* name;
  void* entry[2];
  kobject* parent;
  void* kset;
  void* ktype;
  void* sd;
  u32 kref;
  u32 state_bits;
};
static_assert(sizeof(kobject) == 64);

struct device;

struct device_attribute {
  attribute attr;
  ssize_t (*show)(struct device* dev, struct device_attribute* attr, char* buf);
  ssize_t (*store)(struct device* dev, struct device_attribute* attr, const char* buf, size_t count);
};
static_assert(offsetof(device_attribute, show) == 16);
static_assert(offsetof(device_attribute, store) == 24);

#define DEVICE_ATTR(attr_name, attr_mode, show_fn, store_fn) \
  struct device_attribute dev_attr_##attr_name KP_SYMBOL(dev_attr_##attr_name) = \
      __ATTR(attr_name, attr_mode, show_fn, store_fn)
#define DEVICE_ATTR_RW(attr_name) \
  DEVICE_ATTR(attr_name, 0644, attr_name##_show, attr_name##_store)

// The leading part of the kernel proper's device record, up to the fields modules read.
struct device {
  device* parent;
  void* p;
  struct kobject kobj;
  const char* init_name;
  const void* type;
  struct mutex mutex;
  void* bus;
  void* driver;
  void* platform_data;
  void* driver_data;
};
static_assert(offsetof(device, kobj) == 16);
static_assert(offsetof(device, mutex) == 96);
static_assert(offsetof(device, driver_data) == 160);

// The leading part of the kernel proper's class record ("struct class" there, a word C++ keeps for
// itself); the kernel proper allocates it.
struct class_attribute;
struct device_class {
  const char* name;
  struct module* owner;
  struct class_attribute* class_attrs;
  const struct attribute_group** dev_groups;
  struct kobject* dev_kobj;
};
static_assert(offsetof(device_class, dev_groups) == 24);

static inline void* dev_get_drvdata(const struct device* dev) { return dev->driver_data; }

#define kp_container_of(ptr, type, member) \
  reinterpret_cast<type*>(reinterpret_cast<char*>(ptr) - offsetof(type, member))

static inline struct device* kobj_to_dev(struct kobject* kobj) {
  return kp_container_of(kobj, struct device, kobj);
}

KP_EXTERN_C_BEGIN
struct device_class* __class_create(struct module* owner, const char* name, struct lock_class_key* key);
void class_destroy(struct device_class* cls);
struct device* device_create(struct device_class* cls, struct device* parent, u32 devt, void* drvdata,
                             const char* format, ...) KP_PRINTF(5, 6);
void device_unregister(struct device* dev);
int _dev_info(const struct device* dev, const char* format, ...) KP_PRINTF(2, 3);
int dev_err(const struct device* dev, const char* format, ...) KP_PRINTF(2, 3);
KP_EXTERN_C_END

#define class_create(owner, name)                \
  ({                                             \
    static struct lock_class_key kp_class_key_ KP_LOCAL_SYMBOL(__key); \
    __class_create((owner), (name), &kp_class_key_); \
  })

#define dev_info(dev, format, ...) _dev_info((dev), format, ##__VA_ARGS__)
