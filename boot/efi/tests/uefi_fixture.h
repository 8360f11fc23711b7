// Fixture for host tests of the UEFI stub: a fresh simulated firmware per test, an access record
// filled the way the entries and fill_firmware_access fill it, and a tear-down that checks what the
// stub left behind: every pool buffer freed, every file closed, every page block released unless the
// test said it is handed on, and no misuse of the firmware.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "efi/firmware.h"
#include "efi/memory.h"
#include "sim/memory.h"
#include "sim/uefi.h"

// Names a case of a parameterised test after its `what` text: the words capitalised and run together,
// other characters dropped ("no pool for the handles" gives NoPoolForTheHandles).
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string out;
  bool word_start = true;
  for (const char* p = info.param.what; *p != '\0'; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (!std::isalnum(ch)) {
      word_start = true;
      continue;
    }
    out += static_cast<char>(word_start ? std::toupper(ch) : ch);
    word_start = false;
  }
  return out;
}

// Prints a case as its `what` text in test listings and failure messages.
#define PRINTS_AS_WHAT(Case) \
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class UefiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::reset();
    fw = std::make_unique<sim::UefiFirmware>();
    access = {};
    access.image_handle = fw->image_handle();
    access.system_table = reinterpret_cast<uintptr_t>(fw->system_table());
    access.thunk_address = reinterpret_cast<uintptr_t>(&firmware_call);
    ASSERT_TRUE(activate_firmware_access(&access));
  }

  void TearDown() override {
    check_clean();
    active_access = nullptr;
    active_system_table = nullptr;
    fw.reset();
    sim::reset();
  }

  // The leak and misuse check, also usable between the runs of one test.
  void check_clean() {
    for (const std::string& m : fw->misuse()) ADD_FAILURE() << "firmware misuse: " << m;
    for (const std::string& l : fw->leaks(handed_on)) ADD_FAILURE() << "left behind: " << l;
  }

  // Test memory that the stub reaches through its physical-memory seam at its host address (records
  // of a boot loader, maps built by hand); the tear-down's reset forgets it.
  static void reachable(const void* host, size_t bytes) { sim::Memory::instance().add_host(host, bytes); }

  // The page block at address (of size bytes) stays allocated on purpose: it is handed on.
  void hand_on(uint64_t address, uint64_t size) {
    handed_on.push_back({address, (size + efi_page_bytes - 1) / efi_page_bytes});
  }

  // The messages as the stub's code writes them: the console output with the carriage return that
  // goes before each line feed taken out again (fw->console_text() has the raw output).
  std::string console() const {
    std::string raw = fw->console_text(), out;
    for (size_t i = 0; i < raw.size(); ++i)
      if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) out += raw[i];
    return out;
  }

  std::unique_ptr<sim::UefiFirmware> fw;
  firmware_access access;
  std::vector<sim::UefiFirmware::PageBlock> handed_on;
};
