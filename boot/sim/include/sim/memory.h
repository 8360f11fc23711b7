// Simulated physical memory for host tests: a test registers the regions that exist (a text screen,
// a command line, a boot_params record), and any access outside them stops the test with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class Memory {
 public:
  static Memory& instance();

  // Adds a zero-filled region of size bytes at physical address base and returns its host bytes.
  uint8_t* add(uint64_t base, size_t size);
  // The same, for a region that takes precedence over the regions added before it that it overlaps
  // (a larger text memory over a default screen).
  uint8_t* add_in_front(uint64_t base, size_t size);
  // Forgets the region that starts at base, if there is one.
  void remove(uint64_t base);
  void reset();
  // Host pointer for [addr, addr + len), or null when that range is not inside one region. Where
  // regions overlap, the first added answers, unless a later one was added in front; host ranges
  // answer after every region.
  uint8_t* find(uint64_t addr, size_t len) const;

  // Host memory reached at its own address: what a simulated firmware hands over as pointers (its
  // tables, protocol records, pool buffers). Removing forgets the range that starts at host.
  void add_host(const void* host, size_t size);
  void remove_host(const void* host);

 private:
  struct Region {
    uint64_t base;
    std::vector<uint8_t> bytes;
  };
  struct HostRange {
    uint64_t base;
    size_t size;
  };
  std::vector<std::unique_ptr<Region>> regions_;
  std::vector<HostRange> host_ranges_;
};

// Places a NUL-terminated string in simulated memory at addr (a region of exactly its size).
void place_string(uint64_t addr, const std::string& s);

// An 80x25-style text screen in simulated memory: cells of character and attribute bytes.
class TextScreen {
 public:
  TextScreen(uint64_t base, int cols, int rows, uint8_t attribute = 0x07);
  char char_at(int x, int y) const { return static_cast<char>(cells_[2 * (x + cols_ * y)]); }
  uint8_t attr_at(int x, int y) const { return cells_[2 * (x + cols_ * y) + 1]; }
  void set(int x, int y, char c, uint8_t attribute);
  std::string row(int y) const;  // the row's characters, trailing spaces removed
  int cols() const { return cols_; }
  int rows() const { return rows_; }

 private:
  uint8_t* cells_;
  int cols_, rows_;
};

// Runs fn; true when it ended in hw::halt_forever.
bool expect_halt(const std::function<void()>& fn);
// The halt: back to the innermost expect_halt (the host hw::halt_forever); aborts outside one.
[[noreturn]] void halt();

// Resets the port bus and the memory map.
void reset();

}  // namespace sim
