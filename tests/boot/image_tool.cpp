// Reads and crafts image files for the boot tests, through the same header record and CRC register the
// image build uses, so that the tests never carry a second reader of the format.
//
//   image_tool header IMAGE             prints the setup_header fields the boot driver needs, NAME=VALUE
//   image_tool crc IMAGE                the CRC register over the whole file, its CRC included, must end at 0
//   image_tool mutate KIND IMAGE OUT    a copy whose payload is spoiled one way (spoiled_payload), resealed
//   image_tool short-setup IMAGE OUT    a copy whose setup_sects is one less than the image has, resealed:
//                                       a boot loader then loads setup without its last sector
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>
#include <zlib.h>

#include "boot/boot_params.h"
#include "boot/crc32.h"
#include "boot/elf64.h"
#include "boot/gzip.h"

namespace {

using bytes = std::vector<uint8_t>;

constexpr size_t sector_bytes = 512;
constexpr size_t crc_bytes = 4;
// The members the image build writes carry no optional fields: the deflate body follows the fixed header.
constexpr size_t gzip_fixed_header_bytes = sizeof(gzip_member_header);
constexpr size_t gzip_trailer_bytes = sizeof(gzip_member_trailer);
// The kernel's ELF header and program headers lie in its first page.
constexpr size_t kernel_headers_bytes = 0x1000;

[[noreturn]] void die(const std::string& message) {
  fprintf(stderr, "image_tool: %s\n", message.c_str());
  exit(2);
}

bytes read_file(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) die(std::string("cannot open ") + path);
  bytes data;
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  fclose(f);
  if (data.size() < 0x1f1 + sizeof(setup_header) + crc_bytes) die(std::string(path) + " is too short for an image");
  return data;
}

void write_file(const char* path, const bytes& data) {
  FILE* f = fopen(path, "wb");
  if (!f || fwrite(data.data(), 1, data.size(), f) != data.size() || fclose(f) != 0)
    die(std::string("cannot write ") + path);
}

setup_header header_of(const bytes& image) {
  setup_header h;
  memcpy(&h, image.data() + offsetof(boot_params, hdr), sizeof h);
  if (h.header != setup_header_magic) die("no \"HdrS\" header");
  return h;
}

void put_header(bytes& image, const setup_header& h) {
  memcpy(image.data() + offsetof(boot_params, hdr), &h, sizeof h);
}

// Writes the trailing CRC over everything before it.
void reseal(bytes& image) {
  const size_t body = image.size() - crc_bytes;
  const uint32_t crc = boot::crc32_update(boot::crc32_preset, image.data(), body);
  for (size_t i = 0; i < crc_bytes; ++i) image[body + i] = static_cast<uint8_t>(crc >> (8 * i));
}

