// image_build: writes the image file from the linked setup program and the loader part.
//
//   image_build --setup SETUP.bin --setup-symbols SETUP.sym --loader LOADER.bin --layout LAYOUT.txt -o IMAGE
//
// SETUP.sym is `nm -P` of the setup program; LAYOUT.txt holds the loader build's layout quantities.
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "image_layout.h"

namespace {

// Reads the whole file unchanged, since binary mode rules out newline translation. False means the
// file could not be opened; an empty file gives true and an empty string, so emptiness is left to
// the later parsing and checks.
bool read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

// Returns the exit status 1 so that main can report and leave in one statement, return fail(...).
int fail(const std::string& message) {
  fprintf(stderr, "image_build: error: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string setup_path, symbols_path, loader_path, layout_path, output_path;
  // Options come in pairs, so the loop steps by two, and i + 1 < argc keeps argv[i + 1] a real
  // argument. A last word without a partner is not looked at: a closing -o with no value leaves
  // output_path empty and ends in the usage message. A repeated option takes its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--setup") setup_path = argv[i + 1];
    else if (opt == "--setup-symbols") symbols_path = argv[i + 1];
    else if (opt == "--loader") loader_path = argv[i + 1];
    else if (opt == "--layout") layout_path = argv[i + 1];
    else if (opt == "-o") output_path = argv[i + 1];
    else return fail("unknown option " + opt);
  }
  if (setup_path.empty() || symbols_path.empty() || loader_path.empty() || layout_path.empty() || output_path.empty())
    return fail("usage: image_build --setup F --setup-symbols F --loader F --layout F -o F");

  std::string setup_bytes, symbols_text, loader_bytes, layout_text;
  if (!read_file(setup_path, &setup_bytes)) return fail("cannot read " + setup_path);
  if (!read_file(symbols_path, &symbols_text)) return fail("cannot read " + symbols_path);
  if (!read_file(loader_path, &loader_bytes)) return fail("cannot read " + loader_path);
  if (!read_file(layout_path, &layout_text)) return fail("cannot read " + layout_path);

  image::setup_program setup;
  setup.bytes.assign(setup_bytes.begin(), setup_bytes.end());
  const auto symbols = image::parse_nm_symbols(symbols_text);
  // This has to precede the at() calls below, which throw on an absent key; here the user gets the
  // symbol's name instead.
  for (const char* name : {"pe_header", "kernel_release", "setup_bss_end"})
    if (!symbols.count(name)) return fail(symbols_path + " lacks the symbol " + name);
  setup.pe_header_offset = static_cast<uint32_t>(symbols.at("pe_header"));
  setup.release_offset = static_cast<uint32_t>(symbols.at("kernel_release"));
  setup.bss_end = static_cast<uint32_t>(symbols.at("setup_bss_end"));

  std::string error;
  const auto keys = image::parse_key_values(layout_text, &error);
  if (!keys) return fail(layout_path + ": " + error);
  image::loader_part loader;
  loader.bytes.assign(loader_bytes.begin(), loader_bytes.end());
  // Fills the layout fields of the loader whose bytes were set just above; both are needed before
  // assembly.
  if (!image::loader_layout_from_keys(*keys, &loader, &error)) return fail(layout_path + ": " + error);

  const image::image_result r = image::assemble_image(setup, loader);
  if (!r.error.empty()) return fail(r.error);

  // The output is opened, and so truncated, only after assembly has succeeded. Refused input
  // therefore leaves an earlier image at this path as it was.
  std::ofstream out(output_path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(r.file.data()), static_cast<std::streamsize>(r.file.size()));
  // One test covers two failures, because writing to a stream that did not open also puts it in
  // the failed state.
  if (!out) return fail("cannot write " + output_path);
  const image::image_fields& f = r.fields;
  printf("image_build: %s: %u bytes, setup_sects %u, syssize 0x%x, init_size 0x%x, payload 0x%x+0x%x, crc 0x%08x\n",
         output_path.c_str(), f.file_bytes, f.setup_sects, f.syssize, f.init_size, loader.payload_offset,
         loader.payload_length, f.crc);
  // Setup's limits: setup_sects is one byte, and code, data and heap start share one 64 KiB segment.
  printf("image_build: setup part 0x%x bytes, %u of 255 sectors; data ends at 0x%x of setup's 0x10000-byte segment\n",
         f.setup_sects * 512, f.setup_sects, f.heap_end_ptr);
  return 0;
}
