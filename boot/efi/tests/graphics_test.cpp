/*
 * Runs configure_graphics_output against simulated firmware and checks the screen_info record it
 * leaves behind. Tests first create GOP, UGA and PCI devices and inject service failures, then
 * start the set-up once, then compare record fields and firmware call counts. The call counts
 * matter as much as the fields, since they show where a device scan stopped and whether the UGA
 * step ran at all. Device choices and list failures are tables of cases, each run as a test of its
 * own. The pixel layout arithmetic is also tested directly through set_pixel_layout, without
 * firmware.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/uefi_display_pci.h"
#include "efi/graphics.h"
#include "handoff_fixture.h"

namespace {

// The masks default to 0 because they count only for the bit mask format; the two 8-bit formats
// take their layout from the format number alone.
efi_graphics_output_mode_information mode_info(uint32_t width, uint32_t height, uint32_t format,
                                               uint32_t pixels_per_line, uint32_t red = 0, uint32_t green = 0,
                                               uint32_t blue = 0, uint32_t reserved = 0) {
  efi_graphics_output_mode_information m = {};
  m.horizontal_resolution = width;
  m.vertical_resolution = height;
  m.pixel_format = format;
  m.red_mask = red;
  m.green_mask = green;
  m.blue_mask = blue;
  m.reserved_mask = reserved;
  m.pixels_per_scan_line = pixels_per_line;
  return m;
}

class Graphics : public HandoffTest {
 protected:
  // The base SetUp clears params, so the fill must come after it. With every byte nonzero, a field
  // that the set-up fails to clear or write shows up in all_zero_from and in the memcmp checks.
  void SetUp() override {
    HandoffTest::SetUp();
    std::memset(&params.screen_info, 0xee, sizeof params.screen_info);  // what a boot loader left
  }
  screen_info& si() { return params.screen_info; }
  // Works on raw bytes, so fields that no test names are covered too. Offset 0 checks the whole
  // record.
  bool all_zero_from(size_t offset) const {
    const auto* b = reinterpret_cast<const uint8_t*>(&params.screen_info);
    for (size_t i = offset; i < sizeof(screen_info); ++i)
      if (b[i] != 0) return false;
    return true;
  }
  // Devices and injected failures must be in place before this call, because the firmware is
  // queried during it.
  void run() { configure_graphics_output(&si()); }
  // Screen bytes outside the fields a UGA description writes.
  void expect_only_uga_fields(uint16_t width, uint16_t height) {
    // Fields not set below must be 0 in the record as well, among them fb_base, fb_line_bytes,
    // fb_size, fb_pages and video_capabilities: a UGA device supplies a width and a height, but no
    // frame buffer address.
    screen_info want = {};
    want.video_type = video_type_efi;
    want.fb_depth = 32;
    want.fb_width = width;
    want.fb_height = height;
    // Blue at bit 0, green at 8, red at 16 and reserved at 24 is the same layout that the BGR
    // 8-bit GOP format gets.
    want.red_bits = 8, want.red_shift = 16, want.green_bits = 8, want.green_shift = 8;
    want.blue_bits = 8, want.blue_shift = 0, want.reserved_bits = 8, want.reserved_shift = 24;
    EXPECT_EQ(std::memcmp(&want, &params.screen_info, sizeof want), 0);
  }
  // Held by pointer so that a device keeps its address while the vector grows, and outlives the
  // loop that creates it.
  std::vector<std::unique_ptr<sim::GopDevice>> gops;
  std::vector<std::unique_ptr<sim::UgaDevice>> ugas;
  std::vector<std::unique_ptr<sim::PciDevice>> pcis;
};

// No device is added, so the record must be cleared even when there is nothing to describe.
TEST_F(Graphics, WithoutGopAndUgaTheScreenRecordIsAllZero) {
  run();
  EXPECT_TRUE(all_zero_from(0));
  EXPECT_EQ(fw->count(sim::Service::locate_handle), 2u);  // one probe per protocol
}

TEST_F(Graphics, GopModeIsDescribedFieldByField) {
  // The scan line has 1344 pixels but only 1280 are visible, so the expected values show which of
  // the two is used: 1344 * 4 = 5376 bytes a line, and 5376 * 800 = 4300800 bytes in all. The base
  // has bits above the low 32 to show that they are dropped.
  sim::GopDevice gop(*fw, mode_info(1280, 800, efi_pixel_blue_green_red_reserved_8bit, 1344), 0x1280000000ull);
  run();
  screen_info want = {};
  want.video_type = video_type_efi;
  want.fb_width = 1280;
  want.fb_height = 800;
  want.fb_depth = 32;
  want.fb_base = 0x80000000;  // the low 32 bits only
  want.fb_line_bytes = 1344 * 4;
  want.fb_size = 1344 * 4 * 800;
  want.red_bits = 8, want.red_shift = 16, want.green_bits = 8, want.green_shift = 8;
  want.blue_bits = 8, want.blue_shift = 0, want.reserved_bits = 8, want.reserved_shift = 24;
  want.fb_pages = 1;
  want.video_capabilities = 1;
  EXPECT_EQ(std::memcmp(&want, &params.screen_info, sizeof want), 0);
  auto q = fw->calls_to<sim::call::GopQueryMode>();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].args.mode_number, 0u);  // the current mode
  EXPECT_EQ(fw->count(sim::Service::uga_get_mode), 0u);
  EXPECT_EQ(fw->count(sim::Service::locate_handle), 2u);  // the GOP probe and list only
}

TEST_F(Graphics, QueryModeAsksForTheModeInForce) {
  // Mode 3 of 5 is in force, so a query that always asked for mode 0 would fail here, though it
  // would pass the test above.
  sim::GopDevice gop(*fw, mode_info(800, 600, 0, 800), 0x90000000, 0, /*current=*/3, /*modes=*/5);
  run();
  auto q = fw->calls_to<sim::call::GopQueryMode>();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].args.self, reinterpret_cast<uintptr_t>(&gop.protocol));
  EXPECT_EQ(q[0].args.mode_number, 3u);
  EXPECT_EQ(si().fb_width, 800);
}

