// build_boot_params: the record the stub makes for itself on the UEFI application road.
#include <cstring>
#include <string>
#include <vector>

#include "efi/options.h"
#include "efi/pe_boot.h"
#include "hw/phys_mem.h"
#include "uefi_fixture.h"

namespace {

// The physical address at which the simulated firmware places the image.
constexpr uint64_t image_base = 0x3000000;

class PeBoot : public UefiTest {
 protected:
  void SetUp() override {
    UefiTest::SetUp();
    read_chunk_size = default_read_chunk_size;
    // As the entry leaves the record: build_boot_params fills the rest itself.
    firmware_access entered = {};
    entered.image_handle = access.image_handle;
    entered.system_table = access.system_table;
    entered.thunk_address = access.thunk_address;
    // Everything but these three fields is cleared, so a test can tell what build_boot_params
    // filled in from what the fixture had set up before.
    access = entered;
    volume = &fw->add_volume();
    // An image file whose first 0x400 bytes are a pattern with a setup header in it.
    image.resize(0x1000);
    // The pattern makes nearly every byte nonzero and dependent on its offset (5 at 0, 18 at 1,
    // repeating after 256), so a copy from a wrong place or a field left over from the image shows
    // up.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 5);
    // The setup header starts at 0x1f1 in the image, the same offset it has in boot_params.
    auto* hdr = reinterpret_cast<setup_header*>(image.data() + 0x1f1);
    hdr->header = setup_header_magic;
    hdr->version = boot_protocol_version;
    hdr->type_of_loader = 0;
    hdr->code32_start = 0x100000;
    // The highest address the first attempt at loading the initrd may use.
    hdr->initrd_addr_max = 0x7fffffff;
    // The second flag is what permits another attempt above 4 GiB.
    hdr->xloadflags = xlf_kernel_64 | xlf_can_be_loaded_above_4g;
    fw->place_image(image_base, image);
  }
  void TearDown() override {
    read_chunk_size = default_read_chunk_size;
    UefiTest::TearDown();
  }

  setup_header& image_header() { return *reinterpret_cast<setup_header*>(image.data() + 0x1f1); }
  // Places the image again; a test that edits the header through image_header calls this before it
  // builds.
  void replace_image() { fw->place_image(image_base, image); }

  // Builds the record; on success the record, the command line and the initrd are handed on.
  boot_params* build() {
    // Kept in the fixture because the helpers below read the record through bp; cmdline and
    // record_bytes need a successful build first.
    bp = build_boot_params(&access);
    if (bp != nullptr) {
      hand_on(record_address(), pe_boot_params_bytes);
      // One byte more for the terminating NUL.
      hand_on(boot_params_cmdline_address(*bp), cmdline().size() + 1);
      // Address and size are each split into a low half in the header and a high half in an ext_
      // field: 0xfe000 with 1 above it is 0x1000fe000.
      uint64_t initrd = bp->hdr.ramdisk_image | uint64_t{bp->ext_ramdisk_image} << 32;
      uint64_t initrd_size = bp->hdr.ramdisk_size | uint64_t{bp->ext_ramdisk_size} << 32;
      if (initrd_size != 0) hand_on(initrd, initrd_size);
    }
    return bp;
  }
  // bp is a host pointer, so the physical address is found by comparing it with the start of each
  // allocated page block. Returns 0 if none matches.
  uint64_t record_address() const {
    for (const auto& b : fw->page_blocks())
      if (hw::phys_to_ptr(b.address, 1) == static_cast<void*>(bp)) return b.address;
    return 0;
  }
  std::string cmdline() const {
    return static_cast<const char*>(hw::phys_to_ptr(boot_params_cmdline_address(*bp), 1));
  }
  const uint8_t* record_bytes() const { return reinterpret_cast<const uint8_t*>(bp); }

