// C2 port core.
//
// Turns the five line callbacks of a C2 bus driver into the C2 protocol (clock strobes, the four
// frame kinds, the two status polls), flash programming over the FPCTL and FPDAT registers, and the
// sysfs files of the class "c2port" through which user space drives each port.
//
// Every hardware sequence on a port runs under the port's mutex; the protocol is timed by busy
// waits only, and each low phase of the clock runs with local interrupts masked.
#include "c2port.h"

#include "c2_protocol.h"
#include "kp/delay.h"
#include "kp/device.h"
#include "kp/idr.h"
#include "kp/irqflags.h"
#include "kp/kstring.h"
#include "kp/module.h"
#include "kp/mutex.h"
#include "kp/printk.h"
#include "kp/slab.h"
#include "kp/spinlock.h"
#include "kp/sysfs.h"

KP_EXTERN_C_BEGIN

#define DRIVER_NAME "c2port"
#define DRIVER_VERSION "0.51.0"

enum : unsigned {
  // Bytes moved by one flash_data call; the count travels to the device as one byte.
  C2PORT_FLASH_CHUNK = 128,
  // The flash address travels as 16 bits.
  C2PORT_FLASH_LIMIT = 65536,
};

// Tries of the waits on the device: the wait phase of a data frame and the two status polls.
// Flash commands take long, so the OutReady poll waits far longer than the InBusy one.
enum : int {
  C2PORT_WAIT_TRIES = 20,
  C2PORT_IN_BUSY_TRIES = 20,
  C2PORT_OUT_READY_TRIES = 10000,
};

// C2D as the host sets its direction.
enum : int {
  C2D_DRIVEN = 0,    // the host drives C2D
  C2D_RELEASED = 1,  // the device may drive it
};

// The reset is a low clock of at least 20 us.
enum : unsigned { C2PORT_RESET_LOW_US = 25 };
// The device needs this long after the flash programming keys before it takes flash commands.
enum : unsigned { C2PORT_FLASH_ENABLE_MS = 25 };

static DEFINE_SPINLOCK(c2port_idr_lock);
static DEFINE_IDR(c2port_idr);
// Serialises setting the size of the shared flash_data record with creating the files that copy it,
// so that two ports registering at once each get a flash_data file of their own size.
static DEFINE_MUTEX(c2port_flash_size_mutex);

static struct device_class* c2port_class KP_SYMBOL(c2port_class);

static int c2port_flash_size(const struct c2port_bus_ops* ops) {
  return static_cast<int>(static_cast<u32>(ops->block_size) * ops->blocks_num);
}

static struct c2port_device* c2port_of(struct device* dev) {
  return static_cast<struct c2port_device*>(dev_get_drvdata(dev));
}

// ---------------------------------------------------------------------------------------------
// The C2 protocol

static void c2port_strobe_ck(struct c2port_device* dev) {
  struct c2port_bus_ops* ops = dev->bus_ops;

  // The low phase must stay short (a long one resets the device), so nothing may interrupt it.
  local_irq_disable();
  ops->set_c2ck(dev, 0);
  udelay(1);
  ops->set_c2ck(dev, 1);
  local_irq_enable();
  udelay(1);
}

static void c2port_send_bit(struct c2port_device* dev, int bit) {
  dev->bus_ops->set_c2d(dev, bit);
  c2port_strobe_ck(dev);
}

static int c2port_receive_bit(struct c2port_device* dev) {
  c2port_strobe_ck(dev);
  return dev->bus_ops->get_c2d(dev) != 0;
}

// Sends the low `count` bits of value, bit 0 first.
static void c2port_send_bits(struct c2port_device* dev, unsigned value, unsigned count) {
  for (unsigned i = 0; i < count; i++) c2port_send_bit(dev, (value >> i) & 1);
}

static void c2port_send_byte(struct c2port_device* dev, u8 value) { c2port_send_bits(dev, value, 8); }

// The first bit received ends in bit 0.
static void c2port_receive_byte(struct c2port_device* dev, u8* data) {
  u8 value = 0;

  for (int i = 0; i < 8; i++) {
    value >>= 1;
    if (c2port_receive_bit(dev)) value |= 0x80;
  }
  *data = value;
}

// Every frame opens with a start strobe while the device may drive C2D; then the host takes C2D
// and sends the frame's instruction code.
static void c2port_frame_start(struct c2port_device* dev, u8 instruction) {
  c2port_strobe_ck(dev);
  dev->bus_ops->set_c2d_direction(dev, C2D_DRIVEN);
  c2port_send_bits(dev, instruction, C2PORT_CODE_BITS);
}

