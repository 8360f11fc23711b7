// Splits a fuzz input into a lookup: byte 0 is the buffer size (0 to 70), byte 1 the command line's
// offset within its 16-byte window (low 4 bits) and whether the line runs to the window end (high 4
// bits all set), then a name up to the first NUL (at most 16 bytes), then the command line. The line
// sits in a simulated region of exactly its bytes plus a NUL; a line that runs to the window end is
// filled with word bytes up to it and has no NUL. A read outside the region stops the run.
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
    bool to_window_end = (data[1] & 0xf0) == 0xf0;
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
    size_t bytes = size < readable ? size : readable;
    size_t region = to_window_end ? readable : bytes + 1;
    uint8_t* p = sim::Memory::instance().add(address, region);
    std::memset(p, to_window_end ? 'w' : 0, region);
    std::memcpy(p, data, bytes);
  }
};
