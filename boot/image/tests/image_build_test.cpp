/*
 * Builds artificial setup programs and loader parts in memory and checks what the image assembly
 * makes of them. make_setup and make_loader give pieces that are accepted as they stand; a test
 * changes a size or field, runs assemble_image, and reads the results back out of the file bytes
 * through header_of and pe_of, so the two sets of headers can be compared with each other. The
 * step tests instead call derive_fields, write_real_mode_part, write_pe_coff and
 * append_protected_mode_part in that order and expect the same file. The byte helpers do no bounds
 * checks, so they need a file that was really built: a refused one is empty.
 */
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <optional>

#include <gtest/gtest.h>

#include "boot/boot_params.h"
#include "boot/gzip.h"
#include "boot/layout.h"
#include "boot/pe_coff.h"
#include "crc32.h"
#include "image_layout.h"

namespace image {
namespace {

// memcpy allows any alignment of at. The value is read in the host's byte order, so the expected
// numbers hold on a little-endian host. The caller ensures that at + 4 is within the vector.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }

// A setup program the way the linker leaves it: stub bytes, zeroed PE room, sentinel bytes, a header
// with its constants, code, a release string and the signature as its last four bytes.
setup_program make_setup(size_t total_bytes, uint32_t release_offset = 0x270) {
  // 21 is the release string with its NUL and 4 is the signature. With the default offset the
  // smallest possible program is 0x270 + 25 = 0x289 bytes.
  if (release_offset + 21 + 4 > total_bytes) abort();  // the fixture itself would not fit
  setup_program s;
  // The filler is non-zero, so bytes of the program stand out from the zeros that pad its last
  // sector.
  s.bytes.assign(total_bytes, 0x90);
  // Clears up to the first sentinel byte at 0x1ef. This must come before the message at 0x40 is
  // copied in, because the cleared range includes it. The message ends at 0x53, below the PE
  // headers at 0x82.
  memset(s.bytes.data() + 0x2f, 0, 0x1ef - 0x2f);
  s.bytes[0] = 'M';
  s.bytes[1] = 'Z';
  memcpy(s.bytes.data() + 0x40, "Use a boot loader.", 19);
  s.bytes[0x1ef] = s.bytes[0x1f0] = 0xff;
  // Value-initialised, so the fields that assembly derives, such as setup_sects and init_size,
  // start as zero, and a non-zero value read back later was put there by the assembly.
  setup_header h{};
  h.boot_flag = boot_flag_signature;
  h.jump[0] = 0xeb;
  // A short jump counts from the byte after its two bytes: 0x202 + 0x66 = 0x268, which lies below
  // the default release string at 0x270.
  h.jump[1] = 0x66;
  h.header = setup_header_magic;
  h.version = boot_protocol_version;
  h.code32_start = 0x100000;
  h.kernel_alignment = KERNEL_DEFAULT_ALIGNMENT;
  memcpy(s.bytes.data() + 0x1f1, &h, sizeof h);
  memcpy(s.bytes.data() + release_offset, "1.0 (a@b) #1 SMP now", 21);
  // Stored little-endian, this gives the bytes 55 aa 5a 5a at the very end. Anything appended to
  // the program afterwards makes the signature check fail.
  put32(s.bytes, total_bytes - 4, 0x5a5aaa55);
  s.pe_header_offset = 0x82;
  s.release_offset = release_offset;
  // Puts the end of setup's data 0x100 bytes past the stored program. Tests with a program near 64
  // KiB must allow for this, or lower bss_end themselves.
  s.bss_end = static_cast<uint32_t>(total_bytes) + 0x100;
  return s;
}

// The payload offset plus the ten-byte gzip header must fit in bytes, as nothing here checks it.
// By default the payload ends at 0x3b4 + 0x40 = 0x3f4, so even the smallest loader used below,
// 0x3fc bytes, holds it.
loader_part make_loader(size_t bytes, uint32_t payload_offset = 0x3b4, uint32_t payload_length = 0x40) {
  loader_part l;
  l.bytes.assign(bytes, 0xcc);
  // The fixed header of a gzip member opens the payload; the rest of the member is filler.
  const gzip_member_header member = {gzip_id1, gzip_id2, gzip_cm_deflate, 0, 0, 0, gzip_os_unix};
  memcpy(l.bytes.data() + payload_offset, &member, sizeof member);
  l.payload_offset = payload_offset;
  l.payload_length = payload_length;
  // Copy offset plus span is 0x30000, more than the kernel's run span of 0x8000, so by default the
  // loader decides init_size.
  l.loader_copy_offset = 0x10000;
  l.loader_span_bytes = 0x20000;
  l.kernel_phys_base = 0x1000000;
  l.kernel_run_span = 0x8000;
  return l;
}

// The header starts at the odd offset 0x1f1, so it is copied out rather than accessed through a
// cast pointer. Works on a whole file and on a real-mode part alone.
setup_header header_of(const std::vector<uint8_t>& file) {
  setup_header h;
  memcpy(&h, file.data() + 0x1f1, sizeof h);
  return h;
}

// Finds the headers through e_lfanew, as a PE loader does, instead of assuming 0x82. A wrong
// e_lfanew therefore shows up in every test that reads PE fields this way.
pe_headers pe_of(const std::vector<uint8_t>& file) {
  pe_headers p;
  dos_header dos;
  memcpy(&dos, file.data(), sizeof dos);
  memcpy(&p, file.data() + dos.e_lfanew, sizeof p);
  return p;
}

TEST(ImageCrc, KnownValueAndWholeFileResidue) {
  // This is the bitwise complement of the common CRC-32 of "abc", 0x352441c2: image_crc32 leaves
  // out the final inversion. That is what makes the CRC over data followed by its own
  // little-endian CRC come out as 0.
  EXPECT_EQ(image_crc32(reinterpret_cast<const uint8_t*>("abc"), 3), 0xcadbbe3du);
  const image_result r = assemble_image(make_setup(0x300 + 0x40), make_loader(0x1000));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(get32(r.file, r.file.size() - 4), r.fields.crc);
  EXPECT_EQ(image_crc32(r.file.data(), r.file.size()), 0u);
  // Any changed byte before the CRC breaks the residue.
  std::vector<uint8_t> damaged = r.file;
  damaged[0x250] ^= 1;
  EXPECT_NE(image_crc32(damaged.data(), damaged.size()), 0u);
}

// A full-size build (a 20 MB kernel proper with the whole setup program): a setup program ending with
// setup_signature at 0x42a8, a loader of 0x4fa57c bytes with its payload at 0x3b4, and the kernel
// proper's span deciding init_size.
TEST(ImageLayout, FullSizeBuild) {
  setup_program s = make_setup(0x42ac, 0x38b8);
  s.bss_end = 0x5580;
  loader_part l = make_loader(0x4fa57c, 0x3b4, 0x4f1202);
  l.loader_copy_offset = 0xe6c000;
  // The loader needs 0xe6c000 + 0x50d000 = 0x1379000 bytes, slightly less than the kernel's
  // 0x137c000 set on the next line, so the larger kernel span becomes init_size.
  l.loader_span_bytes = 0x50d000;
  l.kernel_run_span = 0x237c000 - 0x1000000;
  // From here on the loader states values that assembly also works out itself, and a disagreement
  // is refused. The 0x4fa57c loader bytes plus the 4-byte CRC give 0x4fa580, already a multiple of
  // 16.
  l.loader_image_bytes = 0x4fa580;
  l.init_size = 0x137c000;
  l.handover_offset = 0x190;
  l.body_entry_offset = 0x2a0;
  const image_result r = assemble_image(s, l);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.file.size(), 0x4fe980u);

