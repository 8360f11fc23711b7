// Simulated 64-bit UEFI firmware for host tests of the boot stub.
//
// It answers like the real thing through ms_abi entry points at the published table offsets: a system
// table with its signature and boot services, a memory map built from a table of regions (allocated
// page blocks reported as loader data), page grants and refusals, pool buffers, a handle database
// with protocol lookup by GUID, a loaded image with load options, simple-file-system volumes with
// files, and a text console whose output is captured. Every call is logged; misuse (a foreign pointer
// freed, a wrong memory type, a call after ExitBootServices) is collected for the test's tear-down.
//
// Addresses: pool buffers and every table or interface the firmware hands over are host pointers,
// each registered with sim::Memory (add_host) while it lives, so that the stub's checked physical
// accesses reach it; page blocks are simulated physical memory (sim::Memory) at the address granted,
// as is the loaded image at its ImageBase.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "boot/uefi.h"

namespace sim {

// The firmware functions the simulation answers (boot services, then protocol members).
enum class Service {
  allocate_pages,
  free_pages,
  get_memory_map,
  allocate_pool,
  free_pool,
  handle_protocol,
  locate_handle,
  exit_boot_services,
  output_string,
  open_volume,
  file_open,
  file_close,
  file_read,
  file_get_info,
  gop_query_mode,
  uga_get_mode,
  pci_read,
  pci_get_location,
  pci_attributes,
};
const char* service_name(Service service);  // "AllocatePages", "File.Read", "PciIo.Pci.Read", ...
std::ostream& operator<<(std::ostream& out, Service service);

// The arguments of one logged call, named as the function's parameters; pointers as addresses.
namespace call {
// Each record carries its function as `service`. A few fields hold the value a pointer argument
// pointed at on entry (~0 for a null pointer) instead of its address: AllocatePages' memory,
// GetMemoryMap's map_size and every buffer_size.
#define SIM_CALL(record, tag, ...)                   \
  struct record {                                    \
    static constexpr Service service = Service::tag; \
    __VA_ARGS__;                                     \
  }
SIM_CALL(AllocatePages, allocate_pages, uint32_t type, memory_type; uint64_t pages, memory);
SIM_CALL(FreePages, free_pages, uint64_t memory, pages);
SIM_CALL(GetMemoryMap, get_memory_map, uint64_t map_size, map, map_key, descriptor_size, descriptor_version);
SIM_CALL(AllocatePool, allocate_pool, uint32_t pool_type; uint64_t size);
SIM_CALL(FreePool, free_pool, uint64_t buffer);
SIM_CALL(HandleProtocol, handle_protocol, uint64_t handle, protocol, interface);
SIM_CALL(LocateHandle, locate_handle, uint32_t search_type; uint64_t protocol, search_key, buffer_size, buffer);
SIM_CALL(ExitBootServices, exit_boot_services, uint64_t image_handle, map_key);
SIM_CALL(OutputString, output_string, uint64_t self, string);
SIM_CALL(OpenVolume, open_volume, uint64_t self, root);
SIM_CALL(FileOpen, file_open, uint64_t self, new_handle, file_name, open_mode, attributes);
SIM_CALL(FileClose, file_close, uint64_t self);
SIM_CALL(FileRead, file_read, uint64_t self, buffer_size, buffer);
SIM_CALL(FileGetInfo, file_get_info, uint64_t self, information_type, buffer_size, buffer);
SIM_CALL(GopQueryMode, gop_query_mode, uint64_t self; uint32_t mode_number; uint64_t size_of_info, info);
SIM_CALL(UgaGetMode, uga_get_mode,
         uint64_t self, horizontal_resolution, vertical_resolution, colour_depth, refresh_rate);
SIM_CALL(PciRead, pci_read, uint64_t self; uint32_t width, offset; uint64_t count, buffer);
SIM_CALL(PciGetLocation, pci_get_location, uint64_t self, segment, bus, device, function);
SIM_CALL(PciAttributes, pci_attributes, uint64_t self; uint32_t operation; uint64_t attributes, result);
#undef SIM_CALL
using Args = std::variant<AllocatePages, FreePages, GetMemoryMap, AllocatePool, FreePool, HandleProtocol,
                          LocateHandle, ExitBootServices, OutputString, OpenVolume, FileOpen, FileClose, FileRead,
                          FileGetInfo, GopQueryMode, UgaGetMode, PciRead, PciGetLocation, PciAttributes>;
}  // namespace call

struct FirmwareCall {
  Service service;
  call::Args args;
  std::u16string text;           // OutputString's text, Open's file name
  efi_status result = 0;
};

// One logged call of the function whose arguments are Args.
template <class Args>
struct LoggedCall {
  Args args;
  std::u16string text;
  efi_status result;
};

class UefiFirmware;

// A file on a simulated volume, with knobs that make its protocol calls fail or answer short.
struct SimFile {
  std::u16string path;           // from the volume's root, components separated by backslashes
  std::vector<uint8_t> data;
  efi_status open_status = efi_success;     // Open answers this instead of opening
  uint64_t read_limit = ~0ull;              // most bytes one Read hands back
  int read_fail_at = -1;                    // the Read call (0 = first) that fails with read_status
  efi_status read_status = efi_device_error;
  int zero_reads = 0;                       // Reads that succeed with 0 bytes before data flows
  uint64_t read_excess = 0;                 // a Read claims this many bytes beyond those asked for
                                            // (it writes no more than asked)
  bool probe_answers_success = false;       // the GetInfo probe answers EFI_SUCCESS
  efi_status info_status = efi_success;     // GetInfo with a big enough buffer answers this
  int info_grows = 0;                       // GetInfo calls with a buffer that first ask for more room
  uint64_t info_bytes = 0;                  // when not 0: the size GetInfo asks for and the bytes of
                                            // the record it writes, however few
  std::optional<uint64_t> reported_size;    // FileSize as GetInfo reports it, instead of the data's
  int reads = 0;                            // Read calls made on this file
};

class Volume {
 public:
  SimFile& add_file(const std::string& path, std::vector<uint8_t> data);
  SimFile& add_file(const std::string& path, size_t size, uint8_t seed);  // patterned content
  SimFile* find(const std::u16string& path);
  uint64_t handle() const { return handle_; }

