// Feeds arbitrary payloads, and arbitrary kernel images with their program-header tables, to the
// loader's unpacking, laid out as in the loader's copy: output at the arena start, the payload a
// chosen distance above it, then the loader's live data, then more room up to init_size. Whatever
// the input, nothing may be written into the loader's live data, past init_size, or outside the heap;
// a payload the loader refuses ends in one of its messages, and one it accepts leaves every segment's
// file bytes at its destination exactly as a reference placement into a separate buffer does.
//
// Seeds (boot/loader/tests/corpus/unpack): the sample kernel's real payload and a few kernel images.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/boot_params.h"
#include "boot/elf64.h"
#include "boot/gzip.h"
#include "boot/layout.h"
#include "boot/link_words.h"
#include "bootlib/cmdline.h"
#include "loader/unpack.h"
#include "sim/memory.h"

#include <string>

#include <zlib.h>

namespace {

constexpr size_t arena_bytes = 8u << 20;
constexpr size_t live_bytes = 64u << 10;   // the loader's copy above the payload
constexpr size_t upper_bytes = 64u << 10;  // room above the copy within init_size
constexpr uint8_t fill = 0xa5;
constexpr size_t heap_guard = 256;

uint8_t* arena() {
  static uint8_t* a = [] {
    void* p = mmap(reinterpret_cast<void*>(0x40000000), arena_bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) std::abort();
    return static_cast<uint8_t*>(p);
  }();
  return a;
}

// Every message the loader's unpacking may end in.
const char* const messages[] = {
    "Not a gzip file", "header error", "read error", "uncompression error", "crc error", "length error",
    "Unpacked kernel would overwrite its payload", "Kernel is not a valid ELF file",
    "Failed to allocate space for phdrs", "Program headers lie outside the kernel image",
    "Kernel segment lies outside the kernel image", "Kernel segment destination out of range",
    "Kernel has no loadable segment", "Kernel segment destinations overlap",
    "Kernel segments cannot be moved in a safe order",
};

// A gzip member around the image, at zlib's fastest level: the target needs a member the loader
// takes, not a small one.
std::vector<uint8_t> quick_member(const std::vector<uint8_t>& image) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, image.size()) + 64);
  z.next_in = const_cast<Bytef*>(image.data());
  z.avail_in = static_cast<uInt>(image.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

bool known_message(const std::string& m) {
  for (const char* k : messages)
    if (m == k) return true;
  return false;
}

void check_untouched(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != fill) std::abort();
}

// What the member inflates to when nothing overwrites it, read the way the loader reads it; false
// when the deflate stream does not end within the member.
bool reference_inflate(const std::vector<uint8_t>& m, size_t limit, std::vector<uint8_t>& out) {
  gzip_member_header h;
  if (m.size() < sizeof h) return false;
  std::memcpy(&h, m.data(), sizeof h);
  if (!gzip_header_opens_member(h)) return false;
  size_t pos = sizeof h;
  if (h.flg & gzip_flag_fname) {
    while (pos < m.size() && m[pos] != 0) ++pos;
    if (pos++ >= m.size()) return false;
  }
  out.assign(limit, 0);
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<Bytef*>(m.data() + pos);
  z.avail_in = static_cast<uInt>(m.size() - pos);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool image_mode = data[0] & 1;
  const size_t gap = (static_cast<size_t>(data[1]) << 8 | data[2]) * 16;  // up to 1 MiB
  std::vector<uint8_t> member;
  if (image_mode) {
    // The rest is the unpacked kernel image: the magic is forced so placement gets to its table.
    std::vector<uint8_t> image(data + 3, data + size);
    if (image.size() < 4) image.resize(4);
    std::memcpy(image.data(), elf_magic, sizeof elf_magic);
    member = quick_member(image);
  } else {
    member.assign(data + 3, data + size);
  }
  const size_t payload_end = gap + member.size();
  const size_t loader_end = payload_end + live_bytes;
  const size_t init_size = loader_end + upper_bytes;
  if (init_size + 4096 > arena_bytes) return 0;

  uint8_t* a = arena();
  std::memset(a, fill, init_size + 4096);
  if (!member.empty()) std::memcpy(a + gap, member.data(), member.size());
  static std::vector<uint8_t> heap(LOADER_HEAP_BYTES + heap_guard);
  std::memset(heap.data(), fill, heap.size());

  boot_params params{};
  heap_start = heap_end = heap_next = 0;
  heap_live_count = 0;
  unpack_kernel_phys_base = 0x1000000;
  unpack_loader_end = loader_end;
  unpack_init_size = init_size;
  sim::reset();
  params.screen_info.bios_video_mode = 3;
  params.screen_info.text_cols = 80;
  params.screen_info.text_rows = 25;
  sim::TextScreen screen(0xb8000, 80, 25);
  bool halted = sim::expect_halt([&] { unpack_kernel(&params, heap.data(), a + gap, member.size(), a); });
  if (halted && !known_message(screen.row(2))) std::abort();

  // Accepted: the member inflates to an image whose segments now lie at their destinations. (The image
  // may be longer than the distance to the payload's end: bytes before the first segment are not kept.)
  std::vector<uint8_t> image;
  if (!halted) {
    gzip_member_trailer t;
    if (member.size() < sizeof t) std::abort();
    std::memcpy(&t, member.data() + member.size() - sizeof t, sizeof t);
    if (!reference_inflate(member, size_t{t.isize} + 1, image)) std::abort();
    elf64_header h;
    if (image.size() < sizeof h) std::abort();
    std::memcpy(&h, image.data(), sizeof h);
    for (uint16_t i = 0; i < h.e_phnum; ++i) {
      elf64_program_header ph;
      std::memcpy(&ph, image.data() + h.e_phoff + i * sizeof ph, sizeof ph);
      if (ph.p_type != pt_load || ph.p_filesz == 0) continue;
      if (std::memcmp(a + (ph.p_paddr - 0x1000000), image.data() + ph.p_offset, ph.p_filesz) != 0) std::abort();
    }
  }

  // A raw member that inflated completely (the heap is empty again only after inflation) and is no
  // ELF image must lie in the output exactly as zlib alone inflates it: in-place inflation must never
  // have read a byte it had overwritten.
  std::vector<uint8_t> want;
  if (!image_mode && halted && heap_live_count == 0 && reference_inflate(member, payload_end, want) &&
      !(want.size() >= 4 && std::memcmp(want.data(), elf_magic, sizeof elf_magic) == 0)) {
    if (!want.empty() && std::memcmp(a, want.data(), want.size()) != 0) std::abort();
  }

  check_untouched(a + payload_end, live_bytes);
  check_untouched(a + init_size, 4096);
  check_untouched(heap.data() + LOADER_HEAP_BYTES, heap_guard);
  boot_params_ptr = nullptr;
  return 0;
}
