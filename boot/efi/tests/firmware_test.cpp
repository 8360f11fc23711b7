// Firmware access: the record's slots, the thunk's calling convention, the console and the file
// wrappers.
#include <cstring>
#include <vector>

#include "uefi_fixture.h"

// Checks the layers between the stub and the firmware: the record of service addresses, calls
// through its thunk, console printing and the file wrappers. Tests on the fixture call the
// simulated firmware and read its recorded calls, while the argument tests aim at a local function
// that stores what it received in globals. Those globals are reset before a call, or values from
// the previous one could pass. The thunk test runs without the fixture and hands the user-mode
// thunk to an assembly probe. The last tests check the simulator itself: its leak report and its
// page grants.
extern "C" efi_status firmware_call_user_mode(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                              uint64_t);
// Loads six 16-byte registers from in, calls entry through thunk with the arguments 1 to 6, stores
// the registers to out and returns the entry's status.
extern "C" efi_status thunk_probe(const void* in, void* out, uint64_t thunk, uint64_t entry, uint64_t misalign);

namespace {

using Firmware = UefiTest;

TEST_F(Firmware, FillTakesEverySlotFromThePublishedOffsets) {
  // Tables whose every 8-byte slot holds a value naming its offset.
  std::vector<uint64_t> st(0x78 / 8), bs(0x178 / 8);
  // A slot's value is a base plus its offset, so a wrong slot shows in the result: the console
  // pointer at 0x40 must read 0x5140, and allocate_pool at 0x40 of the other table 0xb540.
  for (size_t i = 0; i < st.size(); ++i) st[i] = 0x5100 + 8 * i;
  for (size_t i = 0; i < bs.size(); ++i) bs[i] = 0xb500 + 8 * i;
  // This slot needs a real pointer, because the fill follows it to reach the boot services table.
  st[0x60 / 8] = reinterpret_cast<uintptr_t>(bs.data());
  firmware_access record = {};
  record.thunk_address = 0x1234;
  reachable(st.data(), st.size() * 8);
  reachable(bs.data(), bs.size() * 8);
  // The fill takes the table from this global and not from an argument, so the fake one is put in
  // place just for the call and the simulated firmware's table is restored right after.
  active_system_table = reinterpret_cast<efi_system_table*>(st.data());
  fill_firmware_access(&record);
  active_system_table = fw->system_table();

  // The fill leaves these two fields and the thunk address alone: the first two keep their initial
  // zero and the last keeps 0x1234.
  EXPECT_EQ(record.image_handle, 0u);
  EXPECT_EQ(record.system_table, 0u);
  EXPECT_EQ(record.con_out, 0x5140u);
  EXPECT_EQ(record.allocate_pool, 0xb540u);
  EXPECT_EQ(record.allocate_pages, 0xb528u);
  EXPECT_EQ(record.get_memory_map, 0xb538u);
  EXPECT_EQ(record.free_pool, 0xb548u);
  EXPECT_EQ(record.free_pages, 0xb530u);
  EXPECT_EQ(record.locate_handle, 0xb5b0u);
  EXPECT_EQ(record.handle_protocol, 0xb598u);
  EXPECT_EQ(record.exit_boot_services, 0xb5e8u);
  EXPECT_EQ(record.thunk_address, 0x1234u);
}

TEST_F(Firmware, ConsolePrintsOneCallPerCharacterWithCarriageReturnBeforeLineFeed) {
  struct Case {
    const char* text;
    // One string per expected call. A line feed becomes two calls, while a carriage return already
    // in the text passes through without a partner.
    std::vector<std::u16string> calls;
  } cases[] = {
      {"a\nb", {u"a", u"\r", u"\n", u"b"}},
      {"", {}},
      {"a\rb", {u"a", u"\r", u"b"}},
      {"\n\n", {u"\r", u"\n", u"\r", u"\n"}},
      {"EFI stub: ", {u"E", u"F", u"I", u" ", u"s", u"t", u"u", u"b", u":", u" "}},
  };
  for (const Case& c : cases) {
    fw->clear_calls();
    firmware_console_print(c.text);
    std::vector<std::u16string> got;
    for (const auto& call : fw->calls()) {
      // Has to stop the test on a mismatch, since std::get on the next line throws if the call is
      // of another kind.
      ASSERT_EQ(call.service, sim::Service::output_string);
      EXPECT_EQ(std::get<sim::call::OutputString>(call.args).self, fw->con_out_interface());
      got.push_back(call.text);
    }
    EXPECT_EQ(got, c.calls) << c.text;
  }
}

TEST_F(Firmware, ConsoleOutputPassesUcs2TextAsItIs) {
  // 0xe9 lies outside ASCII and must arrive as the same unit. Unlike the character-wise print, the
  // whole string goes out in one call.
  const uint16_t name[] = {'a', 0xe9, '\\', 'b', 0};
  EXPECT_EQ(firmware_console_output(name), efi_success);
  ASSERT_EQ(fw->count(sim::Service::output_string), 1u);
  EXPECT_EQ(fw->console(), u"a\u00e9\\b");
}

TEST_F(Firmware, NothingIsPrintedBeforeTheConsoleIsKnown) {
  // A zero console address makes printing do nothing. The output function still reports success,
  // so a caller sees no error.
  access.con_out = 0;
  firmware_console_print("Failed\n");
  const uint16_t text[] = {'x', 0};
  EXPECT_EQ(firmware_console_output(text), efi_success);
  EXPECT_TRUE(fw->calls().empty());
}

TEST_F(Firmware, AFailingOutputStringDoesNotStopTheMessage) {
  fw->fail(sim::Service::output_string, efi_device_error);
  firmware_console_print("ab");
  // Only the first call fails, so "a" is lost but "b" is still sent.
  EXPECT_EQ(fw->count(sim::Service::output_string), 2u);
  EXPECT_EQ(console(), "b");
}

// An ms_abi function that reports the arguments it received, clobbers the registers the UEFI
// convention lets it clobber, and checks that the stack was aligned at the call.
uint64_t received[6];
bool aligned_at_call;
__attribute__((ms_abi, noinline)) efi_status recording_entry(uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                                             uint64_t a5, uint64_t a6) {
  received[0] = a1, received[1] = a2, received[2] = a3;
  received[3] = a4, received[4] = a5, received[5] = a6;
  // The compiler places this buffer by relying on the stack alignment the convention promises at
  // entry, so a misaligned call shows up in its address. Being volatile keeps the buffer from
  // being optimized away.
  alignas(16) volatile uint8_t probe[16];
  aligned_at_call = reinterpret_cast<uintptr_t>(probe) % 16 == 0;
  // Zeroing the registers makes sure that a thunk which failed to save them is noticed.
  asm volatile("pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\tpxor %%xmm2, %%xmm2\n\t"
               "pxor %%xmm3, %%xmm3\n\tpxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5"
               ::: "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5");
  // The top bit marks an error status. With bits set at both ends, a result cut to 32 bits would
  // not compare equal.
  return 0x8000000000000123ull;
}

// Functions of 0 to 6 parameters, called the checked way through the record's thunk.
template <class... P>
efi_status call_with(uint64_t entry, P... args) {
  // The parameter types are deduced from the arguments, which is why callers write uint64_t{11}: a
  // plain 11 would make the parameter an int.
  return firmware_function<efi_status(P...)>::call(active_access->thunk_address, entry, args...);
}

TEST_F(Firmware, CallsPassUpToSixArgumentsTheUefiWay) {
  const uint64_t entry = reinterpret_cast<uintptr_t>(&recording_entry);
  // The UEFI convention passes four arguments in registers and the rest on the stack, so the
  // counts cover both sides of that border.
  struct Case {
    int count;
    efi_status (*call)(uint64_t);
  } cases[] = {
      {0, [](uint64_t e) { return call_with(e); }},
      {1, [](uint64_t e) { return call_with(e, uint64_t{11}); }},
      {4, [](uint64_t e) { return call_with(e, uint64_t{11}, uint64_t{12}, uint64_t{13}, uint64_t{14}); }},
      {5, [](uint64_t e) { return call_with(e, uint64_t{11}, uint64_t{12}, uint64_t{13}, uint64_t{14}, uint64_t{15}); }},
      {6, [](uint64_t e) {
         return call_with(e, uint64_t{11}, uint64_t{12}, uint64_t{13}, uint64_t{14}, uint64_t{15}, uint64_t{16});
       }},
  };
  for (const Case& c : cases) {
    // Filled with ones so that the zeros expected for unused arguments must come from the call.
    // With one argument, received has to be 11 followed by five zeros.
    std::memset(received, 0xff, sizeof received);
    EXPECT_EQ(c.call(entry), 0x8000000000000123ull);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(received[i], i < c.count ? 11u + i : 0u) << c.count << " " << i;
  }
}

TEST_F(Firmware, AFiveArgumentServiceGetsItsFifthArgumentFromTheStack) {
  uint64_t size = 0, key = 0, descriptor_size = 0;
  uint32_t version = 0;
  // A null buffer of size 0 is the usual way to ask for the map's size: the call fails as too
  // small but writes the size needed.
  EXPECT_EQ(call_firmware<&firmware_access::get_memory_map>(&size, nullptr, &key, &descriptor_size, &version),
            efi_buffer_too_small);
  auto calls = fw->calls_to<sim::call::GetMemoryMap>();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.descriptor_version, reinterpret_cast<uintptr_t>(&version));
  // The fixture's map starts with three regions, one descriptor each.
  EXPECT_EQ(size, 3 * fw->descriptor_size);
}

