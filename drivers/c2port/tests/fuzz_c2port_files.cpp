// Drives one port's files with arbitrary texts, offsets and counts while the simulated device
// misbehaves in arbitrary ways. Whatever comes in: no access outside the flash or the buffers
// (the sanitizers and the device's own checks), results within their bounds, bytes read equal to
// the device's flash, and the port usable afterwards (its mutex free, interrupts on).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "c2port.h"
#include "kp_host/model.h"
#include "kp_host/mutex.h"
#include "kp_host/sysfs.h"
#include "test_bus.h"

// Called once per process, from the static initializer in LLVMFuzzerTestOneInput.
extern "C" int init_module(void);

namespace {

// Positive value; the flash_data check compares results with its negative.
constexpr long kEfbig = 27;

// Aborting turns a broken rule into a crash, which is how libFuzzer recognises and keeps a failing
// input. It does not depend on NDEBUG as assert would.
void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken: %s\n", what);
  std::abort();
}

// flash_data is missing here because steps 2 and 3 exercise it with offsets and counts.
const char* const kTextFiles[] = {"name",   "flash_blocks_num", "flash_block_size", "flash_size",
                                  "access", "dev_id",           "rev_id",           "flash_access"};
const char* const kWriteFiles[] = {"access", "flash_access", "reset", "flash_erase"};