  efi_status open_volume_status = efi_success;

 private:
  friend class UefiFirmware;
  uint64_t handle_ = 0;
  efi_simple_file_system_protocol protocol_ = {};
  std::vector<std::unique_ptr<SimFile>> files_;
};

class UefiFirmware {
 public:
  struct Region {
    uint32_t type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute = 0;
  };
  struct PageBlock {
    uint64_t address;
    uint64_t pages;
    bool operator==(const PageBlock&) const = default;
  };

  UefiFirmware();  // becomes the firmware the entry points serve
  ~UefiFirmware();
  UefiFirmware(const UefiFirmware&) = delete;
  UefiFirmware& operator=(const UefiFirmware&) = delete;
  static UefiFirmware& current();

  efi_system_table* system_table() { return &system_table_; }
  efi_boot_services* boot_services() { return &boot_services_; }
  uint64_t image_handle() const { return image_handle_; }

  // Handle database: protocols are found by GUID on a handle; tests add devices with their own
  // interface records.
  uint64_t add_handle();
  void install(uint64_t handle, const efi_guid& guid, const void* interface);
  void uninstall(uint64_t handle, const efi_guid& guid);
  const void* protocol(uint64_t handle, const efi_guid& guid) const;

  // Memory map. Regions are reported in the order given; granted page blocks are cut out of
  // conventional regions and reported as loader data. descriptor_size may be any value (above 40 the
  // rest of each descriptor is zero; below it, the descriptor is cut short).
  void set_memory_map(std::vector<Region> regions);
  const std::vector<Region>& regions() const { return regions_; }
  std::vector<Region> current_map() const;
  uint64_t descriptor_size = 48;
  uint32_t descriptor_version = 1;
  uint64_t map_trailing_bytes = 0;        // reported beyond the last whole descriptor
  uint64_t map_key() const { return map_key_; }
  std::function<void()> before_get_memory_map;  // e.g. to make the map grow between calls

  // AllocatePages refuses these addresses; it also refuses blocks outside conventional memory or
  // overlapping a granted block (EFI_NOT_FOUND).
  std::set<uint64_t> refused_addresses;
  // Page blocks up to this size get simulated memory the stub can write; bigger ones are granted
  // without it (allocator fuzzing).
  uint64_t backing_limit = 64ull << 20;
  const std::vector<PageBlock>& page_blocks() const { return blocks_; }
  size_t pool_buffers() const { return pool_.size(); }
  std::vector<void*> pool_addresses() const {
    std::vector<void*> out;
    for (const auto& entry : pool_) out.push_back(entry.first);
    return out;
  }
  uint64_t pool_bytes() const;

  // The call of service number `after` (0 = next) and the `times` - 1 after it answer status.
  void fail(Service service, efi_status status, int after = 0, int times = 1);

  // Loaded image: load options as UTF-16 units (size in bytes, the units' size when negative), and
  // the image file's bytes placed in simulated memory at base.
  efi_loaded_image_protocol& loaded_image() { return loaded_image_; }
  void set_load_options(const std::u16string& units, int64_t size_bytes = -1);
  void set_load_options_bytes(std::vector<uint8_t> bytes);
  void place_image(uint64_t base, const std::vector<uint8_t>& bytes);

  // A volume on a handle of its own; boot_volume makes it the loaded image's device.
  Volume& add_volume(bool boot_volume = true);

  // Console output: everything OutputString received.
  std::u16string console() const { return console_; }
  std::string console_text() const;  // narrowed, for ASCII messages
  uint64_t con_out_interface() const { return reinterpret_cast<uintptr_t>(&con_out_); }

