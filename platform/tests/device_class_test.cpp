// The host model's device classes and sysfs files, the ID allocator, mutexes and interrupt masking.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kp/device.h"
#include "kp/idr.h"
#include "kp/irqflags.h"
#include "kp/mutex.h"
#include "kp_host/model.h"
#include "kp_host/mutex.h"
#include "kp_host/sysfs.h"

namespace {

// Linux error numbers, kept positive here and negated where a result is compared.
constexpr long kEacces = 13;
constexpr long kEfbig = 27;

// What the handlers were called with.
struct Seen {
  std::string text;
  size_t count = 0;
  long long offset = -1;
  bool terminated = false;
};
// The handlers are plain functions without a context of their own, so they report through this one
// record. It must be cleared before a call whose effect is to be checked.
Seen seen;

// The device's driver data is the word given to add(). The result counts the newline, so the word
// "b" gives 2.
ssize_t show_word(struct device* dev, struct device_attribute*, char* buf) {
  return sprintf(buf, "%s\n", static_cast<const char*>(dev_get_drvdata(dev)));
}
ssize_t store_word(struct device*, struct device_attribute*, const char* buf, size_t count) {
  seen.text.assign(buf, count);
  seen.count = count;
  // Looks at the byte just after the data, so the caller's buffer must be one byte longer than
  // count, even for a full page of 4096.
  seen.terminated = buf[count] == '\0';
  return static_cast<ssize_t>(count);
}
ssize_t read_blob(struct file*, struct kobject* kobj, struct bin_attribute*, char* buffer,
                  loff_t offset, size_t count) {
  seen.offset = offset;
  seen.count = count;
  // Fills the buffer with the first letter of the device's word, so the bytes read show which
  // device the call reached.
  std::memset(buffer, static_cast<const char*>(dev_get_drvdata(kobj_to_dev(kobj)))[0], count);
  return static_cast<ssize_t>(count);
}
ssize_t write_blob(struct file*, struct kobject*, struct bin_attribute*, char*, loff_t offset,
                   size_t count) {
  seen.offset = offset;
  seen.count = count;
  return static_cast<ssize_t>(count);
}

DEVICE_ATTR(word, 0644, show_word, store_word);
// Write-only by its mode and without a show handler: a read has to be refused before any handler
// is called.
DEVICE_ATTR(secret, 0200, nullptr, store_word);
BIN_ATTR(blob, 0644, read_blob, write_blob, 0);
// The attribute and group lists have no length and end at a null pointer, so a new entry goes
// before it.
struct attribute* test_attrs[] = {&dev_attr_word.attr, &dev_attr_secret.attr, nullptr};
struct bin_attribute* test_bin_attrs[] = {&bin_attr_blob, nullptr};
const struct attribute_group test_group = {nullptr, nullptr, test_attrs, test_bin_attrs};
const struct attribute_group* test_groups[] = {&test_group, nullptr};

class DeviceModel : public ::testing::Test {
 protected:
  void SetUp() override {
    kp::host::reset();
    seen = Seen{};
    cls_ = class_create(nullptr, "test");
    ASSERT_FALSE(IS_ERR(cls_));
    // Has to be set before the first device is created, because the files of the groups are made
    // together with the device.
    cls_->dev_groups = test_groups;
  }
  void TearDown() override {
    // Devices go before their class. A test that unregisters one itself must take it out of
    // devices_, or it would be unregistered twice.
    for (device* d : devices_) device_unregister(d);
    class_destroy(cls_);
    EXPECT_EQ(kp::host::live_class_devices(), 0u);
    EXPECT_EQ(kp::host::live_classes(), 0u);
    const auto misuse = kp::host::misuse();
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(misuse.empty()) << misuse.front();
  }
  device* add(const char* word, size_t blob_size, int n) {
    // All devices share this one record, and a file takes its size from it at creation, so the
    // size is set just before. The word is handed over as a pointer and must outlive the device;
    // the tests pass string literals.
    bin_attr_blob.size = blob_size;
    device* d = device_create(cls_, nullptr, 0, const_cast<char*>(word), "dev%d", n);
    if (!IS_ERR(d)) devices_.push_back(d);
    return d;
  }