bytes deflate_raw(const bytes& in, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
  bytes out(deflateBound(&z, in.size()) + 64);
  z.next_in = const_cast<uint8_t*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) die("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Inflates size bytes at in, a gzip member (window_bits 16 + 15) or a raw deflate body (-15); false
// unless they end as a whole stream.
bool inflate_all(const uint8_t* in, size_t size, int window_bits, bytes& out) {
  z_stream z{};
  if (inflateInit2(&z, window_bits) != Z_OK) die("inflateInit2");
  z.next_in = const_cast<uint8_t*>(in);
  z.avail_in = static_cast<uInt>(size);
  out.clear();
  uint8_t chunk[1 << 16];
  int rc;
  do {
    z.next_out = chunk;
    z.avail_out = sizeof chunk;
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - z.avail_out));
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

bytes inflate_member(const bytes& member) {
  bytes out;
  if (!inflate_all(member.data(), member.size(), 16 + 15, out)) die("the payload does not inflate");
  return out;
}

bool inflate_raw(const uint8_t* in, size_t size, bytes& out) { return inflate_all(in, size, -15, out); }

void append_le32(bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A member of its own around `raw`: the payload's fixed header, the body at level 9, the trailer.
bytes member_around(const bytes& header, const bytes& raw) {
  bytes m = header;
  const bytes body = deflate_raw(raw, 9);
  m.insert(m.end(), body.begin(), body.end());
  append_le32(m, static_cast<uint32_t>(crc32(0, raw.data(), static_cast<uInt>(raw.size()))));
  append_le32(m, static_cast<uint32_t>(raw.size()));
  return m;
}

// From the middle on, the first bit whose flip still inflates to as many bytes, but other ones: only
// the trailer's CRC can tell.
bytes bit_flipped(const bytes& payload) {
  const bytes raw = inflate_member(payload);
  bytes flipped = payload, out;
  for (size_t pos = payload.size() / 2; pos + gzip_trailer_bytes < payload.size(); ++pos) {
    for (int bit = 0; bit < 8; ++bit) {
      flipped[pos] ^= static_cast<uint8_t>(1u << bit);
      if (inflate_raw(flipped.data() + gzip_fixed_header_bytes, flipped.size() - gzip_fixed_header_bytes, out) &&
          out.size() == raw.size() && out != raw)
        return flipped;
      flipped[pos] ^= static_cast<uint8_t>(1u << bit);
    }
  }
  die("no bit flip leaves the deflate stream whole");
}

// The kernel's headers alone with every PT_LOAD entry made PT_NULL, packed again.
bytes without_load_segments(const bytes& header, const bytes& payload) {
  bytes raw = inflate_member(payload);
  if (raw.size() > kernel_headers_bytes) raw.resize(kernel_headers_bytes);
  if (raw.size() < sizeof(elf64_header)) die("the kernel is shorter than an ELF header");
  elf64_header eh;
  memcpy(&eh, raw.data(), sizeof eh);
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    const size_t at = eh.e_phoff + size_t{i} * sizeof(elf64_program_header);
    if (at + sizeof(elf64_program_header) > raw.size()) die("the program headers lie beyond the kernel's first page");
    elf64_program_header ph;
    memcpy(&ph, raw.data() + at, sizeof ph);
    if (ph.p_type == pt_load) ph.p_type = 0;  // PT_NULL
    memcpy(raw.data() + at, &ph, sizeof ph);
  }
  return member_around(header, raw);
}

// A payload spoiled one way. It keeps its place and length, which the loader carries built in.
bytes spoiled_payload(const std::string& kind, const bytes& payload) {
  const bytes header(payload.begin(), payload.begin() + gzip_fixed_header_bytes);
  bytes spoiled;
  if (kind == "bad_magic") {
    spoiled = payload;
    spoiled[offsetof(gzip_member_header, id2)] = gzip_id2 + 1;
  } else if (kind == "bad_block") {  // a final block of the reserved type 3
    spoiled = header;
    spoiled.push_back(0x07);
  } else if (kind == "truncated") {  // stored blocks are longer than the member: the input ends first
    const bytes body = deflate_raw(inflate_member(payload), 0);
    if (header.size() + body.size() <= payload.size()) die("kernel too small for a truncated payload");
    spoiled = header;
    spoiled.insert(spoiled.end(), body.begin(), body.begin() + (payload.size() - header.size()));
  } else if (kind == "not_elf") {
    std::string text;
    for (int i = 0; i < 64; ++i) text += "this is not an ELF file\n";
    spoiled = member_around(header, bytes(text.begin(), text.end()));
  } else if (kind == "name_unterminated") {  // FNAME set and no NUL before the end of the input
    spoiled = header;
    spoiled[offsetof(gzip_member_header, flg)] = gzip_flag_fname;
    spoiled.resize(payload.size(), 'A');
  } else if (kind == "bad_crc") {  // the trailer's CRC-32 damaged
    spoiled = payload;
    spoiled[payload.size() - gzip_trailer_bytes + offsetof(gzip_member_trailer, crc32)] ^= 0x01;
  } else if (kind == "bad_isize") {  // the trailer's ISIZE damaged in its top byte
    spoiled = payload;
    spoiled[payload.size() - gzip_trailer_bytes + offsetof(gzip_member_trailer, isize) + 3] ^= 0x80;
  } else if (kind == "bit_flip") {
    spoiled = bit_flipped(payload);
  } else if (kind == "no_load") {
    spoiled = without_load_segments(header, payload);
  } else {
    die("unknown mutation " + kind);
  }
  if (spoiled.size() > payload.size()) die("spoiled payload longer than the original");
  spoiled.resize(payload.size(), 0);
  return spoiled;
}

int cmd_header(const bytes& image) {
  const setup_header h = header_of(image);
  printf("setup_sects=%u\nsyssize=%#x\nprotected_mode_offset=%#zx\ncode32_start=%#x\npayload_offset=%#x\n"
         "payload_length=%#x\ninit_size=%#x\nhandover_offset=%#x\nkernel_alignment=%#x\nfile_bytes=%#zx\n",
         h.setup_sects, h.syssize, (h.setup_sects + 1) * sector_bytes, h.code32_start, h.payload_offset,
         h.payload_length, h.init_size, h.handover_offset, h.kernel_alignment, image.size());
  return 0;
}

int cmd_crc(const bytes& image) {
  const uint32_t residue = boot::crc32_update(boot::crc32_preset, image.data(), image.size());
  uint32_t stored = 0;
  for (size_t i = 0; i < crc_bytes; ++i) stored |= uint32_t{image[image.size() - crc_bytes + i]} << (8 * i);
  printf("crc stored %#010x, residue over the whole file %#x\n", stored, residue);
  return residue == 0 ? 0 : 1;
}

int cmd_mutate(const std::string& kind, bytes image, const char* out) {
  const setup_header h = header_of(image);
  const size_t at = (h.setup_sects + 1) * sector_bytes + h.payload_offset;
  if (at + h.payload_length + crc_bytes > image.size())
    die("the payload lies outside the file");
  if (h.payload_length < gzip_fixed_header_bytes + gzip_trailer_bytes)
    die("the payload is too short for a gzip member");
  const bytes payload(image.begin() + at, image.begin() + at + h.payload_length);
  const bytes spoiled = spoiled_payload(kind, payload);
  memcpy(image.data() + at, spoiled.data(), spoiled.size());
  reseal(image);
  write_file(out, image);
  return 0;
}

int cmd_short_setup(bytes image, const char* out) {
  setup_header h = header_of(image);
  if (h.setup_sects < 2) die("setup has too few sectors to load it short");
  --h.setup_sects;
  put_header(image, h);
  reseal(image);
  write_file(out, image);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "header" && argc == 3) return cmd_header(read_file(argv[2]));
  if (cmd == "crc" && argc == 3) return cmd_crc(read_file(argv[2]));
  if (cmd == "mutate" && argc == 5) return cmd_mutate(argv[2], read_file(argv[3]), argv[4]);
  if (cmd == "short-setup" && argc == 4) return cmd_short_setup(read_file(argv[2]), argv[3]);
  fprintf(stderr,
          "usage: image_tool header IMAGE | crc IMAGE | mutate KIND IMAGE OUT | short-setup IMAGE OUT\n");
  return 2;
}
