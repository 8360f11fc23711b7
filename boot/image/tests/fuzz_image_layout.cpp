// Feeds arbitrary setup programs, loader parts and layout files to the image assembly: it must either
// refuse with a message or produce a file whose sizes agree with its fields and whose CRC residue is 0,
// and it must never read outside the pieces it is given (ASan watches).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "boot/pe_coff.h"
#include "crc32.h"
#include "image_layout.h"

namespace {

uint32_t take32(const uint8_t*& p, size_t& n) {
  uint32_t v = 0;
  for (int i = 0; i < 4 && n; ++i, ++p, --n) v |= uint32_t{*p} << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  size_t n = size;
  image::setup_program setup;
  image::loader_part loader;
  // Header words of the input give the pieces' layout quantities.
  setup.pe_header_offset = take32(p, n) & 0x1ff;
  setup.release_offset = take32(p, n) & 0x1ffff;
  setup.bss_end = take32(p, n) & 0x1ffff;
  loader.payload_offset = take32(p, n) & 0xffff;
  loader.payload_length = take32(p, n);
  loader.loader_copy_offset = take32(p, n);
  loader.loader_span_bytes = take32(p, n);
  loader.kernel_run_span = take32(p, n);
  const uint32_t split = take32(p, n);
  // Piece sizes come from the input too, their bytes from the rest of it, repeated, so that short
  // inputs already make pieces of realistic size.
  const size_t setup_size = take32(p, n) % 0x11000;
  const size_t loader_size = take32(p, n) % 0x8000;
  auto fill = [&](std::vector<uint8_t>& v, size_t count, size_t from) {
    v.resize(count);
    for (size_t i = 0; i < count; ++i) v[i] = n ? p[(from + i) % n] : 0;
  };
  fill(setup.bytes, setup_size, 0);
  fill(loader.bytes, loader_size, split);
  // Most inputs fail the first checks; these bits of `split` make the pieces plausible so that the
  // assembly itself runs: a setup program with its magic, signature, room and release string ...
  const size_t sb = setup.bytes.size();
  if (split & 0x80000000u && sb >= 0x270 && sb < 0x10000) {
    memcpy(setup.bytes.data() + offsetof(boot_params, hdr.boot_flag), &boot_flag_signature, 2);
    memcpy(setup.bytes.data() + offsetof(boot_params, hdr.header), &setup_header_magic, 4);
    memcpy(setup.bytes.data() + sb - 4, "\x55\xaa\x5a\x5a", 4);
    // e_lfanew and the room for the PE/COFF headers, up to the sentinel bytes, are left to the build.
    memset(setup.bytes.data() + offsetof(dos_header, e_lfanew), 0,
           offsetof(boot_params, sentinel) - offsetof(dos_header, e_lfanew));
    setup.bytes[sb - 5] = 0;
    setup.pe_header_offset = 0x82;
    setup.release_offset = 0x200 + setup.release_offset % static_cast<uint32_t>(sb - 0x205);
    setup.bss_end = static_cast<uint32_t>(sb + setup.bss_end % (0x10000 - sb));
  }
  // ... and a loader part with a gzip member where its layout says and spans that can hold it.
  const size_t lb = loader.bytes.size();
  if (split & 0x40000000u && lb > 0x400) {
    loader.payload_offset = 0x391 + loader.payload_offset % static_cast<uint32_t>(lb - 0x391 - 10);
    loader.payload_length = 10 + loader.payload_length % static_cast<uint32_t>(lb - loader.payload_offset - 9);
    memcpy(loader.bytes.data() + loader.payload_offset, "\x1f\x8b\x08", 3);
    loader.loader_copy_offset &= 0xfff000;
    loader.loader_span_bytes = lb + 16 + (loader.loader_span_bytes & 0xffff);
    loader.kernel_run_span &= 0x3ffffff;
  }

  const image::image_result r = image::assemble_image(setup, loader);
  if (!r.error.empty()) {
    if (!r.file.empty()) __builtin_trap();
    return 0;
  }
  if (r.file.size() != r.fields.file_bytes || r.fields.real_mode_bytes + r.fields.protected_mode_bytes != r.file.size())
    __builtin_trap();
  if (image::image_crc32(r.file.data(), r.file.size()) != 0) __builtin_trap();
  if (r.fields.init_size < r.fields.file_bytes) __builtin_trap();

  std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (auto keys = image::parse_key_values(text, &error)) image::loader_layout_from_keys(*keys, &loader, &error);
  image::parse_nm_symbols(text);
  return 0;
}
