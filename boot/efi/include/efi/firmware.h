// The UEFI stub's way to the firmware: the access record with the service entry points, the thunk
// into the firmware's calling convention, the firmware console and the file-protocol wrappers.
//
// Every firmware call goes through the record's thunk_address. In the image that is firmware_call
// (firmware_call.S), which converts the stub's System V call into the UEFI x64 one; on the host it is
// a thunk that calls the simulated firmware's ms_abi entry points, so the arguments travel the
// firmware's way there too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/uefi.h"

// Zero in the image but for thunk_address, which holds firmware_call's distance from the start of the
// protected-mode part until an entry adds that start to it. The entries store image_handle and
// system_table; fill_firmware_access the rest.
struct __attribute__((packed)) firmware_access {
  uint64_t image_handle;
  uint64_t system_table;
  uint64_t allocate_pool;
  uint64_t allocate_pages;
  uint64_t get_memory_map;
  uint64_t free_pool;
  uint64_t free_pages;
  uint64_t locate_handle;
  uint64_t handle_protocol;
  uint64_t exit_boot_services;
  uint64_t con_out;
  uint64_t thunk_address;
};
static_assert(offsetof(firmware_access, image_handle) == 0x00);
static_assert(offsetof(firmware_access, system_table) == 0x08);
static_assert(offsetof(firmware_access, allocate_pool) == 0x10);
static_assert(offsetof(firmware_access, exit_boot_services) == 0x48);
static_assert(offsetof(firmware_access, con_out) == 0x50);
static_assert(offsetof(firmware_access, thunk_address) == 0x58);
static_assert(sizeof(firmware_access) == 0x60);

// The record in use and its system table; build_boot_params and efi_main set both first thing.
extern firmware_access* active_access;
extern efi_system_table* active_system_table;

// The thunk's own calling convention: entry, then up to six arguments; it returns the firmware's
// result unchanged.
using firmware_call_fn = efi_status (*)(uint64_t entry, uint64_t a1, uint64_t a2, uint64_t a3,
                                        uint64_t a4, uint64_t a5, uint64_t a6);
extern "C" efi_status firmware_call(uint64_t entry, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                    uint64_t a5, uint64_t a6);

namespace efi_detail {
inline uint64_t arg(uint64_t v) { return v; }
inline uint64_t arg(uint32_t v) { return v; }
inline uint64_t arg(uint16_t v) { return v; }
inline uint64_t arg(int v) { return static_cast<uint64_t>(static_cast<uint32_t>(v)); }
template <class T>
inline uint64_t arg(T* p) {
  return reinterpret_cast<uintptr_t>(p);
}
}  // namespace efi_detail

// Calls the firmware function at entry through the active record's thunk. Slots past the arguments
// given are passed as 0; the firmware function reads only those it takes.
template <class... Args>
inline efi_status call_firmware(uint64_t entry, Args... args) {
  static_assert(sizeof...(Args) <= 6, "firmware functions take at most six arguments here");
  uint64_t a[6] = {efi_detail::arg(args)...};
  auto thunk = reinterpret_cast<firmware_call_fn>(active_access->thunk_address);
  return thunk(entry, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// A firmware-owned address (table, protocol interface, pool buffer) as a pointer.
template <class T>
inline T* firmware_ptr(uint64_t address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

void fill_firmware_access(firmware_access* record);

// Passes the NUL-terminated UCS-2 text to con_out's OutputString; EFI_SUCCESS without a call when
// there is no console yet.
efi_status firmware_console_output(const uint16_t* text);
// One OutputString per character, a carriage return before each line feed.
void firmware_console_print(const char* text);

// size: in, the bytes wanted; out, the bytes read.
efi_status file_protocol_read(efi_file_protocol* file, uint64_t* size, void* buffer);
efi_status file_protocol_close(efi_file_protocol* file);