// Which GOP device is described: the first that answers, replaced by the first answering console
// device, at which the scan stops.
struct GopDeviceChoiceDev {
  bool console;
  bool query_fails;
};

// Each case lists devices in the order they are created, with the index of the one that must be
// described.
struct GopDeviceChoiceCase {
  const char* what;
  std::vector<GopDeviceChoiceDev> devs;
  int described;  // index, -1 for none
  // QueryMode calls that fail are counted too: one failing and two answering devices, none of them
  // a console, make 3.
  size_t queries;
  PRINTS_AS_WHAT(GopDeviceChoiceCase)
};
// In the second case device 0 answers and is remembered, then device 1 answers, is a console and
// replaces it. The scan ends there, giving index 1 after 2 queries, and device 2 is never asked.
const GopDeviceChoiceCase gop_device_choice_cases[] = {
    {"two plain devices: the first", {{false, false}, {false, false}}, 0, 2},
    {"second of three is the console: third never queried", {{false, false}, {true, false}, {false, false}}, 1, 2},
    {"console first: the scan stops there", {{true, false}, {false, false}}, 0, 1},
    {"console whose QueryMode fails is passed over", {{true, true}, {false, false}}, 1, 2},
    {"first fails, second answers", {{false, true}, {false, false}, {false, false}}, 1, 3},
    {"a console after a plain one replaces it", {{false, false}, {false, false}, {true, false}}, 2, 3},
    {"every QueryMode fails", {{false, true}, {true, true}}, -1, 2},
};

class GopDeviceChoice : public Graphics, public ::testing::WithParamInterface<GopDeviceChoiceCase> {};

