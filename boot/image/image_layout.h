// Assembly of the image file: boot sector and setup part, the protected-mode part (the loader with
// the payload inside it) and the trailing CRC-32, with every size-dependent header and PE/COFF field
// derived here from the pieces themselves.
#pragma once

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "boot/pe_coff.h"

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

// The derived quantities: every size-dependent header and PE/COFF field is one of these.
struct image_fields {
  uint32_t setup_sects = 0;
  uint32_t real_mode_bytes = 0;   // boot sector + setup part: where the protected-mode part starts
  uint32_t reloc_offset = 0;      // the .reloc block, the setup part's last 32 bytes
  uint32_t pe_header_offset = 0;  // e_lfanew
  uint32_t protected_mode_bytes = 0;
  uint32_t syssize = 0;
  uint32_t file_bytes = 0;
  uint32_t init_size = 0;
  uint16_t kernel_version = 0;
  uint16_t heap_end_ptr = 0;
  uint32_t payload_offset = 0;
  uint32_t payload_length = 0;
  uint64_t pref_address = 0;
  uint32_t handover_offset = 0;
  uint32_t entry_point = 0;
  uint32_t crc = 0;               // set by the last step
};

struct image_result {
  std::string error;  // empty on success
  std::vector<uint8_t> file;
  image_fields fields;
};

// The whole assembly: the steps below in order. On a refusal the result holds only the error.
image_result assemble_image(const setup_program& setup, const loader_part& loader);

// The steps, each usable alone.
//
// Checks of the pieces on their own; each returns the refusal, or "" when the piece is fit.
std::string check_setup_program(const setup_program& setup);
std::string check_loader_part(const loader_part& loader);
// Sectors of the setup part for a setup program of `program_bytes` (the boot sector included):
// whole sectors holding the program after the boot sector and then the .reloc block.
uint64_t setup_sectors_for(uint64_t program_bytes);
// The fields of the image made of two fit pieces, or nullopt with `error` set when the pieces do not
// agree with each other or the results do not fit their header fields.
std::optional<image_fields> derive_fields(const setup_program& setup, const loader_part& loader, std::string* error);
// The boot sector and setup part: the setup program, zero-filled to real_mode_bytes, with the
// derived setup_header fields written over its own header; its constant fields stay as linked.
std::vector<uint8_t> write_real_mode_part(const setup_program& setup, const image_fields& fields);
// The PE/COFF records for the fields: every section at an address equal to its file offset.
pe_headers make_pe_headers(const image_fields& fields);
pe_reloc_block make_reloc_block(const image_fields& fields);
// Writes e_lfanew, the PE/COFF headers and the .reloc block into the real-mode part.
void write_pe_coff(std::vector<uint8_t>& real_mode_part, const image_fields& fields);
// Appends the protected-mode part (the loader, zero-padded) and the CRC-32 over everything before
// it; sets fields.crc.
void append_protected_mode_part(std::vector<uint8_t>& file, const loader_part& loader, image_fields& fields);

// key=value lines (blank lines and lines starting with '#' ignored); numbers are decimal or 0x-hex.
std::optional<std::map<std::string, uint64_t>> parse_key_values(const std::string& text, std::string* error);
// Output of `nm -P`: "name type value [size]" per line, values in hex; returns name -> value.
std::map<std::string, uint64_t> parse_nm_symbols(const std::string& text);

// Fills `loader`'s layout quantities from a layout file's keys; false with `error` set when a
// required key is missing.
bool loader_layout_from_keys(const std::map<std::string, uint64_t>& keys, loader_part* loader, std::string* error);

}  // namespace image
