// The host model's basic services: log capture, integer parameters, allocation, locks and delays.
#include <gtest/gtest.h>

#include <thread>

#include "kp/delay.h"
#include "kp/module.h"
#include "kp/printk.h"
#include "kp/slab.h"
#include "kp/spinlock.h"
#include "kp_host/model.h"

namespace {

// One suite name per release, so that both builds' tests can sit in one test run.
#define Platform KP_CONCAT(Platform, KP_RELEASE)

class Platform : public ::testing::Test {
 protected:
  // The tests compare whole counts of log lines, calls, live blocks and misuse reports, so each
  // must start from a clean model.
  void SetUp() override { kp::host::reset(); }
};

// The level comes from the format string and is cut off the stored text, while the newline stays.
// A message without a marker gets the default level.
TEST_F(Platform, PrintkTakesTheLevelFromItsMarker) {
  printk(KERN_ERR "bad %d\n", 7);
  printk(KERN_INFO "%s", "banner\n");
  printk("no marker\n");
  printk("\001" "x" "not a level\n");
  auto lines = kp::host::log_lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, 3);
  EXPECT_EQ(lines[0].text, "bad 7\n");
  EXPECT_EQ(lines[1].level, 6);
  EXPECT_EQ(lines[1].text, "banner\n");
  EXPECT_EQ(lines[2].level, KP_DEFAULT_MESSAGE_LEVEL);
  EXPECT_EQ(lines[2].text, "no marker\n");
  // A marker byte without a level digit is not a marker: the text is kept as it is.
  EXPECT_EQ(lines[3].level, KP_DEFAULT_MESSAGE_LEVEL);
  EXPECT_EQ(lines[3].text, "\001xnot a level\n");
}

// The value counts only when error is 0. It is a long long so that one table type can hold both
// the int limits and 4294967295.
struct IntCase {
  const char* text;
  int error;
  long long value;
};

// The base follows the prefix: "0x10" is 16 and "010" is octal 8, which is why "08" fails. One
// newline at the end is accepted, as a write from a shell adds it, but two are not. Text that is
// no number gives -EINVAL, a number too large for the type -ERANGE.
TEST_F(Platform, IntegerParametersParseWholeNumbersOnly) {
  const IntCase int_cases[] = {
      {"3", 0, 3},          {"0", 0, 0},           {"-5", 0, -5},
      {"+9", 0, 9},         {"0x10", 0, 16},       {"010", 0, 8},
      {"7\n", 0, 7},        {"2147483647", 0, 2147483647LL},
      {"-2147483648", 0, -2147483648LL},
      {"", -EINVAL, 0},     {"3x", -EINVAL, 0},    {"08", -EINVAL, 0},
      {"0x", -EINVAL, 0},   {"-", -EINVAL, 0},     {"7\n\n", -EINVAL, 0},
      {" 1", -EINVAL, 0},   {"2147483648", -ERANGE, 0},
      {"-2147483649", -ERANGE, 0},
      {"99999999999999999999999", -ERANGE, 0},
  };
  for (const auto& c : int_cases) {
    // 1234 is no expected result, so finding it afterwards shows that a failed parse left the
    // variable alone.
    int value = 1234;
    param_record record{};
    record.value_ptr = &value;
    EXPECT_EQ(param_ops_int.set(c.text, &record), c.error) << '"' << c.text << '"';
    EXPECT_EQ(value, c.error ? 1234 : c.value) << '"' << c.text << '"';
  }
  int value = 1;
  param_record record{};
  record.value_ptr = &value;
  EXPECT_EQ(param_ops_int.set(nullptr, &record), -EINVAL);

  // A minus sign is an error for the unsigned type: "-1" gives -EINVAL and does not wrap to
  // 4294967295.
  const IntCase uint_cases[] = {
      {"4294967295", 0, 4294967295LL}, {"0", 0, 0}, {"4294967296", -ERANGE, 0},
      {"-1", -EINVAL, 0}, {"0x1f", 0, 31},
  };
  for (const auto& c : uint_cases) {
    unsigned uvalue = 77;
    param_record urecord{};
    urecord.value_ptr = &uvalue;
    EXPECT_EQ(param_ops_uint.set(c.text, &urecord), c.error) << '"' << c.text << '"';
    EXPECT_EQ(uvalue, c.error ? 77u : static_cast<unsigned>(c.value)) << '"' << c.text << '"';
  }
}

// The result is the length of the text without its end, and no newline is added. 4000000000 lies
// above the int range and would come out as -294967296 if it were printed as signed.
TEST_F(Platform, IntegerParametersPrintTheirValue) {
  int value = -42;
  unsigned uvalue = 4000000000u;
  param_record record{};
  record.value_ptr = &value;
  char buffer[32];
  EXPECT_EQ(param_ops_int.get(buffer, &record), 3);
  EXPECT_STREQ(buffer, "-42");
  record.value_ptr = &uvalue;
  EXPECT_EQ(param_ops_uint.get(buffer, &record), 10);
  EXPECT_STREQ(buffer, "4000000000");
}