TEST_P(GopDeviceChoice, Case) {
  const GopDeviceChoiceCase& c = GetParam();
  SCOPED_TRACE(c.what);
  for (size_t i = 0; i < c.devs.size(); ++i) {
    // Width and base both depend on the index, so the record tells which device was described:
    // device 2 has width 672 and base 0x82000000.
    uint32_t w = 640 + 16 * static_cast<uint32_t>(i);
    gops.push_back(std::make_unique<sim::GopDevice>(*fw, mode_info(w, 480, 1, w), 0x80000000 + 0x1000000 * i));
    if (c.devs[i].console) gops.back()->mark_console(*fw);
    if (c.devs[i].query_fails) gops.back()->query_status = efi_device_error;
  }
  run();
  EXPECT_EQ(fw->count(sim::Service::gop_query_mode), c.queries);
  if (c.described < 0) {
    EXPECT_TRUE(all_zero_from(0));
  } else {
    EXPECT_EQ(si().video_type, video_type_efi);
    EXPECT_EQ(si().fb_width, 640 + 16 * c.described);
    EXPECT_EQ(si().fb_base, 0x80000000u + 0x1000000u * c.described);
  }
}

INSTANTIATE_TEST_SUITE_P(Graphics, GopDeviceChoice,
                         ::testing::ValuesIn(gop_device_choice_cases), case_name<GopDeviceChoiceCase>);

TEST_F(Graphics, GopHandleWithoutTheProtocolIsPassedOver) {
  sim::GopDevice first(*fw, mode_info(640, 480, 1, 640), 0x80000000);
  sim::GopDevice second(*fw, mode_info(1024, 768, 1, 1024), 0x90000000);
  fw->fail(sim::Service::handle_protocol, efi_unsupported);  // the first handle's GOP query
  run();
  // One query shows that the first handle was dropped before QueryMode, and that losing it did not
  // end the scan.
  EXPECT_EQ(fw->count(sim::Service::gop_query_mode), 1u);
  EXPECT_EQ(si().fb_width, 1024);
  EXPECT_EQ(si().fb_base, 0x90000000u);
}

// A described GOP device ends the set-up, also when the last handle examined did not answer: the UGA
// step would overwrite part of the description.
TEST_F(Graphics, UgaIsNotAskedOnceGopWasDescribed) {
  // The answering device comes first and the failing one second, so the last status seen is an
  // error although a description has already been written.
  sim::GopDevice good(*fw, mode_info(1024, 768, 1, 1024), 0x90000000);
  sim::GopDevice bad(*fw, mode_info(640, 480, 1, 640), 0x80000000);
  bad.query_status = efi_unsupported;
  sim::UgaDevice uga(*fw, 800, 600);
  run();
  EXPECT_EQ(si().fb_width, 1024);
  EXPECT_EQ(si().fb_depth, 32);
  EXPECT_EQ(fw->count(sim::Service::uga_get_mode), 0u);
  // These are the GOP probe and the GOP listing; a UGA step would add at least a probe of its own.
  EXPECT_EQ(fw->count(sim::Service::locate_handle), 2u);
}

// One firmware call on the way to the GOP handle list is made to give a chosen answer, and
// uga_runs says whether the UGA step follows.
struct GopListFailuresFallBackToUgaCase {
  const char* what;
  sim::Service service;
  // The number of calls to the service that go through first: 0 hits the probe, 1 the listing that
  // follows it.
  int after;
  efi_status status;
  bool uga_runs;
  PRINTS_AS_WHAT(GopListFailuresFallBackToUgaCase)
};
// A probe that answers success is the odd one out: the handles are not listed, yet UGA is not
// tried either, so the record stays all zero. The other answers lead to the UGA step.
const GopListFailuresFallBackToUgaCase gop_list_failures_fall_back_to_uga_cases[] = {
    {"probe fails", sim::Service::locate_handle, 0, efi_device_error, true},
    {"probe answers success", sim::Service::locate_handle, 0, efi_success, false},
    {"probe answers not found", sim::Service::locate_handle, 0, efi_not_found, true},
    {"no pool for the handles", sim::Service::allocate_pool, 0, efi_out_of_resources, true},
    {"the listing itself fails", sim::Service::locate_handle, 1, efi_device_error, true},
};