  device_class* cls_ = nullptr;
  std::vector<device*> devices_;
};

TEST_F(DeviceModel, ClassDevicesCarryTheGroupFilesWithTheSizeOfTheirCreation) {
  ASSERT_FALSE(IS_ERR(add("a", 100, 0)));
  ASSERT_FALSE(IS_ERR(add("b", 300, 1)));
  bin_attr_blob.size = 7;  // later changes of the record do not reach existing files
  EXPECT_EQ(kp::host::sysfs_list("test"), (std::vector<std::string>{"dev0", "dev1"}));
  EXPECT_EQ(kp::host::sysfs_list("test/dev0"), (std::vector<std::string>{"word", "secret", "blob"}));
  EXPECT_EQ(kp::host::sysfs_size("test/dev0/blob"), 100);
  EXPECT_EQ(kp::host::sysfs_size("test/dev1/blob"), 300);
  EXPECT_EQ(kp::host::sysfs_mode("test/dev1/secret"), 0200);
  // "dev1" exists already. The refused creation leaves nothing behind, as the listing after the
  // removal of dev0 shows.
  EXPECT_EQ(PTR_ERR(device_create(cls_, nullptr, 0, nullptr, "dev%d", 1)), -EEXIST);

  device_unregister(devices_[0]);
  devices_.erase(devices_.begin());
  EXPECT_EQ(kp::host::sysfs_list("test"), std::vector<std::string>{"dev1"});
  std::string out;
  EXPECT_EQ(kp::host::sysfs_read("test/dev1/word", out), 2);
  EXPECT_EQ(out, "b\n");
}

TEST_F(DeviceModel, TextFilesGoThroughAPageBuffer) {
  ASSERT_FALSE(IS_ERR(add("hello", 0, 0)));
  std::string out;
  // The full text is "hello\n", 6 bytes. From offset 2 that leaves the 4 bytes "llo\n", and offset
  // 6 is the end, which reads as 0 bytes and not as an error.
  EXPECT_EQ(kp::host::sysfs_read("test/dev0/word", out, 2, 100), 4);
  EXPECT_EQ(out, "llo\n");
  EXPECT_EQ(kp::host::sysfs_read("test/dev0/word", out, 6), 0);
  EXPECT_EQ(kp::host::sysfs_read("test/dev0/secret", out), -kEacces);

  const std::string text = "12 and more";
  EXPECT_EQ(kp::host::sysfs_write("test/dev0/word", text.data(), text.size()), 11);
  EXPECT_EQ(seen.text, text);
  EXPECT_TRUE(seen.terminated);
  const std::string big(5000, 'x');
  // One write passes on at most a page. The result is the shortened count, from which a caller can
  // tell that 904 bytes are left.
  EXPECT_EQ(kp::host::sysfs_write("test/dev0/word", big.data(), big.size()), 4096);
  EXPECT_EQ(seen.count, 4096u);
  EXPECT_TRUE(seen.terminated);
}

// Covers both limits. With a size of 1000, a read of 100 at 990 is cut to 10 and a write of 5 at
// 999 to 1. At the end itself a read gives 0 but a write -EFBIG. A file of size 0 has only the
// page limit, so 9000 becomes 4096 even at a large offset.
TEST_F(DeviceModel, BinaryFilesAreClippedToOnePageAndTheirSize) {
  ASSERT_FALSE(IS_ERR(add("z", 1000, 0)));
  ASSERT_FALSE(IS_ERR(add("u", 0, 1)));  // no size: no limit
  struct Case {
    const char* path;
    bool write;
    long long offset;
    size_t count;
    long result;
    size_t handler_count;  // 0: handler not called
  } cases[] = {
      {"test/dev0/blob", false, 990, 100, 10, 10},
      {"test/dev0/blob", false, 1000, 1, 0, 0},
      {"test/dev0/blob", false, -1, 1, -EINVAL, 0},
      {"test/dev0/blob", true, 999, 5, 1, 1},
      {"test/dev0/blob", true, 1000, 5, -kEfbig, 0},
      {"test/dev0/blob", true, 0, 0, 0, 0},
      {"test/dev1/blob", false, 1 << 20, 9000, 4096, 4096},
      {"test/dev1/blob", true, 1 << 20, 9000, 4096, 4096},
  };
  for (const auto& c : cases) {
    // Clears the count of the case before, so that 0 really means the handler was not called.
    seen = Seen{};
    std::string out;
    std::vector<char> data(c.count);
    long got = c.write ? kp::host::sysfs_write(c.path, data.data(), c.count, c.offset)
                       : kp::host::sysfs_read(c.path, out, c.offset, c.count);
    EXPECT_EQ(got, c.result) << c.path << " " << c.offset << "+" << c.count;
    EXPECT_EQ(seen.count, c.handler_count) << c.path << " " << c.offset << "+" << c.count;
    // Character 8 of the path is the digit in "dev0" or "dev1", which tells whose letter, z or u,
    // must fill the result.
    if (!c.write && got > 0) EXPECT_EQ(out, std::string(got, c.path[8] == '0' ? 'z' : 'u'));
  }
}

TEST_F(DeviceModel, DeviceLogLinesNameTheClassAndTheDevice) {
  device* d = add("w", 0, 3);
  ASSERT_FALSE(IS_ERR(d));
  // Drops whatever was logged while the device was created, so that exactly the two lines below
  // are counted.
  kp::host::clear_log();
  dev_err(d, "bad %d\n", 1);
  _dev_info(d, "fine\n");
  const auto lines = kp::host::log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].text, "test dev3: bad 1\n");
  EXPECT_EQ(lines[1].level, 6);
  EXPECT_EQ(lines[1].text, "test dev3: fine\n");
}

