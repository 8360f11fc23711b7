// Arbitrary load options to the command line: the bytes are LoadOptions, in a pool buffer of
// exactly LoadOptionsSize bytes (the sanitizers stop any read past it). The line must be well-formed
// UTF-8 that decodes to the units up to the first NUL or line feed, lone surrogates as U+FFFD, and the
// buffer size must be the count pass's bytes plus the NUL.
#include <vector>

#include "efi/memory.h"
#include "efi/options.h"
#include "fuzz_uefi.h"
#include "hw/phys_mem.h"

namespace {

// Decodes well-formed UTF-8 (RFC 3629: shortest form, no surrogates, at most U+10FFFF); false otherwise.
bool decode_utf8(const uint8_t* s, std::vector<uint32_t>& out) {
  while (*s != 0) {
    uint32_t c = *s++, cp, n;
    if (c < 0x80) {
      out.push_back(c);
      continue;
    }
    if ((c & 0xe0) == 0xc0) cp = c & 0x1f, n = 1;
    else if ((c & 0xf0) == 0xe0) cp = c & 0x0f, n = 2;
    else if ((c & 0xf8) == 0xf0) cp = c & 0x07, n = 3;
    else return false;
    for (uint32_t i = 0; i < n; ++i) {
      if ((*s & 0xc0) != 0x80) return false;
      cp = cp << 6 | (*s++ & 0x3f);
    }
    uint32_t min = n == 1 ? 0x80 : n == 2 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    out.push_back(cp);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzFirmware f;
  f.fw->set_load_options_bytes(std::vector<uint8_t>(data, data + size));
  if (size > 0 && data[0] == 0xff) f.fw->loaded_image().load_options = 0;

  const efi_loaded_image_protocol& image = f.fw->loaded_image();
  std::vector<uint16_t> units;
  uint64_t reserved = 1;
  if (image.load_options != 0) {
    for (size_t i = 0; i + 1 < size; i += 2) {
      uint16_t u = static_cast<uint16_t>(data[i] | data[i + 1] << 8);
      if (u == 0 || u == 0x0a) break;
      units.push_back(u);
      reserved += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    }
  }
  std::vector<uint32_t> expected;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
      expected.push_back(0x10000 + ((u & 0x3ff) << 10) + (units[i + 1] & 0x3ff));
      ++i;
    } else {
      expected.push_back(u >= 0xd800 && u <= 0xdfff ? 0xfffd : u);
    }
  }

  uint32_t buffer_size = 0;
  uint64_t line = load_options_to_cmdline(&image, &buffer_size);
  if (line == 0) __builtin_trap();
  if (buffer_size != reserved) __builtin_trap();
  const auto* text = static_cast<const uint8_t*>(hw::phys_to_ptr(line, buffer_size));
  size_t length = 0;
  while (length < buffer_size && text[length] != 0) ++length;
  if (length >= buffer_size) __builtin_trap();  // no NUL within the reserved bytes
  std::vector<uint32_t> got;
  if (!decode_utf8(text, got) || got != expected) __builtin_trap();
  release_pages(buffer_size, line);
  f.check_clean();
  return 0;
}