class GopListFailuresFallBackToUga : public Graphics, public ::testing::WithParamInterface<GopListFailuresFallBackToUgaCase> {};

TEST_P(GopListFailuresFallBackToUga, Case) {
  const GopListFailuresFallBackToUgaCase& c = GetParam();
  SCOPED_TRACE(c.what);
  sim::GopDevice gop(*fw, mode_info(1024, 768, 1, 1024), 0x90000000);
  sim::UgaDevice uga(*fw, 800, 600);
  fw->fail(c.service, c.status, c.after);
  run();
  // The GOP device is present in every case but must not be queried. Its 1024x768 differs from the
  // 800x600 of the UGA device, so the size shows the source.
  EXPECT_EQ(fw->count(sim::Service::gop_query_mode), 0u);
  EXPECT_EQ(fw->count(sim::Service::uga_get_mode), c.uga_runs ? 1u : 0u);
  if (c.uga_runs)
    expect_only_uga_fields(800, 600);
  else
    EXPECT_TRUE(all_zero_from(0));
}

INSTANTIATE_TEST_SUITE_P(Graphics, GopListFailuresFallBackToUga,
                         ::testing::ValuesIn(gop_list_failures_fall_back_to_uga_cases),
                         case_name<GopListFailuresFallBackToUgaCase>);

// The UGA size comes from the first answering PCI-backed device, else from the first answering one.
struct UgaDeviceChoiceDev {
  bool pci;
  bool get_mode_fails;
  uint32_t w, h;
};

struct UgaDeviceChoiceCase {
  const char* what;
  std::vector<UgaDeviceChoiceDev> devs;
  uint32_t w, h;
  // Counts failing GetMode calls as well as answered ones.
  size_t get_modes;
  PRINTS_AS_WHAT(UgaDeviceChoiceCase)
};
// In the first case 640x480 is kept as a fallback, then the PCI-backed device answers and its
// 1024x768 replaces it. The last case shows that one nonzero dimension is enough for the record to
// be written, with the other stored as 0.
const UgaDeviceChoiceCase uga_device_choice_cases[] = {
    {"plain device before a PCI-backed one", {{false, false, 640, 480}, {true, false, 1024, 768}}, 1024, 768, 2},
    {"PCI-backed first: the scan stops", {{true, false, 800, 600}, {true, false, 1024, 768}}, 800, 600, 1},
    {"two plain devices: the first", {{false, false, 640, 480}, {false, false, 1024, 768}}, 640, 480, 2},
    {"a failing PCI-backed device is passed over", {{true, true, 800, 600}, {false, false, 640, 480}}, 640, 480, 2},
    {"plain, plain, PCI-backed", {{false, false, 640, 480}, {false, false, 320, 200}, {true, false, 1280, 1024}},
     1280, 1024, 3},
    {"only a width", {{false, false, 640, 0}}, 640, 0, 1},
};

class UgaDeviceChoice : public Graphics, public ::testing::WithParamInterface<UgaDeviceChoiceCase> {};

TEST_P(UgaDeviceChoice, Case) {
  const UgaDeviceChoiceCase& c = GetParam();
  SCOPED_TRACE(c.what);
  for (const UgaDeviceChoiceDev& d : c.devs) {
    ugas.push_back(std::make_unique<sim::UgaDevice>(*fw, d.w, d.h));
    // The PCI device is put on the UGA device's own handle, which is what makes that display count
    // as PCI-backed.
    if (d.pci) pcis.push_back(std::make_unique<sim::PciDevice>(*fw, 0x1234, 0x1111, ugas.back()->handle));
    if (d.get_mode_fails) ugas.back()->get_mode_status = efi_device_error;
  }
  run();
  EXPECT_EQ(fw->count(sim::Service::uga_get_mode), c.get_modes);
  expect_only_uga_fields(static_cast<uint16_t>(c.w), static_cast<uint16_t>(c.h));
}