// An end of 0 means no upper limit; otherwise the end itself is excluded, so the range 5 to 7
// yields 5 and 6 and is then full. A removed number is given out again before higher ones.
TEST(IdAllocator, GivesTheLowestFreeNumberInRange) {
  kp::host::reset();
  static DEFINE_IDR(ids);
  int x;
  EXPECT_EQ(idr_alloc(&ids, &x, 0, 0, 0), 0);
  EXPECT_EQ(idr_alloc(&ids, &x, 0, 0, 0), 1);
  EXPECT_EQ(idr_alloc(&ids, &x, 0, 0, 0), 2);
  idr_remove(&ids, 1);
  EXPECT_EQ(idr_alloc(&ids, &x, 0, 0, 0), 1);
  EXPECT_EQ(idr_alloc(&ids, &x, 5, 7, 0), 5);
  EXPECT_EQ(idr_alloc(&ids, &x, 5, 7, 0), 6);
  EXPECT_EQ(idr_alloc(&ids, &x, 5, 7, 0), -ENOSPC);
  EXPECT_EQ(idr_alloc(&ids, &x, -1, 0, 0), -EINVAL);
  // The number of the call to fail counts from the last reset, so the next call is the count so
  // far plus one.
  kp::host::fail_call("idr_alloc", kp::host::call_count("idr_alloc") + 1);
  EXPECT_EQ(idr_alloc(&ids, &x, 0, 0, 0), -ENOMEM);
  for (int id : {0, 1, 2, 5, 6}) idr_remove(&ids, id);
  EXPECT_TRUE(kp::host::misuse().empty());
  // 0 was already removed in the loop above, and removing a number that is not in use is recorded
  // as misuse.
  idr_remove(&ids, 0);
  EXPECT_EQ(kp::host::misuse().size(), 1u);
}

TEST(Mutexes, LockUnlockAndMisuse) {
  kp::host::reset();
  struct mutex m;
  mutex_init(&m);
  // The name is the text of the argument given to mutex_init, ampersand included.
  EXPECT_EQ(kp::host::mutex_name(&m), "&m");
  mutex_lock(&m);
  EXPECT_TRUE(kp::host::mutex_is_locked(&m));
  mutex_unlock(&m);
  EXPECT_FALSE(kp::host::mutex_is_locked(&m));
  EXPECT_TRUE(kp::host::misuse().empty());
  // The first misuse is this unlock of a mutex nobody holds. The second is the lock taken below
  // with interrupts off, since mutex_lock may sleep. The last unlock is proper and adds none.
  mutex_unlock(&m);
  local_irq_disable();
  mutex_lock(&m);
  local_irq_enable();
  mutex_unlock(&m);
  EXPECT_EQ(kp::host::misuse().size(), 2u);
}

TEST(Interrupts, ThePvTableMasksAndUnmasks) {
  // This test does no reset, so it depends on interrupts being on when it starts, and it leaves
  // them on.
  EXPECT_TRUE(kp::host::local_irqs_enabled());
  local_irq_disable();
  EXPECT_FALSE(kp::host::local_irqs_enabled());
  local_irq_enable();
  EXPECT_TRUE(kp::host::local_irqs_enabled());
}

}  // namespace