  const setup_header h = header_of(r.file);
  // The program after the boot sector plus the .reloc block is 0x42ac - 0x200 + 0x20 = 0x40cc
  // bytes, which rounds up to 33 sectors. The protected-mode part then starts at 34 * 512 =
  // 0x4400.
  EXPECT_EQ(h.setup_sects, 33);
  // Counted in 16-byte units: 0x4fa580 / 16.
  EXPECT_EQ(h.syssize, 0x4fa58u);
  // The header holds the release string's offset less the 0x200-byte boot sector: 0x38b8 - 0x200.
  EXPECT_EQ(h.kernel_version, 0x36b8);
  EXPECT_EQ(h.heap_end_ptr, 0x5580);
  EXPECT_EQ(h.payload_offset, 0x3b4u);
  EXPECT_EQ(h.payload_length, 0x4f1202u);
  EXPECT_EQ(h.pref_address, 0x1000000u);
  EXPECT_EQ(h.init_size, 0x137c000u);
  EXPECT_EQ(h.handover_offset, 0x190u);

  const pe_headers p = pe_of(r.file);
  EXPECT_EQ(get32(r.file, 0x3c), 0x82u);
  EXPECT_EQ(memcmp(p.signature, "PE\0\0", 4), 0);
  EXPECT_EQ(p.file.machine, 0x8664);
  EXPECT_EQ(p.file.number_of_sections, 4);
  EXPECT_EQ(p.file.number_of_symbols, 1u);
  // 112 bytes of fixed PE32+ fields and six data directories of 8 bytes each make 160.
  EXPECT_EQ(p.file.size_of_optional_header, 0xa0);
  EXPECT_EQ(p.file.characteristics, 0x206);
  EXPECT_EQ(p.optional.magic, 0x20b);
  // Everything in the file after the first 0x200 bytes: 0x4fe980 - 0x200.
  EXPECT_EQ(p.optional.size_of_code, 0x4fe780u);
  EXPECT_EQ(p.optional.size_of_initialized_data, 0u);
  // The memory needed beyond the file, 0x137c000 - 0x4fe980. The .bss section below has the same
  // size and no raw data.
  EXPECT_EQ(p.optional.size_of_uninitialized_data, 0xe7d680u);
  EXPECT_EQ(p.optional.address_of_entry_point, 0x4610u);
  EXPECT_EQ(p.optional.base_of_code, 0x200u);
  EXPECT_EQ(p.optional.image_base, 0u);
  EXPECT_EQ(p.optional.section_alignment, 0x1000000u);
  EXPECT_EQ(p.optional.file_alignment, 0x20u);
  EXPECT_EQ(p.optional.size_of_image, 0x137c000u);
  EXPECT_EQ(p.optional.size_of_headers, 0x200u);
  EXPECT_EQ(p.optional.subsystem, 10);
  EXPECT_EQ(p.optional.number_of_rva_and_sizes, 6u);
  for (const pe_data_directory& d : p.optional.directories) {
    EXPECT_EQ(d.virtual_address, 0u);
    EXPECT_EQ(d.size, 0u);
  }

