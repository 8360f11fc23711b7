// The 64-bit UEFI tables, protocols and constants the boot stub reads, in their published layouts.
//
// The stub and the simulated firmware of the host tests both use these records; every pointer the
// firmware hands over is a 64-bit field here, so the layouts are the same on every build. Records are
// packed and each offset the stub or the simulation relies on is checked.
#pragma once

#include <stddef.h>
#include <stdint.h>

using efi_status = uint64_t;

inline constexpr efi_status efi_success = 0;
// The top bit separates errors from success and from warnings, which are non-zero with this bit
// clear. `efi_not_found` therefore comes out as 0x800000000000000e. A comparison with the bare
// code 14 would not match it.
inline constexpr efi_status efi_error_bit = 0x8000000000000000ull;
inline constexpr efi_status efi_load_error = efi_error_bit | 1;
inline constexpr efi_status efi_invalid_parameter = efi_error_bit | 2;
inline constexpr efi_status efi_unsupported = efi_error_bit | 3;
// Services that fill a caller's buffer, such as GetMemoryMap and a file's GetInfo, return this
// with the needed size written back, so the caller can allocate and ask again.
inline constexpr efi_status efi_buffer_too_small = efi_error_bit | 5;
inline constexpr efi_status efi_device_error = efi_error_bit | 7;
inline constexpr efi_status efi_out_of_resources = efi_error_bit | 9;
inline constexpr efi_status efi_volume_corrupted = efi_error_bit | 10;
inline constexpr efi_status efi_not_found = efi_error_bit | 14;
inline constexpr efi_status efi_end_of_file = efi_error_bit | 31;

// "IBI SYST" as a little-endian 64-bit value.
inline constexpr uint64_t efi_system_table_signature = 0x5453595320494249ull;

// A memory descriptor carries its type as a plain `uint32_t`, and firmware may report values
// beyond this list, so code that sorts by type needs a default case.
enum efi_memory_type : uint32_t {
  efi_reserved_memory_type = 0,
  efi_loader_code = 1,
  efi_loader_data = 2,
  // Boot services code and data belong to the firmware until ExitBootServices succeeds; after that
  // the system may reuse both as ordinary memory.
  efi_boot_services_code = 3,
  efi_boot_services_data = 4,
  efi_runtime_services_code = 5,
  efi_runtime_services_data = 6,
  efi_conventional_memory = 7,
  efi_unusable_memory = 8,
  efi_acpi_reclaim_memory = 9,
  efi_acpi_memory_nvs = 10,
  efi_memory_mapped_io = 11,
  efi_memory_mapped_io_port_space = 12,
  efi_pal_code = 13,
  efi_persistent_memory = 14,
};

// The type decides how AllocatePages reads its in/out address argument: ignored on input, the
// highest address the block may reach, or the exact start wanted. The chosen start is written back
// through it.
enum efi_allocate_type : uint32_t {
  efi_allocate_any_pages = 0,
  efi_allocate_max_address = 1,
  efi_allocate_address = 2,
};

enum efi_locate_search_type : uint32_t {
  efi_locate_by_protocol = 2,
};

inline constexpr uint64_t efi_file_mode_read = 1;

inline constexpr uint64_t efi_page_bytes = 4096;

// The first three fields are little-endian integers and `data4` is plain bytes, so a `data1` of
// 0x5b1b31a1 lies in memory as a1 31 1b 5b.
struct __attribute__((packed)) efi_guid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

// Compares all 16 bytes. The record is packed, so there is no padding to give false differences,
// and byte access works at any alignment.
inline bool operator==(const efi_guid& a, const efi_guid& b) {
  const uint8_t* x = reinterpret_cast<const uint8_t*>(&a);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(&b);
  for (size_t i = 0; i < sizeof(efi_guid); ++i)
    if (x[i] != y[i]) return false;
  return true;
}

inline constexpr efi_guid efi_loaded_image_protocol_guid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid efi_simple_file_system_protocol_guid = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Not a protocol: this GUID is passed to a file's `get_info` to choose `efi_file_info` as the kind
// of record returned.
inline constexpr efi_guid efi_file_info_guid = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid efi_graphics_output_protocol_guid = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
// A tag that firmware puts on the handles of active console output devices, not the GUID of a
// table of functions.
inline constexpr efi_guid efi_console_out_device_guid = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr efi_guid efi_uga_draw_protocol_guid = {
    0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
inline constexpr efi_guid efi_pci_io_protocol_guid = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};

// The GUID the handle database lists a protocol under (`value`), named by the protocol's interface
// record and set once beside the record (here and in boot/uefi_display_pci.h). A type without one is
// no protocol the stub opens: the stub's HandleProtocol helper (efi/firmware.h) refuses that type.
template <class Protocol>
struct efi_protocol_guid;