  std::vector<uint8_t> image;
  sim::Volume* volume;
  boot_params* bp = nullptr;
};

TEST_F(PeBoot, TheRecordHoldsTheImageHeaderAndTheFieldsABootLoaderWouldSet) {
  fw->set_load_options(u"root=/dev/sda1 quiet");
  ASSERT_NE(build(), nullptr);
  EXPECT_EQ(active_access, &access);
  EXPECT_EQ(active_system_table, fw->system_table());
  EXPECT_EQ(access.con_out, fw->con_out_interface());

  // 16 KiB from the first region in map order, the command line's page after it.
  EXPECT_EQ(record_address(), 0x1000u);
  EXPECT_EQ(fw->calls_to<sim::call::AllocatePages>()[0].args.pages, 4u);
  // The record's four pages cover 0x1000 to 0x4fff, so the next free page is 0x5000.
  EXPECT_EQ(boot_params_cmdline_address(*bp), 0x5000u);
  EXPECT_EQ(cmdline(), "root=/dev/sda1 quiet");
  EXPECT_EQ(bp->hdr.cmd_line_ptr, 0x5000u);
  EXPECT_EQ(bp->ext_cmd_line_ptr, 0u);

  // The image has pattern bytes in this and the following fields, so the zeros show that nothing
  // below 0x200 was copied.
  EXPECT_EQ(bp->hdr.setup_sects, 0u);
  EXPECT_EQ(bp->hdr.root_flags, 1u);
  EXPECT_EQ(bp->hdr.syssize, 0u);
  EXPECT_EQ(bp->hdr.ram_size, 0u);
  EXPECT_EQ(bp->hdr.vid_mode, 0xffffu);
  EXPECT_EQ(bp->hdr.root_dev, 0u);
  EXPECT_EQ(bp->hdr.boot_flag, 0xaa55u);
  EXPECT_EQ(bp->hdr.type_of_loader, 0x21u);
  EXPECT_EQ(bp->hdr.code32_start, 0x100000u);
  EXPECT_EQ(bp->sentinel, 0u);

  // Bytes 0x200 to 0x3ff are the image's, but for the fields set here; everything else is zero.
  auto set_here = [](size_t at) {
    auto in = [at](size_t field, size_t bytes) { return at >= field && at < field + bytes; };
    // By offset: root_flags, vid_mode, boot_flag, type_of_loader, the ramdisk address and size,
    // and cmd_line_ptr. The 12 bytes at 0xc0 are the high halves of the ramdisk address, ramdisk
    // size and command line address.
    return in(0x1f2, 2) || in(0x1fa, 2) || in(0x1fe, 2) || in(0x210, 1) || in(0x218, 8) || in(0x228, 4) ||
           in(0xc0, 12);
  };
  for (size_t at = 0; at < pe_boot_params_bytes; ++at) {
    if (set_here(at)) continue;
    uint8_t expected = at >= 0x200 && at < 0x400 ? image[at] : 0;
    ASSERT_EQ(record_bytes()[at], expected) << std::hex << at;
  }
  EXPECT_EQ(console(), "");
}

TEST_F(PeBoot, WithoutInitrdTheRamdiskFieldsAreZero) {
  fw->set_load_options(u"quiet");
  ASSERT_NE(build(), nullptr);
  // The OR is zero only if all four fields are.
  EXPECT_EQ(bp->hdr.ramdisk_image | bp->hdr.ramdisk_size | bp->ext_ramdisk_image | bp->ext_ramdisk_size, 0u);
  // The single call is the lookup of the loaded image; opening a volume would take another.
  EXPECT_EQ(fw->count(sim::Service::handle_protocol), 1u) << "no volume opened";
}

TEST_F(PeBoot, EmptyLoadOptionsGiveTheEmptyLine) {
  ASSERT_NE(build(), nullptr);
  EXPECT_EQ(cmdline(), "");
  // An empty line still has its own buffer, so the pointer is never null after a successful build.
  EXPECT_NE(bp->hdr.cmd_line_ptr, 0u);
}

TEST_F(PeBoot, TheInitrdIsLoadedBelowItsLimitAndNochunkApplies) {
  // Three times the default chunk of 1 MiB, so that reading in chunks would take more than one
  // read for this file.
  const auto& a = volume->add_file("boot/a.img", 3u << 20, 1);
  const auto& b = volume->add_file("b.img", 5, 2);
  fw->set_load_options(u"initrd=/boot/a.img initrd=b.img efi=nochunk");
  ASSERT_NE(build(), nullptr);
  EXPECT_EQ(read_chunk_size, ~0ull);
  // One read for each file, which shows that the options were parsed before the initrd was loaded.
  EXPECT_EQ(fw->count(sim::Service::file_read), 2u);
  uint64_t initrd = bp->hdr.ramdisk_image;
  EXPECT_EQ(bp->ext_ramdisk_image, 0u);
  EXPECT_EQ(bp->hdr.ramdisk_size, (3u << 20) + 5);
  EXPECT_LE(initrd + bp->hdr.ramdisk_size, 0x7fffffffu);
  auto* p = static_cast<const uint8_t*>(hw::phys_to_ptr(initrd, bp->hdr.ramdisk_size));
  EXPECT_EQ(std::memcmp(p, a.data.data(), a.data.size()), 0);
  // The second file starts right behind the first, with no padding between them.
  EXPECT_EQ(std::memcmp(p + a.data.size(), b.data.data(), b.data.size()), 0);
}

TEST_F(PeBoot, AnInitrdThatFitsOnlyAbove4GiBIsLoadedThereOnTheSecondTry) {
  // Below 4 GiB only the record's and the command line's pages.
  fw->set_memory_map({{efi_conventional_memory, 0x1000, 5}, {efi_conventional_memory, 0x100000000, 0x100}});
  volume->add_file("a.img", 0x2000, 1);
  fw->set_load_options(u"initrd=a.img");
  ASSERT_NE(build(), nullptr);
  EXPECT_EQ(console(),
            "EFI stub: ERROR: Failed to alloc highmem for files\n"
            "Trying to load files to higher address\n");
  EXPECT_EQ(bp->hdr.ramdisk_image, 0xfe000u);
  EXPECT_EQ(bp->ext_ramdisk_image, 1u);
  EXPECT_EQ(bp->hdr.ramdisk_size, 0x2000u);
  EXPECT_EQ(bp->ext_ramdisk_size, 0u);
}

TEST_F(PeBoot, AMissingInitrdIsTriedTwiceAndNothingStays) {
  // No such file exists on the volume. The second attempt follows any failure of the first, not
  // just a lack of memory, hence the message twice.
  fw->set_load_options(u"initrd=a.img");
  EXPECT_EQ(build(), nullptr);
  EXPECT_EQ(console(),
            "Failed to open file: a.img\n"
            "Trying to load files to higher address\n"
            "Failed to open file: a.img\n");
  // The record and the command line were released: the fixture finds no block left.
}

TEST_F(PeBoot, WithoutTheAbove4GiBFlagThereIsNoSecondTry) {
  // Clears the flag for loading above 4 GiB, so the first failure is final.
  image_header().xloadflags = xlf_kernel_64;
  replace_image();
  fw->set_load_options(u"initrd=a.img");
  EXPECT_EQ(build(), nullptr);
  EXPECT_EQ(console(), "Failed to open file: a.img\n");
}

struct FailuresCase {
  const char* what;
  std::function<void(sim::UefiFirmware&)> arrange;
  std::string message;
  PRINTS_AS_WHAT(FailuresCase)
};
// The record needs four pages, so a region of three is one too few. For the command line the first
// page allocation succeeds and the next fails, so the failure comes when the record already exists
// and has to be released.
const FailuresCase failures_cases[] = {
    {"wrong signature", [](auto& f) { f.system_table()->hdr.signature ^= 1; }, ""},
    {"no loaded image", [](auto& f) { f.uninstall(f.image_handle(), efi_loaded_image_protocol_guid); },
     "Failed to get handle for LOADED_IMAGE_PROTOCOL\n"},
    {"no pages for the record", [](auto& f) { f.set_memory_map({{efi_conventional_memory, 0x1000, 3}}); },
     "Failed to alloc lowmem for boot params\n"},
    {"no pages for the command line", [](auto& f) { f.fail(sim::Service::allocate_pages, efi_out_of_resources, 1, 100); },
     ""},
};

class Failures : public PeBoot, public ::testing::WithParamInterface<FailuresCase> {};

TEST_P(Failures, Case) {
  const FailuresCase& c = GetParam();
  SCOPED_TRACE(c.what);
  c.arrange(*fw);
  // Forgets the calls made so far, so that the check for no calls below covers the build alone.
  fw->clear_calls();
  EXPECT_EQ(build(), nullptr) << c.what;
  EXPECT_EQ(console(), c.message) << c.what;
  if (std::string(c.what) == "wrong signature") {
    // The signature is checked before anything in the system table is used, so a wrong one leads
    // to no firmware call and no console output.
    EXPECT_TRUE(fw->calls().empty());
    EXPECT_EQ(access.con_out, 0u) << "the record stays unfilled";
  }
}

INSTANTIATE_TEST_SUITE_P(PeBoot, Failures, ::testing::ValuesIn(failures_cases), case_name<FailuresCase>);

}  // namespace