  struct expected_section {
    const char* name;
    uint32_t vsize, vaddr, raw_size, raw_ptr, characteristics;
  } const sections[] = {
      {".setup", 0x41e0, 0x200, 0x41e0, 0x200, 0x60500020},
      {".reloc", 0x20, 0x43e0, 0x20, 0x43e0, 0x42100040},
      {".text", 0x4fa580, 0x4400, 0x4fa580, 0x4400, 0x60500020},
      {".bss", 0xe7d680, 0x4fe980, 0, 0, 0xc8000080},
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(sections[i].name);
    const pe_section_header& got = p.sections[i];
    // A section name fills up to 8 bytes and need not end in NUL; the ninth byte ends it for the
    // string comparison.
    char name[9] = {};
    memcpy(name, got.name, 8);
    EXPECT_STREQ(name, sections[i].name);
    EXPECT_EQ(got.virtual_size, sections[i].vsize);
    EXPECT_EQ(got.virtual_address, sections[i].vaddr);
    EXPECT_EQ(got.size_of_raw_data, sections[i].raw_size);
    EXPECT_EQ(got.pointer_to_raw_data, sections[i].raw_ptr);
    EXPECT_EQ(got.characteristics, sections[i].characteristics);
    EXPECT_EQ(got.pointer_to_relocations | got.pointer_to_linenumbers, 0u);
    EXPECT_EQ(got.number_of_relocations | got.number_of_linenumbers, 0);
  }
  // The 21 bytes after the section table are zero, then the two sentinel bytes.
  for (size_t i = 0x1da; i < 0x1ef; ++i) EXPECT_EQ(r.file[i], 0) << i;
  EXPECT_EQ(r.file[0x1ef], 0xff);
  EXPECT_EQ(r.file[0x1f0], 0xff);
  // Protected-mode part starts at (setup_sects + 1) * 512, untouched.
  EXPECT_EQ(memcmp(r.file.data() + 0x4400, l.bytes.data(), l.bytes.size()), 0);
}

// The relations between header fields and PE/COFF fields hold for every size of the pieces.
TEST(ImageLayout, FieldsAgreeAcrossSizes) {
  // The last setup program stops 0x100 bytes short of the largest that fits, because make_setup
  // places bss_end that far beyond it. It still needs 127 sectors: 64736 + 32 bytes is 126.5 of
  // them.
  struct sizes {
    size_t setup_bytes, loader_bytes;
    uint64_t copy_offset, span, run_span;
  } const cases[] = {
      {0x290, 0x400, 0x1000, 0x2000, 0},                   // smallest setup, loader span decides
      {0x200 + 480, 0x4fc, 0x1000, 0x2000, 0x10000},        // 480 + 32 fill one sector exactly
      {0x200 + 481, 0x4fd, 0x1000, 0x2000, 0x10000},        // one byte more needs a second sector
      {0x200 + 127 * 512 - 32 - 0x100, 0x1234, 0x20000, 0x30000, 0x1000},  // fills setup's 64 KiB
  };
  for (const sizes& c : cases) {
    SCOPED_TRACE(testing::Message() << "setup " << c.setup_bytes << " loader " << c.loader_bytes);
    setup_program s = make_setup(c.setup_bytes, 0x270);
    loader_part l = make_loader(c.loader_bytes);
    l.loader_copy_offset = c.copy_offset;
    l.loader_span_bytes = c.span;
    l.kernel_run_span = c.run_span;
    const image_result r = assemble_image(s, l);
    ASSERT_EQ(r.error, "");
    const setup_header h = header_of(r.file);
    const pe_headers p = pe_of(r.file);
    // The boot sector is not counted in setup_sects, hence the + 1.
    const uint32_t text_start = (h.setup_sects + 1u) * 512u;
    EXPECT_EQ(text_start, p.sections[2].pointer_to_raw_data);
    EXPECT_EQ(text_start, p.sections[2].virtual_address);
    EXPECT_EQ(h.syssize * 16u, p.sections[2].size_of_raw_data);
    // The .text data runs to the last byte of the file, with the padding and CRC inside it.
    EXPECT_EQ(text_start + h.syssize * 16u, r.file.size());
    EXPECT_EQ(p.sections[3].virtual_address + p.sections[3].virtual_size, p.optional.size_of_image);
    EXPECT_EQ(p.optional.size_of_image, h.init_size);
    // Worked out from the case itself, not from the returned fields. The first case gives 0x1000 +
    // 0x2000 = 0x3000; in the second the run span of 0x10000 exceeds that sum and wins.
    EXPECT_EQ(h.init_size, std::max(c.copy_offset + c.span, c.run_span));
    EXPECT_EQ(p.optional.address_of_entry_point, text_start + LOADER_UEFI_IMAGE_ENTRY);
    // handover_offset counts from the loader's 64-bit entry, while the PE entry point above counts
    // from the start of the image.
    EXPECT_EQ(h.handover_offset, uint32_t{LOADER_UEFI_HANDOVER_ENTRY - LOADER_ENTRY_64BIT});
    // The .reloc block takes the last 32 bytes of the setup part, directly before .text, whatever
    // padding precedes it.
    EXPECT_EQ(p.sections[1].virtual_address, text_start - 32);
    EXPECT_EQ(p.sections[0].virtual_size + 0x200u + 32u, text_start);
    // The setup program's bytes fit before the .reloc block.
    EXPECT_LE(c.setup_bytes, text_start - 32u);
    EXPECT_EQ(image_crc32(r.file.data(), r.file.size()), 0u);
  }
  // A sector boundary: 480 bytes after the boot sector plus the block need exactly one sector.
  EXPECT_EQ(header_of(assemble_image(make_setup(0x200 + 480, 0x270), make_loader(0x400)).file).setup_sects, 1);
  EXPECT_EQ(header_of(assemble_image(make_setup(0x200 + 481, 0x270), make_loader(0x400)).file).setup_sects, 2);
}

TEST(ImageLayout, ProtectedModePartIsPaddedSoTheCrcEndsOnSixteen) {
  // With the 4-byte CRC, 0x3fc bytes make 0x400 and need no padding. The others round up to 0x410:
  // 0x3fd takes 15 zero bytes, 0x400 takes 12 and 0x40b takes one.
  for (size_t bytes : {0x3fcu, 0x3fdu, 0x400u, 0x40bu}) {
    const image_result r = assemble_image(make_setup(0x300), make_loader(bytes));
    ASSERT_EQ(r.error, "");
    const size_t pm = r.fields.protected_mode_bytes;
    EXPECT_EQ(pm % 16, 0u) << bytes;
    EXPECT_GE(pm, bytes + 4);
    EXPECT_LT(pm, bytes + 4 + 16);
    for (size_t i = r.fields.real_mode_bytes + bytes; i < r.file.size() - 4; ++i) EXPECT_EQ(r.file[i], 0) << i;
  }
}

// The jump at 0x200 reaches the first byte after the header, and the .reloc block holds one entry of
// type 0, so a PE loader applying base relocations changes nothing.
TEST(ImageLayout, JumpAndRelocationBlock) {
  const image_result r = assemble_image(make_setup(0x2c0), make_loader(0x800));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.file[0x200], 0xeb);
  EXPECT_EQ(0x202 + r.file[0x201], 0x268);

