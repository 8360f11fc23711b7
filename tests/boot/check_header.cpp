// Reads a built image file the way its peers do, through the records of boot/boot_params.h and
// boot/pe_coff.h, and checks that its header fields, PE/COFF fields and pieces agree with each other.
//
//   check_header IMAGE RELEASE_STRING
//
// Prints one summary line, then one line per disagreement; exits 1 when there is any.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "boot/boot_params.h"
#include "boot/gzip.h"
#include "boot/layout.h"
#include "boot/pe_coff.h"

namespace {

// Both offsets come from the boot_params record, so a change of its layout moves these reads along
// with it.
constexpr size_t header_offset = offsetof(boot_params, hdr);
constexpr size_t sentinel_offset = offsetof(boot_params, sentinel);

// Checks add to this list and carry on, so one run reports every disagreement found; main takes
// its exit status from whether the list is empty.
std::vector<std::string> problems;

std::string show(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof buf, "%#llx", static_cast<unsigned long long>(v));
  return buf;
}
std::string show(const std::string& s) { return "'" + s + "'"; }

// Both values must deduce to the same T, and show must accept it. That is why callers wrap numbers
// as uint64_t{...} and text as std::string.
template <typename T>
void expect(const char* what, const T& got, const T& want) {
  if (!(got == want)) problems.push_back(std::string(what) + ": " + show(got) + ", expected " + show(want));
}

// A record read from the file, or a zeroed one (and a problem) where the file is too short.
template <typename T>
T read_at(const std::vector<uint8_t>& d, uint64_t at, const char* what) {
  T v{};
  // Comparing at with the size first keeps the subtraction from wrapping. The sum at + sizeof v
  // could wrap for a huge offset and let a bad read through.
  if (at > d.size() || d.size() - at < sizeof v) {
    problems.push_back(std::string(what) + " at " + show(at) + " lies past the end of the file");
    return v;
  }
  memcpy(&v, d.data() + at, sizeof v);
  return v;
}

// Gives an empty string when the n bytes don't all lie in the file, so the caller's expect reports
// a mismatch instead of reading past the end.
std::string bytes_at(const std::vector<uint8_t>& d, uint64_t at, size_t n) {
  if (at > d.size() || d.size() - at < n) return "";
  return std::string(d.begin() + at, d.begin() + at + n);
}

}  // namespace

