// sysfs attributes: the records a module fills to put files into a kernel object's directory.
#pragma once

#include "types.h"

typedef unsigned short umode_t;
typedef long ssize_t;
typedef long loff_t;  // 64 bits, spelled as the C library spells it so both can meet

struct file;
struct kobject;

struct attribute {
  const char* name;
  umode_t mode;
};
static_assert(sizeof(attribute) == 16);

// A binary file: reads and writes at a file offset, with the file size given by `size`
// (0: no size limit). The platform never passes more than one page per call and clips each
// call to the size.
struct bin_attribute {
  attribute attr;
  size_t size;
  void* private_data;
  ssize_t (*read)(struct file* filp, struct kobject* kobj, struct bin_attribute* attr, char* buffer,
                  loff_t offset, size_t count);
  ssize_t (*write)(struct file* filp, struct kobject* kobj, struct bin_attribute* attr, char* buffer,
                   loff_t offset, size_t count);
  int (*mmap)(struct file* filp, struct kobject* kobj, struct bin_attribute* attr, void* vma);
};
static_assert(offsetof(bin_attribute, size) == 16);
static_assert(offsetof(bin_attribute, read) == 32);
static_assert(offsetof(bin_attribute, write) == 40);

// A set of files; a group without a name puts them straight into the object's directory.
struct attribute_group {
  const char* name;
  umode_t (*is_visible)(struct kobject* kobj, struct attribute* attr, int index);
  struct attribute** attrs;
  struct bin_attribute** bin_attrs;
};
static_assert(offsetof(attribute_group, attrs) == 16);
static_assert(offsetof(attribute_group, bin_attrs) == 24);

// Size of the page buffer that text attributes are read into and written from.
#define PAGE_SIZE 4096ul

#define __ATTR(attr_name, attr_mode, show_fn, store_fn) \
  {{#attr_name, (attr_mode)}, (show_fn), (store_fn)}

#define __BIN_ATTR(attr_name, attr_mode, read_fn, write_fn, attr_size) \
  {{#attr_name, (attr_mode)}, (attr_size), nullptr, (read_fn), (write_fn), nullptr}

#define BIN_ATTR(attr_name, attr_mode, read_fn, write_fn, attr_size) \
  struct bin_attribute bin_attr_##attr_name KP_SYMBOL(bin_attr_##attr_name) = \
      __BIN_ATTR(attr_name, attr_mode, read_fn, write_fn, attr_size)