// Starts from a default Behaviour so that settings from an earlier step do not pile up. The rare
// faults are drawn as one value in 16 or 32. Once the input is used up, a range yields its lowest
// value, so those draws give 0 and the faults switch on.
void misbehave(FuzzedDataProvider& in, c2sim::Device::Behaviour& b) {
  b = c2sim::Device::Behaviour{};
  b.answer_after = in.ConsumeIntegralInRange<unsigned>(0, 24);
  b.silent = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  b.answers_left = in.ConsumeIntegralInRange<long>(-1, 40);
  b.in_busy_reads = in.ConsumeIntegralInRange<unsigned>(0, 22);
  b.in_busy_stuck = in.ConsumeIntegralInRange<int>(0, 15) == 0;
  b.out_ready_reads = in.ConsumeIntegralInRange<unsigned>(0, 3);
  b.out_ready_never = in.ConsumeIntegralInRange<int>(0, 31) == 0;
  b.refuse_command = in.ConsumeBool() ? -1 : in.ConsumeIntegral<uint8_t>();
  b.refuse_parameters = in.ConsumeBool() ? -1 : in.ConsumeIntegral<uint8_t>();
  b.high_value = in.PickValueInArray({1, 2, -1});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The module is started for the first input and stays loaded for all later ones, so each input
  // has to unregister its port before it returns.
  static bool loaded = [] {
    kp::host::reset();
    return init_module() == 0;
  }();
  check(loaded, "module start");
  FuzzedDataProvider in(data, size);

  const u16 block_size = in.ConsumeIntegral<u16>();
  const u16 blocks_num = in.ConsumeIntegral<u16>();
  // Widened before multiplying: two u16 values promote to int, and 65535 * 65535 = 4294836225 does
  // not fit in a 32-bit int.
  const unsigned long declared = static_cast<unsigned long>(block_size) * blocks_num;
  auto bus = std::make_unique<c2test::TestBus>(block_size, blocks_num);
  bus->log_calls(false);
  c2port_device* port = c2port_device_register("fuzz", bus->ops());
  // Exactly 65536 bytes, such as 256 blocks of 256, must still register, and so must a size of
  // zero; 257 * 256 = 65792 must be refused. A refused port leaves nothing to unregister.
  if (declared > 65536) {
    check(IS_ERR(port) && PTR_ERR(port) == -EINVAL, "a flash beyond 16-bit addresses is refused");
    return 0;
  }
  check(!IS_ERR(port), "registration");
  const std::string dir = "c2port/c2port" + std::to_string(port->port_id) + "/";
  const std::string flash_data = dir + "flash_data";

  // Ends after 24 steps or when the input is used up, whichever comes first.
  for (int step = 0; step < 24 && in.remaining_bytes() > 0; step++) {
    // Values 5 to 8 all land in the default branch, so four draws in nine take the usual way in.
    const int op = in.ConsumeIntegralInRange<int>(0, 8);
    std::string out;
    long ret = 0;
    long long offset = 0;
    size_t count = 0;
    switch (op) {
      case 0: {  // a text file written
        const char* file = in.PickValueInArray(kWriteFiles);
        const std::string text = in.ConsumeRandomLengthString(24);
        ret = kp::host::sysfs_write(dir + file, text.data(), text.size());
        check(ret < 0 || ret == static_cast<long>(text.size()), "a write takes all or nothing");
        break;
      }
      case 1: {  // a text file read
        ret = kp::host::sysfs_read(dir + in.PickValueInArray(kTextFiles), out);
        check(ret < static_cast<long>(PAGE_SIZE), "text within the page");
        break;
      }
      case 2:
      case 3: {  // flash_data through the platform's file rules, or straight into the handlers
        const bool raw = op == 3;
        // Half the draws stay around the flash's possible limits, 0 and 65536; the rest span all
        // 64-bit offsets, including extreme negative and positive ones.
        offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<long long>(-300, 66000)
                                  : in.ConsumeIntegral<long long>();
        count = in.ConsumeIntegralInRange<size_t>(0, raw ? 5000 : 70000);
        if (in.ConsumeBool()) {
          ret = raw ? kp::host::sysfs_call_bin_read(flash_data, out, offset, count)
                    : kp::host::sysfs_read(flash_data, out, offset, count);
          check(ret <= 128 && ret <= static_cast<long>(count), "a read moves at most 128 bytes");
          if (ret > 0) {
            // With 65536 bytes declared and an offset of 65500, at most 36 bytes may come back.
            check(offset >= 0 && offset + ret <= static_cast<long long>(declared),
                  "a read stays within the flash");
            // Contents are compared only while the device reports being in sync; the bounds above
            // hold regardless.
            if (bus->device().in_sync())
              for (long i = 0; i < ret; i++)
                check(static_cast<uint8_t>(out[i]) == bus->device().flash()[offset + i],
                      "bytes read are the flash's");
          }
        } else {
          std::vector<char> bytes(count);
          // Bytes drawn after the input has run out are zero, so a large count still gives a full
          // buffer.
          for (auto& b : bytes) b = static_cast<char>(in.ConsumeIntegral<uint8_t>());
          ret = raw ? kp::host::sysfs_call_bin_write(flash_data, bytes.data(), count, offset)
                    : kp::host::sysfs_write(flash_data, bytes.data(), count, offset);
          check(ret <= 128 && ret <= static_cast<long>(count), "a write moves at most 128 bytes");
          if (ret > 0)
            check(offset >= 0 && offset + ret <= static_cast<long long>(declared),
                  "a write stays within the flash");
        }
        check(ret >= 0 || ret == -EBUSY || ret == -EIO || ret == -EINVAL || ret == -kEfbig,
              "flash_data errors");
        break;
      }
      case 4:
        // The new behaviour stays in force for the following steps until this case is drawn again.
        misbehave(in, bus->device().behaviour());
        break;
      default: {  // the usual way in, so that deep states are reached
        const char* steps[][2] = {{"access", "1"}, {"flash_access", "1"}, {"flash_erase", "1"},
                                  {"reset", "1"}};
        const auto& s = steps[in.ConsumeIntegralInRange<int>(0, 3)];
        // The result is ignored because a misbehaving device may make any of these writes fail.
        kp::host::sysfs_write(dir + s[0], std::string(s[1]));
        break;
      }
    }
    // Checked after every step, failed calls included, so that a lock left behind is pinned to the
    // step that left it.
    check(!kp::host::mutex_is_locked(&port->mutex), "the port's mutex is free between calls");
    check(kp::host::local_irqs_enabled(), "interrupts are on between calls");
    for (const auto& v : bus->device().violations()) std::fprintf(stderr, "device: %s\n", v.c_str());
    check(bus->device().violations().empty(), "the device saw only well-formed line traffic");
    check(kp::host::misuse().empty(), "platform services used as they must be");
    bus->device().clear_log();
  }

  // Has to come before the bus is destroyed at return, since the port was registered with a
  // pointer to the record inside it.
  c2port_device_unregister(port);
  check(kp::host::live_class_devices() == 0, "the port's files are gone");
  check(kp::host::live_allocations() == 0, "nothing left allocated");
  kp::host::clear_log();
  return 0;
}
