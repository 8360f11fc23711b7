/*
 * Builds a bootable image file in memory from a setup program and a loader, and reads the text
 * files that describe the loader's layout. assemble_image checks both pieces, derives every size
 * and offset into image_fields, writes the real-mode part, lays the PE/COFF records over it and
 * appends the protected-mode part with its CRC. The checks must come first, because later
 * narrowing casts, subtractions and copies rely on the ranges they establish. The CRC must come
 * last, since it covers all bytes before it. A refusal travels as a message string, and the first
 * one ends the assembly.
 */
#include "image_layout.h"

#include <stdlib.h>
#include <string.h>

#include <sstream>

#include "boot/boot_params.h"
#include "boot/gzip.h"
#include "boot/layout.h"
#include "crc32.h"
#include "boot/pe_coff.h"

namespace image {
namespace {

constexpr uint32_t sector_bytes = 512;
constexpr uint32_t setup_start = 0x200;          // the setup part follows the boot sector
constexpr uint32_t header_offset = offsetof(boot_params, hdr);  // setup_header in the file and in boot_params
constexpr uint32_t header_end = header_offset + sizeof(setup_header);
constexpr uint32_t sentinel_offset = offsetof(boot_params, sentinel);  // the two 0xff bytes before the header
constexpr uint32_t e_lfanew_offset = offsetof(dos_header, e_lfanew);
constexpr uint32_t reloc_bytes = sizeof(pe_reloc_block);
constexpr uint32_t setup_signature = setup_signature_magic;
constexpr uint32_t setup_segment_bytes = 0x10000;  // setup runs in one real-mode segment
constexpr uint32_t crc_bytes = 4;

constexpr uint16_t coff_image_characteristics = coff_executable_image | coff_line_nums_stripped | coff_debug_stripped;
constexpr uint32_t section_code = section_contains_code | section_align_16 | section_execute | section_read;
constexpr uint32_t section_reloc = section_initialized_data | section_align_1 | section_discardable | section_read;
constexpr uint32_t section_bss = section_uninitialized_data | section_not_paged | section_read | section_write;

std::string hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// Stores the value little-endian whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
// The vector must already hold at + 4 bytes, as nothing is grown here.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  // Starts at the highest byte and shifts it up, which undoes put32's order.
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

void section(pe_section_header& s, const char* name, uint32_t vsize, uint32_t vaddr, uint32_t raw_size,
             uint32_t raw_ptr, uint32_t characteristics) {
  // Clears the header fields that have no parameter here, such as the relocation and line-number
  // ones.
  memset(&s, 0, sizeof s);
  // strncpy fills the rest of the field with zeros, and a name that fills it completely gets no
  // terminator, which is how PE section names are stored.
  strncpy(s.name, name, sizeof s.name);
  s.virtual_size = vsize;
  s.virtual_address = vaddr;
  s.size_of_raw_data = raw_size;
  s.pointer_to_raw_data = raw_ptr;
  s.characteristics = characteristics;
}

// The loader, zero-padded so that with the CRC it is a multiple of 16.
uint64_t protected_mode_bytes_for(const loader_part& loader) {
  // Adding 15 before the division rounds up. A loader of 12 bytes gives 16 with the CRC and no
  // padding, while 13 bytes give 32.
  return (loader.bytes.size() + crc_bytes + 15) / 16 * 16;
}

}  // namespace

uint64_t setup_sectors_for(uint64_t program_bytes) {
  // A program shorter than the boot sector counts as 0 bytes here; the plain unsigned subtraction
  // would wrap to a huge number.
  const uint64_t after_boot_sector = program_bytes > setup_start ? program_bytes - setup_start : 0;
  // The .reloc block is counted before rounding, so it always has room after the program. A
  // program of 0x3e0 bytes needs (480 + 32 + 511) / 512 = 1 sector, but one of 0x400 bytes fills
  // its first sector and needs a second for the block.
  return (after_boot_sector + reloc_bytes + sector_bytes - 1) / sector_bytes;
}

// Tests run from the outside in: the size test comes before the header is copied, and the later
// ones index only bytes that it has shown to exist. derive_fields and the writing steps depend on
// these ranges and do not test them again.
std::string check_setup_program(const setup_program& setup) {
  const std::vector<uint8_t>& prog = setup.bytes;

  // Its header must be where boot loaders look for it.
  if (prog.size() < header_end) return "setup program of " + hex(prog.size()) + " bytes ends inside setup_header";
  setup_header hdr;
  memcpy(&hdr, prog.data() + header_offset, sizeof hdr);
  if (hdr.header != setup_header_magic || hdr.boot_flag != boot_flag_signature)
    return "setup program has no setup_header at " + hex(header_offset);
  // The size test stands first so that get32 has four bytes to read, and so that the signature
  // lies wholly after the header instead of overlapping it.
  if (prog.size() < header_end + 4 || get32(prog, prog.size() - 4) != setup_signature)
    return "setup program does not end with setup_signature";

  // Room for the PE/COFF header between the stub's message and the sentinel bytes.
  const uint32_t pe_at = setup.pe_header_offset;
  if (pe_at < e_lfanew_offset + 4 || pe_at + sizeof(pe_headers) > sentinel_offset)
    return "PE/COFF header at " + hex(pe_at) + " does not fit before " + hex(sentinel_offset);
  // write_pe_coff later overwrites this range and e_lfanew, so anything the program stored there
  // would be lost. The indices stay inside prog because the range ends before the header.
  for (uint32_t i = pe_at; i < pe_at + sizeof(pe_headers); ++i)
    if (prog[i] != 0) return "setup program stores data at " + hex(i) + ", inside the PE/COFF header";
  for (uint32_t i = e_lfanew_offset; i < e_lfanew_offset + 4; ++i)
    if (prog[i] != 0) return "setup program stores data in e_lfanew";

  // The boot sector and setup part share setup's one segment, which also bounds setup_sects to a byte.
  const uint64_t setup_sects = setup_sectors_for(prog.size());
  // The added 1 is the boot sector. 127 sectors give 128 * 512 = 0x10000 and pass; 128 are
  // refused.
  if ((setup_sects + 1) * sector_bytes > setup_segment_bytes)
    return "setup part of " + std::to_string(setup_sects) + " sectors does not fit setup's 64 KiB segment";
  // heap_end_ptr holds the end of setup's data as a 16-bit offset in its segment.
  if (setup.bss_end < prog.size() || setup.bss_end > 0xffff)
    return "setup's data end " + hex(setup.bss_end) + " lies before its code or beyond its 64 KiB segment";

  // Release string, found by boot loaders through kernel_version + 0x200.
  if (setup.release_offset < setup_start || setup.release_offset >= prog.size() ||
      setup.release_offset - setup_start > 0xffff)
    return "release string at " + hex(setup.release_offset) + " lies outside the setup part";
  // The search is limited to the stored bytes, so an unterminated string is found without reading
  // past the vector.
  if (!memchr(prog.data() + setup.release_offset, 0, prog.size() - setup.release_offset))
    return "release string is not NUL-terminated";
  return "";
}

std::string check_loader_part(const loader_part& loader) {
  // The payload must be where the loader's constants say, after the entry code.
  if (loader.payload_offset <= LOADER_UEFI_HANDOVER_ENTRY)
    return "payload_offset " + hex(loader.payload_offset) + " overlaps the loader entries";
  // Widened to 64 bits because the sum could wrap in 32: 0xfffffff0 + 0x20 would come out as 0x10
  // and pass. Passing this test also makes the copy below stay inside the loader's bytes.
  if (uint64_t{loader.payload_offset} + loader.payload_length > loader.bytes.size())
    return "payload " + hex(loader.payload_offset) + "+" + hex(loader.payload_length) + " runs past the loader's " +
           hex(loader.bytes.size()) + " bytes";
  gzip_member_header member{};
  if (loader.payload_length >= sizeof member)
    memcpy(&member, loader.bytes.data() + loader.payload_offset, sizeof member);
  // The length is tested again first, so the header is judged only when it was really copied.
  if (loader.payload_length < sizeof member || !gzip_header_opens_member(member))
    return "no gzip member at payload_offset " + hex(loader.payload_offset);
  // Values the loader build did not state are skipped; those it did state must match the constants
  // that derive_fields writes into the header.
  if (loader.handover_offset && *loader.handover_offset != LOADER_HANDOVER_OFFSET)
    return "loader states handover_offset " + hex(*loader.handover_offset) + ", the layout contract is " +
           hex(LOADER_HANDOVER_OFFSET);
  if (loader.body_entry_offset && *loader.body_entry_offset != LOADER_BODY_ENTRY)
    return "loader states body_entry_offset " + hex(*loader.body_entry_offset) + ", the layout contract is " +
           hex(LOADER_BODY_ENTRY);
  if (loader.loader_copy_offset % 4096 != 0)
    return "loader_copy_offset " + hex(loader.loader_copy_offset) + " is not a multiple of 4096";
  return "";
}

// Expects pieces that have passed their checks, and looks only at how they fit together. A null
// error pointer is allowed and drops the message. The crc field stays 0 until
// append_protected_mode_part sets it.
std::optional<image_fields> derive_fields(const setup_program& setup, const loader_part& loader, std::string* error) {
  auto refuse = [&](std::string message) -> std::optional<image_fields> {
    if (error) *error = std::move(message);
    return std::nullopt;
  };
  const uint64_t setup_sects = setup_sectors_for(setup.bytes.size());
  // The cast loses nothing for a checked setup program, whose boot sector and setup part fit in
  // 0x10000 bytes.
  const uint32_t real_mode_bytes = static_cast<uint32_t>((setup_sects + 1) * sector_bytes);

  const uint64_t pm_bytes = protected_mode_bytes_for(loader);
  // The stated size has to include padding and CRC: a loader of 100 bytes must state 112, not 100
  // or 104.
  if (loader.loader_image_bytes && *loader.loader_image_bytes != pm_bytes)
    return refuse("loader was built for loader_image_bytes " + hex(*loader.loader_image_bytes) +
                  " but its part is " + hex(pm_bytes) + " bytes with the CRC");

  // init_size: the larger of the loader's span above the output and the kernel proper's run span.
  if (loader.loader_span_bytes < pm_bytes)
    return refuse("loader_span_bytes " + hex(loader.loader_span_bytes) + " is smaller than the loader image");
  const uint64_t loader_span = loader.loader_copy_offset + loader.loader_span_bytes;
  // With a copy offset of 0x800000 and a span of 0x20000 the loader reaches 0x820000; a kernel run
  // span of 0x900000 is larger and becomes init_size.
  const uint64_t init_size = loader_span > loader.kernel_run_span ? loader_span : loader.kernel_run_span;
  if (loader.init_size && *loader.init_size != init_size)
    return refuse("loader states init_size " + hex(*loader.init_size) + ", derived " + hex(init_size));
  const uint64_t file_bytes = uint64_t{real_mode_bytes} + pm_bytes;
  if (init_size > 0xffffffffu || file_bytes > 0xffffffffu)
    return refuse("init_size " + hex(init_size) + " does not fit the 32-bit header field");
  // Keeps init_size - file_bytes from wrapping in make_pe_headers, where it is the size of .bss.
  if (init_size < file_bytes)
    return refuse("init_size " + hex(init_size) + " is smaller than the file (" + hex(file_bytes) + ")");

  image_fields f;
  f.setup_sects = static_cast<uint32_t>(setup_sects);
  f.real_mode_bytes = real_mode_bytes;
  // For a 0x400-byte program with 2 setup sectors, real_mode_bytes is 0x600 and the block starts
  // at 0x5e0, after the program's last byte.
  f.reloc_offset = real_mode_bytes - reloc_bytes;
  f.pe_header_offset = setup.pe_header_offset;
  f.protected_mode_bytes = static_cast<uint32_t>(pm_bytes);
  // Counted in 16-byte units; the division is exact because pm_bytes was rounded up to a multiple
  // of 16.
  f.syssize = static_cast<uint32_t>(pm_bytes / 16);
  f.file_bytes = static_cast<uint32_t>(file_bytes);
  f.init_size = static_cast<uint32_t>(init_size);
  // Boot loaders add 0x200 back, so a string at 0x3a00 is stored as 0x3800.
  f.kernel_version = static_cast<uint16_t>(setup.release_offset - setup_start);
  f.heap_end_ptr = static_cast<uint16_t>(setup.bss_end);
  f.payload_offset = loader.payload_offset;
  f.payload_length = loader.payload_length;
  f.pref_address = loader.kernel_phys_base;
  f.handover_offset = LOADER_HANDOVER_OFFSET;
  // A file offset that also serves as the image-relative entry address, since each stored section
  // has the same address as file offset.
  f.entry_point = real_mode_bytes + LOADER_UEFI_IMAGE_ENTRY;
  return f;
}

std::vector<uint8_t> write_real_mode_part(const setup_program& setup, const image_fields& f) {
  std::vector<uint8_t> part(setup.bytes);
  // Only ever grows the copy, because the sector count was rounded up from the program's size. The
  // zeros also cover the place where the .reloc block goes later.
  part.resize(f.real_mode_bytes, 0);
  setup_header hdr;
  // The header is copied out, changed and copied back, which avoids accessing its fields at an
  // unaligned address in the byte vector. Fields not assigned below return with their linked
  // values.
  memcpy(&hdr, part.data() + header_offset, sizeof hdr);
  hdr.setup_sects = static_cast<uint8_t>(f.setup_sects);
  hdr.syssize = f.syssize;
  hdr.kernel_version = f.kernel_version;
  hdr.heap_end_ptr = f.heap_end_ptr;
  hdr.payload_offset = f.payload_offset;
  hdr.payload_length = f.payload_length;
  hdr.pref_address = f.pref_address;
  hdr.init_size = f.init_size;
  hdr.handover_offset = f.handover_offset;
  memcpy(part.data() + header_offset, &hdr, sizeof hdr);
  return part;
}

// The four sections follow each other without gaps: .setup from 0x200 to reloc_offset, .reloc up
// to real_mode_bytes, .text up to file_bytes and .bss up to init_size. A changed size in one must
// move the start of the next.
pe_headers make_pe_headers(const image_fields& f) {
  pe_headers pe{};
  memcpy(pe.signature, pe_signature, sizeof pe.signature);
  pe.file.machine = pe_machine_x86_64;
  pe.file.number_of_sections = pe_section_count;
  pe.file.number_of_symbols = 1;
  pe.file.size_of_optional_header = sizeof(pe32plus_optional_header);
  pe.file.characteristics = coff_image_characteristics;
  pe32plus_optional_header& o = pe.optional;
  o.magic = pe32plus_magic;
  o.major_linker_version = 2;
  o.minor_linker_version = 20;
  // Everything stored after the boot sector counts as code, including the .reloc block and the
  // CRC.
  o.size_of_code = f.file_bytes - setup_start;
  o.size_of_uninitialized_data = f.init_size - f.file_bytes;
  o.address_of_entry_point = f.entry_point;
  o.base_of_code = setup_start;
  o.section_alignment = 0x1000000;
  // The stored sections start at multiples of 0x20: 0x200, a sector boundary less 32, and a sector
  // boundary.
  o.file_alignment = 0x20;
  o.size_of_image = f.init_size;
  o.size_of_headers = setup_start;
  o.subsystem = pe_subsystem_efi_application;
  o.number_of_rva_and_sizes = pe_directory_count;
  const uint32_t setup_code_bytes = f.reloc_offset - setup_start;
  section(pe.sections[pe_section_setup], ".setup", setup_code_bytes, setup_start, setup_code_bytes, setup_start,
          section_code);
  section(pe.sections[pe_section_reloc], ".reloc", reloc_bytes, f.reloc_offset, reloc_bytes, f.reloc_offset,
          section_reloc);
  section(pe.sections[pe_section_text], ".text", f.protected_mode_bytes, f.real_mode_bytes, f.protected_mode_bytes,
          f.real_mode_bytes, section_code);
  // Has an address range but no bytes in the file, hence a raw size and raw pointer of 0.
  section(pe.sections[pe_section_bss], ".bss", f.init_size - f.file_bytes, f.file_bytes, 0, 0, section_bss);
  return pe;
}

pe_reloc_block make_reloc_block(const image_fields& f) {
  pe_reloc_block reloc{};
  // Counts the block header and its single entry, not the padding that fills the block to
  // reloc_bytes.
  reloc.header.block_size = sizeof reloc.header + sizeof reloc.entry;
  reloc.header.page_rva = f.reloc_offset + reloc.header.block_size;
  // The absolute type is the PE format's padding entry and asks for no fixup, so the block is well
  // formed yet changes nothing when applied.
  reloc.entry = pe_reloc_absolute << pe_reloc_type_shift;
  return reloc;
}

// The part must already have its full real_mode_bytes, since the copies go to fixed places and do
// not grow it. It has to run before the CRC is taken.
void write_pe_coff(std::vector<uint8_t>& part, const image_fields& f) {
  const pe_reloc_block reloc = make_reloc_block(f);
  memcpy(part.data() + f.reloc_offset, &reloc, sizeof reloc);
  put32(part, e_lfanew_offset, f.pe_header_offset);
  const pe_headers pe = make_pe_headers(f);
  memcpy(part.data() + f.pe_header_offset, &pe, sizeof pe);
}

// On entry the file must be exactly real_mode_bytes long, or the loader lands at the wrong offset.
void append_protected_mode_part(std::vector<uint8_t>& file, const loader_part& loader, image_fields& f) {
  file.insert(file.end(), loader.bytes.begin(), loader.bytes.end());
  // Pads up to where the CRC goes: a loader of 100 bytes has a part of 112, so 8 zero bytes follow
  // it and the CRC takes the last 4. Nothing is cut off, as the part size was derived from the
  // loader's size plus the CRC.
  file.resize(uint64_t{f.real_mode_bytes} + f.protected_mode_bytes - crc_bytes, 0);
  f.crc = image_crc32(file.data(), file.size());
  file.resize(file.size() + crc_bytes);
  put32(file, file.size() - crc_bytes, f.crc);
}

image_result assemble_image(const setup_program& setup, const loader_part& loader) {
  image_result r;
  r.error = check_setup_program(setup);
  if (r.error.empty()) r.error = check_loader_part(loader);
  if (!r.error.empty()) return r;
  // On a refusal the message goes straight into the result, whose fields and file stay empty.
  const std::optional<image_fields> fields = derive_fields(setup, loader, &r.error);
  if (!fields) return r;
  r.fields = *fields;
  r.file = write_real_mode_part(setup, r.fields);
  write_pe_coff(r.file, r.fields);
  // Works on r.fields, not on the derived copy, so that the CRC reaches the caller.
  append_protected_mode_part(r.file, loader, r.fields);
  return r;
}

// Text without entries gives an empty map, not an error. A name that appears twice keeps its later
// value.
std::optional<std::map<std::string, uint64_t>> parse_key_values(const std::string& text, std::string* error) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines are counted too, so the number in a message matches the text.
    ++number;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    char* end = nullptr;
    // Base 0 lets the prefix decide: 0x10 is 16, and a leading 0 means octal, so 010 is 8.
    const unsigned long long v = value.empty() ? 0 : strtoull(value.c_str(), &end, 0);
    // The order matters: for an empty value end is still null, and value.empty() stops the chain
    // before *end is read. The last test refuses trailing text, as in 12k.
    if (eq == std::string::npos || eq == 0 || value.empty() || *end != '\0') {
      if (error) *error = "line " + std::to_string(number) + ": expected name=number, got \"" + line + "\"";
      return std::nullopt;
    }
    out[line.substr(0, eq)] = v;
  }
  return out;
}