INSTANTIATE_TEST_SUITE_P(Graphics, UgaDeviceChoice,
                         ::testing::ValuesIn(uga_device_choice_cases), case_name<UgaDeviceChoiceCase>);

// GetMode does answer here, but a size of 0x0 counts as no display, so not even video_type is
// written.
TEST_F(Graphics, UgaOfZeroByZeroWritesNothing) {
  sim::UgaDevice uga(*fw, 0, 0);
  run();
  EXPECT_EQ(fw->count(sim::Service::uga_get_mode), 1u);
  EXPECT_TRUE(all_zero_from(0));
}

struct UgaListFailuresEndTheSetUpCase {
  const char* what;
  sim::Service service;
  int after;  // counted from the first call of the UGA step
  PRINTS_AS_WHAT(UgaListFailuresEndTheSetUpCase)
};
// For the listing case the LocateHandle failure is set after 2 calls: the GOP probe and the UGA
// probe go through, and the UGA listing fails. The pool case needs no such shift.
const UgaListFailuresEndTheSetUpCase uga_list_failures_end_the_set_up_cases[] = {
    {"probe fails", sim::Service::locate_handle, 0},
    {"no pool", sim::Service::allocate_pool, 0},
    {"listing fails", sim::Service::locate_handle, 1},
};

class UgaListFailuresEndTheSetUp : public Graphics, public ::testing::WithParamInterface<UgaListFailuresEndTheSetUpCase> {};

TEST_P(UgaListFailuresEndTheSetUp, Case) {
  const UgaListFailuresEndTheSetUpCase& c = GetParam();
  SCOPED_TRACE(c.what);
  sim::UgaDevice uga(*fw, 800, 600);
  // The GOP probe finds nothing and makes no allocation, so the UGA step's calls come next.
  fw->fail(c.service, efi_device_error, c.service == sim::Service::locate_handle ? c.after + 1 : c.after);
  run();
  // UGA is the last step, so without a handle list no device is asked and nothing else fills the
  // record.
  EXPECT_EQ(fw->count(sim::Service::uga_get_mode), 0u);
  EXPECT_TRUE(all_zero_from(0));
}

INSTANTIATE_TEST_SUITE_P(Graphics, UgaListFailuresEndTheSetUp,
                         ::testing::ValuesIn(uga_list_failures_end_the_set_up_cases),
                         case_name<UgaListFailuresEndTheSetUpCase>);

struct LayoutCase {
  const char* what;
  uint32_t format, ppsl, red, green, blue, reserved;
  uint16_t depth, line_bytes;
  uint8_t fields[8];  // red bits, shift, green bits, shift, blue bits, shift, reserved bits, shift
};