  const pe_headers p = pe_of(r.file);
  const uint32_t at = p.sections[1].pointer_to_raw_data;
  pe_reloc_block block;
  memcpy(&block, r.file.data() + at, sizeof block);
  // The page address points just past the block's own ten bytes, an 8-byte header and one 2-byte
  // entry, into the zero bytes that fill up the section.
  EXPECT_EQ(block.header.page_rva, at + 10);
  EXPECT_EQ(block.header.block_size, 10u);
  EXPECT_EQ(block.entry, 0);
  for (uint8_t z : block.zero) EXPECT_EQ(z, 0);

  // Apply the section's blocks the way a PE loader does, with a non-zero load delta.
  std::vector<uint8_t> loaded = r.file;
  // With a delta of zero, an entry that does get applied would leave the bytes equal and go
  // unnoticed.
  const uint64_t delta = 0x12345000;
  for (uint32_t off = at; off + 8 <= at + p.sections[1].size_of_raw_data;) {
    const uint32_t page = get32(loaded, off), size = get32(loaded, off + 4);
    // The zeros after the block read as a block of size 0. Without this exit, off would stop
    // advancing and the loop would not end.
    if (size < 8) break;
    for (uint32_t e = off + 8; e + 2 <= off + size; e += 2) {
      uint16_t entry;
      memcpy(&entry, loaded.data() + e, 2);
      // An entry packs the relocation type in its high bits and the offset within the page in its
      // low bits.
      const unsigned type = entry >> pe_reloc_type_shift;
      const uint32_t target = page + (entry & pe_reloc_offset_mask);
      if (type == pe_reloc_dir64) {
        uint64_t v;
        memcpy(&v, loaded.data() + target, 8);
        v += delta;
        memcpy(loaded.data() + target, &v, 8);
      } else {
        EXPECT_EQ(type, pe_reloc_absolute) << "only absolute (skipped) entries are expected";
      }
    }
    // Blocks start on 4-byte boundaries, so the block of size 10 is followed by the next one at at
    // + 12.
    off += (size + 3) & ~3u;
  }
  EXPECT_EQ(loaded, r.file);
}