TEST(FirmwareThunk, ConvertsTheCallAndKeepsXmm0ToXmm5) {
  // The image's thunk, assembled without its CR0 steps (they need ring 0; the firmware boots prove
  // them).
  alignas(16) uint8_t in[96], out[96];
  // 96 bytes are six registers of 16. The values run from 0x40 to 0x9f without a repeat or a zero,
  // so swapped or cleared registers cannot compare equal.
  for (int i = 0; i < 96; ++i) in[i] = static_cast<uint8_t>(0x40 + i);
  // The entry must find an aligned stack in both runs, so the thunk cannot depend on how its
  // caller's stack was aligned.
  for (uint64_t misalign : {0u, 1u}) {
    std::memset(out, 0, sizeof out);
    std::memset(received, 0, sizeof received);
    aligned_at_call = false;
    efi_status r = thunk_probe(in, out, reinterpret_cast<uintptr_t>(&firmware_call_user_mode),
                               reinterpret_cast<uintptr_t>(&recording_entry), misalign);
    EXPECT_EQ(r, 0x8000000000000123ull);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(received[i], 1u + i) << i;
    EXPECT_TRUE(aligned_at_call) << misalign;
    EXPECT_EQ(std::memcmp(in, out, sizeof in), 0) << misalign;
  }
}