// The console output device protocol only marks a handle; there is no interface record to read.
struct efi_console_out_device;
template <>
struct efi_protocol_guid<efi_console_out_device> {
  static constexpr const efi_guid* value = &efi_console_out_device_guid;
};

struct __attribute__((packed)) efi_table_header {
  uint64_t signature;
  uint32_t revision;
  uint32_t header_size;
  uint32_t crc32;
  uint32_t reserved;
};

struct __attribute__((packed)) efi_system_table {
  efi_table_header hdr;
  uint64_t firmware_vendor;
  uint32_t firmware_revision;
  // Packing suppresses automatic padding, so the gap after the 32-bit revision is spelled out;
  // without it `console_in_handle` would fall at 0x24 instead of 0x28.
  uint32_t pad_24;
  uint64_t console_in_handle;
  uint64_t con_in;
  uint64_t console_out_handle;
  uint64_t con_out;
  uint64_t standard_error_handle;
  uint64_t std_err;
  uint64_t runtime_services;
  uint64_t boot_services;
  uint64_t number_of_table_entries;
  uint64_t configuration_table;
};

// Every slot is the entry point of one service, in the published order.
struct __attribute__((packed)) efi_boot_services {
  efi_table_header hdr;
  uint64_t raise_tpl;
  uint64_t restore_tpl;
  uint64_t allocate_pages;
  uint64_t free_pages;
  // Also returns a key naming the current state of the map. Allocating or freeing memory
  // afterwards can change the map and make that key stale.
  uint64_t get_memory_map;
  uint64_t allocate_pool;
  uint64_t free_pool;
  uint64_t create_event;
  uint64_t set_timer;
  uint64_t wait_for_event;
  uint64_t signal_event;
  uint64_t close_event;
  uint64_t check_event;
  uint64_t install_protocol_interface;
  uint64_t reinstall_protocol_interface;
  uint64_t uninstall_protocol_interface;
  uint64_t handle_protocol;
  // The reserved slot has to stay: it keeps `locate_handle` at 0xb0, and removing it would make
  // calls through later slots reach the wrong service.
  uint64_t reserved_a0;
  uint64_t register_protocol_notify;
  uint64_t locate_handle;
  uint64_t locate_device_path;
  uint64_t install_configuration_table;
  uint64_t load_image;
  uint64_t start_image;
  uint64_t exit;
  uint64_t unload_image;
  // Takes the key from the latest `get_memory_map` and fails with `efi_invalid_parameter` if the
  // map has changed since; the caller must then fetch the map again and retry.
  uint64_t exit_boot_services;
  uint64_t get_next_monotonic_count;
  uint64_t stall;
  uint64_t set_watchdog_timer;
  uint64_t connect_controller;
  uint64_t disconnect_controller;
  uint64_t open_protocol;
  uint64_t close_protocol;
  uint64_t open_protocol_information;
  uint64_t protocols_per_handle;
  uint64_t locate_handle_buffer;
  uint64_t locate_protocol;
  uint64_t install_multiple_protocol_interfaces;
  uint64_t uninstall_multiple_protocol_interfaces;
  uint64_t calculate_crc32;
  uint64_t copy_mem;
  uint64_t set_mem;
  uint64_t create_event_ex;
};

// The firmware may report a descriptor size above sizeof(efi_memory_descriptor); the stub steps
// through the map by the reported size and reads only type, physical_start and number_of_pages.
struct __attribute__((packed)) efi_memory_descriptor {
  uint32_t type;
  uint32_t pad_04;
  uint64_t physical_start;
  uint64_t virtual_start;
  // Counted in units of `efi_page_bytes`: 3 pages from 0x100000 end, exclusively, at 0x100000 + 3
  // x 4096 = 0x103000.
  uint64_t number_of_pages;
  uint64_t attribute;
};

struct __attribute__((packed)) efi_simple_text_output_protocol {
  uint64_t reset;
  uint64_t output_string;
  uint64_t test_string;
  uint64_t query_mode;
  uint64_t set_mode;
  uint64_t set_attribute;
  uint64_t clear_screen;
  uint64_t set_cursor_position;
  uint64_t enable_cursor;
  uint64_t mode;
};

struct __attribute__((packed)) efi_loaded_image_protocol {
  uint32_t revision;
  uint32_t pad_04;
  uint64_t parent_handle;
  uint64_t system_table;
  uint64_t device_handle;
  uint64_t file_path;
  uint64_t reserved_28;
  uint32_t load_options_size;  // bytes
  uint32_t pad_34;
  uint64_t load_options;       // UTF-16 code units
  uint64_t image_base;         // where the image file's first byte lies
  uint64_t image_size;
  uint32_t image_code_type;
  uint32_t image_data_type;
  uint64_t unload;
};
template <>
struct efi_protocol_guid<efi_loaded_image_protocol> {
  static constexpr const efi_guid* value = &efi_loaded_image_protocol_guid;
};

