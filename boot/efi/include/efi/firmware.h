// The UEFI stub's way to the firmware: the access record in use, the checked call through a slot
// (each slot's prototype is in firmware_services.h), the pool and console helpers and the
// file-protocol wrappers.
//
// Every firmware call goes through the record's thunk_address. In the image that is firmware_call
// (firmware_call.S), which converts the stub's System V call into the UEFI x64 one; on the host it is
// a thunk that calls the simulated firmware's ms_abi entry points, so the arguments travel the
// firmware's way there too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/uefi.h"
#include "efi/firmware_access.h"
#include "efi/firmware_services.h"
#include "hw/phys_mem.h"

// The record in use and its system table; build_boot_params and efi_main set both first thing.
extern firmware_access* active_access;
extern efi_system_table* active_system_table;

extern "C" efi_status firmware_call(uint64_t entry, uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4,
                                    uint64_t a5, uint64_t a6);


namespace efi_detail {
template <class Slot>
struct slot_record;
template <class Record>
struct slot_record<uint64_t Record::*> {
  using type = Record;
};
template <class First, class... Rest>
First first_of(First first, Rest...) {
  return first;
}
}  // namespace efi_detail

// Calls the firmware function in Slot through the active record's thunk, with exactly the arguments
// its prototype takes. A boot service's entry comes from the access record; a protocol member's from
// the interface record passed as its first argument (the protocol's This).
template <auto Slot, class... Args>
inline efi_status call_firmware(Args... args) {
  using record = typename efi_detail::slot_record<decltype(Slot)>::type;
  uint64_t entry;
  if constexpr (efi_detail::same<record, firmware_access>)
    entry = active_access->*Slot;
  else
    entry = efi_detail::first_of(args...)->*Slot;
  return firmware_function<typename firmware_slot<Slot>::function>::call(active_access->thunk_address, entry,
                                                                         args...);
}

// A firmware-owned address (table, protocol interface, pool buffer) as a pointer to count records of
// T, through the physical-memory seam (checked against the simulation's regions on the host).
template <class T>
inline T* firmware_ptr(uint64_t address, uint64_t count = 1) {
  return static_cast<T*>(hw::phys_to_ptr(address, sizeof(T) * count));
}
template <class T>
inline T* firmware_ptr(const void* address, uint64_t count = 1) {
  return firmware_ptr<T>(reinterpret_cast<uintptr_t>(address), count);
}

namespace efi_detail {
template <class T>
struct without_const {
  using type = T;
};
template <class T>
struct without_const<const T> {
  using type = T;
};

template <class Protocol>
concept has_protocol_guid = requires { efi_protocol_guid<Protocol>::value; };

// HandleProtocol under the GUID efi_protocol_guid gives Protocol; *interface is the firmware's answer.
template <class Protocol>
inline efi_status handle_protocol_of(efi_handle handle, void** interface) {
  using record = typename without_const<Protocol>::type;
  static_assert(has_protocol_guid<record>, "this type has no GUID in efi_protocol_guid");
  return call_firmware<&firmware_access::handle_protocol>(handle, efi_protocol_guid<record>::value, interface);
}
}  // namespace efi_detail

// HandleProtocol for the protocol whose interface record is Protocol (const or not), under the GUID
// the record names, so a GUID cannot be paired with the wrong record. *interface is set whatever the
// status: the record the firmware handed back, through firmware_ptr, or null when it handed back none
// (a success with no interface is possible). The status is the firmware's.
template <class Protocol>
inline efi_status handle_protocol(efi_handle handle, Protocol** interface) {
  void* found = nullptr;
  const efi_status status = efi_detail::handle_protocol_of<Protocol>(handle, &found);
  *interface = found == nullptr ? nullptr : firmware_ptr<Protocol>(found);
  return status;
}
// Whether handle carries Protocol, for a protocol whose interface is not read (a marker such as
// efi_console_out_device); the same HandleProtocol, its interface left aside.
template <class Protocol>
inline bool handle_has_protocol(efi_handle handle) {
  void* found = nullptr;
  return efi_detail::handle_protocol_of<Protocol>(handle, &found) == efi_success;
}

// Makes record the one in use: its system table must carry the signature, and then the record gets
// the service entry points. False, with nothing filled and nothing printed, when the signature is
// wrong.
bool activate_firmware_access(firmware_access* record);

// AllocatePool of loader data for bytes, the buffer handed back as T.
template <class T>
inline efi_status allocate_pool_buffer(uint64_t bytes, T** buffer) {
  void* p = nullptr;
  efi_status status = call_firmware<&firmware_access::allocate_pool>(efi_loader_data, bytes, &p);
  if (status == efi_success) *buffer = static_cast<T*>(p);
  return status;
}
// FreePool; the firmware's answer is not used (nothing is left to do about a refusal).
void free_pool_buffer(void* buffer);

// Copies the console and the boot-service entry points from active_system_table into record.
void fill_firmware_access(firmware_access* record);

// Passes the NUL-terminated UCS-2 text to con_out's OutputString; EFI_SUCCESS without a call when
// there is no console yet.
efi_status firmware_console_output(const uint16_t* text);
// One OutputString per character, a carriage return before each line feed.
void firmware_console_print(const char* text);

// size: in, the bytes wanted; out, the bytes read.
efi_status file_protocol_read(efi_file_protocol* file, uint64_t* size, void* buffer);
efi_status file_protocol_close(efi_file_protocol* file);
