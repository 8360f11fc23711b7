// efi_main: the sequence, its descriptor table, and its failure lines.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/gdt.h"
#include "boot/layout.h"
#include "boot/link_words.h"
#include "efi/efi_main.h"
#include "efi/exit_boot.h"
#include "efi/relocate.h"
#include "handoff_fixture.h"
#include "hw/cpu.h"
#include "hw/phys_mem.h"
#include "sim/memory.h"

namespace {

constexpr uint64_t part_start = 0x30000000;

class EfiMain : public HandoffTest {
 protected:
  void SetUp() override {
    HandoffTest::SetUp();
    // The record as an entry leaves it: handle, system table and thunk only.
    firmware_access entered = {};
    entered.image_handle = access.image_handle;
    entered.system_table = access.system_table;
    entered.thunk_address = access.thunk_address;
    access = entered;
    // A protected-mode part where the loader wants it: the relocation step has nothing to do.
    layout_image_bytes = 0x2000;
    sim::Memory::instance().add(part_start, 0x4000);
    params.hdr.code32_start = static_cast<uint32_t>(part_start);
    params.hdr.pref_address = part_start;
    params.hdr.init_size = 0x4000;
    params.hdr.kernel_alignment = 0x200000;
  }
  void TearDown() override {
    sim::Memory::instance().remove(part_start);
    HandoffTest::TearDown();
  }
  static sim::HandoverCpu& cpu() { return sim::HandoverCpu::instance(); }

  // The pool buffers and pages efi_main allocated; none is freed, on success or failure.
  std::vector<uint64_t> pool_sizes() const {
    std::vector<uint64_t> out;
    for (const auto& c : fw->calls_to<sim::call::AllocatePool>())
      if (c.result == efi_success) out.push_back(c.args.size);
    return out;
  }
  // Hands on whatever efi_main left allocated (it releases nothing, the caller halts on failure).
  void keep_everything() {
    for (const auto& b : fw->page_blocks()) handed_on.push_back(b);
    for (void* p : fw->pool_addresses()) keep_pool(reinterpret_cast<uintptr_t>(p));
  }
};

TEST_F(EfiMain, AWrongSignatureFailsAtOnceAndSilently) {
  fw->system_table()->hdr.signature = 0x5453595320494248ull;
  EXPECT_EQ(efi_main(&access, &params), nullptr);
  EXPECT_TRUE(fw->calls().empty()) << "the line goes nowhere without a console";
  EXPECT_EQ(access.con_out, 0u);
  EXPECT_EQ(access.allocate_pool, 0u) << "the record stays unfilled";
  EXPECT_EQ(active_access, &access);
  EXPECT_EQ(cpu().gdt_loads, 0);
  EXPECT_TRUE(cpu().interrupts_enabled);
}

TEST_F(EfiMain, ASuccessfulRunEndsBootServicesAndLoadsItsDescriptorTable) {
  ASSERT_EQ(efi_main(&access, &params), &params);
  EXPECT_EQ(printed(), "");
  EXPECT_EQ(access.con_out, fw->con_out_interface());
  EXPECT_TRUE(fw->boot_services_ended());
  EXPECT_EQ(fw->calls().back().service, sim::Service::exit_boot_services) << "no firmware call after it";
  EXPECT_EQ(params.alt_mem_k, 0x8000u);
  EXPECT_GT(params.e820_entries, 0u);
  EXPECT_EQ(std::string(params.efi_info.loader_signature, 4), "EL64");
  EXPECT_EQ(params.hdr.code32_start, part_start);

  // The descriptor-table register was loaded once, with interrupts already off, from the 10-byte
  // pool buffer: limit 0x7ff, and the page of the table.
  ASSERT_EQ(cpu().gdt_loads, 1);
  EXPECT_TRUE(cpu().interrupts_off_at_gdt_load);
  EXPECT_FALSE(cpu().interrupts_enabled);
  ASSERT_EQ(cpu().gdt_descriptor.size(), 10u);
  lgdt_operand d;
  std::memcpy(&d, cpu().gdt_descriptor.data(), 10);
  EXPECT_EQ(d.limit, 0x7ffu);
  EXPECT_EQ(std::memcmp(cpu().gdt_descriptor_at, &d, 10), 0);
  EXPECT_EQ(pool_sizes().front(), 10u);

  // The table: the first bottom-up page (0x800 bytes, alignment 8 taken as 4096).
  auto pages = fw->calls_to<sim::call::AllocatePages>();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].args.pages, 1u);
  EXPECT_EQ(pages[0].args.memory, d.base);
  EXPECT_EQ(d.base, 0x1000u);
  // Every other entry is empty.
  struct Entry {
    uint64_t selector;
    gdt::fields fields;
  } entries[] = {
      // base 0, 4 GiB in pages, present ring-0 execute/read code, 32-bit
      {0x10, {0, 0xfffff, 0x9a, 0xc}},
      // base 0, 4 GiB in pages, present ring-0 read/write data, 32-bit
      {0x18, {0, 0xfffff, 0x92, 0xc}},
      // an available 64-bit TSS of base and limit 0, page-granular
      {0x20, {0, 0, 0x89, 0x8}},
  };
  const auto* table = static_cast<const uint8_t*>(hw::phys_to_ptr(d.base, gdt_bytes));
  for (uint64_t selector = 0; selector < gdt_bytes; selector += 8) {
    uint64_t entry;
    std::memcpy(&entry, table + selector, 8);
    const Entry* want = nullptr;
    for (const Entry& e : entries)
      if (e.selector == selector) want = &e;
    if (want == nullptr)
      EXPECT_EQ(entry, 0u) << std::hex << selector;
    else {
      const gdt::fields got = gdt::decode(entry);
      EXPECT_EQ(got.base, want->fields.base) << std::hex << selector;
      EXPECT_EQ(got.limit, want->fields.limit) << std::hex << selector;
      EXPECT_EQ(got.access, want->fields.access) << std::hex << selector;
      EXPECT_EQ(got.flags, want->fields.flags) << std::hex << selector;
    }
  }
  keep_everything();
}