TEST(ImageLayout, RefusesPiecesThatDoNotFit) {
  // Which step refuses: the checks of each piece alone, or the derivation that joins them.
  enum step { setup_check, loader_check, derivation };
  // spoil changes pieces that were fit before. The lambdas capture nothing, which lets them
  // convert to this plain function pointer. message_part is a piece of the expected message, so
  // the rest of its wording may change.
  struct refusal {
    const char* what;
    void (*spoil)(setup_program&, loader_part&);
    const char* message_part;
    step refused_by;
  } const cases[] = {
      {"setup part beyond 64 KiB", [](setup_program& s, loader_part&) {
         // One byte beyond the limit: 127 * 512 - 31 + 32 is 127 sectors and one byte.
         s = make_setup(0x200 + 127 * 512 - 31, 0x270);
         // make_setup's own bss_end would lie beyond 0x10000 here. Moving it back to the program's
         // end, 65505, leaves the sector count as the reason for refusal.
         s.bss_end = static_cast<uint32_t>(s.bytes.size());
       }, "does not fit setup's 64 KiB segment", setup_check},
      {"no signature at the end", [](setup_program& s, loader_part&) { s.bytes.push_back(0); },
       "setup_signature", setup_check},
      {"no HdrS", [](setup_program& s, loader_part&) { s.bytes[0x202] = 'h'; }, "no setup_header", setup_check},
      {"program stores bytes in the PE area", [](setup_program& s, loader_part&) { s.bytes[0x100] = 1; },
       "inside the PE/COFF header", setup_check},
      {"PE header would reach the sentinel", [](setup_program& s, loader_part&) { s.pe_header_offset = 0xa0; },
       "does not fit", setup_check},
      {"release string outside setup", [](setup_program& s, loader_part&) { s.release_offset = 0x100; },
       "release string", setup_check},
      {"release string without NUL", [](setup_program& s, loader_part&) {
         // the string runs into the signature, the program's last bytes
         s.release_offset = static_cast<uint32_t>(s.bytes.size() - 8);
         // Four letters lead straight into the four signature bytes, none of which is zero, so the
         // search for the NUL reaches the end of the program.
         memset(s.bytes.data() + s.release_offset, 'x', 4);
       }, "NUL", setup_check},
      {"setup data beyond 64 KiB", [](setup_program& s, loader_part&) { s.bss_end = 0x10001; }, "64 KiB", setup_check},
      {"payload is no gzip member", [](setup_program&, loader_part& l) { l.bytes[l.payload_offset + 2] = 7; },
       "no gzip member", loader_check},
      {"payload runs past the loader", [](setup_program&, loader_part& l) {
         // The payload starts at 0x3b4, so a length equal to the whole loader must end beyond it.
         l.payload_length = static_cast<uint32_t>(l.bytes.size());
       }, "runs past", loader_check},
      {"payload over the entries", [](setup_program&, loader_part& l) { l.payload_offset = 0x300; },
       "overlaps the loader entries", loader_check},
      {"loader built for another size", [](setup_program&, loader_part& l) { l.loader_image_bytes = 0x2000; },
       "loader_image_bytes", derivation},
      {"loader states another init_size", [](setup_program&, loader_part& l) { l.init_size = 0x1000; },
       "init_size", derivation},
      {"loader states another handover_offset", [](setup_program&, loader_part& l) { l.handover_offset = 0x180; },
       "handover_offset", loader_check},
      {"copy offset off a page", [](setup_program&, loader_part& l) { l.loader_copy_offset = 0x10800; },
       "multiple of 4096", loader_check},
      {"init_size beyond 32 bits", [](setup_program&, loader_part& l) { l.kernel_run_span = 0x100000000ull; },
       "32-bit", derivation},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    setup_program s = make_setup(0x300);
    loader_part l = make_loader(0x1000);
    c.spoil(s, l);
    // Each step is called directly, whatever the others say, so the test can tell which one
    // objects. Its message must then be the one assemble_image passes on.
    const std::string by_setup = check_setup_program(s);
    const std::string by_loader = check_loader_part(l);
    std::string by_derivation;
    const bool derived = derive_fields(s, l, &by_derivation).has_value();
    const std::string& refusal = c.refused_by == setup_check ? by_setup
                                 : c.refused_by == loader_check ? by_loader : by_derivation;
    EXPECT_NE(refusal.find(c.message_part), std::string::npos) << refusal;
    // The steps before the refusing one take the pieces as fit.
    if (c.refused_by != setup_check) EXPECT_EQ(by_setup, "");
    // Both checks pass these pieces one by one; the conflict appears when the sizes are computed,
    // so derive_fields itself has to return no value.
    if (c.refused_by == derivation) {
      EXPECT_EQ(by_loader, "");
      EXPECT_FALSE(derived);
    }
    const image_result r = assemble_image(s, l);
    EXPECT_EQ(r.error, refusal);
    EXPECT_TRUE(r.file.empty());
  }
}