// A data frame moves one byte.
static void c2port_send_length(struct c2port_device* dev) {
  c2port_send_bits(dev, C2PORT_LENGTH_ONE_BYTE, C2PORT_CODE_BITS);
}

// Every frame lets go of C2D before its final strobes, so that it is released when the frame ends,
// complete or not.
static void c2port_release_c2d(struct c2port_device* dev) {
  dev->bus_ops->set_c2d_direction(dev, C2D_RELEASED);
}

static void c2port_frame_stop(struct c2port_device* dev) { c2port_strobe_ck(dev); }

static void c2port_write_ar(struct c2port_device* dev, u8 addr) {
  c2port_frame_start(dev, C2PORT_INS_ADDRESS_WRITE);
  c2port_send_byte(dev, addr);
  c2port_release_c2d(dev);
  c2port_frame_stop(dev);
}

static int c2port_read_ar(struct c2port_device* dev, u8* addr) {
  c2port_frame_start(dev, C2PORT_INS_ADDRESS_READ);
  c2port_release_c2d(dev);  // the first receive strobe follows at once
  c2port_receive_byte(dev, addr);
  c2port_frame_stop(dev);
  return 0;
}

// The wait phase of a data frame: the device raises C2D when it is ready. A device that does not
// answer leaves the frame without its stop strobe; the next frame's start strobe begins afresh.
static int c2port_wait_device(struct c2port_device* dev) {
  for (int i = 0; i < C2PORT_WAIT_TRIES; i++) {
    if (c2port_receive_bit(dev)) return 0;
    udelay(1);
  }
  return -EIO;
}

static int c2port_read_dr(struct c2port_device* dev, u8* data) {
  c2port_frame_start(dev, C2PORT_INS_DATA_READ);
  c2port_send_length(dev);
  c2port_release_c2d(dev);
  if (c2port_wait_device(dev) < 0) return -EIO;
  c2port_receive_byte(dev, data);
  c2port_frame_stop(dev);
  return 0;
}

static int c2port_write_dr(struct c2port_device* dev, u8 data) {
  c2port_frame_start(dev, C2PORT_INS_DATA_WRITE);
  c2port_send_length(dev);
  c2port_send_byte(dev, data);
  c2port_release_c2d(dev);
  if (c2port_wait_device(dev) < 0) return -EIO;
  c2port_frame_stop(dev);
  return 0;
}

static int c2port_poll_in_busy(struct c2port_device* dev) {
  u8 status;

  for (int i = 0; i < C2PORT_IN_BUSY_TRIES; i++) {
    c2port_read_ar(dev, &status);
    if (!(status & C2PORT_IN_BUSY)) return 0;
    udelay(1);
  }
  return -EIO;
}

static int c2port_poll_out_ready(struct c2port_device* dev) {
  u8 status;

  for (int i = 0; i < C2PORT_OUT_READY_TRIES; i++) {
    c2port_read_ar(dev, &status);
    if (status & C2PORT_OUT_READY) return 0;
    udelay(1);
  }
  return -EIO;
}

// ---------------------------------------------------------------------------------------------
// Flash commands on FPDAT

// Selects FPDAT, writes a command and reads the device's answer to it.
static int c2port_command(struct c2port_device* dev, u8 command) {
  u8 response;
  int ret;

  c2port_write_ar(dev, C2PORT_FPDAT);
  c2port_write_dr(dev, command);  // a lost command shows in the answer
  ret = c2port_poll_in_busy(dev);
  if (ret < 0) return ret;
  ret = c2port_poll_out_ready(dev);
  if (ret < 0) return ret;
  ret = c2port_read_dr(dev, &response);
  if (ret < 0) return ret;
  return response == C2PORT_COMMAND_OK ? 0 : -EBUSY;
}

static int c2port_send_parameter(struct c2port_device* dev, u8 value) {
  c2port_write_dr(dev, value);  // a lost byte shows in the answer
  return c2port_poll_in_busy(dev);
}

// Address (high byte first) and byte count of a block read or write, and the device's answer.
static int c2port_block_parameters(struct c2port_device* dev, u16 address, u8 count) {
  u8 response;
  int ret;

  ret = c2port_send_parameter(dev, address >> 8);
  if (ret < 0) return ret;
  ret = c2port_send_parameter(dev, address & 0xff);
  if (ret < 0) return ret;
  ret = c2port_send_parameter(dev, count);
  if (ret < 0) return ret;
  ret = c2port_poll_out_ready(dev);
  if (ret < 0) return ret;
  ret = c2port_read_dr(dev, &response);
  if (ret < 0) return ret;
  return response == C2PORT_COMMAND_OK ? 0 : -EBUSY;
}

