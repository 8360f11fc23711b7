// Load options to command line, and the stub's "efi=" options.
#include "efi/options.h"

#include "bootlib/string.h"
#include "efi/firmware.h"
#include "efi/memory.h"
#include "hw/phys_mem.h"

uint64_t read_chunk_size = default_read_chunk_size;

namespace {

constexpr uint16_t line_feed = 0x000a;

bool high_surrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool low_surrogate(uint32_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// The options are read one unit at a time and never beyond LoadOptionsSize, whatever their text.
class LoadOptions {
 public:
  explicit LoadOptions(const efi_loaded_image_protocol* image)
      : units_(image->load_options == 0 ? 0 : image->load_options_size / 2),
        bytes_(units_ == 0 ? nullptr : firmware_ptr<const uint8_t>(image->load_options, 2 * units_)) {}
  uint64_t units() const { return units_; }
  uint16_t at(uint64_t i) const { return static_cast<uint16_t>(bytes_[2 * i] | bytes_[2 * i + 1] << 8); }

 private:
  uint64_t units_;
  const uint8_t* bytes_;
};

uint8_t* put_utf8(uint8_t* out, uint32_t cp) {
  if (cp >= 0xd800 && cp <= 0xdfff) cp = 0xfffd;  // a surrogate without its partner
  if (cp < 0x80) {
    *out++ = static_cast<uint8_t>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<uint8_t>(0xc0 | cp >> 6);
    *out++ = static_cast<uint8_t>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *out++ = static_cast<uint8_t>(0xe0 | cp >> 12);
    *out++ = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3f));
    *out++ = static_cast<uint8_t>(0x80 | (cp & 0x3f));
  } else {
    *out++ = static_cast<uint8_t>(0xf0 | cp >> 18);
    *out++ = static_cast<uint8_t>(0x80 | (cp >> 12 & 0x3f));
    *out++ = static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3f));
    *out++ = static_cast<uint8_t>(0x80 | (cp & 0x3f));
  }
  return out;
}

}  // namespace

uint64_t load_options_to_cmdline(const efi_loaded_image_protocol* image, uint32_t* buffer_size) {
  LoadOptions options(image);

  // Count pass: the units up to the first NUL or line feed, and the bytes they may need (3 for any
  // unit from 0x800 up, so a surrogate pair reserves 6 for its 4).
  uint64_t units = 0, bytes = 0;
  for (; units < options.units(); ++units) {
    uint16_t unit = options.at(units);
    if (unit == 0 || unit == line_feed) break;
    bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
  }
  // The reserved size is handed back in 32 bits.
  if (bytes + 1 > 0xffffffffull) return 0;

  uint64_t address = 0;
  if (alloc_pages_bottom_up(bytes + 1, 0, &address) != efi_success) return 0;
  auto* out = static_cast<uint8_t*>(hw::phys_to_ptr(address, bytes + 1));

  for (uint64_t i = 0; i < units; ++i) {
    uint32_t cp = options.at(i);
    if (high_surrogate(cp) && i + 1 < units && low_surrogate(options.at(i + 1))) {
      cp = 0x10000 + ((cp & 0x3ff) << 10) + (options.at(i + 1) & 0x3ff);
      ++i;
    }
    out = put_utf8(out, cp);
  }
  *out = 0;
  *buffer_size = static_cast<uint32_t>(bytes + 1);
  return address;
}

void parse_stub_options(const char* line) {
  const char* p = boot::strstr(line, "efi=");
  if (p == nullptr) return;
  p += boot::strlen("efi=");
  // Entries end only at commas, so the scan runs through whatever follows "efi=" on the line.
  while (*p != '\0') {
    if (boot::strncmp(p, "nochunk", 7) == 0) {
      read_chunk_size = ~0ull;
      p += 7;
    }
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
}