TEST_F(Firmware, FileWrappersReadAndClose) {
  sim::Volume& vol = fw->add_volume();
  vol.add_file("a.img", {1, 2, 3, 4, 5});
  auto* fs = static_cast<efi_simple_file_system_protocol*>(
      const_cast<void*>(fw->protocol(vol.handle(), efi_simple_file_system_protocol_guid)));
  efi_file_protocol* root = nullptr;
  ASSERT_EQ(call_firmware<&efi_simple_file_system_protocol::open_volume>(fs, &root), efi_success);
  efi_file_protocol* file = nullptr;
  const uint16_t name[] = {'a', '.', 'i', 'm', 'g', 0};
  ASSERT_EQ(call_firmware<&efi_file_protocol::open>(root, &file, name, efi_file_mode_read, uint64_t{0}), efi_success);

  uint8_t buffer[8] = {};
  uint64_t size = 3;
  EXPECT_EQ(file_protocol_read(file, &size, buffer), efi_success);
  EXPECT_EQ(size, 3u);
  // The size is both input and output: the call replaced it with the count read, so it is set
  // again. Of the 5 bytes 2 remain, and asking for 8 returns those 2 with success.
  size = 8;
  EXPECT_EQ(file_protocol_read(file, &size, buffer + 3), efi_success);
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(file_protocol_close(file), efi_success);
  EXPECT_EQ(fw->open_files(), 0u);
}