// Opens a block read or write of n bytes (1 to 128) at offset: the command, then its parameters.
static int c2port_block_start(struct c2port_device* dev, u8 command, loff_t offset, size_t n) {
  int ret = c2port_command(dev, command);
  if (ret < 0) return ret;
  return c2port_block_parameters(dev, static_cast<u16>(offset), static_cast<u8>(n));
}

// Bytes of one flash_data call at offset: at most the count asked for, what is left of the flash
// and the device's block limit. The offset is known to be within the flash.
static size_t c2port_flash_chunk(int flash_size, loff_t offset, size_t count) {
  size_t left = static_cast<size_t>(flash_size - offset);
  size_t n = count < left ? count : left;
  size_t chunk = C2PORT_FLASH_CHUNK;
  return n < chunk ? n : chunk;
}

static ssize_t __c2port_read_flash_data(struct c2port_device* dev, char* buffer, loff_t offset,
                                        size_t count) {
  int flash_size = c2port_flash_size(dev->bus_ops);
  size_t n;
  int ret;

  if (offset >= flash_size) return 0;
  n = c2port_flash_chunk(flash_size, offset, count);
  if (n == 0) return 0;

  ret = c2port_block_start(dev, C2PORT_BLOCK_READ, offset, n);
  if (ret < 0) return ret;
  for (size_t i = 0; i < n; i++) {
    ret = c2port_poll_out_ready(dev);
    if (ret < 0) return ret;
    ret = c2port_read_dr(dev, reinterpret_cast<u8*>(&buffer[i]));
    if (ret < 0) return ret;
  }
  return static_cast<ssize_t>(n);
}

static ssize_t __c2port_write_flash_data(struct c2port_device* dev, const char* buffer,
                                         loff_t offset, size_t count) {
  int flash_size = c2port_flash_size(dev->bus_ops);
  size_t n;
  int ret;

  if (offset >= flash_size) return -EINVAL;
  n = c2port_flash_chunk(flash_size, offset, count);
  // The device reads a count byte of 0 as a whole block of 256: never send one.
  if (n == 0) return 0;

  ret = c2port_block_start(dev, C2PORT_BLOCK_WRITE, offset, n);
  if (ret < 0) return ret;
  for (size_t i = 0; i < n; i++) {
    ret = c2port_write_dr(dev, static_cast<u8>(buffer[i]));
    if (ret < 0) return ret;
    ret = c2port_poll_in_busy(dev);
    if (ret < 0) return ret;
  }
  ret = c2port_poll_out_ready(dev);
  if (ret < 0) return ret;
  return static_cast<ssize_t>(n);
}

static int __c2port_erase_flash(struct c2port_device* dev) {
  const u8 arming[] = {C2PORT_ERASE_KEY1, C2PORT_ERASE_KEY2, C2PORT_ERASE_KEY3};
  int ret;

  ret = c2port_command(dev, C2PORT_DEVICE_ERASE);
  if (ret < 0) return ret;
  for (u8 key : arming) {
    ret = c2port_send_parameter(dev, key);
    if (ret < 0) return ret;
  }
  return c2port_poll_out_ready(dev);
}

// ---------------------------------------------------------------------------------------------
// Port files

static ssize_t c2port_show_name(struct device* dev, struct device_attribute* attr, char* buf) {
  (void)attr;
  return sprintf(buf, "%s\n", c2port_of(dev)->name);
}
static DEVICE_ATTR(name, 0444, c2port_show_name, nullptr);

static ssize_t c2port_show_flash_blocks_num(struct device* dev, struct device_attribute* attr,
                                            char* buf) {
  (void)attr;
  return sprintf(buf, "%d\n", c2port_of(dev)->bus_ops->blocks_num);
}
static DEVICE_ATTR(flash_blocks_num, 0444, c2port_show_flash_blocks_num, nullptr);

static ssize_t c2port_show_flash_block_size(struct device* dev, struct device_attribute* attr,
                                            char* buf) {
  (void)attr;
  return sprintf(buf, "%d\n", c2port_of(dev)->bus_ops->block_size);
}
static DEVICE_ATTR(flash_block_size, 0444, c2port_show_flash_block_size, nullptr);

