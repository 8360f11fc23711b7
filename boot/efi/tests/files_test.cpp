// Files named on the command line, loaded from the boot volume.
#include <string>
#include <vector>

#include "efi/files.h"
#include "efi/options.h"
#include "hw/phys_mem.h"
#include "uefi_fixture.h"

namespace {

// Runs load_named_files against a simulated volume and checks which names it opens, how the bytes
// are laid out and what it leaves behind. A test adds files to the volume, calls load, then judges
// the two outputs, the recorded firmware calls and the console. Reading a loaded block also
// registers it as handed on, so a test that loads again has to release the pages and clear that
// list itself. The parameterized suite reuses the same fixture to break one load of three files in
// many ways.
class Files : public UefiTest {
 protected:
  void SetUp() override {
    UefiTest::SetUp();
    // The chunk size is a global that the loader reads and a test may change. Setting it here and
    // again in the tear-down keeps a changed value from reaching another test.
    read_chunk_size = default_read_chunk_size;
    volume = &fw->add_volume();
  }
  void TearDown() override {
    read_chunk_size = default_read_chunk_size;
    UefiTest::TearDown();
  }

  efi_status load(const std::string& line, uint64_t max = 0x7fffffff) {
    // Both outputs start at a value no test expects, so a zero found after the call was written by
    // the loader and is not left from the initializers.
    address = size = 0x5555;
    return load_named_files(&fw->loaded_image(), line.c_str(), "initrd=", max, &address, &size);
  }
  // The loaded block's bytes; the block is handed on.
  std::vector<uint8_t> block() {
    // The block outlives the load on purpose. Without this the tear-down's leak check would report
    // its pages.
    hand_on(address, size);
    auto* p = static_cast<uint8_t*>(hw::phys_to_ptr(address, size));
    return std::vector<uint8_t>(p, p + size);
  }
  // Names in the order of the open calls. A refused open is listed too, which lets the tests see
  // where a pass stopped.
  std::vector<std::u16string> opened_names() const {
    std::vector<std::u16string> out;
    for (const auto& c : fw->calls_to<sim::call::FileOpen>()) out.push_back(c.text);
    return out;
  }
  // The expected block: the files' bytes in argument order with nothing between them.
  static std::vector<uint8_t> cat(std::initializer_list<const sim::SimFile*> files) {
    std::vector<uint8_t> out;
    for (const sim::SimFile* f : files) out.insert(out.end(), f->data.begin(), f->data.end());
    return out;
  }