int main(int argc, char** argv) {
  // Status 2 means the check could not run; 1 is kept for an image that disagrees with itself.
  if (argc != 3) {
    fprintf(stderr, "usage: check_header IMAGE RELEASE_STRING\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    fprintf(stderr, "check_header: cannot read %s\n", argv[1]);
    return 2;
  }
  // The parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string release = argv[2];

  const dos_header dos = read_at<dos_header>(d, 0, "DOS header");
  expect("MZ", uint64_t{dos.e_magic}, uint64_t{dos_magic});
  const uint64_t pe = dos.e_lfanew;
  // The length 4 is given because the PE signature ends in two NUL bytes, which a plain C string
  // would drop.
  expect("PE signature", bytes_at(d, pe, 4), std::string(reinterpret_cast<const char*>(pe_signature), 4));
  expect("sentinel bytes", bytes_at(d, sentinel_offset, 2), std::string("\xff\xff"));
  const setup_header hdr = read_at<setup_header>(d, header_offset, "setup_header");
  expect("boot_flag", uint64_t{hdr.boot_flag}, uint64_t{boot_flag_signature});
  expect("header", uint64_t{hdr.header}, uint64_t{setup_header_magic});
  expect("version", uint64_t{hdr.version}, uint64_t{boot_protocol_version});
  // The jump at 0x200 lands on the first byte after the header.
  expect("jump opcode", uint64_t{hdr.jump[0]}, uint64_t{0xeb});
  // A short jump counts from the end of its two-byte instruction. With the opcode at 0x200 and a
  // header ending at 0x268, the displacement must be 0x66.
  expect("jump target", uint64_t{offsetof(boot_params, hdr.jump) + 2 + hdr.jump[1]},
         uint64_t{header_offset + sizeof(setup_header)});

  // setup_sects leaves out the boot sector, hence the + 1: a value of 4 puts the protected-mode
  // part at 5 * 512 = 0xa00. syssize counts units of 16 bytes.
  const uint64_t pm = (uint64_t{hdr.setup_sects} + 1) * 512;
  const uint64_t text_bytes = uint64_t{hdr.syssize} * 16;
  const coff_file_header file = read_at<coff_file_header>(d, pe + 4, "COFF file header");
  const uint64_t opt_at = pe + 4 + sizeof(coff_file_header);
  const pe32plus_optional_header opt = read_at<pe32plus_optional_header>(d, opt_at, "optional header");
  std::vector<pe_section_header> sections;
  std::string names;
  // A COFF header that could not be read is all zeros, so the loop doesn't run and the names check
  // fails. The table is found through size_of_optional_header, the file's own figure, not through
  // the size of the record.
  for (unsigned i = 0; i < file.number_of_sections; ++i) {
    sections.push_back(read_at<pe_section_header>(
        d, opt_at + file.size_of_optional_header + i * sizeof(pe_section_header), "section header"));
    // A section name that fills all eight bytes has no NUL, so strnlen bounds it.
    names += (names.empty() ? "" : " ") + std::string(sections.back().name, strnlen(sections.back().name, 8));
  }
  expect("sections", names, std::string(".setup .reloc .text .bss"));
  // The pe_section_ indexes are used only after the names have matched in number and order;
  // otherwise sections might be too short for them.
  if (names == ".setup .reloc .text .bss") {
    const pe_section_header& reloc = sections[pe_section_reloc];
    const pe_section_header& text = sections[pe_section_text];
    const pe_section_header& bss = sections[pe_section_bss];
    expect(".text address at (setup_sects + 1) * 512", uint64_t{text.virtual_address}, pm);
    expect(".text file offset at (setup_sects + 1) * 512", uint64_t{text.pointer_to_raw_data}, pm);
    expect(".text size = syssize * 16", uint64_t{text.virtual_size}, text_bytes);
    expect(".text file size = syssize * 16", uint64_t{text.size_of_raw_data}, text_bytes);
    expect("file length", uint64_t{d.size()}, pm + text_bytes);
    expect(".bss starts at the file end", uint64_t{bss.virtual_address}, uint64_t{d.size()});
    // This check and the next tie three figures together: the end of .bss, SizeOfImage and
    // init_size must all be the same number.
    expect(".bss end = SizeOfImage", uint64_t{bss.virtual_address} + bss.virtual_size, uint64_t{opt.size_of_image});
    expect("SizeOfImage = init_size", uint64_t{opt.size_of_image}, uint64_t{hdr.init_size});
    expect(".reloc is the setup part's last 32 bytes", uint64_t{reloc.virtual_address}, pm - sizeof(pe_reloc_block));
    expect(".reloc size", uint64_t{reloc.virtual_size}, uint64_t{sizeof(pe_reloc_block)});
    const pe_reloc_block block = read_at<pe_reloc_block>(d, pm - sizeof(pe_reloc_block), ".reloc block");
    // 10 is the 8-byte block header plus a single 2-byte entry; the rest of the record is fill
    // that must be zero.
    expect(".reloc block size", uint64_t{block.header.block_size}, uint64_t{10});
    // The page address is the block's own address plus 10, the byte just after the entry. An
    // absolute entry makes the PE loader change nothing there.
    expect(".reloc block page", uint64_t{block.header.page_rva}, pm - sizeof(pe_reloc_block) + 10);
    expect(".reloc entry", uint64_t{block.entry}, uint64_t{pe_reloc_absolute << pe_reloc_type_shift});
    for (uint8_t z : block.zero) expect(".reloc fill", uint64_t{z}, uint64_t{0});
  }
  // The entry point is relative to the image start, so pm is added; handover_offset is compared
  // with its constant as it stands.
  expect("AddressOfEntryPoint", uint64_t{opt.address_of_entry_point}, pm + LOADER_UEFI_IMAGE_ENTRY);
  expect("handover_offset", uint64_t{hdr.handover_offset}, uint64_t{LOADER_HANDOVER_OFFSET});

  const uint64_t off = hdr.payload_offset, length = hdr.payload_length;
  const gzip_member_header member = read_at<gzip_member_header>(d, pm + off, "payload");
  if (!gzip_header_opens_member(member)) problems.push_back("payload is not a gzip member");
  // The payload must end before the file's last four bytes, which hold the image CRC. The size is
  // tested first because d.size() - 4 would wrap on a shorter file.
  if (d.size() < 4 || pm + off + length > d.size() - 4) problems.push_back("payload runs past the protected-mode part");
  const std::string signature("\x55\xaa\x5a\x5a");
  const uint64_t setup_end = pm >= sizeof(pe_reloc_block) ? pm - sizeof(pe_reloc_block) : 0;
  const uint64_t header_end = header_offset + sizeof(setup_header);
  // The range tests come first, so the iterators are formed only for a non-empty stretch inside
  // the file. The search covers what lies between the header and the .reloc block.
  if (setup_end <= header_end || setup_end > d.size() ||
      std::string(d.begin() + header_end, d.begin() + setup_end).find(signature) == std::string::npos)
    problems.push_back("no setup_signature in the setup part");

  // kernel_version is stored less 0x200, so a field of 0x1000 means file offset 0x1200.
  const uint64_t at = uint64_t{hdr.kernel_version} + 0x200;
  std::string got;
  if (at < d.size()) {
    const void* nul = memchr(d.data() + at, 0, d.size() - at);
    // Text with no NUL before the end of the file counts as empty, and so is reported against any
    // non-empty release.
    got = nul ? std::string(reinterpret_cast<const char*>(d.data() + at), static_cast<const uint8_t*>(nul) - d.data() - at)
              : std::string();
  }
  expect("release string", got, release);

  printf("setup_sects %u, syssize %#x, init_size %#x, payload %#llx+%#llx, pref_address %#llx, release '%s'\n",
         hdr.setup_sects, hdr.syssize, hdr.init_size, static_cast<unsigned long long>(off),
         static_cast<unsigned long long>(length), static_cast<unsigned long long>(hdr.pref_address), got.c_str());
  for (const std::string& p : problems) printf("%s\n", p.c_str());
  return problems.empty() ? 0 : 1;
}