TEST_F(Platform, SizeClassesCoverEveryRequestedSize) {
  for (size_t size = 1; size <= KMALLOC_MAX_CACHE_SIZE; ++size) {
    int index = kmalloc_index(size);
    ASSERT_GE(index, 1) << size;
    ASSERT_LE(index, KMALLOC_SHIFT_HIGH) << size;
    // Indexes 1 and 2 stand for the classes of 96 and 192 bytes, which are no powers of two; any
    // other index is the exponent, so 7 means 128 bytes.
    size_t class_size = index == 1 ? 96 : index == 2 ? 192 : (size_t{1} << index);
    ASSERT_GE(class_size, size) << size;
  }
  EXPECT_EQ(kmalloc_index(128), 7);
  EXPECT_EQ(kmalloc_index(KMALLOC_MAX_CACHE_SIZE + 1), -1);
}

TEST_F(Platform, KmallocOfAFixedSizeUsesItsSizeClassAndIsNotZeroed) {
  auto* block = static_cast<unsigned char*>(kmalloc(100, GFP_KERNEL));
  ASSERT_NE(block, nullptr);
  // Checked before the kzalloc below, which could add to the same count.
  EXPECT_EQ(kp::host::call_count("kmem_cache_alloc_trace"), 1u);
  EXPECT_NE(block[0], 0);  // poisoned: nobody may rely on zeroing they did not ask for
  auto* zeroed = static_cast<unsigned char*>(kzalloc(100, GFP_KERNEL));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(zeroed[i], 0) << i;
  EXPECT_EQ(kp::host::live_allocations(), 2u);
  kfree(block);
  kfree(zeroed);
  // Freeing null must change neither the live count nor the misuse list, both checked next.
  kfree(nullptr);
  EXPECT_EQ(kp::host::live_allocations(), 0u);
  EXPECT_TRUE(kp::host::misuse().empty());
}

TEST_F(Platform, AllocationFaultsAndMisuseAreSeen) {
  // Makes the second call fail, so first succeeds and second is null.
  kp::host::fail_call("kmem_cache_alloc_trace", 2);
  void* first = kmalloc(64, GFP_KERNEL);
  void* second = kmalloc(64, GFP_KERNEL);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  kfree(first);
  // Freeing the same block again is the one misuse expected so far.
  kfree(first);
  ASSERT_EQ(kp::host::misuse().size(), 1u);

  spinlock_t lock;
  spin_lock_init(&lock);
  unsigned long flags;
  spin_lock_irqsave(&lock, flags);
  void* atomic_ok = kmalloc(8, GFP_ATOMIC);
  // GFP_KERNEL allows sleeping, which is forbidden while the lock holds interrupts off. This adds
  // the second misuse; the GFP_ATOMIC request before it adds none.
  void* sleeping = kmalloc(8, GFP_KERNEL);
  spin_unlock_irqrestore(&lock, flags);
  kfree(atomic_ok);
  kfree(sleeping);
  EXPECT_EQ(kp::host::misuse().size(), 2u);
}

TEST_F(Platform, IrqSaveRestoresTheStateItFound) {
  spinlock_t outer, inner;
  spin_lock_init(&outer);
  spin_lock_init(&inner);
  // Each lock needs its own flags. The inner pair saves "off" and must put "off" back; only the
  // outer flags hold the "on" state.
  unsigned long outer_flags, inner_flags;
  ASSERT_TRUE(kp::host::local_irqs_enabled());
  spin_lock_irqsave(&outer, outer_flags);
  EXPECT_FALSE(kp::host::local_irqs_enabled());
  spin_lock_irqsave(&inner, inner_flags);
  spin_unlock_irqrestore(&inner, inner_flags);
  EXPECT_FALSE(kp::host::local_irqs_enabled());  // still inside the outer section
  EXPECT_TRUE(spin_is_locked(&outer));
  spin_unlock_irqrestore(&outer, outer_flags);
  EXPECT_TRUE(kp::host::local_irqs_enabled());
  EXPECT_FALSE(spin_is_locked(&outer));

  // Unlike the irqsave pair, this one saves nothing, and its unlock turns interrupts on.
  spin_lock_irq(&outer);
  EXPECT_FALSE(kp::host::local_irqs_enabled());
  spin_unlock_irq(&outer);
  EXPECT_TRUE(kp::host::local_irqs_enabled());
  EXPECT_TRUE(kp::host::misuse().empty());
}

TEST_F(Platform, SpinLocksExcludeEachOther) {
  spinlock_t lock;
  spin_lock_init(&lock);
  unsigned long counter = 0;  // plain, so only the lock keeps the increments whole
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      spin_lock(&lock);
      unsigned long seen = counter;
      // Giving up the processor between the read and the write makes a lost update likely if the
      // lock fails to exclude the other threads. Three threads of 20000 rounds must give exactly
      // 60000.
      if (i % 64 == 0) std::this_thread::yield();
      counter = seen + 1;
      spin_unlock(&lock);
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(counter, 60000u);
}

TEST_F(Platform, DelaysAreAccountedNotSlept) {
  udelay(1);
  EXPECT_GE(kp::host::delayed_nanoseconds(), 1000u);
  mdelay(10);
  // The delays add up: 1000 ns from udelay(1) and 10,000,000 from mdelay(10). The upper bound
  // leaves 9000 ns for rounding.
  EXPECT_GE(kp::host::delayed_nanoseconds(), 10'001'000u);
  EXPECT_LT(kp::host::delayed_nanoseconds(), 10'010'000u);
  unsigned long before = jiffies;
  kp::host::advance_jiffies(5);
  EXPECT_EQ(jiffies, before + 5);
}

}  // namespace
