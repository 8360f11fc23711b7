#include "loader/unpack.h"

#include <zlib.h>

#include "boot/boot_params.h"
#include "boot/elf64.h"
#include "boot/gzip.h"
#include "boot/layout.h"
#include "boot/link_words.h"
#include "bootlib/cmdline.h"
#include "bootlib/serial.h"
#include "bootlib/string.h"
#include "loader/console.h"
#include "loader/output_range.h"
#include "loader/placement.h"

uint64_t heap_start;
uint64_t heap_end;
uint64_t heap_next;
uint32_t heap_live_count;

namespace {

constexpr int raw_deflate_window_bits = -15;
constexpr unsigned long refill_bytes = 0x4000;
// Output of one inflate step: the CRC runs over each step's output while it is still in the cache.
constexpr uint64_t step_bytes = 256u << 10;

// zlib's allocator callbacks: the stream's state and window come from the loader heap.
voidpf zlib_alloc(voidpf, uInt items, uInt size) {
  uint64_t bytes = static_cast<uint64_t>(items) * size;
  if (bytes > 0x7fffffff) return Z_NULL;
  return heap_alloc(static_cast<int32_t>(bytes));
}

void zlib_free(voidpf, voidpf block) { heap_release(block); }

void clear_unset_boot_fields(boot_params* params) {
  if (params->sentinel == 0) return;
  auto* bytes = reinterpret_cast<uint8_t*>(params);
  for (const auto& r : sentinel_clear_ranges) boot::memset(bytes + r.first, 0, r.last - r.first + 1u);
}

// True when [offset, offset + length) lies inside [0, limit).
bool inside(uint64_t offset, uint64_t length, uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

}  // namespace

void* heap_alloc(int32_t size) {
  if (size < 0) return nullptr;
  uint64_t p = heap_next != 0 ? heap_next : heap_start;
  p = (p + 3) & ~uint64_t{3};
  heap_next = p + static_cast<uint64_t>(size);
  if (heap_end != 0 && heap_next >= heap_end) return nullptr;
  ++heap_live_count;
  return reinterpret_cast<void*>(p);
}

void heap_release(void*) {
  if (--heap_live_count == 0) heap_next = heap_start;
}

int no_more_input(void*, unsigned long) { return -1; }

namespace {

// The distance by which every segment's file bytes lie above their destination, when it is the same
// for all of them (as in a usual link: the headers first, then the segments a page or more up);
// 0 when it is not, or when the first bytes do not hold the ELF header and the whole program header
// table.
uint64_t common_shift(const uint8_t* head, uint64_t head_bytes, uint64_t phys_base) {
  elf64_header h;
  if (head_bytes < sizeof h) return 0;
  boot::memcpy(&h, head, sizeof h);
  if (!elf_has_magic(h) || !inside(h.e_phoff, uint64_t{h.e_phnum} * sizeof(elf64_program_header), head_bytes))
    return 0;
  uint64_t shift = 0;
  for (uint16_t i = 0; i < h.e_phnum; ++i) {
    elf64_program_header ph;
    boot::memcpy(&ph, head + h.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type != pt_load || ph.p_filesz == 0) continue;
    uint64_t to = ph.p_paddr - phys_base;
    if (ph.p_paddr < phys_base || ph.p_offset <= to) return 0;
    if (shift != 0 && ph.p_offset - to != shift) return 0;
    shift = ph.p_offset - to;
  }
  return shift;
}

}  // namespace

unpacked_image read_gzip_member(const uint8_t* input, uint64_t input_length, uint8_t* output, uint8_t* head,
                                uint64_t phys_base) {
  auto* stream = static_cast<z_stream*>(heap_alloc(sizeof(z_stream)));
  if (!stream) fatal_halt("Out of memory while allocating z_stream");
  boot::memset(stream, 0, sizeof *stream);
  stream->zalloc = zlib_alloc;
  stream->zfree = zlib_free;
  // The inflater's state is allocated here, through the heap callbacks, so that running out of heap
  // is reported before anything of the payload is looked at.
  int rc = inflateInit2(stream, raw_deflate_window_bits);
  if (rc == Z_MEM_ERROR) fatal_halt("Out of memory while allocating workspace");
  if (rc != Z_OK) fatal_halt("uncompression error");

  if (input_length < sizeof(gzip_member_header)) fatal_halt("Not a gzip file");
  gzip_member_header header;
  boot::memcpy(&header, input, sizeof header);
  if (!gzip_header_opens_member(header)) fatal_halt("Not a gzip file");
  const uint8_t* next = input + sizeof header;
  uint64_t left = input_length - sizeof header;
  if (header.flg & gzip_flag_fname) {
    for (;;) {
      if (left == 0) fatal_halt("header error");
      --left;
      if (*next++ == 0) break;
    }
  }

  // zlib's counts are 32 bits wide: the input is handed over in pieces of at most 4 GiB - 1.
  auto feed = [&] {
    uInt piece = left > 0xffffffffu ? 0xffffffffu : static_cast<uInt>(left);
    stream->next_in = const_cast<Bytef*>(next);
    stream->avail_in = piece;
    next += piece;
    left -= piece;
  };
  // The output may grow only into the bytes of the payload already read: its room ends at the first
  // unread byte. The loader's build places the payload so that the room never runs out.
  auto room_before_unread = [&](const uint8_t* to) -> uint64_t {
    uint64_t out = reinterpret_cast<uint64_t>(to);
    uint64_t unread = reinterpret_cast<uint64_t>(stream->next_in);
    if (unread <= out) fatal_halt("Unpacked kernel would overwrite its payload");
    return unread - out;
  };
  uint64_t produced = 0;  // bytes unpacked so far: the offset in the image of the next one
  uint32_t crc = 0;
  bool ended = false;
  // One inflate step of at most `most` bytes into `to`; the CRC runs over them while they are in the
  // cache.
  auto step = [&](uint8_t* to, uint64_t most, bool in_output) {
    if (stream->avail_in == 0) {
      if (left != 0) {
        feed();
      } else {
        int r = no_more_input(const_cast<uint8_t*>(input), refill_bytes);
        if (r < 0) fatal_halt("read error");
        next = input;
        left = static_cast<uint64_t>(r);
        feed();
      }
    }
    if (in_output) {
      uint64_t room = room_before_unread(to);
      if (room < most) most = room;
    }
    if (most > step_bytes) most = step_bytes;
    stream->next_out = to;
    stream->avail_out = static_cast<uInt>(most);
    int r = inflate(stream, Z_NO_FLUSH);
    uint64_t written = static_cast<uint64_t>(stream->next_out - to);
    crc = static_cast<uint32_t>(crc32(crc, to, static_cast<uInt>(written)));
    produced += written;
    if (r == Z_STREAM_END) ended = true;
    else if (r != Z_OK) fatal_halt("uncompression error");
    return written;
  };

  feed();
  // The headers first, into their own buffer: when every segment lies the same distance above its
  // destination, the rest inflates straight to the destinations and no segment has to move.
  while (!ended && produced < unpacked_head_bytes) step(head + produced, unpacked_head_bytes - produced, false);
  const uint64_t head_bytes = produced;
  const uint64_t shift = common_shift(head, head_bytes, phys_base);
  uint8_t* out = output;
  if (head_bytes > shift) {
    // The image from `shift` on lies at output; what the head holds of it goes there first.
    uint64_t keep = head_bytes - shift;
    if (room_before_unread(output) < keep) fatal_halt("Unpacked kernel would overwrite its payload");
    boot::memcpy(output, head + shift, keep);
    out += keep;
  } else {
    // The bytes between the headers and the first segment are not kept.
    uint8_t discard[unpacked_head_bytes];
    while (!ended && produced < shift) {
      uint64_t most = shift - produced;
      step(discard, most < sizeof discard ? most : sizeof discard, false);
    }
  }
  while (!ended) out += step(out, ~uint64_t{0}, true);

  // The trailer follows the deflate stream: the unpacked image must be what was packed.
  gzip_member_trailer trailer;
  uint64_t after = stream->avail_in + left;
  if (after < sizeof trailer) fatal_halt("read error");
  boot::memcpy(&trailer, stream->next_in, sizeof trailer);
  if (trailer.crc32 != crc) fatal_halt("crc error");
  if (trailer.isize != static_cast<uint32_t>(produced)) fatal_halt("length error");

  inflateEnd(stream);
  heap_release(stream);
  return {produced, shift, head, head_bytes};
}

void place_elf_segments(uint8_t* output, const unpacked_image& image, const placement_bounds& bounds) {
  const uint64_t image_bytes = image.bytes;
  // The first segment's destination may cover the header: work on a copy.
  elf64_header header;
  if (image_bytes < sizeof header) fatal_halt("Kernel is not a valid ELF file");
  boot::memcpy(&header, image.head, sizeof header);
  if (!elf_has_magic(header)) fatal_halt("Kernel is not a valid ELF file");

  // Each entry is taken to be one record long: e_phentsize is not read.
  uint64_t phoff = header.e_phoff;
  uint16_t phnum = header.e_phnum;
  uint64_t table_bytes = phnum * sizeof(elf64_program_header);
  auto* table = static_cast<elf64_program_header*>(heap_alloc(static_cast<int32_t>(table_bytes)));
  if (!table) fatal_halt("Failed to allocate space for phdrs");
  auto* moves = static_cast<segment_move*>(heap_alloc(static_cast<int32_t>(phnum * sizeof(segment_move))));
  if (!moves) fatal_halt("Failed to allocate space for phdrs");
  if (!inside(phoff, table_bytes, image_bytes)) fatal_halt("Program headers lie outside the kernel image");
  // The segment moves may overwrite the table itself. With a shift, the head holds the whole table.
  boot::memcpy(table, image.shift ? image.head + phoff : output + phoff, table_bytes);

  unsigned count = 0;
  for (uint16_t i = 0; i < phnum; ++i) {
    const elf64_program_header& ph = table[i];
    if (ph.p_type != pt_load || ph.p_filesz == 0) continue;
    if (!inside(ph.p_offset, ph.p_filesz, image_bytes)) fatal_halt("Kernel segment lies outside the kernel image");
    uint64_t to = ph.p_paddr - bounds.phys_base;
    bool below_loader = inside(to, ph.p_filesz, bounds.payload_end);
    bool above_loader = to >= bounds.loader_end && inside(to, ph.p_filesz, bounds.init_size);
    if (ph.p_paddr < bounds.phys_base || !(below_loader || above_loader))
      fatal_halt("Kernel segment destination out of range");
    // With a shift, every segment's source is its destination already.
    moves[count++] = {ph.p_offset - image.shift, to, ph.p_filesz};
  }
  // Jumping to the output address would start the raw ELF header.
  if (count == 0) fatal_halt("Kernel has no loadable segment");
  if (destinations_overlap(moves, count)) fatal_halt("Kernel segment destinations overlap");
  order_segment_moves(moves, count);
  if (!moves_in_safe_order(moves, count)) fatal_halt("Kernel segments cannot be moved in a safe order");
  for (unsigned i = 0; i < count; ++i) loader_move(output + moves[i].to, output + moves[i].from, moves[i].bytes);
  heap_release(moves);
  heap_release(table);
}

void start_console(boot_params* params) {
  boot_params_ptr = params;
  clear_unset_boot_fields(params);
  console_setup_screen(params->screen_info);
  parse_console_options();
}

uint8_t* unpack_kernel(boot_params* params, uint8_t* heap, const uint8_t* input, uint64_t input_length,
                       uint8_t* output) {
  start_console(params);

  heap_start = reinterpret_cast<uint64_t>(heap);
  heap_end = heap_start + LOADER_HEAP_BYTES;

  // check_output_range has run the same tests before the self-copy; they hold here for any caller.
  halt_on_output_fault(find_output_address_fault(reinterpret_cast<uint64_t>(output)));

  uint8_t head[unpacked_head_bytes];
  unpacked_image unpacked = read_gzip_member(input, input_length, output, head, unpack_kernel_phys_base);
  // The payload is used up; above its end lie the loader's live code and data.
  placement_bounds bounds = {unpack_kernel_phys_base,
                             static_cast<uint64_t>(input + input_length - output), unpack_loader_end,
                             unpack_init_size};
  place_elf_segments(output, unpacked, bounds);
  return output;
}
