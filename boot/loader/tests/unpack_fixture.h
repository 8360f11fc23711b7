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

#include "boot/elf64.h"
#include "boot/gzip.h"
#include "boot/layout.h"
#include "boot/link_words.h"
#include "boot_test.h"
#include "loader/console.h"
#include "loader/unpack.h"
#include "payload_plan.h"
#include "sim/memory.h"

namespace fixture {

constexpr uint64_t phys_base = 0x1000000;

struct Segment {
  uint32_t type;
  uint64_t offset, paddr, filesz, memsz;
};

// A record read from or written into a byte buffer at a file offset.
template <typename T>
T get(const std::vector<uint8_t>& b, size_t at) {
  T v;
  std::memcpy(&v, &b[at], sizeof v);
  return v;
}
template <typename T>
void put(std::vector<uint8_t>& b, size_t at, const T& v) {
  std::memcpy(&b[at], &v, sizeof v);
}

inline elf64_header elf_header_of(const std::vector<uint8_t>& image) { return get<elf64_header>(image, 0); }

// An ELF64 image of total bytes: a recognisable byte pattern, the header, and the program header
// table at phoff (phnum entries; the table given may be shorter, the rest are zero).
inline std::vector<uint8_t> elf_image(const std::vector<Segment>& segs, size_t total, uint64_t phoff = 64,
                                      std::optional<uint16_t> phnum = std::nullopt) {
  std::vector<uint8_t> b(total);
  for (size_t i = 0; i < total; ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251 + 3);
  elf64_header h{};
  std::memcpy(h.e_ident, elf_magic, sizeof elf_magic);
  h.e_ident[elf_ident_class] = elf_class_64;
  h.e_ident[elf_ident_data] = elf_data_lsb;
  h.e_ident[elf_ident_version] = elf_version_current;
  h.e_type = elf_type_exec;
  h.e_machine = elf_machine_x86_64;
  h.e_version = elf_version_current;
  h.e_entry = phys_base;
  h.e_phoff = phoff;
  h.e_ehsize = sizeof(elf64_header);
  h.e_phentsize = sizeof(elf64_program_header);
  h.e_phnum = phnum.value_or(static_cast<uint16_t>(segs.size()));
  if (total >= sizeof h) put(b, 0, h);
  for (size_t i = 0; i < segs.size(); ++i) {
    size_t p = phoff + i * sizeof(elf64_program_header);
    if (p + sizeof(elf64_program_header) > total) break;
    elf64_program_header ph{};
    ph.p_type = segs[i].type;
    ph.p_offset = segs[i].offset;
    ph.p_vaddr = segs[i].paddr;
    ph.p_paddr = segs[i].paddr;
    ph.p_filesz = segs[i].filesz;
    ph.p_memsz = segs[i].memsz;
    put(b, p, ph);
  }
  return b;
}

// What placement must leave: every segment's file bytes, as the unpacked image holds them, at its
// destination; the other bytes as the image left them.
inline std::vector<uint8_t> placed(const std::vector<uint8_t>& image, const std::vector<Segment>& segs) {
  std::vector<uint8_t> out = image;
  for (const auto& s : segs) {
    if (s.type != pt_load) continue;
    if (out.size() < s.paddr - phys_base + s.filesz) out.resize(s.paddr - phys_base + s.filesz);
    std::memcpy(&out[s.paddr - phys_base], &image[s.offset], s.filesz);
  }
  return out;
}

inline std::vector<uint8_t> gzip(const std::vector<uint8_t>& data) { return plan::gzip_member(data); }

// The member with a file name field (FNAME) after its fixed header.
inline std::vector<uint8_t> with_name(std::vector<uint8_t> member, const std::string& name) {
  member[offsetof(gzip_member_header, flg)] |= gzip_flag_fname;
  const long fixed = sizeof(gzip_member_header);
  member.insert(member.begin() + fixed, name.begin(), name.end());
  member.insert(member.begin() + fixed + static_cast<long>(name.size()), uint8_t{0});
  return member;
}

// A raw deflate body wrapped in a fixed gzip header with the given flags, without a trailer.
inline std::vector<uint8_t> header_only(uint8_t flags = 0) {
  gzip_member_header h{gzip_id1, gzip_id2, gzip_cm_deflate, flags, 0, 0, gzip_os_unix};
  std::vector<uint8_t> m(sizeof h);
  put(m, 0, h);
  return m;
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
