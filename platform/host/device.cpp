// Device classes, class devices, their sysfs files and the device log.
//
// A class device is a directory under its class; device_create fills it from the class's
// attribute groups, copying each binary file's size as it is then, and the file calls follow the
// platform's rules: text files go through a zeroed page buffer, binary files are clipped to one
// page and to their size.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kp/device.h"
#include "kp_host/model.h"
#include "kp_host/sysfs.h"
#include "model_internal.h"

namespace {
constexpr long kEacces = 13;
constexpr long kEfbig = 27;

// Exactly one of attr and bin is set. The size is the one seen at device_create; 0 means no size
// limit for a binary file, and text files always carry 0.
struct SysfsFile {
  std::string name;
  umode_t mode;
  device_attribute* attr;  // text file
  bin_attribute* bin;      // binary file
  std::size_t size;
};

// Each record has its own heap allocation, so the device pointer given to callers stays valid when
// the list grows, until device_unregister.
struct HostDevice {
  device dev;  // first, so the record's address is the host device's
  device_class* cls;
  std::string name;
  std::vector<SysfsFile> files;
};

struct HostClass {
  device_class cls;
  std::string name;
};

// Guards the lists below. It is not recursive, so code that holds it must not call a function that
// locks it again.
std::mutex model_mutex;
std::vector<std::unique_ptr<HostClass>> classes;
std::vector<std::unique_ptr<HostDevice>> devices;
std::function<void(const std::string&)> create_hook;

// Compares addresses without following the pointer, so a class already destroyed just gives null.
// The caller holds model_mutex.
HostClass* find_class(const device_class* cls) {
  for (auto& c : classes)
    if (&c->cls == cls) return c.get();
  return nullptr;
}

// Splits "class/device/file"; any part may be empty.
void split(const std::string& path, std::string& cls, std::string& dev, std::string& file) {
  // Only the first two slashes separate: "a/b/c/d" gives class "a", device "b" and file "c/d", and
  // "a" alone leaves the other two empty.
  std::size_t a = path.find('/');
  cls = path.substr(0, a);
  dev.clear();
  file.clear();
  if (a == std::string::npos) return;
  std::size_t b = path.find('/', a + 1);
  dev = path.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
  if (b != std::string::npos) file = path.substr(b + 1);
}

HostDevice* find_device_locked(const std::string& cls, const std::string& dev) {
  // class_destroy can remove a class that still has devices, so the class is looked up again and
  // such devices are no longer found.
  for (auto& d : devices)
    if (d->name == dev && d->cls && find_class(d->cls) && find_class(d->cls)->name == cls)
      return d.get();
  return nullptr;
}

// Looks a file up and copies what a call needs, so that the handler runs without the model lock.
bool find_file(const std::string& path, device*& dev, SysfsFile& out) {
  std::string cls, dname, fname;
  split(path, cls, dname, fname);
  std::lock_guard<std::mutex> guard(model_mutex);
  HostDevice* d = find_device_locked(cls, dname);
  if (!d) return false;
  for (auto& f : d->files) {
    if (f.name == fname) {
      // This pointer leads into the device record itself, not a copy, so the device must stay
      // registered while the caller runs a handler.
      dev = &d->dev;
      out = f;
      return true;
    }
  }
  return false;
}

void log_for(const device* dev, const char* level, const char* format, va_list args) {
  std::string prefix;
  if (dev) {
    // Works only for a device made by device_create, whose record begins with it.
    const HostDevice* d = reinterpret_cast<const HostDevice*>(dev);
    std::string cls;
    {
      // The lock is held just for the class name and released before the message is logged.
      std::lock_guard<std::mutex> guard(model_mutex);
      if (HostClass* c = find_class(d->cls)) cls = c->name;
    }
    prefix = cls + " " + d->name + ": ";
  }
  std::string with_level = std::string(level) + format;
  kp::host::log_message(with_level.c_str(), args, prefix.c_str());
}
}  // namespace

