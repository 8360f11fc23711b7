// Shared by the UEFI stub's fuzz targets: a byte reader over the fuzz input, and a simulated
// firmware with an access record set up as the entries and fill_firmware_access leave it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "efi/firmware.h"
#include "sim/memory.h"
#include "sim/uefi.h"

class FuzzBytes {
 public:
  FuzzBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t take(size_t bytes) {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes && at_ < size_; ++i) v |= uint64_t{data_[at_++]} << (8 * i);
    return v;
  }
  uint8_t byte() { return static_cast<uint8_t>(take(1)); }
  bool empty() const { return at_ >= size_; }
  const uint8_t* rest() const { return data_ + at_; }
  size_t rest_size() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

struct FuzzFirmware {
  FuzzFirmware() {
    sim::reset();
    fw = std::make_unique<sim::UefiFirmware>();
    access.image_handle = fw->image_handle();
    access.system_table = reinterpret_cast<uintptr_t>(fw->system_table());
    access.thunk_address = reinterpret_cast<uintptr_t>(&firmware_call);
    if (!activate_firmware_access(&access)) __builtin_trap();
  }
  ~FuzzFirmware() {
    fw.reset();
    sim::reset();
  }
  // Stops the run when the stub misused the firmware or left something behind.
  void check_clean(const std::vector<sim::UefiFirmware::PageBlock>& handed_on = {}) const {
    if (!fw->misuse().empty() || !fw->leaks(handed_on).empty()) __builtin_trap();
  }

  std::unique_ptr<sim::UefiFirmware> fw;
  firmware_access access = {};
};
