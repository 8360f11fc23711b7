// The firmware_call test application: under real firmware, calls through the image's thunk with
// CR0.TS set and known values in xmm0-xmm5, and checks that both come back as they were, that the
// firmware saw TS clear and an aligned stack, and that five- and six-argument calls arrive whole.
// It prints one line per check on the firmware console and "firmware_call: all checks passed" at the
// end; the boot test reads them from the serial port.
#include <stddef.h>
#include <stdint.h>

#include "bootlib/string.h"
#include "efi/firmware.h"
#include "probe.h"

extern "C" efi_status sse_callee();
extern "C" uint64_t sse_callee_seen[8];

namespace {

constexpr uint64_t cr0_ts = 8;
constexpr uint64_t open_protocol_get_protocol = 2;

firmware_access record;
bool all_passed = true;

void print_hex(uint64_t v) {
  char text[19] = "0x";
  for (int i = 0; i < 16; ++i) text[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xf];
  text[18] = 0;
  firmware_console_print(text);
}

void check(bool ok, const char* what) {
  firmware_console_print("firmware_call: ");
  firmware_console_print(what);
  firmware_console_print(ok ? ": ok\n" : ": FAILED\n");
  all_passed = all_passed && ok;
}

// Runs the probe with a fresh pattern and checks what every call must keep.
void run(probe& p, const char* what, uint8_t seed) {
  for (int i = 0; i < 96; ++i) p.xmm_in[i] = static_cast<uint8_t>(seed + 3 * i);
  boot::memset(p.xmm_out, 0, sizeof p.xmm_out);
  p.cr0_after = 0;
  probe_firmware_call(&p);
  bool xmm_kept = boot::mem_differs(p.xmm_in, p.xmm_out, sizeof p.xmm_in) == 0;
  bool ts_back = (p.cr0_after & cr0_ts) != 0;
  firmware_console_print("firmware_call: ");
  firmware_console_print(what);
  firmware_console_print(" returned ");
  print_hex(p.result);
  firmware_console_print("\n");
  check(xmm_kept, "xmm0-xmm5 kept");
  check(ts_back, "CR0.TS set again after the call");
}

}  // namespace

extern "C" void firmware_call_app_main(uint64_t image_handle, uint64_t system_table) {
  record.image_handle = image_handle;
  record.system_table = system_table;
  record.thunk_address = reinterpret_cast<uintptr_t>(&firmware_call);
  if (!activate_firmware_access(&record)) return;
  firmware_console_print("firmware_call: test application\n");

  // A stand-in that uses SSE: six arguments, alignment, TS clear during the call.
  probe p = {};
  p.entry = reinterpret_cast<uintptr_t>(&sse_callee);
  for (int i = 0; i < 6; ++i) p.args[i] = 0x1111111111111111ull * (i + 1);
  run(p, "SSE callee", 0x10);
  bool args_ok = true;
  for (int i = 0; i < 6; ++i) args_ok = args_ok && sse_callee_seen[i] == p.args[i];
  check(args_ok, "six arguments arrive in RCX, RDX, R8, R9 and the two slots after the shadow space");
  check(sse_callee_seen[6] == 0, "stack 16-byte aligned at the call");
  check((sse_callee_seen[7] & cr0_ts) == 0, "CR0.TS clear during the call");
  check(p.result == 0x8000000000000123ull, "result passed back unchanged");

  // OutputString: the firmware's own console, two arguments.
  static const uint16_t dot[] = {'.', '\r', '\n', 0};
  p = {};
  p.entry = firmware_ptr<efi_simple_text_output_protocol>(record.con_out)->output_string;
  p.args[0] = record.con_out;
  p.args[1] = reinterpret_cast<uintptr_t>(dot);
  run(p, "OutputString", 0x20);
  check(p.result == efi_success, "OutputString succeeded");

  // GetMemoryMap: five arguments, the fifth (the descriptor version) in the first stack slot.
  static uint8_t map[0x10000];
  uint64_t map_size = sizeof map, key = 0, descriptor_size = 0;
  uint32_t version = 0;
  p = {};
  p.entry = record.get_memory_map;
  p.args[0] = reinterpret_cast<uintptr_t>(&map_size);
  p.args[1] = reinterpret_cast<uintptr_t>(map);
  p.args[2] = reinterpret_cast<uintptr_t>(&key);
  p.args[3] = reinterpret_cast<uintptr_t>(&descriptor_size);
  p.args[4] = reinterpret_cast<uintptr_t>(&version);
  run(p, "GetMemoryMap", 0x30);
  check(p.result == efi_success && descriptor_size >= sizeof(efi_memory_descriptor) && version == 1 &&
            map_size > 0 && map_size % descriptor_size == 0,
        "GetMemoryMap's five arguments arrive (descriptor version 1 stored through the fifth)");

  // OpenProtocol: six arguments; the interface must be the one HandleProtocol gives.
  const efi_loaded_image_protocol* by_handle = nullptr;
  uint64_t by_open = 0;
  handle_protocol(efi_handle{image_handle}, &by_handle);
  p = {};
  p.entry = firmware_ptr<efi_boot_services>(active_system_table->boot_services)->open_protocol;
  p.args[0] = image_handle;
  p.args[1] = reinterpret_cast<uintptr_t>(efi_protocol_guid<efi_loaded_image_protocol>::value);
  p.args[2] = reinterpret_cast<uintptr_t>(&by_open);
  p.args[3] = image_handle;
  p.args[4] = 0;
  p.args[5] = open_protocol_get_protocol;
  run(p, "OpenProtocol", 0x40);
  check(p.result == efi_success && by_open != 0 && by_open == reinterpret_cast<uintptr_t>(by_handle),
        "OpenProtocol's six arguments arrive (the loaded image's interface)");

  firmware_console_print(all_passed ? "firmware_call: all checks passed\n" : "firmware_call: some checks FAILED\n");
}