static ssize_t c2port_show_flash_size(struct device* dev, struct device_attribute* attr, char* buf) {
  (void)attr;
  return sprintf(buf, "%d\n", c2port_flash_size(c2port_of(dev)->bus_ops));
}
static DEVICE_ATTR(flash_size, 0444, c2port_show_flash_size, nullptr);

static ssize_t access_show(struct device* dev, struct device_attribute* attr, char* buf) {
  (void)attr;
  return sprintf(buf, "%d\n", c2port_of(dev)->access);
}

static ssize_t access_store(struct device* dev, struct device_attribute* attr, const char* buf,
                            size_t count) {
  struct c2port_device* c2dev = c2port_of(dev);
  struct c2port_bus_ops* ops = c2dev->bus_ops;
  int status;
  (void)attr;

  if (sscanf(buf, "%d", &status) != 1) return -EINVAL;

  mutex_lock(&c2dev->mutex);
  c2dev->access = !!status;
  if (c2dev->access) {
    // Clock high before the bus driver hands over the lines, so that taking them is no strobe;
    // C2D released once they are ours.
    ops->set_c2ck(c2dev, 1);
    ops->set_access(c2dev, 1);
    ops->set_c2d_direction(c2dev, C2D_RELEASED);
  } else {
    ops->set_access(c2dev, 0);
  }
  mutex_unlock(&c2dev->mutex);
  return static_cast<ssize_t>(count);
}
static DEVICE_ATTR_RW(access);

static ssize_t c2port_store_reset(struct device* dev, struct device_attribute* attr,
                                  const char* buf, size_t count) {
  struct c2port_device* c2dev = c2port_of(dev);
  struct c2port_bus_ops* ops = c2dev->bus_ops;
  (void)attr;
  (void)buf;

  if (!c2dev->access) return -EBUSY;

  mutex_lock(&c2dev->mutex);
  // A low clock of at least 20 us resets the device; an interrupt must not stretch it further.
  local_irq_disable();
  ops->set_c2ck(c2dev, 0);
  udelay(C2PORT_RESET_LOW_US);
  ops->set_c2ck(c2dev, 1);
  local_irq_enable();
  udelay(1);
  c2dev->flash_access = 0;
  mutex_unlock(&c2dev->mutex);
  return static_cast<ssize_t>(count);
}
static DEVICE_ATTR(reset, 0200, nullptr, c2port_store_reset);

static ssize_t c2port_show_register(struct device* dev, char* buf, u8 reg) {
  struct c2port_device* c2dev = c2port_of(dev);
  u8 data;
  int ret;

  if (!c2dev->access) return -EBUSY;

  mutex_lock(&c2dev->mutex);
  c2port_write_ar(c2dev, reg);
  ret = c2port_read_dr(c2dev, &data);
  mutex_unlock(&c2dev->mutex);
  if (ret < 0) {
    dev_err(dev, "cannot read from %s\n", c2dev->name);
    return ret;
  }
  return sprintf(buf, "%d\n", data);
}

static ssize_t c2port_show_dev_id(struct device* dev, struct device_attribute* attr, char* buf) {
  (void)attr;
  return c2port_show_register(dev, buf, C2PORT_DEVICEID);
}
static DEVICE_ATTR(dev_id, 0444, c2port_show_dev_id, nullptr);

static ssize_t c2port_show_rev_id(struct device* dev, struct device_attribute* attr, char* buf) {
  (void)attr;
  return c2port_show_register(dev, buf, C2PORT_REVID);
}
static DEVICE_ATTR(rev_id, 0444, c2port_show_rev_id, nullptr);

static ssize_t c2port_show_flash_access(struct device* dev, struct device_attribute* attr,
                                        char* buf) {
  (void)attr;
  return sprintf(buf, "%d\n", c2port_of(dev)->flash_access);
}

