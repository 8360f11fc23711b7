// The firmware functions the UEFI stub calls, each declared once with its parameters as the firmware
// types them, and the checked way to call one through the thunk.
//
// The tables and protocol records keep every entry point as a 64-bit slot and the thunk takes six
// 64-bit arguments; the typing lives here. firmware_function<Fn>::call takes exactly Fn's parameters
// (a pointer may be passed where the parameter is a pointer it converts to, as T* to void* or to
// const T*; nothing else converts, so no value is silently narrowed, widened or reinterpreted) and only
// then widens them to the thunk's slots. A wrong count or type is a compile error.
#pragma once

#include <stdint.h>

#include "boot/uefi.h"
#include "boot/uefi_display_pci.h"
#include "efi/firmware_access.h"

// A handle of the firmware's handle database. The firmware's records hold handles as 64-bit fields;
// in calls the handle has a type of its own so that it cannot stand in for a size or an address.
enum class efi_handle : uint64_t {};

// The thunk's own calling convention: entry, then six argument slots; it returns the firmware's
// result unchanged.
using firmware_call_fn = efi_status (*)(uint64_t entry, uint64_t a1, uint64_t a2, uint64_t a3,
                                        uint64_t a4, uint64_t a5, uint64_t a6);

namespace efi_detail {

template <class A, class B>
inline constexpr bool same = false;
template <class A>
inline constexpr bool same<A, A> = true;

template <class T>
inline constexpr bool is_pointer = false;
template <class T>
inline constexpr bool is_pointer<T*> = true;

template <class T>
T&& declval();
template <class To>
void accept(To);
// Whether From converts to To without a cast.
template <class From, class To, class = void>
inline constexpr bool converts = false;
template <class From, class To>
inline constexpr bool converts<From, To, decltype(accept<To>(declval<From>()))> = true;

// An argument of type A may fill a parameter of type P: the same type, or a pointer (or null) that
// converts to the pointer parameter.
template <class A, class P>
inline constexpr bool passes_as =
    same<A, P> || (is_pointer<P> && (same<A, decltype(nullptr)> || (is_pointer<A> && converts<A, P>)));

// A parameter as the thunk's 64-bit slot: unsigned values and enumerations zero-extended, pointers
// as addresses.
template <class P>
inline uint64_t widen(P value) {
  if constexpr (is_pointer<P>) {
    return reinterpret_cast<uintptr_t>(value);
  } else if constexpr (__is_enum(P)) {
    return static_cast<uint64_t>(static_cast<__underlying_type(P)>(value));
  } else {
    static_assert(same<P, uint64_t> || same<P, uint32_t> || same<P, uint16_t>,
                  "firmware parameters here are unsigned values, enumerations or pointers");
    return value;
  }
}

}  // namespace efi_detail

template <class Fn>
struct firmware_function;

template <class... P>
struct firmware_function<efi_status(P...)> {
  static_assert(sizeof...(P) <= 6, "the thunk passes at most six arguments");

  // Calls the function at entry through the thunk; slots past its parameters are passed as 0.
  template <class... A>
  static efi_status call(uint64_t thunk, uint64_t entry, A... args) {
    static_assert(sizeof...(A) == sizeof...(P), "wrong number of arguments for this firmware function");
    if constexpr (sizeof...(A) == sizeof...(P)) {
      static_assert((efi_detail::passes_as<A, P> && ...),
                    "an argument does not have the firmware function's parameter type");
      const uint64_t a[6] = {efi_detail::widen<P>(args)...};
      return reinterpret_cast<firmware_call_fn>(thunk)(entry, a[0], a[1], a[2], a[3], a[4], a[5]);
    } else {
      return efi_unsupported;
    }
  }
};