// The setup part holds the program after the boot sector, then the 32-byte .reloc block, in whole
// sectors.
TEST(ImageSteps, SetupSectorsHoldTheProgramAndTheRelocationBlock) {
  // Even a program of just the boot sector needs one sector, for the .reloc block. The last case
  // gives 128 because the count is not capped here; check_setup_program is what refuses a program
  // of that size.
  struct { uint64_t program_bytes, sectors; } const cases[] = {
      {0x200, 1}, {0x200 + 480, 1}, {0x200 + 481, 2}, {0x200 + 127 * 512 - 32, 127}, {0x200 + 127 * 512 - 31, 128},
  };
  for (const auto& c : cases) EXPECT_EQ(setup_sectors_for(c.program_bytes), c.sectors) << c.program_bytes;
}

// Byte ranges [first, first + bytes) of the file.
struct byte_range {
  size_t first, bytes;
  // The end is exclusive, so ranges that touch do not share a byte.
  bool holds(size_t at) const { return at >= first && at < first + bytes; }
};
// Gives a header field's place in the file, with the header at 0x1f1, so the ranges follow
// setup_header if a field moves.
#define HEADER_FIELD(field) byte_range{0x1f1 + offsetof(setup_header, field), sizeof(setup_header::field)}

// Each step writes only what it owns: the real-mode part is the setup program with the derived
// header fields over its own, and the PE/COFF step adds e_lfanew, the headers and the .reloc block.
TEST(ImageSteps, EachWriteTouchesOnlyItsFields) {
  const setup_program s = make_setup(0x300);
  const loader_part l = make_loader(0x1000);
  std::string error;
  const std::optional<image_fields> f = derive_fields(s, l, &error);
  ASSERT_TRUE(f) << error;

  std::vector<uint8_t> part = write_real_mode_part(s, *f);
  ASSERT_EQ(part.size(), f->real_mode_bytes);
  const byte_range derived[] = {
      HEADER_FIELD(setup_sects),    HEADER_FIELD(syssize),        HEADER_FIELD(kernel_version),
      HEADER_FIELD(heap_end_ptr),   HEADER_FIELD(payload_offset), HEADER_FIELD(payload_length),
      HEADER_FIELD(pref_address),   HEADER_FIELD(init_size),      HEADER_FIELD(handover_offset),
  };
  for (size_t i = 0; i < part.size(); ++i) {
    // Past the end of the 0x300-byte program the part must hold zeros, up to its full size of two
    // sectors, 0x400.
    const uint8_t linked = i < s.bytes.size() ? s.bytes[i] : 0;
    if (part[i] == linked) continue;
    bool owned = false;
    for (const byte_range& r : derived) owned |= r.holds(i);
    EXPECT_TRUE(owned) << "real-mode part changed at " << i;
  }
  const setup_header h = header_of(part);
  EXPECT_EQ(h.setup_sects, f->setup_sects);
  EXPECT_EQ(h.syssize, f->syssize);
  EXPECT_EQ(h.kernel_version, f->kernel_version);
  EXPECT_EQ(h.heap_end_ptr, f->heap_end_ptr);
  EXPECT_EQ(h.payload_offset, f->payload_offset);
  EXPECT_EQ(h.payload_length, f->payload_length);
  EXPECT_EQ(h.pref_address, f->pref_address);
  EXPECT_EQ(h.init_size, f->init_size);
  EXPECT_EQ(h.handover_offset, f->handover_offset);
  EXPECT_EQ(h.kernel_alignment, uint32_t{KERNEL_DEFAULT_ALIGNMENT});  // a linked constant, kept

  // Kept for comparison, since write_pe_coff changes the part in place. The derived header fields
  // are already in it, so a PE step that touched them would be caught.
  const std::vector<uint8_t> before_pe = part;
  write_pe_coff(part, *f);
  const byte_range pe_owned[] = {
      {offsetof(dos_header, e_lfanew), sizeof(uint32_t)},
      {f->pe_header_offset, sizeof(pe_headers)},
      {f->reloc_offset, sizeof(pe_reloc_block)},
  };
  for (size_t i = 0; i < part.size(); ++i) {
    if (part[i] == before_pe[i]) continue;
    bool owned = false;
    for (const byte_range& r : pe_owned) owned |= r.holds(i);
    EXPECT_TRUE(owned) << "PE/COFF step changed " << i;
  }
  // The headers built from the same fields must appear byte for byte, which also covers fields
  // that no other test reads.
  const pe_headers want = make_pe_headers(*f);
  EXPECT_EQ(memcmp(part.data() + f->pe_header_offset, &want, sizeof want), 0);
  const pe_reloc_block reloc = make_reloc_block(*f);
  EXPECT_EQ(memcmp(part.data() + f->reloc_offset, &reloc, sizeof reloc), 0);
  EXPECT_EQ(get32(part, offsetof(dos_header, e_lfanew)), f->pe_header_offset);

  // The last step only appends: the real-mode part stays as the PE/COFF step left it.
  image_fields last = *f;
  std::vector<uint8_t> file = part;
  // Also stores the CRC in last, which is why a copy is passed and *f stays as it was derived.
  append_protected_mode_part(file, l, last);
  EXPECT_EQ(file.size(), f->file_bytes);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), file.begin()));
  EXPECT_EQ(get32(file, file.size() - 4), last.crc);
  // Running the steps by hand in this order must give exactly the file of the one-call path.
  EXPECT_EQ(file, assemble_image(s, l).file);
}
#undef HEADER_FIELD