  sim::Volume* volume;
  uint64_t address = 0, size = 0;
};

TEST_F(Files, NothingNamedLoadsNothingWithoutAFirmwareCall) {
  // None of these holds the full text "initrd=": one has the word without the equals sign, another
  // lacks a letter.
  for (const char* line : {"", "quiet", "initrd", "initr=a.img"}) {
    fw->clear_calls();
    EXPECT_EQ(load(line), efi_success) << line;
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(fw->calls().empty()) << line;
  }
  // A null command line counts as an empty one, and it too must overwrite both outputs. The OR
  // below is zero just when both are.
  address = size = 1;
  EXPECT_EQ(load_named_files(&fw->loaded_image(), nullptr, "initrd=", ~0ull, &address, &size), efi_success);
  EXPECT_EQ(address | size, 0u);
  // A null output pointer is refused even though the line names a file.
  EXPECT_EQ(load_named_files(&fw->loaded_image(), "initrd=a", "initrd=", ~0ull, nullptr, &size),
            efi_invalid_parameter);
}

TEST_F(Files, TwoFilesLieBackToBackInOneBlock) {
  const auto& a = volume->add_file("a.img", {1, 2, 3});
  const auto& b = volume->add_file("b.img", {4, 5, 6, 7, 8});
  ASSERT_EQ(load("initrd=a.img initrd=b.img"), efi_success);
  // 3 + 5 bytes: b.img starts at offset 3, with no padding to a page or word.
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(address % 4096, 0u);
  EXPECT_EQ(address, 0x100ff000u) << "the highest page below initrd_addr_max";
  EXPECT_EQ(block(), cat({&a, &b}));
  ASSERT_EQ(fw->calls_to<sim::call::AllocatePages>().size(), 1u);
  // Eight bytes fit in one page, and both files share a single allocation.
  EXPECT_EQ(fw->calls_to<sim::call::AllocatePages>()[0].args.pages, 1u);
  EXPECT_EQ(console(), "");
}

TEST_F(Files, NameGrammar) {
  volume->add_file("a.img", 3, 1);
  volume->add_file("b.img", 5, 2);
  volume->add_file("boot/initrd.img", 7, 3);
  // A file with an empty name lets "initrd=" followed by a space open something. If that open
  // failed, the load would stop there and a.img would not be reached.
  volume->add_file("", 0, 0);
  volume->add_file("\xc3\xa9.img", 2, 4);
  // The option is found anywhere, even inside "xinitrd=", but the search goes on after the end of
  // a name, so "a.imginitrd=b.img" is one name. Leading slashes of either kind are dropped and the
  // remaining "/" become "\".
  struct Case {
    std::string line;
    std::vector<std::u16string> opened;
  } cases[] = {
      {"xinitrd=a.img", {u"a.img"}},
      {"initrd=a.img\ninitrd=b.img", {u"a.img", u"b.img"}},
      {"root=x initrd=a.img quiet initrd=b.img", {u"a.img", u"b.img"}},
      {"initrd=/boot/initrd.img", {u"boot\\initrd.img"}},
      {"initrd=//boot/initrd.img", {u"boot\\initrd.img"}},
      {"initrd=\\/boot/initrd.img", {u"boot\\initrd.img"}},
      {"initrd=boot/initrd.img", {u"boot\\initrd.img"}},
      {"initrd= initrd=a.img", {u"", u"a.img"}},
      {"initrd=a.img initrd=", {u"a.img", u""}},
      {"initrd=a.imginitrd=b.img", {u"a.imginitrd=b.img"}},
      // Bytes from 0x80 become units of the same value.
      {"initrd=\xc3\xa9.img", {std::u16string({char16_t(0xc3), char16_t(0xa9)}) + u".img"}},
  };
  for (const Case& c : cases) {
    fw->clear_calls();
    efi_status status = load(c.line);
    EXPECT_EQ(opened_names(), c.opened) << c.line;
    // The cases share one firmware, so a block is given back before the next load. When only empty
    // files were opened there is no block to release.
    if (status == efi_success && size != 0) release_pages(size, address);
  }
}

TEST_F(Files, ALongNameIsCutAndTheSearchResumesInsideIt) {
  // A name of 300 characters whose characters 257 on hold the option text: its first 256 open, the
  // next search finds the option inside the rest, and the count of two (this name and b.img) ends the
  // pass before b.img.
  std::string first256(256, 'a');
  // The option text "initrd=c.img" takes 12 characters, which leaves 300 - 256 - 12 = 32 for the
  // filler.
  std::string name = first256 + "initrd=c.img" + std::string(300 - 256 - 12, 'z');
  ASSERT_EQ(name.size(), 300u);
  volume->add_file(first256, 4, 1);
  // The second name runs from the embedded option to the next space, so it includes the 32 filler
  // characters.
  volume->add_file("c.img" + std::string(32, 'z'), 4, 2);
  volume->add_file("b.img", 4, 3);
  ASSERT_EQ(load("initrd=" + name + " initrd=b.img"), efi_success);
  EXPECT_EQ(opened_names(), (std::vector<std::u16string>{sim::u16(first256), sim::u16("c.img" + std::string(32, 'z'))}));
  // Two files of 4 bytes. With b.img loaded as well it would be 12.
  EXPECT_EQ(size, 8u);
  block();

  // A plain long name opens its first 256 characters.
  fw->clear_calls();
  // The first block is about to be freed, and the leak check also reports a block that is handed
  // on but not allocated, so the list has to forget it.
  handed_on.clear();
  release_pages(size, address);
  ASSERT_EQ(load("initrd=" + first256 + std::string(44, 'q')), efi_success);
  EXPECT_EQ(opened_names(), (std::vector<std::u16string>{sim::u16(first256)}));
  block();
}

TEST_F(Files, FilesAreReadInChunksUnlessNochunk) {
  const auto& big = volume->add_file("big.img", 3u << 20, 9);
  // The sizes asked for follow from the 3 MiB file: three chunks of 1 MiB, or one request for
  // everything. In the last case the first read delivers 0x180000 bytes, so 0x300000 - 0x180000 =
  // 0x180000 are asked for next.
  struct Case {
    uint64_t chunk;
    uint64_t read_limit;
    std::vector<uint64_t> asked;
  } cases[] = {
      {default_read_chunk_size, ~0ull, {1u << 20, 1u << 20, 1u << 20}},
      {~0ull, ~0ull, {3u << 20}},
      // A firmware that hands back less than asked is asked again for the rest.
      {~0ull, 0x180000, {3u << 20, 0x180000}},
  };
  for (const Case& c : cases) {
    fw->clear_calls();
    read_chunk_size = c.chunk;
    volume->find(u"big.img")->read_limit = c.read_limit;
    ASSERT_EQ(load("initrd=big.img"), efi_success);
    std::vector<uint64_t> asked;
    // The recorded size is the one requested, not the one delivered, as the short read shows.
    for (const auto& r : fw->calls_to<sim::call::FileRead>()) asked.push_back(r.args.buffer_size);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(block(), big.data);
    release_pages(size, address);
    handed_on.clear();
  }
}

TEST_F(Files, EmptyFilesLoadNothingAndAreClosed) {
  volume->add_file("e1", 0, 0);
  volume->add_file("e2", 0, 0);
  ASSERT_EQ(load("initrd=e1 initrd=e2"), efi_success);
  // A total of zero bytes is a success with no block, so the page allocator must not be called at
  // all.
  EXPECT_EQ(address | size, 0u);
  EXPECT_EQ(fw->count(sim::Service::allocate_pages), 0u);
}

TEST_F(Files, TheBlockEndsBelowTheLimit) {
  volume->add_file("a.img", 0x3000, 1);
  ASSERT_EQ(load("initrd=a.img", 0x200000), efi_success);
  // 0x200000 - 0x3000 = 0x1fd000: the block may end exactly at the limit.
  EXPECT_EQ(address, 0x1fd000u);
  block();
}

// Each failure prints its own message, returns the firmware's status (or the stub's own, where the
// firmware's answer cannot be used), zeroes both outputs, and leaves nothing open or allocated; the
// fixture's tear-down checks the last part.
struct EveryFailureCleansUpCase {
  const char* what;
  // Runs after the three files exist and before the load.
  std::function<void(sim::UefiFirmware&, sim::Volume&)> arrange;
  efi_status status;
  // The whole console output, so a second message would fail the case as well.
  std::string message;
  PRINTS_AS_WHAT(EveryFailureCleansUpCase)
};
// The optional number given to fail is how many calls succeed first. A file normally takes two
// info calls, a probe for the size and the real query, so letting 2 pass puts the failure on
// b.img's probe.
const EveryFailureCleansUpCase every_failure_cleans_up_cases[] = {
    {"list allocation", [](auto& f, auto&) { f.fail(sim::Service::allocate_pool, efi_out_of_resources); },
     efi_out_of_resources, "EFI stub: ERROR: Failed to alloc mem for file handle list\n"},
    {"no file system", [](auto& f, auto&) { f.fail(sim::Service::handle_protocol, efi_unsupported); }, efi_unsupported,
     "Failed to handle fs_proto\n"},
    {"volume", [](auto&, auto& v) { v.open_volume_status = efi_volume_corrupted; }, efi_volume_corrupted,
     "Failed to open volume\n"},
    {"missing file", [](auto&, auto& v) { v.find(u"b.img")->open_status = efi_not_found; }, efi_not_found,
     "Failed to open file: b.img\n"},
    {"probe answers success", [](auto&, auto& v) { v.find(u"b.img")->probe_answers_success = true; },
     efi_device_error, "Failed to get file info size\n"},
    {"probe fails", [](auto& f, auto&) { f.fail(sim::Service::file_get_info, efi_unsupported, 2); }, efi_unsupported,
     "Failed to get file info size\n"},
    {"info allocation", [](auto& f, auto&) { f.fail(sim::Service::allocate_pool, efi_out_of_resources, 3); },
     efi_out_of_resources, "Failed to alloc mem for file info\n"},
    {"info grows, then its allocation fails",
     [](auto& f, auto& v) {
       v.find(u"a.img")->info_grows = 1;
       // The two pool calls let through are the handle list and a.img's first info buffer. The
       // failure hits the larger buffer needed after the info grew.
       f.fail(sim::Service::allocate_pool, efi_out_of_resources, 2);
     },
     efi_out_of_resources, "Failed to alloc mem for file info\n"},
    {"info", [](auto&, auto& v) { v.find(u"b.img")->info_status = efi_device_error; }, efi_device_error,
     "Failed to get initrd info\n"},
    // The firmware asks for and fills 8 bytes: FileSize lies beyond them, in no buffer.
    {"info too short to hold FileSize", [](auto&, auto& v) { v.find(u"b.img")->info_bytes = 8; }, efi_device_error,
     "Failed to get initrd info\n"},
    // 2^63 twice wraps to exactly 0: without the overflow check the total would be c.img's 300 bytes.
    {"sizes that add up past 64 bits",
     [](auto&, auto& v) {
       v.find(u"a.img")->reported_size = 1ull << 63;
       v.find(u"b.img")->reported_size = 1ull << 63;
     },
     efi_not_found, "EFI stub: ERROR: Failed to alloc highmem for files\n"},
    {"no block below the limit", [](auto& f, auto&) { f.set_memory_map({{efi_conventional_memory, 0x80000000, 16}}); },
     efi_not_found, "EFI stub: ERROR: Failed to alloc highmem for files\n"},
    {"first read", [](auto&, auto& v) { v.find(u"a.img")->read_fail_at = 0; }, efi_device_error,
     "EFI stub: ERROR: Failed to read file\n"},
    {"second file's read", [](auto&, auto& v) { v.find(u"b.img")->read_fail_at = 0; }, efi_device_error,
     "EFI stub: ERROR: Failed to read file\n"},
    {"read that gives nothing", [](auto&, auto& v) { v.find(u"c.img")->zero_reads = 1; }, efi_end_of_file,
     "EFI stub: ERROR: Failed to read file\n"},
    {"read that hands back more than asked", [](auto&, auto& v) { v.find(u"b.img")->read_excess = 1; },
     efi_device_error, "EFI stub: ERROR: Failed to read file\n"},
};

class EveryFailureCleansUp : public Files, public ::testing::WithParamInterface<EveryFailureCleansUpCase> {};

TEST_P(EveryFailureCleansUp, Case) {
  const EveryFailureCleansUpCase& c = GetParam();
  SCOPED_TRACE(c.what);
  // Three files put b.img between one already handled and one still to come, so a fault there
  // tests the clean-up of a half-finished list.
  volume->add_file("a.img", 100, 1);
  volume->add_file("b.img", 200, 2);
  volume->add_file("c.img", 300, 3);
  // Must follow the add_file calls, because many arrangements look a file up by name.
  c.arrange(*fw, *volume);
  EXPECT_EQ(load("initrd=a.img initrd=b.img initrd=c.img"), c.status) << c.what;
  EXPECT_EQ(address, 0u) << c.what;
  EXPECT_EQ(size, 0u) << c.what;
  EXPECT_EQ(console(), c.message) << c.what;
  EXPECT_EQ(fw->open_files(), 0u) << c.what;
  EXPECT_EQ(fw->pool_buffers(), 0u) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Files, EveryFailureCleansUp,
                         ::testing::ValuesIn(every_failure_cleans_up_cases), case_name<EveryFailureCleansUpCase>);

// b.img is not on the volume, so its open is refused and c.img is never tried. The one close
// belongs to a.img.
TEST_F(Files, TheSecondOfThreeFailingToOpenClosesTheFirst) {
  volume->add_file("a.img", 10, 1);
  volume->add_file("c.img", 10, 3);
  EXPECT_EQ(load("initrd=a.img initrd=b.img initrd=c.img"), efi_not_found);
  EXPECT_EQ(opened_names(), (std::vector<std::u16string>{u"a.img", u"b.img"}));
  EXPECT_EQ(fw->count(sim::Service::file_close), 1u);
  EXPECT_EQ(console(), "Failed to open file: b.img\n");
  // The name goes out as one string, the message text a character at a time.
  auto outputs = fw->calls_to<sim::call::OutputString>();
  // 21 calls for the characters of the text, one for the name, and two for the carriage return and
  // line feed. Counting from 0, the name is therefore call 21.
  ASSERT_EQ(outputs.size(), std::string("Failed to open file: ").size() + 1 + 2);
  EXPECT_EQ(outputs[21].text, u"b.img");
}

TEST_F(Files, InfoThatNeedsMoreRoomIsAskedForAgain) {
  const auto& a = volume->add_file("a.img", 10, 1);
  volume->find(u"a.img")->info_grows = 2;
  ASSERT_EQ(load("initrd=a.img"), efi_success);
  // The probe, two answers that the buffer is too small, and the query that succeeds: 1 + 2 + 1.
  EXPECT_EQ(fw->count(sim::Service::file_get_info), 4u);
  EXPECT_EQ(block(), a.data);
}

}  // namespace
