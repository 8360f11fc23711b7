// Fixture for the steps before the hand-over (graphics, option ROMs, relocation, exit from boot
// services): the stub's firmware fixture with a boot_params record, and pool buffers that a test
// says are handed on to the kernel proper (records on the setup_data list, the final memory map).
// Those are checked to be allocated and then given back to the simulation before the leak check.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "sim/uefi_devices.h"
#include "uefi_fixture.h"

class HandoffTest : public UefiTest {
 protected:
  void SetUp() override {
    UefiTest::SetUp();
    params = {};
    kept_pool.clear();
  }
  void TearDown() override {
    for (const void* p : kept_pool)
      if (fw->free_pool(const_cast<void*>(p)) != efi_success) ADD_FAILURE() << "kept pool buffer " << p << " is not allocated";
    kept_pool.clear();
    UefiTest::TearDown();
  }

  // The console's text with each carriage return and line feed pair as one line feed.
  std::string printed() const {
    std::string s = console(), out;
    for (size_t i = 0; i < s.size(); ++i)
      if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
    return out;
  }

  // The pool buffer at address stays allocated on purpose.
  void keep_pool(uint64_t address) { kept_pool.push_back(reinterpret_cast<const void*>(address)); }

  // The records of the setup_data list, in order.
  std::vector<const setup_data*> setup_data_list() const {
    std::vector<const setup_data*> out;
    for (uint64_t at = params.hdr.setup_data; at != 0 && out.size() < 64;) {
      out.push_back(reinterpret_cast<const setup_data*>(at));
      at = out.back()->next;
    }
    return out;
  }

  boot_params params;
  std::vector<const void*> kept_pool;
};