  const std::vector<FirmwareCall>& calls() const { return calls_; }
  // The calls of one function in order, e.g. calls_to<call::AllocatePages>().
  template <class Args>
  std::vector<LoggedCall<Args>> calls_to() const {
    std::vector<LoggedCall<Args>> out;
    for (const FirmwareCall& c : calls_)
      if (const Args* a = std::get_if<Args>(&c.args)) out.push_back({*a, c.text, c.result});
    return out;
  }
  size_t count(Service service) const;
  void clear_calls() { calls_.clear(); }

  bool boot_services_ended() const { return exited_; }
  int exit_refusals = 0;  // ExitBootServices calls with the right key that still fail

  // Misuse seen so far, and what the stub still holds: pool buffers, page blocks other than those
  // handed on, open files. Empty when clean.
  const std::vector<std::string>& misuse() const { return misuse_; }
  std::vector<std::string> leaks(const std::vector<PageBlock>& handed_on) const;
  size_t open_files() const { return open_files_.size(); }

  // Entry-point plumbing (public for the ms_abi functions in uefi.cpp).
  struct OpenFile {
    efi_file_protocol protocol;  // first, so the interface address is the record's
    Volume* volume;
    SimFile* file;               // null for a directory
    uint64_t position = 0;
  };
  bool enter(const call::Args& args, efi_status* injected);
  efi_status leave(efi_status status);
  void note_misuse(const std::string& what) { misuse_.push_back(what); }
  void note_text(const std::u16string& text) { calls_.back().text = text; }
  void add_text(const std::u16string& text);
  efi_status allocate_pool(uint32_t type, uint64_t size, void** buffer);
  efi_status free_pool(void* buffer);
  efi_status allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t* address);
  efi_status free_pages(uint64_t address, uint64_t pages);
  efi_status get_memory_map(uint64_t* size, void* buffer, uint64_t* key, uint64_t* descriptor_size,
                            uint32_t* version);
  efi_status handle_protocol(uint64_t handle, const efi_guid* guid, void** interface);
  efi_status locate_handle(uint32_t search, const efi_guid* guid, void* key, uint64_t* size,
                           uint64_t* buffer);
  efi_status exit_boot_services(uint64_t image, uint64_t key);
  efi_status open_volume(efi_simple_file_system_protocol* fs, efi_file_protocol** root);
  efi_status file_open(efi_file_protocol* dir, efi_file_protocol** out, const uint16_t* name,
                       uint64_t mode, uint64_t attributes);
  efi_status file_close(efi_file_protocol* file);
  efi_status file_read(efi_file_protocol* file, uint64_t* size, void* buffer);
  efi_status file_get_info(efi_file_protocol* file, const efi_guid* guid, uint64_t* size, void* buffer);

 private:
  OpenFile* open_file(efi_file_protocol* p);
  efi_file_protocol* new_file(Volume* volume, SimFile* file);
  bool conventional(uint64_t address, uint64_t pages) const;

  struct Fault {
    Service service;
    int after;
    int times;
    efi_status status;
  };

  // 8-aligned, as a firmware's tables are (the records are packed, so nothing else aligns them).
  alignas(8) efi_system_table system_table_ = {};
  alignas(8) efi_boot_services boot_services_ = {};
  alignas(8) efi_simple_text_output_protocol con_out_ = {};
  alignas(8) efi_loaded_image_protocol loaded_image_ = {};
  uint64_t image_handle_ = 0;
  uint64_t next_handle_ = 0x1000;
  std::map<uint64_t, std::vector<std::pair<efi_guid, const void*>>> handles_;
  std::vector<Region> regions_;
  std::vector<PageBlock> blocks_;
  std::map<void*, uint64_t> pool_;
  std::vector<uint8_t> load_options_;
  std::vector<std::unique_ptr<Volume>> volumes_;
  std::vector<std::unique_ptr<OpenFile>> open_files_;
  std::vector<std::unique_ptr<OpenFile>> directories_;  // roots and directories; the stub may keep them
  std::vector<Fault> faults_;
  std::vector<FirmwareCall> calls_;
  std::vector<std::string> misuse_;
  std::u16string console_;
  uint64_t map_key_ = 1;
  bool exited_ = false;
};

// The processor state that the stub's hand-over changes (hw/cpu64.h): a firmware sets it back to
// interrupts on and no descriptor table loaded.
struct HandoverCpu {
  static HandoverCpu& instance();
  bool interrupts_enabled = true;
  std::vector<uint8_t> gdt_descriptor;  // the 10 bytes LGDT read; empty before any load
  const void* gdt_descriptor_at = nullptr;  // where it read them
  int gdt_loads = 0;
  bool interrupts_off_at_gdt_load = false;
};

// UCS-2 from ASCII, for expected file names and console text.
std::u16string u16(const std::string& ascii);

}  // namespace sim