// The fixture's check finds what a test leaves behind.
TEST_F(Firmware, LeakCheckReportsPoolPagesAndFiles) {
  void* buffer = nullptr;
  ASSERT_EQ(allocate_pool_buffer(10, &buffer), efi_success);
  uint64_t address = 0x200000;
  ASSERT_EQ(call_firmware<&firmware_access::allocate_pages>(efi_allocate_address, efi_loader_data, uint64_t{2}, &address),
            efi_success);
  sim::Volume& vol = fw->add_volume();
  vol.add_file("x", 1, 0);
  auto* fs = static_cast<efi_simple_file_system_protocol*>(
      const_cast<void*>(fw->protocol(vol.handle(), efi_simple_file_system_protocol_guid)));
  efi_file_protocol *root = nullptr, *file = nullptr;
  call_firmware<&efi_simple_file_system_protocol::open_volume>(fs, &root);
  const uint16_t name[] = {'x', 0};
  call_firmware<&efi_file_protocol::open>(root, &file, name, efi_file_mode_read, uint64_t{0});
  // The pool buffer, the page block and the open file. The root directory, which this test never
  // closes, is not counted.
  EXPECT_EQ(fw->leaks({}).size(), 3u);
  // Handing on the exact block takes it off the list. In the next check the unknown block at
  // 0x300000 adds an entry of its own, which brings the count back to three.
  EXPECT_EQ(fw->leaks({{0x200000, 2}}).size(), 2u);
  EXPECT_EQ(fw->leaks({{0x300000, 1}, {0x200000, 2}}).size(), 3u);  // handed on but never allocated

  free_pool_buffer(buffer);
  call_firmware<&firmware_access::free_pages>(uint64_t{0x200000}, uint64_t{2});
  file_protocol_close(file);
  EXPECT_TRUE(fw->leaks({}).empty());
  // A deliberate second free of the same buffer, which the simulator must record as misuse.
  free_pool_buffer(buffer);
  ASSERT_EQ(fw->misuse().size(), 1u);
  fw = std::make_unique<sim::UefiFirmware>();  // the tear-down checks the fresh one
}

TEST_F(Firmware, PagesAreGrantedOnlyInConventionalMemoryAndNotTwice) {
  // The cases run in order on one firmware, and the second is refused because the first took that
  // page. Two pages from 0x9f000 would reach into the reserved region at 0xa0000, and 0x100800 is
  // not a multiple of 4096.
  struct Case {
    uint64_t address, pages;
    efi_status status;
  } cases[] = {
      {0x100000, 1, efi_success},
      {0x100000, 1, efi_not_found},       // already the stub's
      {0xa0000, 1, efi_not_found},        // reserved
      {0x9f000, 2, efi_not_found},        // runs past the low region
      {0x101000, 0x10000, efi_not_found}, // past the end of memory
      {0x100800, 1, efi_invalid_parameter},
      {0x100f0000, 0x10, efi_success},    // the last 16 pages
  };
  for (const Case& c : cases) {
    // The service takes the address through a pointer, so it works on a copy and the table stays
    // unchanged.
    uint64_t a = c.address;
    EXPECT_EQ(call_firmware<&firmware_access::allocate_pages>(efi_allocate_address, efi_loader_data, c.pages, &a), c.status)
        << std::hex << c.address;
  }
  auto map = fw->current_map();
  // The three initial regions become five: one page is cut from the front of the upper one and 16
  // pages from its end.
  ASSERT_EQ(map.size(), 5u);
  EXPECT_EQ(map[2].type, efi_loader_data);
  EXPECT_EQ(map[2].start, 0x100000u);
  EXPECT_EQ(map[3].start, 0x101000u);
  EXPECT_EQ(map[4].type, efi_loader_data);
  // The granted blocks are never freed, so they are declared here in bytes: one page, and 16 pages
  // as 0x10000.
  hand_on(0x100000, 4096);
  hand_on(0x100f0000, 0x10000);
}

}  // namespace
