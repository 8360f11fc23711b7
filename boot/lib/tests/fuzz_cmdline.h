// Splits a fuzz input into a lookup: byte 0 is the buffer size (0 to 70), byte 1 the command line's
// offset within its 16-byte window start, then a name up to the first NUL (at most 16 bytes), then the
// command line. The line is placed at its address in simulated memory in a region that ends exactly at
// the window end and is filled there with word bytes, so that a scan that runs off the window faults.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "boot/boot_params.h"
#include "bootlib/cmdline.h"
#include "sim/memory.h"
#include "sim/ports.h"

struct FuzzCommandLine {
  int32_t buffer_size = 0;
  uint64_t address = 0;
  std::string name;

  FuzzCommandLine(const uint8_t* data, size_t size) {
    sim::reset();
    if (size < 2) return;
    buffer_size = data[0] % 71;
    address = 0x40000 + (data[1] & 0xf);
    data += 2;
    size -= 2;
    while (size > 0 && *data != 0 && name.size() < 16) {
      name += static_cast<char>(*data++);
      --size;
    }
    if (size > 0 && *data == 0) {
      ++data;
      --size;
    }
    size_t readable = 0x10000 - (address & 0xf);
    uint8_t* p = sim::Memory::instance().add(address, readable);
    std::memset(p, 'w', readable);
    std::memcpy(p, data, size < readable ? size : readable);
  }
};
