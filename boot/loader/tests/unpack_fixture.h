// Fixtures for the unpacking tests: kernel images built from a table of program headers, gzip
// members around them, and an output arena in which the payload lies above the output as in the
// loader's copy.
#pragma once

#include <zlib.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "boot/layout.h"
#include "boot_test.h"
#include "loader/console.h"
#include "loader/unpack.h"
#include "payload_plan.h"
#include "sim/memory.h"

namespace fixture {

constexpr uint64_t phys_base = 0x1000000;
constexpr uint32_t pt_load = 1, pt_note = 4;

struct Segment {
  uint32_t type;
  uint64_t offset, paddr, filesz, memsz;
};

inline void put64(std::vector<uint8_t>& b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
inline void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }

// An ELF64 image of total bytes: a recognisable byte pattern, the header, and the program header
// table at phoff (phnum entries; the table given may be shorter, the rest are zero).
inline std::vector<uint8_t> elf_image(const std::vector<Segment>& segs, size_t total, uint64_t phoff = 64,
                                      std::optional<uint16_t> phnum = std::nullopt) {
  std::vector<uint8_t> b(total);
  for (size_t i = 0; i < total; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251 + 3);
  std::memcpy(b.data(), "\x7f" "ELF\x02\x01\x01", 7);
  put64(b, 0x18, phys_base);
  put64(b, 0x20, phoff);
  put16(b, 0x36, 56);
  put16(b, 0x38, phnum.value_or(static_cast<uint16_t>(segs.size())));
  for (size_t i = 0; i < segs.size(); ++i) {
    size_t p = phoff + i * 56;
    if (p + 56 > total) break;
    std::memset(&b[p], 0, 56);
    put32(b, p, segs[i].type);
    put64(b, p + 0x08, segs[i].offset);
    put64(b, p + 0x10, segs[i].paddr);
    put64(b, p + 0x18, segs[i].paddr);
    put64(b, p + 0x20, segs[i].filesz);
    put64(b, p + 0x28, segs[i].memsz);
  }
  return b;
}

// What placement must leave: the moves done one after another, front to back.
inline std::vector<uint8_t> placed(std::vector<uint8_t> image, const std::vector<Segment>& segs) {
  for (const auto& s : segs) {
    if (s.type != pt_load) continue;
    for (uint64_t i = 0; i < s.filesz; ++i) image[s.paddr - phys_base + i] = image[s.offset + i];
  }
  return image;
}

inline std::vector<uint8_t> gzip(const std::vector<uint8_t>& data) { return plan::gzip_member(data); }

// The member with a file name field (FNAME) after its fixed header.
inline std::vector<uint8_t> with_name(std::vector<uint8_t> member, const std::string& name) {
  member[3] |= 0x08;
  member.insert(member.begin() + 10, name.begin(), name.end());
  member.insert(member.begin() + 10 + static_cast<long>(name.size()), uint8_t{0});
  return member;
}

// A raw deflate body wrapped in a fixed gzip header with the given flags, without a trailer.
inline std::vector<uint8_t> header_only(uint8_t flags = 0) {
  return {0x1f, 0x8b, 0x08, flags, 0, 0, 0, 0, 0, 3};
}

// Output addresses must lie below the loader's limit (far below where the host maps its heap), so
// the arena is mapped low, where sanitizer builds keep application memory too.
inline uint8_t* map_arena(size_t bytes = 16u << 20) {
  void* p = mmap(reinterpret_cast<void*>(0x40000000), bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == MAP_FAILED) std::abort();
  return static_cast<uint8_t*>(p);
}

class UnpackTest : public BootTest {
 protected:
  static constexpr size_t arena_bytes = 16u << 20;
  static constexpr uint8_t arena_fill = 0xee;
  // The loader's copy (code, data, heap, stack, page tables) ends here; init_size is the arena.
  static constexpr size_t loader_end = 12u << 20;

  void SetUp() override {
    BootTest::SetUp();
    arena = map_arena();
    std::memset(arena, arena_fill, arena_bytes);
    heap.assign(LOADER_HEAP_BYTES + 64, 0xcc);
    heap_start = heap_end = heap_next = 0;
    heap_live_count = 0;
    unpack_kernel_phys_base = phys_base;
    unpack_loader_end = loader_end;
    unpack_init_size = arena_bytes;
    params.screen_info.bios_video_mode = 3;
    params.screen_info.text_cols = 80;
    params.screen_info.text_rows = 25;
    screen.emplace(0xb8000, 80, 25);
  }
  void TearDown() override {
    munmap(arena, arena_bytes);
    BootTest::TearDown();
  }

  void again() {
    TearDown();
    SetUp();
  }
  // Puts the member gap bytes above the output and runs unpack_kernel; true when it halted.
  bool run(const std::vector<uint8_t>& member, size_t gap, uint8_t* output = nullptr) {
    if (!output) output = arena;
    std::memcpy(arena + gap, member.data(), member.size());
    payload = arena + gap;
    payload_bytes = member.size();
    returned = nullptr;
    return sim::expect_halt([&] { returned = unpack_kernel(&params, heap.data(), payload, member.size(), output); });
  }
  // The message of a fatal halt that started with the cursor at the top left.
  std::string message() const { return screen->row(2); }
  bool framed() const { return screen->row(0).empty() && screen->row(4) == " -- System halted"; }

  uint8_t* arena = nullptr;
  uint8_t* payload = nullptr;
  size_t payload_bytes = 0;
  uint8_t* returned = nullptr;
  std::vector<uint8_t> heap;
  std::optional<sim::TextScreen> screen;
};

}  // namespace fixture
