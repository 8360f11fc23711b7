/*
 * Joins a linked setup program and a built loader into one bootable image and fills in the fields
 * that depend on their sizes. The two parsers read key files and symbol listings, and
 * loader_layout_from_keys turns such keys into the layout part of a loader_part. assemble_image
 * first checks both inputs and derives all sizes, and only then builds the file: setup part,
 * headers, protected-mode part and, last, the CRC over all of it. The first failed check ends the
 * work with an error text and no file.
 */
#include "image_layout.h"

#include <stdlib.h>
#include <string.h>

#include <sstream>

#include "boot/boot_params.h"
#include "boot/gzip.h"
#include "boot/layout.h"
#include "crc32.h"
#include "pe_coff.h"

namespace image {
namespace {

constexpr uint32_t sector_bytes = 512;
constexpr uint32_t setup_start = 0x200;          // the setup part follows the boot sector
constexpr uint32_t header_offset = 0x1f1;        // setup_header in the file and in boot_params
constexpr uint32_t header_end = header_offset + sizeof(setup_header);
constexpr uint32_t sentinel_offset = 0x1ef;      // the two 0xff bytes before the header
constexpr uint32_t e_lfanew_offset = 0x3c;
constexpr uint32_t reloc_bytes = sizeof(pe_reloc_block);
constexpr uint32_t setup_signature = 0x5a5aaa55;
constexpr uint32_t setup_segment_bytes = 0x10000;  // setup runs in one real-mode segment
constexpr uint32_t crc_bytes = 4;

std::string hex(uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

image_result failure(std::string message) {
  image_result r;
  r.error = std::move(message);
  return r;
}

// Stores the lowest byte first whatever the build machine's byte order; get32 is the inverse.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

void section(pe_section_header& s, const char* name, uint32_t vsize, uint32_t vaddr, uint32_t raw_size,
             uint32_t raw_ptr, uint32_t characteristics) {
  memset(&s, 0, sizeof s);
  // strncpy zero-fills a short name, as COFF wants; a name as long as the field would have no
  // terminator.
  strncpy(s.name, name, sizeof s.name);
  s.virtual_size = vsize;
  s.virtual_address = vaddr;
  s.size_of_raw_data = raw_size;
  s.pointer_to_raw_data = raw_ptr;
  s.characteristics = characteristics;
}

}  // namespace

image_result assemble_image(const setup_program& setup, const loader_part& loader) {
  const std::vector<uint8_t>& prog = setup.bytes;

  // The setup program: its header must be where boot loaders look for it.
  if (prog.size() < header_end) return failure("setup program of " + hex(prog.size()) + " bytes ends inside setup_header");
  // A working copy: fields not set further down keep the values the setup program was linked with.
  setup_header hdr;
  memcpy(&hdr, prog.data() + header_offset, sizeof hdr);
  if (hdr.header != setup_header_magic || hdr.boot_flag != boot_flag_signature)
    return failure("setup program has no setup_header at " + hex(header_offset));
  // The extra 4 bytes keep the signature from overlapping the header. Finding it at the very end
  // shows that the program is complete.
  if (prog.size() < header_end + 4 || get32(prog, prog.size() - 4) != setup_signature)
    return failure("setup program does not end with setup_signature");

  // Room for the PE/COFF header between the stub's message and the sentinel bytes.
  const uint32_t pe_at = setup.pe_header_offset;
  // The PE header may start no lower than 0x40, just after the e_lfanew field at 0x3c that points
  // to it, and may end no higher than the sentinel bytes.
  if (pe_at < e_lfanew_offset + 4 || pe_at + sizeof(pe_headers) > sentinel_offset)
    return failure("PE/COFF header at " + hex(pe_at) + " does not fit before " + hex(sentinel_offset));
  // The PE header is copied over this range later, so anything the program kept here would be lost
  // without notice.
  for (uint32_t i = pe_at; i < pe_at + sizeof(pe_headers); ++i)
    if (prog[i] != 0) return failure("setup program stores data at " + hex(i) + ", inside the PE/COFF header");
  for (uint32_t i = e_lfanew_offset; i < e_lfanew_offset + 4; ++i)
    if (prog[i] != 0) return failure("setup program stores data in e_lfanew");

  // Setup part: whole sectors holding the program after the boot sector and then the .reloc block.
  const uint64_t setup_payload = prog.size() - setup_start;
  // Rounds up with the .reloc block counted in. A payload of 0x3000 bytes fills 24 sectors
  // exactly, so the 32 bytes of .reloc make it 25.
  const uint64_t setup_sects = (setup_payload + reloc_bytes + sector_bytes - 1) / sector_bytes;
  // The boot sector and setup part share setup's one segment, which also bounds setup_sects to a byte.
  const uint64_t real_mode_total = (setup_sects + 1) * sector_bytes;
  // 65536 bytes are 128 sectors, so setup_sects is at most 127 and fits the header's byte.
  if (real_mode_total > setup_segment_bytes)
    return failure("setup part of " + std::to_string(setup_sects) + " sectors does not fit setup's 64 KiB segment");
  const uint32_t real_mode_bytes = static_cast<uint32_t>(real_mode_total);
  // heap_end_ptr holds the end of setup's data as a 16-bit offset in its segment.
  if (setup.bss_end < prog.size() || setup.bss_end > 0xffff)
    return failure("setup's data end " + hex(setup.bss_end) + " lies before its code or beyond its 64 KiB segment");
  // Never before the program's end, because the rounding above counted these bytes too.
  const uint32_t reloc_at = real_mode_bytes - reloc_bytes;

  // Release string, found by boot loaders through kernel_version + 0x200.
  if (setup.release_offset < setup_start || setup.release_offset >= prog.size() ||
      setup.release_offset - setup_start > 0xffff)
    return failure("release string at " + hex(setup.release_offset) + " lies outside the setup part");
  // Whoever prints the string reads up to the NUL, so one must come before the program ends.
  if (!memchr(prog.data() + setup.release_offset, 0, prog.size() - setup.release_offset))
    return failure("release string is not NUL-terminated");

  // Protected-mode part: the loader, zero-padded so that with the CRC it is a multiple of 16.
  std::vector<uint8_t> pm = loader.bytes;
  while ((pm.size() + crc_bytes) % 16 != 0) pm.push_back(0);
  // A loader of 100 bytes is padded to 108, and with the CRC the part has 112 bytes, or 7 units of
  // 16.
  const uint64_t pm_bytes = pm.size() + crc_bytes;
  // The loader's code was built with this number, so a different size here means that code and
  // file do not match.
  if (loader.loader_image_bytes && *loader.loader_image_bytes != pm_bytes)
    return failure("loader was built for loader_image_bytes " + hex(*loader.loader_image_bytes) +
                   " but its part is " + hex(pm_bytes) + " bytes with the CRC");

  // The payload must be where the loader's constants say, after the entry code.
  if (loader.payload_offset <= LOADER_UEFI_HANDOVER_ENTRY)
    return failure("payload_offset " + hex(loader.payload_offset) + " overlaps the loader entries");
  // Added in 64 bits so that a large offset and length cannot wrap round and pass.
  if (uint64_t{loader.payload_offset} + loader.payload_length > loader.bytes.size())
    return failure("payload " + hex(loader.payload_offset) + "+" + hex(loader.payload_length) +
                   " runs past the loader's " + hex(loader.bytes.size()) + " bytes");
  gzip_member_header member{};
  if (loader.payload_length >= sizeof member)
    memcpy(&member, loader.bytes.data() + loader.payload_offset, sizeof member);
  // The length is tested first, because a payload shorter than the header was not copied and
  // member is still blank.
  if (loader.payload_length < sizeof member || !gzip_header_opens_member(member))
    return failure("no gzip member at payload_offset " + hex(loader.payload_offset));
  // Optional values are only compared, never used: the image takes the contract's constant either
  // way.
  if (loader.handover_offset && *loader.handover_offset != LOADER_HANDOVER_OFFSET)
    return failure("loader states handover_offset " + hex(*loader.handover_offset) + ", the layout contract is " +
                   hex(LOADER_HANDOVER_OFFSET));
  if (loader.body_entry_offset && *loader.body_entry_offset != LOADER_BODY_ENTRY)
    return failure("loader states body_entry_offset " + hex(*loader.body_entry_offset) + ", the layout contract is " +
                   hex(LOADER_BODY_ENTRY));

  // init_size: the larger of the loader's span above the output and the kernel proper's run span.
  if (loader.loader_copy_offset % 4096 != 0)
    return failure("loader_copy_offset " + hex(loader.loader_copy_offset) + " is not a multiple of 4096");
  if (loader.loader_span_bytes < pm_bytes)
    return failure("loader_span_bytes " + hex(loader.loader_span_bytes) + " is smaller than the loader image");
  const uint64_t loader_span = loader.loader_copy_offset + loader.loader_span_bytes;
  // With a copy offset of 0x1000000 and a span of 0x200000 the loader needs 0x1200000 bytes; a
  // kernel_run_span of 0x1a00000 is larger and becomes init_size.
  const uint64_t init_size = loader_span > loader.kernel_run_span ? loader_span : loader.kernel_run_span;
  if (loader.init_size && *loader.init_size != init_size)
    return failure("loader states init_size " + hex(*loader.init_size) + ", derived " + hex(init_size));
  const uint64_t file_bytes = uint64_t{real_mode_bytes} + pm_bytes;
  // Both values are narrowed to 32 bits below, so larger ones must stop here.
  if (init_size > 0xffffffffu || file_bytes > 0xffffffffu)
    return failure("init_size " + hex(init_size) + " does not fit the 32-bit header field");
  // Keeps the subtractions of file_bytes from init_size, for the .bss size, from going below zero.
  if (init_size < file_bytes)
    return failure("init_size " + hex(init_size) + " is smaller than the file (" + hex(file_bytes) + ")");

  image_fields f;
  f.setup_sects = static_cast<uint32_t>(setup_sects);
  f.real_mode_bytes = real_mode_bytes;
  f.reloc_offset = reloc_at;
  f.protected_mode_bytes = static_cast<uint32_t>(pm_bytes);
  // Counted in units of 16 bytes; the division is exact because of the padding.
  f.syssize = static_cast<uint32_t>(pm_bytes / 16);
  f.file_bytes = static_cast<uint32_t>(file_bytes);
  f.init_size = static_cast<uint32_t>(init_size);
  // Stored without the 0x200 that readers add back: a string at 0x3a40 is recorded as 0x3840.
  f.kernel_version = static_cast<uint16_t>(setup.release_offset - setup_start);
  f.heap_end_ptr = static_cast<uint16_t>(setup.bss_end);
  f.handover_offset = LOADER_HANDOVER_OFFSET;
  // Sections are mapped at their file offsets, so the loader's entry lies that far behind the
  // start of the protected-mode part.
  f.entry_point = real_mode_bytes + LOADER_UEFI_IMAGE_ENTRY;

  // Boot sector and setup part.
  std::vector<uint8_t> file(prog);
  // Zero-fills the gap between the program's end and the sector boundary, where .reloc goes next.
  file.resize(real_mode_bytes, 0);

  // .reloc block in the last 32 bytes of the setup part.
  pe_reloc_block reloc{};
  reloc.page_rva = reloc_at + 10;
  // Eight bytes of block header and one two-byte entry.
  reloc.block_size = 10;
  memcpy(file.data() + reloc_at, &reloc, sizeof reloc);

  // Header fields.
  hdr.setup_sects = static_cast<uint8_t>(f.setup_sects);
  hdr.syssize = f.syssize;
  hdr.kernel_version = f.kernel_version;
  hdr.heap_end_ptr = f.heap_end_ptr;
  // Relative to the start of the protected-mode part, not to the file.
  hdr.payload_offset = loader.payload_offset;
  hdr.payload_length = loader.payload_length;
  hdr.pref_address = loader.kernel_phys_base;
  hdr.init_size = f.init_size;
  hdr.handover_offset = f.handover_offset;
  memcpy(file.data() + header_offset, &hdr, sizeof hdr);

  // PE/COFF header: every section at an address equal to its file offset.
  pe_headers pe{};
  memcpy(pe.signature, "PE\0\0", 4);
  pe.file.machine = pe_machine_x86_64;
  pe.file.number_of_sections = pe_section_count;
  pe.file.number_of_symbols = 1;
  pe.file.size_of_optional_header = sizeof(pe32plus_optional_header);
  pe.file.characteristics = coff_image_characteristics;
  pe32plus_optional_header& o = pe.optional;
  o.magic = pe32plus_magic;
  o.major_linker_version = 2;
  o.minor_linker_version = 20;
  o.size_of_code = f.file_bytes - setup_start;
  // The memory needed beyond the file's end; the .bss section below covers the same range.
  o.size_of_uninitialized_data = f.init_size - f.file_bytes;
  o.address_of_entry_point = f.entry_point;
  o.base_of_code = setup_start;
  o.section_alignment = 0x1000000;
  o.file_alignment = 0x20;
  o.size_of_image = f.init_size;
  o.size_of_headers = setup_start;
  o.subsystem = pe_subsystem_efi_application;
  o.number_of_rva_and_sizes = pe_directory_count;
  // The four sections follow each other without a gap: from 0x200 to reloc_at, to real_mode_bytes,
  // to file_bytes, to init_size. Changing one bound means changing its neighbour.
  section(pe.sections[0], ".setup", reloc_at - setup_start, setup_start, reloc_at - setup_start, setup_start, section_code);
  section(pe.sections[1], ".reloc", reloc_bytes, reloc_at, reloc_bytes, reloc_at, section_reloc);
  section(pe.sections[2], ".text", f.protected_mode_bytes, real_mode_bytes, f.protected_mode_bytes, real_mode_bytes,
          section_code);
  // Raw size and pointer are zero because nothing in the file backs this section.
  section(pe.sections[3], ".bss", f.init_size - f.file_bytes, f.file_bytes, 0, 0, section_bss);
  put32(file, e_lfanew_offset, pe_at);
  memcpy(file.data() + pe_at, &pe, sizeof pe);

  // Protected-mode part, then the CRC over everything before it.
  file.insert(file.end(), pm.begin(), pm.end());
  // Must come after the last change to the headers, since a later edit would make the CRC wrong.
  // The CRC's own four bytes are not included.
  f.crc = image_crc32(file.data(), file.size());
  file.resize(file.size() + crc_bytes);
  put32(file, file.size() - crc_bytes, f.crc);

  image_result r;
  r.file = std::move(file);
  r.fields = f;
  return r;
}

std::optional<std::map<std::string, uint64_t>> parse_key_values(const std::string& text, std::string* error) {
  std::map<std::string, uint64_t> out;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    // Skipped lines still count in number, so an error names the line as an editor shows it.
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    char* end = nullptr;
    // Base 0 lets the prefix choose: 0x10 is 16, 10 is ten, and a leading zero means octal, so 010
    // is 8.
    const unsigned long long v = value.empty() ? 0 : strtoull(value.c_str(), &end, 0);
    // The test for an empty value must precede *end, as end is still null then.
    if (eq == std::string::npos || eq == 0 || value.empty() || *end != '\0') {
      if (error) *error = "line " + std::to_string(number) + ": expected name=number, got \"" + line + "\"";
      return std::nullopt;
    }
    // A repeated name keeps its last value.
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
    // Undefined symbols have no value column, so they are skipped here. A size column after the
    // value is ignored.
    if (!(fields >> name >> type >> value)) continue;
    out[name] = strtoull(value.c_str(), nullptr, 16);
  }
  return out;
}

// Stops at the first required key that is missing. Fields read before that are already changed, so
// a loader_part must not be used after a false return.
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
  // A missing key leaves the optional as it was; while it is empty, assemble_image skips that
  // comparison.
  auto maybe = [&](const char* name, std::optional<uint64_t>* into) {
    auto it = keys.find(name);
    if (it != keys.end()) *into = it->second;
  };
  // Held in 64 bits first, so that a value too large for the 32-bit fields is refused instead of
  // cut.
  uint64_t offset = 0, length = 0;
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