TEST_F(EfiMain, TheRelocationStepMovesThePartAndTheRecordNamesTheNewStart) {
  params.hdr.pref_address = 0x1000000;
  ASSERT_EQ(efi_main(&access, &params), &params);
  EXPECT_EQ(params.hdr.code32_start, 0x1000000u);
  EXPECT_EQ(params.hdr.pref_address, part_start);
  keep_everything();
}

struct EachFailingStepPrintsItsLineAndThenTheMainOneCase {
  const char* what;
  std::function<void(sim::UefiFirmware&, boot_params&)> arrange;
  std::string lines;
  PRINTS_AS_WHAT(EachFailingStepPrintsItsLineAndThenTheMainOneCase)
};
const EachFailingStepPrintsItsLineAndThenTheMainOneCase failing_step_cases[] = {
    {"descriptor", [](auto& f, auto&) { f.fail(sim::Service::allocate_pool, efi_out_of_resources); },
     "Failed to alloc mem for gdt structure\nefi_main() failed!\n"},
    {"table page", [](auto& f, auto&) { f.refused_addresses = {0x1000, 0x100000}; },
     "Failed to alloc mem for gdt\nefi_main() failed!\n"},
    {"relocation",
     [](auto& f, auto& p) {
       p.hdr.pref_address = 0x1000000;
       f.set_memory_map({{efi_conventional_memory, 0x1000, 1}});
     },
     "EFI stub: ERROR: Failed to allocate usable memory for kernel.\nefi_relocate_kernel() failed!\n"
     "efi_main() failed!\n"},
    {"exit", [](auto& f, auto&) { f.fail(sim::Service::exit_boot_services, efi_invalid_parameter, 0, 2); },
     "exit_boot() failed!\nefi_main() failed!\n"},
};

class EachFailingStepPrintsItsLineAndThenTheMainOne : public EfiMain, public ::testing::WithParamInterface<EachFailingStepPrintsItsLineAndThenTheMainOneCase> {};

TEST_P(EachFailingStepPrintsItsLineAndThenTheMainOne, Case) {
  const EachFailingStepPrintsItsLineAndThenTheMainOneCase& c = GetParam();
  SCOPED_TRACE(c.what);
  c.arrange(*fw, params);
  EXPECT_EQ(efi_main(&access, &params), nullptr) << c.what;
  EXPECT_EQ(printed(), c.lines) << c.what;
  EXPECT_EQ(cpu().gdt_loads, 0) << c.what;
  EXPECT_TRUE(cpu().interrupts_enabled) << c.what;
  keep_everything();
}

INSTANTIATE_TEST_SUITE_P(EfiMain, EachFailingStepPrintsItsLineAndThenTheMainOne,
                         ::testing::ValuesIn(failing_step_cases),
                         case_name<EachFailingStepPrintsItsLineAndThenTheMainOneCase>);

// The graphics step runs before the allocations, so a later failure leaves screen_info written.
TEST_F(EfiMain, AFailedTablePageLeavesTheScreenDescribed) {
  efi_graphics_output_mode_information info = {};
  info.horizontal_resolution = 800;
  info.vertical_resolution = 600;
  info.pixel_format = 1;  // blue-green-red-reserved, 8 bits each
  info.pixels_per_scan_line = 800;
  sim::GopDevice gop(*fw, info, 0x80000000);
  gop.mark_console(*fw);
  fw->refused_addresses = {0x1000, 0x100000};
  EXPECT_EQ(efi_main(&access, &params), nullptr);
  EXPECT_EQ(params.screen_info.video_type, video_type_efi);
  EXPECT_EQ(params.screen_info.fb_width, 800u);
  keep_everything();
}