extern "C" {
device_class* __class_create(struct module* owner, const char* name, struct lock_class_key* key) {
  (void)key;
  // Lets a test force an allocation failure before anything has changed.
  if (kp::host::should_fail("__class_create")) return static_cast<device_class*>(ERR_PTR(-ENOMEM));
  std::lock_guard<std::mutex> guard(model_mutex);
  for (auto& c : classes)
    if (c->name == name) return static_cast<device_class*>(ERR_PTR(-EEXIST));
  auto c = std::make_unique<HostClass>();
  std::memset(&c->cls, 0, sizeof c->cls);
  c->name = name;
  // The public name points into the record's own string, so that string must not change while the
  // class exists.
  c->cls.name = c->name.c_str();
  c->cls.owner = owner;
  classes.push_back(std::move(c));
  return &classes.back()->cls;
}

void class_destroy(device_class* cls) {
  if (IS_ERR_OR_NULL(cls)) return;
  std::lock_guard<std::mutex> guard(model_mutex);
  // Reports once for each remaining device, and then still removes the class.
  for (auto& d : devices)
    if (d->cls == cls) kp::host::report_misuse("class_destroy of a class that still has devices");
  auto it = std::find_if(classes.begin(), classes.end(),
                         [&](const std::unique_ptr<HostClass>& c) { return &c->cls == cls; });
  if (it == classes.end()) {
    kp::host::report_misuse("class_destroy of a class that does not exist");
    return;
  }
  classes.erase(it);
}

// Checks class and name under the lock, drops it for the hook, then takes it again to add the
// files and list the device. Failures come back as error pointers, never as null.
device* device_create(device_class* cls, device* parent, u32 devt, void* drvdata,
                      const char* format, ...) {
  (void)devt;
  // The call is reported but still carried out.
  if (kp::host::local_irqs_enabled() == false)
    kp::host::report_misuse("device_create with local interrupts off");
  if (kp::host::should_fail("device_create")) return static_cast<device*>(ERR_PTR(-ENOMEM));

  char name[256];
  va_list args;
  va_start(args, format);
  // A name longer than 255 characters is cut off here.
  vsnprintf(name, sizeof name, format, args);
  va_end(args);

  auto d = std::make_unique<HostDevice>();
  std::memset(&d->dev, 0, sizeof d->dev);
  d->cls = cls;
  d->name = name;
  d->dev.parent = parent;
  d->dev.driver_data = drvdata;
  {
    std::lock_guard<std::mutex> guard(model_mutex);
    HostClass* c = find_class(cls);
    if (!c) {
      kp::host::report_misuse("device_create in a class that does not exist");
      return static_cast<device*>(ERR_PTR(-EINVAL));
    }
    if (find_device_locked(c->name, d->name)) return static_cast<device*>(ERR_PTR(-EEXIST));
  }
  d->dev.kobj.name = d->name.c_str();
  // Runs without the lock, so the hook may use the sysfs calls, but the new device is not listed
  // yet. Attribute sizes that the hook changes are still picked up, because the files are copied
  // afterwards.
  if (create_hook) create_hook(d->name);

  std::lock_guard<std::mutex> guard(model_mutex);
  if (cls->dev_groups) {
    for (const attribute_group* const* g = cls->dev_groups; *g; ++g) {
      // The group's files are still added, directly under the device.
      if ((*g)->name) kp::host::report_misuse("named attribute groups are not modelled");
      // The list holds the embedded attribute; the enclosing device_attribute with its show and
      // store handlers is worked out from that address.
      for (attribute** a = (*g)->attrs; a && *a; ++a)
        d->files.push_back({(*a)->name, (*a)->mode,
                            kp_container_of(*a, device_attribute, attr), nullptr, 0});
      for (bin_attribute** b = (*g)->bin_attrs; b && *b; ++b)
        d->files.push_back({(*b)->attr.name, (*b)->attr.mode, nullptr, *b, (*b)->size});
    }
  }
  devices.push_back(std::move(d));
  return &devices.back()->dev;
}

void device_unregister(device* dev) {
  if (IS_ERR_OR_NULL(dev)) return;
  std::lock_guard<std::mutex> guard(model_mutex);
  auto it = std::find_if(devices.begin(), devices.end(),
                         [&](const std::unique_ptr<HostDevice>& d) { return &d->dev == dev; });
  if (it == devices.end()) {
    kp::host::report_misuse("device_unregister of a device that does not exist");
    return;
  }
  // Frees the record with its files, so the device pointer is invalid from here on.
  devices.erase(it);
}

int _dev_info(const device* dev, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_for(dev, KERN_INFO, format, args);
  va_end(args);
  return 0;
}

int dev_err(const device* dev, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_for(dev, KERN_ERR, format, args);
  va_end(args);
  return 0;
}
}