TEST(ImageBuildInputs, KeyValuesAndSymbols) {
  std::string error;
  // One text covers a comment line, a blank line, a hexadecimal and a decimal value, and a line
  // ending in CR LF whose CR must not count as part of the number.
  const auto keys = parse_key_values("# layout\npayload_offset=0x3b4\n\npayload_length=42\r\n", &error);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->at("payload_offset"), 0x3b4u);
  EXPECT_EQ(keys->at("payload_length"), 42u);
  for (const char* bad : {"payload_offset\n", "=5\n", "x=\n", "x=12q\n"}) {
    // Cleared each time so that the message of the previous case cannot satisfy the search.
    error.clear();
    EXPECT_FALSE(parse_key_values(bad, &error)) << bad;
    EXPECT_NE(error.find("line 1"), std::string::npos) << bad;
  }

  // The values are hexadecimal without a prefix, so "82" means 0x82. A space at the end of a line
  // and lower-case type letters must be accepted.
  const auto syms = parse_nm_symbols("kernel_release T 00000276 \npe_header t 82\nsetup_bss_end A 000002c0\n");
  EXPECT_EQ(syms.at("kernel_release"), 0x276u);
  EXPECT_EQ(syms.at("pe_header"), 0x82u);
  EXPECT_EQ(syms.at("setup_bss_end"), 0x2c0u);

  loader_part l;
  error.clear();
  // These keys hold just the two payload values, so the layout is incomplete, and the message must
  // name a key that is absent.
  EXPECT_FALSE(loader_layout_from_keys(*keys, &l, &error));
  EXPECT_NE(error.find("loader_copy_offset"), std::string::npos) << error;
}

}  // namespace
}  // namespace image