// The entries (uefi_entry.S): each fills the record and runs its C side, and halts for good when that
// fails, without a word of its own; a wrong system-table signature halts before any firmware call.
enum class Entry { pe_coff, handover };

struct EntryHaltCase {
  const char* what;
  Entry entry;
  std::function<void(sim::UefiFirmware&)> arrange;
  std::string lines;
  PRINTS_AS_WHAT(EntryHaltCase)
};
const EntryHaltCase entry_halt_cases[] = {
    {"PE/COFF entry with a wrong signature", Entry::pe_coff,
     [](auto& f) { f.system_table()->hdr.signature ^= 1; }, ""},
    {"PE/COFF entry whose record cannot be built", Entry::pe_coff,
     [](auto& f) { f.uninstall(f.image_handle(), efi_loaded_image_protocol_guid); },
     "Failed to get handle for LOADED_IMAGE_PROTOCOL\n"},
    // The record's and the command line's pages are granted, the table's are not.
    {"PE/COFF entry whose efi_main fails", Entry::pe_coff,
     [](auto& f) { f.fail(sim::Service::allocate_pages, efi_out_of_resources, 2, 100); },
     "Failed to alloc mem for gdt\nefi_main() failed!\n"},
    {"handover entry with a wrong signature", Entry::handover,
     [](auto& f) { f.system_table()->hdr.signature ^= 1; }, ""},
    {"handover entry whose efi_main fails", Entry::handover,
     [](auto& f) { f.fail(sim::Service::allocate_pool, efi_out_of_resources); },
     "Failed to alloc mem for gdt structure\nefi_main() failed!\n"},
};

}  // namespace

// What the image's link provides: the record the entries fill, and the halt's stand-in.
extern "C" {
firmware_access entry_record asm("firmware_access");
extern firmware_access* firmware_access_ptr;
// The firmware calls the PE/COFF entry in its own convention (RCX, RDX), a boot loader the handover
// entry in the System V one.
__attribute__((ms_abi)) void uefi_image_entry(uint64_t image_handle, uint64_t system_table);
void uefi_handover_entry(uint64_t image_handle, uint64_t system_table, boot_params* params);
[[noreturn]] void uefi_entry_halted() { hw::halt_forever(); }
}

namespace {

class EntryHalt : public EfiMain, public ::testing::WithParamInterface<EntryHaltCase> {};

TEST_P(EntryHalt, Case) {
  const EntryHaltCase& c = GetParam();
  fw->place_image(0x3000000, std::vector<uint8_t>(0x1000));
  c.arrange(*fw);
  // As the image holds it: zero but for the thunk's distance from the part's start, which the entry
  // adds.
  const uintptr_t part = c.entry == Entry::pe_coff
                             ? reinterpret_cast<uintptr_t>(&uefi_image_entry) - LOADER_UEFI_IMAGE_ENTRY
                             : reinterpret_cast<uintptr_t>(&uefi_handover_entry) - LOADER_UEFI_HANDOVER_ENTRY;
  entry_record = {};
  entry_record.thunk_address = reinterpret_cast<uintptr_t>(&firmware_call) - part;
  firmware_access_ptr = nullptr;
  const uint64_t handle = fw->image_handle();
  const uint64_t table = reinterpret_cast<uintptr_t>(fw->system_table());
  const bool halted = sim::expect_halt([&] {
    if (c.entry == Entry::pe_coff)
      uefi_image_entry(handle, table);
    else
      uefi_handover_entry(handle, table, &params);
  });
  EXPECT_TRUE(halted);
  EXPECT_EQ(printed(), c.lines);
  EXPECT_EQ(firmware_access_ptr, &entry_record);
  EXPECT_EQ(entry_record.image_handle, handle);
  EXPECT_EQ(entry_record.system_table, table);
  EXPECT_EQ(entry_record.thunk_address, reinterpret_cast<uintptr_t>(&firmware_call));
  if (c.lines.empty()) EXPECT_TRUE(fw->calls().empty());
  EXPECT_EQ(cpu().gdt_loads, 0);
  keep_everything();
  // The fixture's record is not the one in use; the tear-down checks the firmware only.
  active_access = &access;
}

INSTANTIATE_TEST_SUITE_P(EfiMain, EntryHalt, ::testing::ValuesIn(entry_halt_cases), case_name<EntryHaltCase>);

}  // namespace