static ssize_t c2port_store_flash_access(struct device* dev, struct device_attribute* attr,
                                         const char* buf, size_t count) {
  struct c2port_device* c2dev = c2port_of(dev);
  int status;
  int ret;
  (void)attr;

  if (sscanf(buf, "%d", &status) != 1) return -EINVAL;

  mutex_lock(&c2dev->mutex);
  if (!c2dev->access) {
    mutex_unlock(&c2dev->mutex);
    dev_err(dev, "cannot enable %s flash programming\n", c2dev->name);
    return -EBUSY;
  }
  c2dev->flash_access = !!status;
  if (!c2dev->flash_access) {
    mutex_unlock(&c2dev->mutex);
    return static_cast<ssize_t>(count);
  }

  // The key sequence that opens the device's flash programming interface.
  c2port_write_ar(c2dev, C2PORT_FPCTL);
  ret = c2port_write_dr(c2dev, C2PORT_FPCTL_KEY1);
  if (ret < 0) goto fail;
  ret = c2port_write_dr(c2dev, C2PORT_FPCTL_KEY2);
  if (ret < 0) goto fail;
  mdelay(C2PORT_FLASH_ENABLE_MS);
  mutex_unlock(&c2dev->mutex);
  return static_cast<ssize_t>(count);

fail:
  mutex_unlock(&c2dev->mutex);
  dev_err(dev, "cannot enable %s flash programming\n", c2dev->name);
  return ret;
}
static DEVICE_ATTR(flash_access, 0644, c2port_show_flash_access, c2port_store_flash_access);

static ssize_t c2port_store_flash_erase(struct device* dev, struct device_attribute* attr,
                                        const char* buf, size_t count) {
  struct c2port_device* c2dev = c2port_of(dev);
  int ret;
  (void)attr;
  (void)buf;

  if (!c2dev->access || !c2dev->flash_access) return -EBUSY;

  mutex_lock(&c2dev->mutex);
  ret = __c2port_erase_flash(c2dev);
  mutex_unlock(&c2dev->mutex);
  if (ret < 0) {
    dev_err(dev, "cannot erase %s flash\n", c2dev->name);
    return ret;
  }
  return static_cast<ssize_t>(count);
}
static DEVICE_ATTR(flash_erase, 0200, nullptr, c2port_store_flash_erase);

// Both directions of flash_data: the flags are tested before the mutex is taken, and a negative
// offset, which would wrap into the 16-bit flash address, is refused. A write refused so fails like
// one at or past the flash end, with its message; a read before the flash start, like one past its
// end, is no failure of the device and logs nothing.
static ssize_t c2port_flash_data(struct kobject* kobj, char* buffer, loff_t offset, size_t count,
                                 bool write) {
  struct device* dev = kobj_to_dev(kobj);
  struct c2port_device* c2dev = c2port_of(dev);
  ssize_t ret;

  if (!c2dev->access || !c2dev->flash_access) return -EBUSY;

  if (offset < 0) {
    if (!write) return -EINVAL;
    ret = -EINVAL;
  } else {
    mutex_lock(&c2dev->mutex);
    ret = write ? __c2port_write_flash_data(c2dev, buffer, offset, count)
                : __c2port_read_flash_data(c2dev, buffer, offset, count);
    mutex_unlock(&c2dev->mutex);
  }
  if (ret < 0)
    dev_err(dev, write ? "cannot write %s flash\n" : "cannot read %s flash\n", c2dev->name);
  return ret;
}

static ssize_t c2port_read_flash_data(struct file* filp, struct kobject* kobj,
                                      struct bin_attribute* attr, char* buffer, loff_t offset,
                                      size_t count) {
  (void)filp;
  (void)attr;
  return c2port_flash_data(kobj, buffer, offset, count, false);
}

static ssize_t c2port_write_flash_data(struct file* filp, struct kobject* kobj,
                                       struct bin_attribute* attr, char* buffer, loff_t offset,
                                       size_t count) {
  (void)filp;
  (void)attr;
  return c2port_flash_data(kobj, buffer, offset, count, true);
}
// The size is set from each registering port's flash just before its files are created.
static BIN_ATTR(flash_data, 0644, c2port_read_flash_data, c2port_write_flash_data, 0);

static struct attribute* c2port_attrs[] KP_SYMBOL(c2port_attrs) = {
    &dev_attr_name.attr,
    &dev_attr_flash_blocks_num.attr,
    &dev_attr_flash_block_size.attr,
    &dev_attr_flash_size.attr,
    &dev_attr_access.attr,
    &dev_attr_reset.attr,
    &dev_attr_dev_id.attr,
    &dev_attr_rev_id.attr,
    &dev_attr_flash_access.attr,
    &dev_attr_flash_erase.attr,
    nullptr,
};

static struct bin_attribute* c2port_bin_attrs[] KP_SYMBOL(c2port_bin_attrs) = {
    &bin_attr_flash_data,
    nullptr,
};

static const struct attribute_group c2port_group KP_SYMBOL(c2port_group) = {
    nullptr,  // no directory of its own: the files lie in the port's directory
    nullptr,
    c2port_attrs,
    c2port_bin_attrs,
};

