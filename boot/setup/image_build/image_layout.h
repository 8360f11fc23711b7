// Assembly of the image file: boot sector and setup part, the protected-mode part (the loader with
// the payload inside it) and the trailing CRC-32, with every size-dependent header and PE/COFF field
// derived here from the pieces themselves.
#pragma once

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace image {

// The setup program as linked at 0: boot-sector stub, its message, room for the PE/COFF header,
// setup_header with its constants in place, setup's code and initialised data (ending with
// setup_signature). Its zero-initialised data is not stored.
struct setup_program {
  std::vector<uint8_t> bytes;
  uint32_t pe_header_offset = 0;  // where the PE signature goes (e_lfanew)
  uint32_t release_offset = 0;    // the NUL-terminated release string
  uint32_t bss_end = 0;           // end of setup's zero-initialised data, where setup_heap begins
};

// The protected-mode part as the loader build produced it, without the CRC, and the layout
// quantities that the loader's code was built with.
struct loader_part {
  std::vector<uint8_t> bytes;
  uint32_t payload_offset = 0;
  uint32_t payload_length = 0;
  uint64_t loader_copy_offset = 0;
  uint64_t loader_span_bytes = 0;
  uint64_t kernel_phys_base = 0;
  uint64_t kernel_run_span = 0;
  // Values the loader build states as well; when given they must agree with what is derived here.
  std::optional<uint64_t> loader_image_bytes;
  std::optional<uint64_t> init_size;
  std::optional<uint64_t> handover_offset;
  std::optional<uint64_t> body_entry_offset;
};

// The derived quantities, for the build log and for tests.
struct image_fields {
  uint32_t setup_sects = 0;
  uint32_t real_mode_bytes = 0;   // boot sector + setup part: where the protected-mode part starts
  uint32_t reloc_offset = 0;
  uint32_t protected_mode_bytes = 0;
  uint32_t syssize = 0;
  uint32_t file_bytes = 0;
  uint32_t init_size = 0;
  uint16_t kernel_version = 0;
  uint16_t heap_end_ptr = 0;
  uint32_t handover_offset = 0;
  uint32_t entry_point = 0;
  uint32_t crc = 0;
};

struct image_result {
  std::string error;  // empty on success
  std::vector<uint8_t> file;
  image_fields fields;
};

image_result assemble_image(const setup_program& setup, const loader_part& loader);

// key=value lines (blank lines and lines starting with '#' ignored); numbers are decimal or 0x-hex.
std::optional<std::map<std::string, uint64_t>> parse_key_values(const std::string& text, std::string* error);
// Output of `nm -P`: "name type value [size]" per line, values in hex; returns name -> value.
std::map<std::string, uint64_t> parse_nm_symbols(const std::string& text);

// Fills `loader`'s layout quantities from a layout file's keys; false with `error` set when a
// required key is missing.
bool loader_layout_from_keys(const std::map<std::string, uint64_t>& keys, loader_part* loader, std::string* error);

}  // namespace image