std::map<std::string, uint64_t> parse_nm_symbols(const std::string& text) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(text);
  std::string name, type, value;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    // Lines with fewer than three fields are skipped, such as those of undefined symbols, which
    // carry no value.
    if (!(fields >> name >> type >> value)) continue;
    // Read as hex without a prefix, so 1f000 gives 0x1f000. The last of several symbols with one
    // name wins.
    out[name] = strtoull(value.c_str(), nullptr, 16);
  }
  return out;
}

// Leaves loader->bytes alone. On failure some quantities may already be stored, so the loader
// should not be used after a false return.
bool loader_layout_from_keys(const std::map<std::string, uint64_t>& keys, loader_part* loader, std::string* error) {
  auto need = [&](const char* name, uint64_t* into) {
    auto it = keys.find(name);
    if (it == keys.end()) {
      if (error) *error = std::string("layout lacks ") + name;
      return false;
    }
    *into = it->second;
    return true;
  };
  // An absent key leaves the optional as it was; when it is empty, the matching agreement test is
  // skipped later.
  auto maybe = [&](const char* name, std::optional<uint64_t>* into) {
    auto it = keys.find(name);
    if (it != keys.end()) *into = it->second;
  };
  uint64_t offset = 0, length = 0;
  // Evaluation stops at the first missing key, so the message names that one. Offset and length go
  // through 64-bit locals, to be range-checked before they are narrowed.
  if (!need("payload_offset", &offset) || !need("payload_length", &length) ||
      !need("loader_copy_offset", &loader->loader_copy_offset) ||
      !need("loader_span_bytes", &loader->loader_span_bytes) ||
      !need("kernel_phys_base", &loader->kernel_phys_base) || !need("kernel_run_span", &loader->kernel_run_span))
    return false;
  if (offset > 0xffffffffu || length > 0xffffffffu) {
    if (error) *error = "payload_offset or payload_length does not fit 32 bits";
    return false;
  }
  loader->payload_offset = static_cast<uint32_t>(offset);
  loader->payload_length = static_cast<uint32_t>(length);
  maybe("loader_image_bytes", &loader->loader_image_bytes);
  maybe("init_size", &loader->init_size);
  maybe("handover_offset", &loader->handover_offset);
  maybe("body_entry_offset", &loader->body_entry_offset);
  return true;
}

}  // namespace image
