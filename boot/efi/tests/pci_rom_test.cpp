/*
 * Runs capture_pci_roms against simulated PCI devices and checks the ROM records it appends to the
 * setup_data list in the boot parameters. A test adds devices, may make a device or a firmware
 * service fail, runs the capture once and then walks the list, comparing records with devices in
 * the order they were added. The parameterized suites separate two kinds of failure: one that
 * costs a single device its record, and one in listing the handles, which ends the whole step.
 * Records that were captured are marked as kept at the end of a test, because they are meant to
 * outlive the call.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "boot/setup_data_records.h"
#include "efi/pci_rom.h"
#include "handoff_fixture.h"

namespace {

class PciRoms : public HandoffTest {
 protected:
  // Derives location and ROM seed from the number of devices so far, so that records mixed up
  // between devices show. The first device gets bus 1, device 4, function 1 and seed 0x41, the
  // second bus 2, device 5, function 2 and seed 0x42. The returned reference stays valid when more
  // devices are added, since the vector holds pointers to them.
  sim::PciDevice& add(uint16_t vendor, uint16_t devid, size_t rom_bytes) {
    pcis.push_back(std::make_unique<sim::PciDevice>(*fw, vendor, devid));
    sim::PciDevice& d = *pcis.back();
    d.segment = 0;
    d.bus = pcis.size();
    d.device = 3 + pcis.size();
    d.function = pcis.size() % 8;
    if (rom_bytes != 0) d.set_rom(rom_bytes, static_cast<uint8_t>(0x40 + pcis.size()));
    return d;
  }
  // Checks one record against its device and keeps it for the kernel proper.
  void expect_record(const setup_data* h, const sim::PciDevice& d) {
    ASSERT_NE(h, nullptr);
    // The setup_data header is the start of the rom record, so the list's pointer is also the
    // record's address.
    const rom* r = reinterpret_cast<const rom*>(h);
    EXPECT_EQ(r->type, 3u);
    // The length leaves out the 16-byte setup_data header but counts the 0x30 bytes of ROM fields
    // before the image: a 0x800-byte ROM gives 0x830.
    EXPECT_EQ(r->len, d.rom.size() + 0x30);
    // Configuration space is little-endian, so vendor 0x8086 lies there as 0x86, 0x80.
    EXPECT_EQ(r->vendor, d.config[0] | d.config[1] << 8);
    EXPECT_EQ(r->devid, d.config[2] | d.config[3] << 8);
    EXPECT_EQ(r->rom_size, d.rom.size());
    EXPECT_EQ(r->pci_segment, d.segment);
    EXPECT_EQ(r->pci_bus, d.bus);
    EXPECT_EQ(r->pci_device, d.device);
    EXPECT_EQ(r->pci_function, d.function);
    EXPECT_EQ(std::memcmp(r->rom_bytes, d.rom.data(), d.rom.size()), 0);
  }
  // Passes on only the ROM records. Others on the list may not come from the pool, such as the
  // boot loader's two, which are local arrays in their test.
  void keep_list() {
    for (const setup_data* h : setup_data_list())
      if (h->type == setup_data_rom) keep_pool(reinterpret_cast<uintptr_t>(h));
  }
  std::vector<std::unique_ptr<sim::PciDevice>> pcis;
};

TEST_F(PciRoms, NoPciHandlesLeaveTheListAsItIs) {
  capture_pci_roms(&params);
  EXPECT_EQ(params.hdr.setup_data, 0u);
  EXPECT_EQ(printed(), "");
  // The one call is the probe for the list's size; with no handles there is neither an allocation
  // nor a second call.
  EXPECT_EQ(fw->count(sim::Service::locate_handle), 1u);
  EXPECT_EQ(fw->count(sim::Service::allocate_pool), 0u);
}

TEST_F(PciRoms, TwoRomsOnAnEmptyListFollowEachOther) {
  sim::PciDevice& a = add(0x8086, 0x100e, 0x800);
  sim::PciDevice& b = add(0x1af4, 0x1000, 0x1000);
  capture_pci_roms(&params);
  auto list = setup_data_list();
  ASSERT_EQ(list.size(), 2u);
  expect_record(list[0], a);
  expect_record(list[1], b);
  EXPECT_EQ(list[1]->next, 0u);
  EXPECT_EQ(printed(), "");
  // Vendor at 0, device at 2, one 16-bit unit each.
  auto reads = fw->calls_to<sim::call::PciRead>();
  // Two devices with two reads each, the even-numbered reads for the vendor and the odd ones for
  // the device.
  ASSERT_EQ(reads.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reads[i].args.width, efi_pci_io_width_uint16);
    EXPECT_EQ(reads[i].args.offset, i % 2 == 0 ? 0u : 2u);
    EXPECT_EQ(reads[i].args.count, 1u);
  }
  auto attrs = fw->calls_to<sim::call::PciAttributes>();
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[0].args.operation, efi_pci_io_attribute_operation_get);
  EXPECT_EQ(attrs[0].args.attributes, 0u);
  keep_list();
}

TEST_F(PciRoms, RecordsFollowTheRecordsAlreadyOnTheList) {
  // A boot loader's two records (handover path).
  alignas(8) uint8_t first[24] = {}, second[20] = {};
  auto* h1 = reinterpret_cast<setup_data*>(first);
  auto* h2 = reinterpret_cast<setup_data*>(second);
  // The lengths exclude the 16-byte header: 24 - 16 = 8 here and 20 - 16 = 4 for the second
  // record.
  h1->type = 7, h1->len = 8, h1->next = reinterpret_cast<uintptr_t>(h2);
  h2->type = 9, h2->len = 4, h2->next = 0;
  params.hdr.setup_data = reinterpret_cast<uintptr_t>(h1);
  reachable(first, sizeof first);
  reachable(second, sizeof second);
  sim::PciDevice& a = add(0x10de, 0x1234, 0x200);
  capture_pci_roms(&params);
  auto list = setup_data_list();
  ASSERT_EQ(list.size(), 3u);
  // The records already there keep their place and the new one goes behind the last, so the
  // capture has to walk to the end before it links.
  EXPECT_EQ(list[0], h1);
  EXPECT_EQ(list[1], h2);
  expect_record(list[2], a);
  EXPECT_EQ(h1->len, 8u);
  keep_list();
}

TEST_F(PciRoms, A64KiBRom) {
  sim::PciDevice& a = add(0x1002, 0x67df, 0x10000);
  capture_pci_roms(&params);
  auto list = setup_data_list();
  ASSERT_EQ(list.size(), 1u);
  expect_record(list[0], a);
  EXPECT_EQ(reinterpret_cast<const rom*>(list[0])->len, 0x10030u);
  auto pools = fw->calls_to<sim::call::AllocatePool>();
  ASSERT_EQ(pools.size(), 2u);  // the handle list, the record
  // The allocation is the ROM plus 0x30 bytes of ROM fields and the 0x10-byte header: 0x10000 +
  // 0x40.
  EXPECT_EQ(pools[1].args.size, 0x10040u);
  keep_list();
}

// Each failure skips its device (or the step); devices before and after it are captured.
struct DeviceFailuresCase {
  const char* what;
  // Runs after all three devices are added and before the capture. It changes either the middle
  // device or the firmware as a whole.
  std::function<void(sim::PciDevice&, sim::UefiFirmware&)> spoil;
  const char* message;
  // True when the record was already allocated at the point of failure, which adds one successful
  // pool call to the count.
  bool allocates;
  PRINTS_AS_WHAT(DeviceFailuresCase)
};
// The last argument of fail is the number of calls that still succeed. For the pool it is 2, the
// handle list and the first device's record; for HandleProtocol it is 1, the first device's. The
// "just too big" ROM has 0xffffffd0 bytes, and adding 0x30 gives 0x100000000, the first length
// past 32 bits. The larger one plus 0x40 would wrap round to 0x1f.
const DeviceFailuresCase device_failures_cases[] = {
    {"RomSize 0", [](sim::PciDevice& d, sim::UefiFirmware&) { d.set_rom_fields(0, reinterpret_cast<uintptr_t>(d.rom.data())); }, "", false},
    {"no RomImage", [](sim::PciDevice& d, sim::UefiFirmware&) { d.set_rom_fields(d.rom.size(), 0); }, "", false},
    {"Attributes fails", [](sim::PciDevice& d, sim::UefiFirmware&) { d.attributes_status = efi_unsupported; }, "", false},
    {"vendor read fails", [](sim::PciDevice& d, sim::UefiFirmware&) { d.vendor_read_status = efi_device_error; },
     "Failed to read rom->vendor\n", true},
    {"device read fails", [](sim::PciDevice& d, sim::UefiFirmware&) { d.devid_read_status = efi_device_error; },
     "Failed to read rom->devid\n", true},
    {"GetLocation fails", [](sim::PciDevice& d, sim::UefiFirmware&) { d.location_status = efi_device_error; }, "", true},
    {"no pool for the record", [](sim::PciDevice&, sim::UefiFirmware& f) { f.fail(sim::Service::allocate_pool, efi_out_of_resources, 2); },
     "Failed to alloc mem for rom\n", false},
    {"HandleProtocol fails", [](sim::PciDevice&, sim::UefiFirmware& f) { f.fail(sim::Service::handle_protocol, efi_unsupported, 1); }, "", false},
    {"HandleProtocol hands back no interface", [](sim::PciDevice&, sim::UefiFirmware& f) { f.fail(sim::Service::handle_protocol, efi_success, 1); }, "", false},
    // A record length that does not fit len's 32 bits; its allocation size would wrap as well.
    {"RomSize beyond 32 bits", [](sim::PciDevice& d, sim::UefiFirmware&) { d.set_rom_fields(~0ull - 0x20, reinterpret_cast<uintptr_t>(d.rom.data())); }, "", false},
    {"RomSize just too big", [](sim::PciDevice& d, sim::UefiFirmware&) { d.set_rom_fields(0xffffffffull - 0x2f, reinterpret_cast<uintptr_t>(d.rom.data())); }, "", false},
};

class DeviceFailures : public PciRoms, public ::testing::WithParamInterface<DeviceFailuresCase> {};

TEST_P(DeviceFailures, Case) {
  const DeviceFailuresCase& c = GetParam();
  SCOPED_TRACE(c.what);
  sim::PciDevice& before = add(0x8086, 0x0001, 0x100);
  // The failing device stands between two good ones, which shows both that the earlier record
  // stays linked and that the loop goes on.
  sim::PciDevice& bad = add(0x8086, 0x0002, 0x100);
  sim::PciDevice& after = add(0x8086, 0x0003, 0x100);
  c.spoil(bad, *fw);
  capture_pci_roms(&params);
  auto list = setup_data_list();
  ASSERT_EQ(list.size(), 2u);
  expect_record(list[0], before);
  expect_record(list[1], after);
  EXPECT_EQ(printed(), c.message);
  // The handle list, three or two records (a freed one counted).
  EXPECT_EQ(fw->calls_to<sim::call::AllocatePool>().size(), 3u + (c.allocates ? 1u : 0u) + (std::string(c.what) == "no pool for the record" ? 1u : 0u));
  keep_list();
}

INSTANTIATE_TEST_SUITE_P(PciRoms, DeviceFailures,
                         ::testing::ValuesIn(device_failures_cases), case_name<DeviceFailuresCase>);

struct HandleListFailuresEndTheStepCase {
  const char* what;
  sim::Service service;
  // How many calls of the service succeed before the failure; 1 lets the size probe through and
  // fails the listing itself.
  int after;
  efi_status status;
  const char* message;
  PRINTS_AS_WHAT(HandleListFailuresEndTheStepCase)
};
// The size probe passes no buffer, so "buffer too small" is the answer that lets the step go on.
// Even success ends it, as there is then nothing to list.
const HandleListFailuresEndTheStepCase handle_list_failures_end_the_step_cases[] = {
    {"probe answers something else", sim::Service::locate_handle, 0, efi_device_error, ""},
    {"probe answers success", sim::Service::locate_handle, 0, efi_success, ""},
    {"no pool for the handles", sim::Service::allocate_pool, 0, efi_out_of_resources, "Failed to alloc mem for pci_handle\n"},
    {"the listing fails", sim::Service::locate_handle, 1, efi_device_error, ""},
};

class HandleListFailuresEndTheStep : public PciRoms, public ::testing::WithParamInterface<HandleListFailuresEndTheStepCase> {};

TEST_P(HandleListFailuresEndTheStep, Case) {
  const HandleListFailuresEndTheStepCase& c = GetParam();
  SCOPED_TRACE(c.what);
  add(0x8086, 0x0001, 0x100);
  fw->fail(c.service, c.status, c.after);
  capture_pci_roms(&params);
  EXPECT_EQ(params.hdr.setup_data, 0u);
  EXPECT_EQ(printed(), c.message);
  // No device was touched: the step ended before the first handle was opened.
  EXPECT_EQ(fw->count(sim::Service::handle_protocol), 0u);
}

INSTANTIATE_TEST_SUITE_P(PciRoms, HandleListFailuresEndTheStep,
                         ::testing::ValuesIn(handle_list_failures_end_the_step_cases),
                         case_name<HandleListFailuresEndTheStepCase>);

TEST_F(PciRoms, LinkedRecordsStayWhenALaterDeviceFails) {
  sim::PciDevice& a = add(0x8086, 0x0001, 0x100);
  sim::PciDevice& b = add(0x8086, 0x0002, 0x100);
  // Here the failing device is the last, so no good record follows that could hide a wrong link.
  b.vendor_read_status = efi_device_error;
  capture_pci_roms(&params);
  auto list = setup_data_list();
  ASSERT_EQ(list.size(), 1u);
  expect_record(list[0], a);
  // The list still ends at the first record, with no link to the one given up.
  EXPECT_EQ(list[0]->next, 0u);
  keep_list();
}

}  // namespace