TEST(PixelLayout, ByFormat) {
  // The depth is the sum of the four field widths, and the line length is pixels per line * depth
  // / 8. For 5-6-5 that is 16 bits and 641 * 16 / 8 = 1282 bytes; for a depth of 3 it is 3 * 3 /
  // 8, cut to 1. In mask 0x00f0f000 only the lowest run of ones counts, giving 4 bits at shift 12.
  // Blt-only and unknown formats ignore the masks and get depth 4 and half of the width 1024.
  const LayoutCase cases[] = {
      {"RGB reserved 8 bit", 0, 1000, 0, 0, 0, 0, 32, 4000, {8, 0, 8, 8, 8, 16, 8, 24}},
      {"BGR reserved 8 bit", 1, 1000, 0, 0, 0, 0, 32, 4000, {8, 16, 8, 8, 8, 0, 8, 24}},
      {"bit mask like BGR", 2, 1000, 0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000, 32, 4000,
       {8, 16, 8, 8, 8, 0, 8, 24}},
      {"bit mask without reserved", 2, 1000, 0x00ff0000, 0x0000ff00, 0x000000ff, 0, 24, 3000,
       {8, 16, 8, 8, 8, 0, 0, 0}},
      {"bit mask 5-6-5", 2, 641, 0xf800, 0x07e0, 0x001f, 0, 16, 1282, {5, 11, 6, 5, 5, 0, 0, 0}},
      {"ones above a gap are not counted", 2, 100, 0x00f0f000, 0x0f, 0, 0, 8, 100, {4, 12, 4, 0, 0, 0, 0, 0}},
      {"line length drops the remainder", 2, 3, 0x7, 0, 0, 0, 3, 1, {3, 0, 0, 0, 0, 0, 0, 0}},
      {"top bit mask", 2, 8, 0x80000000, 0, 0, 0, 1, 1, {1, 31, 0, 0, 0, 0, 0, 0}},
      {"blt only", 3, 1024, 0xff, 0xff00, 0xff0000, 0, 4, 512, {0, 0, 0, 0, 0, 0, 0, 0}},
      {"unknown format", 9, 1024, 0xff, 0, 0, 0, 4, 512, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    screen_info si;
    // A nonzero fill makes the expected zeros meaningful: a bits or shift field that is skipped
    // would read 0xcc.
    std::memset(&si, 0xcc, sizeof si);
    // Must be set before the call, which takes the line length from it for formats without a pixel
    // layout.
    si.fb_width = 1024;
    set_pixel_layout(&si, c.ppsl, c.red, c.green, c.blue, c.reserved, c.format);
    EXPECT_EQ(si.fb_depth, c.depth);
    EXPECT_EQ(si.fb_line_bytes, c.line_bytes);
    // Same order as LayoutCase::fields, so one memcmp compares all eight.
    const uint8_t got[8] = {si.red_bits,  si.red_shift,  si.green_bits,    si.green_shift,
                            si.blue_bits, si.blue_shift, si.reserved_bits, si.reserved_shift};
    EXPECT_EQ(std::memcmp(got, c.fields, 8), 0)
        << int(got[0]) << "," << int(got[1]) << " " << int(got[2]) << "," << int(got[3]) << " " << int(got[4])
        << "," << int(got[5]) << " " << int(got[6]) << "," << int(got[7]);
    EXPECT_EQ(si.fb_width, 1024);  // read, not written
    EXPECT_EQ(si.video_type, 0xcc);
  }
}

// A mode without a pixel layout still counts as a described GOP device: 1024 / 2 = 512 bytes a
// line, times 768 lines, is 393216 bytes.
TEST_F(Graphics, BltOnlyModeSizesTheBufferFromHalfTheWidth) {
  sim::GopDevice gop(*fw, mode_info(1024, 768, efi_pixel_blt_only, 1024), 0x90000000);
  run();
  EXPECT_EQ(si().fb_depth, 4);
  EXPECT_EQ(si().fb_line_bytes, 512);
  EXPECT_EQ(si().fb_size, 512u * 768);
  EXPECT_EQ(si().red_bits | si().green_bits | si().blue_bits | si().reserved_bits, 0);
  EXPECT_EQ(si().video_capabilities, 1u);
}

TEST_F(Graphics, SizesBeyondTheFieldsKeepTheirLow16Bits) {
  // Width, height and line length each exceed 16 bits. The size is worked out after the cut, so it
  // is 4 * 16 = 64 and agrees with the stored fields, not with the real mode.
  sim::GopDevice gop(*fw, mode_info(0x12345, 0x10010, efi_pixel_red_green_blue_reserved_8bit, 0x4001), 0x90000000);
  run();
  EXPECT_EQ(si().fb_width, 0x2345);
  EXPECT_EQ(si().fb_height, 0x0010);
  EXPECT_EQ(si().fb_line_bytes, 0x0004);                 // 0x4001 * 4 = 0x10004
  EXPECT_EQ(si().fb_size, 0x0004u * 0x0010u);           // the product of the stored fields
}

}  // namespace