namespace kp::host {

bool sysfs_exists(const std::string& path) {
  std::string cls, dev, file;
  split(path, cls, dev, file);
  // Each branch takes the lock for itself, because find_file at the end locks too.
  if (dev.empty()) {
    std::lock_guard<std::mutex> guard(model_mutex);
    for (auto& c : classes)
      if (c->name == cls) return true;
    return false;
  }
  if (file.empty()) {
    std::lock_guard<std::mutex> guard(model_mutex);
    return find_device_locked(cls, dev) != nullptr;
  }
  device* d;
  SysfsFile f;
  return find_file(path, d, f);
}

std::vector<std::string> sysfs_list(const std::string& path) {
  std::string cls, dev, file;
  split(path, cls, dev, file);
  std::vector<std::string> out;
  std::lock_guard<std::mutex> guard(model_mutex);
  // A class path lists its devices sorted by name; a device path lists files in the order they
  // were added. An unknown path gives an empty list.
  if (dev.empty()) {
    for (auto& d : devices)
      if (HostClass* c = find_class(d->cls); c && c->name == cls) out.push_back(d->name);
    std::sort(out.begin(), out.end());
  } else if (HostDevice* d = find_device_locked(cls, dev)) {
    for (auto& f : d->files) out.push_back(f.name);
  }
  return out;
}

int sysfs_mode(const std::string& path) {
  device* d;
  SysfsFile f;
  return find_file(path, d, f) ? f.mode : -1;
}

long long sysfs_size(const std::string& path) {
  device* d;
  SysfsFile f;
  // A text file gives -1, the same as a missing one.
  if (!find_file(path, d, f) || !f.bin) return -1;
  return static_cast<long long>(f.size);
}

long sysfs_read(const std::string& path, std::string& out, long long offset, std::size_t count) {
  device* dev;
  SysfsFile f;
  if (!find_file(path, dev, f)) return -ENOENT;
  // Any one of the three read bits is enough; there is no notion of a calling user.
  if (!(f.mode & 0444)) return -kEacces;
  if (offset < 0) return -EINVAL;
  if (f.attr) {
    if (!f.attr->show) return -EIO;
    std::vector<char> page(PAGE_SIZE, 0);
    // The handler renders the whole text on every read, and offset and count then pick a part: 10
    // bytes of text read from offset 4 give at most 6.
    ssize_t len = f.attr->show(dev, f.attr, page.data());
    if (len < 0) return len;
    if (len >= static_cast<ssize_t>(PAGE_SIZE)) {
      report_misuse("sysfs show handler filled the whole page");
      // One byte is kept back for the terminating NUL.
      len = PAGE_SIZE - 1;
    }
    if (offset >= len) return 0;
    std::size_t n = std::min<std::size_t>(count, len - offset);
    out.append(page.data() + offset, n);
    return static_cast<long>(n);
  }
  if (!f.bin->read) return -EIO;
  std::size_t n = std::min<std::size_t>(count, PAGE_SIZE);
  if (f.size) {
    if (static_cast<unsigned long long>(offset) >= f.size) return 0;
    // A file of 100 bytes read at offset 90 with a count of 50 asks the handler for 10.
    n = std::min<std::size_t>(n, f.size - offset);
  }
  // Exactly the bytes asked for, so that a handler overrunning them shows up.
  std::unique_ptr<char[]> buffer(new char[n ? n : 1]);
  ssize_t got = f.bin->read(nullptr, &dev->kobj, f.bin, buffer.get(), offset, n);
  if (got < 0) return got;
  // Checked before the append, which would otherwise read past the n bytes allocated.
  if (static_cast<std::size_t>(got) > n) {
    report_misuse("binary read handler returned more than it was asked for");
    return -EIO;
  }
  out.append(buffer.get(), got);
  return got;
}

long sysfs_write(const std::string& path, const void* data, std::size_t count, long long offset) {
  device* dev;
  SysfsFile f;
  if (!find_file(path, dev, f)) return -ENOENT;
  if (!(f.mode & 0222)) return -kEacces;
  if (offset < 0) return -EINVAL;
  // A longer write is shortened to one page; the return value tells the caller how much was taken.
  std::size_t n = std::min<std::size_t>(count, PAGE_SIZE);
  if (f.attr) {
    if (!f.attr->store) return -EIO;
    // A NUL-terminated copy, so that handlers may parse it as text.
    std::unique_ptr<char[]> buffer(new char[n + 1]);
    std::memcpy(buffer.get(), data, n);
    buffer[n] = '\0';
    // The offset is not passed on: a text handler sees every write as a complete value, even an
    // empty one.
    return f.attr->store(dev, f.attr, buffer.get(), n);
  }
  if (!f.bin->write) return -EIO;
  if (f.size) {
    // Writing at or past the end is an error, whereas a read there returns 0 as end of file.
    if (static_cast<unsigned long long>(offset) >= f.size) return -kEfbig;
    n = std::min<std::size_t>(n, f.size - offset);
  }
  // An empty binary write succeeds without reaching the handler.
  if (n == 0) return 0;
  std::unique_ptr<char[]> buffer(new char[n]);
  std::memcpy(buffer.get(), data, n);
  ssize_t put = f.bin->write(nullptr, &dev->kobj, f.bin, buffer.get(), offset, n);
  // Compared as signed values, so a negative error code from the handler passes through unchanged.
  if (put > static_cast<ssize_t>(n)) {
    report_misuse("binary write handler took more than it was given");
    return -EIO;
  }
  return put;
}

// Skips the mode, page and size rules of sysfs_read, so a test can see how the handler itself
// treats an offset or count that those rules would have stopped.
long sysfs_call_bin_read(const std::string& path, std::string& out, long long offset,
                         std::size_t count) {
  device* dev;
  SysfsFile f;
  if (!find_file(path, dev, f) || !f.bin || !f.bin->read) return -ENOENT;
  std::unique_ptr<char[]> buffer(new char[count ? count : 1]);
  ssize_t got = f.bin->read(nullptr, &dev->kobj, f.bin, buffer.get(), offset, count);
  // The append stops at the buffer's size, but the handler's own result is returned, even if it is
  // larger than count.
  if (got > 0) out.append(buffer.get(), std::min<std::size_t>(got, count));
  return got;
}

// The writing counterpart: count and offset reach the handler unclipped, and a count of 0 does
// too.
long sysfs_call_bin_write(const std::string& path, const void* data, std::size_t count,
                          long long offset) {
  device* dev;
  SysfsFile f;
  if (!find_file(path, dev, f) || !f.bin || !f.bin->write) return -ENOENT;
  std::unique_ptr<char[]> buffer(new char[count ? count : 1]);
  if (count) std::memcpy(buffer.get(), data, count);
  return f.bin->write(nullptr, &dev->kobj, f.bin, buffer.get(), offset, count);
}

// Replaces any earlier hook; passing an empty function turns it off.
void set_device_create_hook(std::function<void(const std::string& name)> hook) {
  std::lock_guard<std::mutex> guard(model_mutex);
  create_hook = std::move(hook);
}

// Counts the classes not yet destroyed, so a test can check that a module leaves none behind.
std::size_t live_classes() {
  std::lock_guard<std::mutex> guard(model_mutex);
  return classes.size();
}

std::size_t live_class_devices() {
  std::lock_guard<std::mutex> guard(model_mutex);
  return devices.size();
}

}  // namespace kp::host