struct __attribute__((packed)) efi_simple_file_system_protocol {
  uint64_t revision;
  uint64_t open_volume;
};
template <>
struct efi_protocol_guid<efi_simple_file_system_protocol> {
  static constexpr const efi_guid* value = &efi_simple_file_system_protocol_guid;
};

struct __attribute__((packed)) efi_file_protocol {
  uint64_t revision;
  uint64_t open;
  uint64_t close;
  uint64_t delete_file;
  // The size argument goes in as the buffer's capacity and comes back as the bytes read; at the
  // end of a file the call succeeds with a size of 0.
  uint64_t read;
  uint64_t write;
  uint64_t get_position;
  uint64_t set_position;
  uint64_t get_info;
  uint64_t set_info;
  uint64_t flush;
};

struct __attribute__((packed)) efi_time {
  uint16_t year;
  uint8_t month, day, hour, minute, second, pad1;
  uint32_t nanosecond;
  int16_t time_zone;
  uint8_t daylight, pad2;
};

// Followed by the file's NUL-terminated UCS-2 name; `size` counts the whole record with it.
struct __attribute__((packed)) efi_file_info {
  // For a six-character name this is 80 + 7 x 2 = 94 bytes, so a buffer of `sizeof(efi_file_info)`
  // is too small for `get_info`.
  uint64_t size;
  uint64_t file_size;
  uint64_t physical_size;
  efi_time create_time;
  efi_time last_access_time;
  efi_time modification_time;
  uint64_t attribute;
};

// Stops the build when a field moves, with the field's name as the message.
#define UEFI_CHECK(record, field, offset) static_assert(offsetof(record, field) == (offset), #field)
static_assert(sizeof(efi_guid) == 16);
static_assert(sizeof(efi_table_header) == 24);
UEFI_CHECK(efi_system_table, hdr.signature, 0x00);
UEFI_CHECK(efi_system_table, con_out, 0x40);
UEFI_CHECK(efi_system_table, boot_services, 0x60);
static_assert(sizeof(efi_system_table) == 0x78);
UEFI_CHECK(efi_boot_services, allocate_pages, 0x28);
UEFI_CHECK(efi_boot_services, free_pages, 0x30);
UEFI_CHECK(efi_boot_services, get_memory_map, 0x38);
UEFI_CHECK(efi_boot_services, allocate_pool, 0x40);
UEFI_CHECK(efi_boot_services, free_pool, 0x48);
UEFI_CHECK(efi_boot_services, handle_protocol, 0x98);
UEFI_CHECK(efi_boot_services, locate_handle, 0xb0);
UEFI_CHECK(efi_boot_services, exit_boot_services, 0xe8);
UEFI_CHECK(efi_boot_services, create_event_ex, 0x170);
// The 24-byte header and 44 slots of 8 bytes make 0x178, so a slot dropped or added by mistake
// fails here.
static_assert(sizeof(efi_boot_services) == 0x178);
UEFI_CHECK(efi_memory_descriptor, type, 0x00);
UEFI_CHECK(efi_memory_descriptor, physical_start, 0x08);
UEFI_CHECK(efi_memory_descriptor, number_of_pages, 0x18);
UEFI_CHECK(efi_memory_descriptor, attribute, 0x20);
// This is not the stride of the firmware's map: with a reported size of 48, the second descriptor
// starts at byte 48, not 40.
static_assert(sizeof(efi_memory_descriptor) == 40);
UEFI_CHECK(efi_simple_text_output_protocol, output_string, 0x08);
UEFI_CHECK(efi_loaded_image_protocol, device_handle, 0x18);
UEFI_CHECK(efi_loaded_image_protocol, load_options_size, 0x30);
UEFI_CHECK(efi_loaded_image_protocol, load_options, 0x38);
UEFI_CHECK(efi_loaded_image_protocol, image_base, 0x40);
static_assert(sizeof(efi_loaded_image_protocol) == 0x60);
UEFI_CHECK(efi_simple_file_system_protocol, open_volume, 0x08);
UEFI_CHECK(efi_file_protocol, open, 0x08);
UEFI_CHECK(efi_file_protocol, close, 0x10);
UEFI_CHECK(efi_file_protocol, read, 0x20);
UEFI_CHECK(efi_file_protocol, get_info, 0x40);
static_assert(sizeof(efi_time) == 16);
UEFI_CHECK(efi_file_info, file_size, 0x08);
// Three 64-bit sizes and three 16-byte times come first: 24 + 48 = 72, or 0x48.
UEFI_CHECK(efi_file_info, attribute, 0x48);
static_assert(sizeof(efi_file_info) == 0x50);
#undef UEFI_CHECK