// The prototype behind each slot the stub calls, status then the parameters in the published order:
// boot services through the access record, protocol members on their interface record. A slot
// without an entry here cannot be called.
template <auto Slot>
struct firmware_slot {
  static_assert(sizeof(Slot) == 0, "this slot has no prototype in firmware_slot");
};
#define FIRMWARE_SLOT(slot, ...)    \
  template <>                       \
  struct firmware_slot<slot> {      \
    using function = __VA_ARGS__;   \
  }
// Boot services, through the access record.
FIRMWARE_SLOT(&firmware_access::allocate_pool, efi_status(efi_memory_type pool_type, uint64_t size,
    void** buffer));
FIRMWARE_SLOT(&firmware_access::allocate_pages, efi_status(efi_allocate_type type,
    efi_memory_type memory_type, uint64_t pages, uint64_t* memory));
FIRMWARE_SLOT(&firmware_access::get_memory_map, efi_status(uint64_t* map_size, efi_memory_descriptor* map,
    uint64_t* map_key, uint64_t* descriptor_size, uint32_t* descriptor_version));
FIRMWARE_SLOT(&firmware_access::free_pool, efi_status(void* buffer));
FIRMWARE_SLOT(&firmware_access::free_pages, efi_status(uint64_t memory, uint64_t pages));
FIRMWARE_SLOT(&firmware_access::locate_handle, efi_status(efi_locate_search_type search_type,
    const efi_guid* protocol, void* search_key, uint64_t* buffer_size, efi_handle* buffer));
FIRMWARE_SLOT(&firmware_access::handle_protocol, efi_status(efi_handle handle, const efi_guid* protocol,
    void** interface));
FIRMWARE_SLOT(&firmware_access::exit_boot_services, efi_status(efi_handle image_handle, uint64_t map_key));
// Simple text output.
FIRMWARE_SLOT(&efi_simple_text_output_protocol::output_string,
    efi_status(efi_simple_text_output_protocol* self, const uint16_t* string));
// Simple file system and file.
FIRMWARE_SLOT(&efi_simple_file_system_protocol::open_volume,
    efi_status(efi_simple_file_system_protocol* self, efi_file_protocol** root));
FIRMWARE_SLOT(&efi_file_protocol::open, efi_status(efi_file_protocol* self, efi_file_protocol** new_handle,
    const uint16_t* file_name, uint64_t open_mode, uint64_t attributes));
FIRMWARE_SLOT(&efi_file_protocol::close, efi_status(efi_file_protocol* self));
FIRMWARE_SLOT(&efi_file_protocol::read, efi_status(efi_file_protocol* self, uint64_t* buffer_size,
    void* buffer));
FIRMWARE_SLOT(&efi_file_protocol::get_info, efi_status(efi_file_protocol* self,
    const efi_guid* information_type, uint64_t* buffer_size, void* buffer));
// Graphics output and UGA draw.
FIRMWARE_SLOT(&efi_graphics_output_protocol::query_mode, efi_status(efi_graphics_output_protocol* self,
    uint32_t mode_number, uint64_t* size_of_info, efi_graphics_output_mode_information** info));
FIRMWARE_SLOT(&efi_uga_draw_protocol::get_mode, efi_status(efi_uga_draw_protocol* self,
    uint32_t* horizontal_resolution, uint32_t* vertical_resolution, uint32_t* colour_depth,
    uint32_t* refresh_rate));
// PCI I/O.
FIRMWARE_SLOT(&efi_pci_io_protocol::pci_read, efi_status(efi_pci_io_protocol* self, efi_pci_io_width width,
    uint32_t offset, uint64_t count, void* buffer));
FIRMWARE_SLOT(&efi_pci_io_protocol::get_location, efi_status(efi_pci_io_protocol* self, uint64_t* segment,
    uint64_t* bus, uint64_t* device, uint64_t* function));
FIRMWARE_SLOT(&efi_pci_io_protocol::attributes, efi_status(efi_pci_io_protocol* self,
    efi_pci_io_attribute_operation operation, uint64_t attributes, uint64_t* result));
#undef FIRMWARE_SLOT