static const struct attribute_group* c2port_groups[] KP_SYMBOL(c2port_groups) = {
    &c2port_group,
    nullptr,
};

// ---------------------------------------------------------------------------------------------
// Ports

struct c2port_device* c2port_device_register(const char* name, struct c2port_bus_ops* ops) {
  struct c2port_device* c2dev;
  struct device* class_device;
  u32 flash_size;
  int ret;

  if (!ops || !ops->set_access || !ops->set_c2d_direction || !ops->set_c2ck || !ops->get_c2d ||
      !ops->set_c2d)
    return static_cast<struct c2port_device*>(ERR_PTR(-EINVAL));
  // Flash addresses are 16 bits wide: a larger flash could not be reached, and its size would not
  // fit the signed size the files report.
  flash_size = static_cast<u32>(ops->block_size) * ops->blocks_num;
  if (flash_size > C2PORT_FLASH_LIMIT) return static_cast<struct c2port_device*>(ERR_PTR(-EINVAL));

  c2dev = static_cast<struct c2port_device*>(kmalloc(sizeof(*c2dev), GFP_KERNEL));
  if (!c2dev) return static_cast<struct c2port_device*>(ERR_PTR(-ENOMEM));

  idr_preload(GFP_KERNEL);
  spin_lock_irq(&c2port_idr_lock);
  ret = idr_alloc(&c2port_idr, c2dev, 0, 0, GFP_NOWAIT);
  spin_unlock_irq(&c2port_idr_lock);
  idr_preload_end();
  if (ret < 0) goto error_idr_alloc;
  c2dev->port_id = ret;

  strncpy(c2dev->name, name, C2PORT_NAME_LEN);
  c2dev->name[C2PORT_NAME_LEN - 1] = '\0';
  c2dev->bus_ops = ops;
  mutex_init(&c2dev->mutex);
  c2dev->access = 0;
  c2dev->flash_access = 0;

  mutex_lock(&c2port_flash_size_mutex);
  bin_attr_flash_data.size = flash_size;
  class_device = device_create(c2port_class, nullptr, 0, c2dev, "c2port%d", c2dev->port_id);
  mutex_unlock(&c2port_flash_size_mutex);
  if (IS_ERR(class_device)) {
    ret = static_cast<int>(PTR_ERR(class_device));
    goto error_device_create;
  }
  c2dev->class_device = class_device;

  ops->set_access(c2dev, 0);

  _dev_info(class_device, "C2 port %s added\n", name);
  _dev_info(class_device, "%s flash has %d blocks x %d bytes (%d bytes total)\n", name,
            ops->blocks_num, ops->block_size, c2port_flash_size(ops));
  return c2dev;

error_device_create:
  spin_lock_irq(&c2port_idr_lock);
  idr_remove(&c2port_idr, c2dev->port_id);
  spin_unlock_irq(&c2port_idr_lock);
error_idr_alloc:
  kfree(c2dev);
  return static_cast<struct c2port_device*>(ERR_PTR(ret));
}
EXPORT_SYMBOL(c2port_device_register);

void c2port_device_unregister(struct c2port_device* c2dev) {
  if (!c2dev) return;

  _dev_info(c2dev->class_device, "C2 port %s removed\n", c2dev->name);

  spin_lock_irq(&c2port_idr_lock);
  idr_remove(&c2port_idr, c2dev->port_id);
  spin_unlock_irq(&c2port_idr_lock);

  // Every port's class device has device number 0, so it is removed by its record, not looked up.
  device_unregister(c2dev->class_device);

  kfree(c2dev);
}
EXPORT_SYMBOL(c2port_device_unregister);

// ---------------------------------------------------------------------------------------------
// Module

static int c2port_init(void) {
  printk(KERN_INFO "Silicon Labs C2 port support v. " DRIVER_VERSION " - C2 port core\n");

  c2port_class = class_create(THIS_MODULE, DRIVER_NAME);
  if (IS_ERR(c2port_class)) {
    printk(KERN_ERR "c2port: failed to allocate class\n");
    return static_cast<int>(PTR_ERR(c2port_class));
  }
  c2port_class->dev_groups = c2port_groups;
  return 0;
}

static void c2port_exit(void) { class_destroy(c2port_class); }

module_init(c2port_init);
module_exit(c2port_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Silicon Labs C2 port support v. " DRIVER_VERSION);
MODULE_AUTHOR("The c2port developers");

KP_EXTERN_C_END
