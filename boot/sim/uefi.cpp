// Simulated UEFI firmware: tables, entry points and bookkeeping.
#include "sim/uefi.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/memory.h"

// UEFI on x86-64 uses the Microsoft calling convention, which need not be the default of the build
// that runs this simulation. Any function whose address goes into a table must carry this
// attribute, or its arguments arrive in the wrong registers.
#define EFIAPI __attribute__((ms_abi))

namespace sim {

namespace {

// The entry points are plain functions whose arguments do not identify the firmware object, so
// they reach it through this pointer. The constructor sets it and the destructor clears it.
UefiFirmware* current_firmware;

UefiFirmware& fw() { return UefiFirmware::current(); }

uint64_t u(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// The tables hold their function slots as 64-bit integers, so each function pointer is converted
// before it is stored.
template <class F>
uint64_t entry(F* f) {
  return reinterpret_cast<uintptr_t>(f);
}

// Copies up to the terminating zero unit and treats a null pointer as an empty string, so a bad
// argument can still be logged before the service judges it.
std::u16string ucs2_string(const uint16_t* s) {
  std::u16string out;
  if (s == nullptr) return out;
  for (; *s != 0; ++s) out += static_cast<char16_t>(*s);
  return out;
}

// The ms_abi entry points. Each one logs its call, answers an injected fault if one is due, and
// otherwise does the work.
#define ENTER(record, ...)                                       \
  efi_status injected;                                           \
  if (fw().enter(call::record{__VA_ARGS__}, &injected)) return fw().leave(injected)

// The arguments are logged before the work runs, so the record keeps the address that was asked
// for. A null pointer is logged as all ones, and the null check itself is left to allocate_pages.
EFIAPI efi_status ms_allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t* address) {
  ENTER(AllocatePages, type, memory_type, pages, address ? *address : ~0ull);
  return fw().leave(fw().allocate_pages(type, memory_type, pages, address));
}
EFIAPI efi_status ms_free_pages(uint64_t address, uint64_t pages) {
  ENTER(FreePages, address, pages);
  return fw().leave(fw().free_pages(address, pages));
}
EFIAPI efi_status ms_get_memory_map(uint64_t* size, void* buffer, uint64_t* key, uint64_t* descriptor_size,
                                    uint32_t* version) {
  ENTER(GetMemoryMap, size ? *size : ~0ull, u(buffer), u(key), u(descriptor_size), u(version));
  return fw().leave(fw().get_memory_map(size, buffer, key, descriptor_size, version));
}
EFIAPI efi_status ms_allocate_pool(uint32_t type, uint64_t size, void** buffer) {
  ENTER(AllocatePool, type, size);
  return fw().leave(fw().allocate_pool(type, size, buffer));
}
EFIAPI efi_status ms_free_pool(void* buffer) {
  ENTER(FreePool, u(buffer));
  return fw().leave(fw().free_pool(buffer));
}
EFIAPI efi_status ms_handle_protocol(uint64_t handle, const efi_guid* guid, void** interface) {
  ENTER(HandleProtocol, handle, u(guid), u(interface));
  return fw().leave(fw().handle_protocol(handle, guid, interface));
}
EFIAPI efi_status ms_locate_handle(uint32_t search, const efi_guid* guid, void* key, uint64_t* size,
                                   uint64_t* buffer) {
  ENTER(LocateHandle, search, u(guid), u(key), size ? *size : ~0ull, u(buffer));
  return fw().leave(fw().locate_handle(search, guid, key, size, buffer));
}
EFIAPI efi_status ms_exit_boot_services(uint64_t image, uint64_t key) {
  ENTER(ExitBootServices, image, key);
  return fw().leave(fw().exit_boot_services(image, key));
}
// Fills the table slots that have no implementation. It bypasses enter and leave, so the call is
// noted as misuse but gets no call record, and no fault can be injected into it. Under ms_abi the
// caller cleans the stack, so taking no parameters works for a call with any argument list.
EFIAPI efi_status ms_unexpected_service() {
  fw().note_misuse("a boot service the stub does not use was called");
  return efi_unsupported;
}
// Spelled out without ENTER because the text has to be noted even when a fault is answered. Only a
// call without a fault adds to the console text, so a failed output is visible in the log but not
// on the screen. A foreign interface is noted as misuse and the text is still printed.
EFIAPI efi_status ms_output_string(efi_simple_text_output_protocol* self, const uint16_t* text) {
  std::u16string s = ucs2_string(text);
  efi_status injected;
  bool fault = fw().enter(call::OutputString{u(self), u(text)}, &injected);
  fw().note_text(s);
  if (fault) return fw().leave(injected);
  if (u(self) != fw().con_out_interface()) fw().note_misuse("OutputString on a foreign interface");
  fw().add_text(s);
  return fw().leave(efi_success);
}
EFIAPI efi_status ms_open_volume(efi_simple_file_system_protocol* fs, efi_file_protocol** root) {
  ENTER(OpenVolume, u(fs), u(root));
  return fw().leave(fw().open_volume(fs, root));
}
// Also written without ENTER, so that the name is noted whether or not a fault answers the call.
// The note follows enter, which creates the record for this call.
EFIAPI efi_status ms_file_open(efi_file_protocol* dir, efi_file_protocol** out, const uint16_t* name,
                               uint64_t mode, uint64_t attributes) {
  efi_status injected;
  bool fault = fw().enter(call::FileOpen{u(dir), u(out), u(name), mode, attributes}, &injected);
  fw().note_text(ucs2_string(name));
  if (fault) return fw().leave(injected);
  return fw().leave(fw().file_open(dir, out, name, mode, attributes));
}
EFIAPI efi_status ms_file_close(efi_file_protocol* file) {
  ENTER(FileClose, u(file));
  return fw().leave(fw().file_close(file));
}
EFIAPI efi_status ms_file_read(efi_file_protocol* file, uint64_t* size, void* buffer) {
  ENTER(FileRead, u(file), size ? *size : ~0ull, u(buffer));
  return fw().leave(fw().file_read(file, size, buffer));
}
EFIAPI efi_status ms_file_get_info(efi_file_protocol* file, const efi_guid* guid, uint64_t* size, void* buffer) {
  ENTER(FileGetInfo, u(file), u(guid), size ? *size : ~0ull, u(buffer));
  return fw().leave(fw().file_get_info(file, guid, size, buffer));
}
#undef ENTER

}  // namespace

// The step through unsigned char stops sign extension where char is signed: byte 0xe9 becomes unit
// 0x00e9 and not 0xffe9.
std::u16string u16(const std::string& ascii) {
  std::u16string out;
  for (char c : ascii) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

// ---- volumes ----

SimFile& Volume::add_file(const std::string& path, std::vector<uint8_t> data) {
  auto f = std::make_unique<SimFile>();
  std::string p = path;
  std::replace(p.begin(), p.end(), '/', '\\');
  while (!p.empty() && p[0] == '\\') p.erase(0, 1);
  f->path = u16(p);
  f->data = std::move(data);
  files_.push_back(std::move(f));
  return *files_.back();
}

SimFile& Volume::add_file(const std::string& path, size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  // The i * 7 term repeats every 256 bytes, so i >> 12 is added to make each 4 KiB page differ
  // from the one before. With seed 1, byte 0 is 1 and byte 4096 is 2, which exposes a page read
  // from the wrong offset.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 12));
  return add_file(path, std::move(data));
}

// The match is exact, including letter case, and expects a path already stripped of leading
// backslashes, as file_open does.
SimFile* Volume::find(const std::u16string& path) {
  for (auto& f : files_)
    if (f->path == path) return f.get();
  return nullptr;
}

// ---- the firmware ----

UefiFirmware::UefiFirmware() {
  system_table_.hdr.signature = efi_system_table_signature;
  system_table_.hdr.revision = 0x00020046;
  system_table_.hdr.header_size = sizeof(efi_system_table);
  system_table_.boot_services = u(&boot_services_);
  system_table_.con_out = u(&con_out_);

  // Every slot holds an entry point; the ones the stub never calls report misuse.
  const uint64_t unexpected = entry(ms_unexpected_service);
  auto* table = reinterpret_cast<uint8_t*>(&boot_services_);
  // Starts after the header so that only function slots are filled, eight bytes at a time. The
  // real entry points have to be assigned after this loop, or it would overwrite them.
  for (size_t at = sizeof(efi_table_header); at < sizeof(boot_services_); at += 8)
    std::memcpy(table + at, &unexpected, 8);
  boot_services_.hdr.signature = 0x56524553544f4f42ull;  // "BOOTSERV"
  boot_services_.hdr.header_size = sizeof(efi_boot_services);
  boot_services_.allocate_pages = entry(ms_allocate_pages);
  boot_services_.free_pages = entry(ms_free_pages);
  boot_services_.get_memory_map = entry(ms_get_memory_map);
  boot_services_.allocate_pool = entry(ms_allocate_pool);
  boot_services_.free_pool = entry(ms_free_pool);
  boot_services_.handle_protocol = entry(ms_handle_protocol);
  boot_services_.locate_handle = entry(ms_locate_handle);
  boot_services_.exit_boot_services = entry(ms_exit_boot_services);
  con_out_.output_string = entry(ms_output_string);

  // The handle must exist before the loaded image protocol is installed on it below.
  // exit_boot_services later accepts this handle alone as the image.
  image_handle_ = add_handle();
  system_table_.console_out_handle = add_handle();
  loaded_image_.revision = 0x1000;
  loaded_image_.system_table = u(&system_table_);
  loaded_image_.image_data_type = efi_loader_data;
  loaded_image_.image_code_type = efi_loader_code;
  install(image_handle_, efi_loaded_image_protocol_guid, &loaded_image_);

  // A small machine: low memory, a hole, and 256 MiB from 1 MiB.
  regions_ = {{efi_conventional_memory, 0x1000, 0x9f},
              {efi_reserved_memory_type, 0xa0000, 0x60},
              {efi_conventional_memory, 0x100000, 0x10000}};
  // The CPU record is shared by the whole process, so it is reset here to keep one simulated boot
  // from seeing what an earlier one left behind.
  HandoverCpu::instance() = HandoverCpu{};
  // The stub reaches the tables and records handed over as pointers through its physical-memory
  // seam: they are host memory at their own address.
  Memory::instance().add_host(this, sizeof(*this));
  // The newest instance takes over: entry points called from now on act on this object, even if an
  // older one is still alive.
  current_firmware = this;
}

// Withdraws every range registered with Memory before the storage behind it goes away. Pool
// buffers come from malloc and are freed by hand here, while volumes and open files are released
// afterwards by their owning members.
UefiFirmware::~UefiFirmware() {
  Memory& memory = Memory::instance();
  memory.remove_host(this);
  if (!load_options_.empty()) memory.remove_host(load_options_.data());
  for (auto& v : volumes_) memory.remove_host(v.get());
  for (auto* list : {&open_files_, &directories_})
    for (auto& f : *list) memory.remove_host(f.get());
  for (auto& [p, size] : pool_) {
    memory.remove_host(p);
    std::free(p);
  }
  for (const auto& b : blocks_) Memory::instance().remove(b.address);
  if (loaded_image_.image_base != 0) Memory::instance().remove(loaded_image_.image_base);
  // Cleared only if still ours, so destroying an older instance does not disconnect a newer one.
  if (current_firmware == this) current_firmware = nullptr;
}

// Entry points cannot go on without a firmware object, so a call with none set up stops the
// process with a message rather than following a null pointer.
UefiFirmware& UefiFirmware::current() {
  if (current_firmware == nullptr) {
    std::fprintf(stderr, "simulated UEFI firmware called with none set up\n");
    std::abort();
  }
  return *current_firmware;
}

uint64_t UefiFirmware::add_handle() {
  uint64_t h = next_handle_;
  next_handle_ += 0x10;
  // Indexing creates an empty protocol list, so the handle is known before anything is installed
  // on it.
  handles_[h];
  return h;
}

// A handle holds at most one interface for each GUID: installing the same GUID again replaces the
// pointer. The interface is not owned and must outlive its entry.
void UefiFirmware::install(uint64_t handle, const efi_guid& guid, const void* interface) {
  auto& list = handles_[handle];
  for (auto& [g, i] : list)
    if (g == guid) {
      i = interface;
      return;
    }
  list.emplace_back(guid, interface);
}

// An unknown handle or GUID is ignored, and the handle itself remains after its last protocol is
// gone.
void UefiFirmware::uninstall(uint64_t handle, const efi_guid& guid) {
  auto it = handles_.find(handle);
  if (it != handles_.end())
    std::erase_if(it->second, [&](const auto& e) { return e.first == guid; });
}

const void* UefiFirmware::protocol(uint64_t handle, const efi_guid& guid) const {
  auto it = handles_.find(handle);
  if (it == handles_.end()) return nullptr;
  for (const auto& [g, i] : it->second)
    if (g == guid) return i;
  return nullptr;
}

// Changing the map moves the key on, so a key fetched earlier is refused by exit_boot_services.
// Granted blocks are kept and are carved out of the new regions.
void UefiFirmware::set_memory_map(std::vector<Region> regions) {
  regions_ = std::move(regions);
  ++map_key_;
}

// Derives the map from the fixed regions by cutting the granted blocks out of conventional memory.
// With the default 256 MiB region and a block of 0x10 pages at 0x200000, the result is 0x100 free
// pages at 0x100000, 0x10 loader data pages at 0x200000 and 0xfef0 free pages at 0x210000.
std::vector<UefiFirmware::Region> UefiFirmware::current_map() const {
  std::vector<PageBlock> sorted = blocks_;
  // Blocks are kept in the order they were granted, but the sweep below only moves upwards and
  // would lose free gaps if they were not sorted by address.
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.address < b.address; });
  std::vector<Region> out;
  for (const Region& r : regions_) {
    if (r.type != efi_conventional_memory) {
      out.push_back(r);
      continue;
    }
    // Everything below at has already been emitted, and end is exclusive. Each block advances at
    // to its own end, and what remains after the last block is free.
    uint64_t at = r.start, end = r.start + r.pages * efi_page_bytes;
    for (const PageBlock& b : sorted) {
      uint64_t b_end = b.address + b.pages * efi_page_bytes;
      if (b_end <= at || b.address >= end) continue;
      if (b.address > at) out.push_back({efi_conventional_memory, at, (b.address - at) / efi_page_bytes, r.attribute});
      // Clamped to the region, so a block that reaches outside it, as can happen after
      // set_memory_map, contributes only the part inside.
      uint64_t from = std::max(at, b.address), to = std::min(end, b_end);
      out.push_back({efi_loader_data, from, (to - from) / efi_page_bytes, r.attribute});
      at = to;
    }
    if (at < end) out.push_back({efi_conventional_memory, at, (end - at) / efi_page_bytes, r.attribute});
  }
  return out;
}

uint64_t UefiFirmware::pool_bytes() const {
  uint64_t n = 0;
  for (const auto& [p, size] : pool_) n += size;
  return n;
}

// The first after calls of the service pass, the next times calls fail with status, and later ones
// pass again. With after 2 and times 1, only the third call fails.
void UefiFirmware::fail(Service service, efi_status status, int after, int times) {
  faults_.push_back({service, after, times, status});
}

// Each unit is stored low byte first, so 'A' becomes 41 00. A size_bytes of zero or more replaces
// the reported size without changing the data, which lets a caller present a size that does not
// match; a negative value keeps the true size.
void UefiFirmware::set_load_options(const std::u16string& units, int64_t size_bytes) {
  std::vector<uint8_t> bytes(units.size() * 2);
  for (size_t i = 0; i < units.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(units[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  set_load_options_bytes(std::move(bytes));
  if (size_bytes >= 0) loaded_image_.load_options_size = static_cast<uint32_t>(size_bytes);
}

void UefiFirmware::set_load_options_bytes(std::vector<uint8_t> bytes) {
  // The old buffer is unregistered before the move assignment below, because that assignment
  // releases the storage the registration refers to.
  if (!load_options_.empty()) Memory::instance().remove_host(load_options_.data());
  load_options_ = std::move(bytes);
  if (!load_options_.empty()) Memory::instance().add_host(load_options_.data(), load_options_.size());
  loaded_image_.load_options = load_options_.empty() ? 0 : u(load_options_.data());
  loaded_image_.load_options_size = static_cast<uint32_t>(load_options_.size());
}

// An image_base of zero means that no image is placed. Placing another one removes the old range
// first, so the new image may reuse the same base.
void UefiFirmware::place_image(uint64_t base, const std::vector<uint8_t>& bytes) {
  if (loaded_image_.image_base != 0) Memory::instance().remove(loaded_image_.image_base);
  uint8_t* p = Memory::instance().add(base, bytes.size());
  std::memcpy(p, bytes.data(), bytes.size());
  loaded_image_.image_base = base;
  loaded_image_.image_size = bytes.size();
}

// The volume lives on the heap, so the protocol pointer installed on its handle and the returned
// reference stay valid as the list grows. Only a boot volume is named as the device the image was
// loaded from, and a later boot volume replaces an earlier one there.
Volume& UefiFirmware::add_volume(bool boot_volume) {
  auto v = std::make_unique<Volume>();
  v->handle_ = add_handle();
  v->protocol_.revision = 0x10000;
  v->protocol_.open_volume = entry(ms_open_volume);
  install(v->handle_, efi_simple_file_system_protocol_guid, &v->protocol_);
  if (boot_volume) loaded_image_.device_handle = v->handle_;
  Memory::instance().add_host(v.get(), sizeof(Volume));
  volumes_.push_back(std::move(v));
  return *volumes_.back();
}

std::string UefiFirmware::console_text() const {
  std::string s;
  // Units outside ASCII become a question mark, so the result has one character for each UTF-16
  // unit printed.
  for (char16_t c : console_) s += c < 0x80 ? static_cast<char>(c) : '?';
  return s;
}

void UefiFirmware::add_text(const std::u16string& text) { console_ += text; }

const char* service_name(Service service) {
  switch (service) {
    case Service::allocate_pages: return "AllocatePages";
    case Service::free_pages: return "FreePages";
    case Service::get_memory_map: return "GetMemoryMap";
    case Service::allocate_pool: return "AllocatePool";
    case Service::free_pool: return "FreePool";
    case Service::handle_protocol: return "HandleProtocol";
    case Service::locate_handle: return "LocateHandle";
    case Service::exit_boot_services: return "ExitBootServices";
    case Service::output_string: return "OutputString";
    case Service::open_volume: return "OpenVolume";
    case Service::file_open: return "File.Open";
    case Service::file_close: return "File.Close";
    case Service::file_read: return "File.Read";
    case Service::file_get_info: return "File.GetInfo";
    case Service::gop_query_mode: return "GOP.QueryMode";
    case Service::uga_get_mode: return "UGA.GetMode";
    case Service::pci_read: return "PciIo.Pci.Read";
    case Service::pci_get_location: return "PciIo.GetLocation";
    case Service::pci_attributes: return "PciIo.Attributes";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& out, Service service) { return out << service_name(service); }

// Counts each logged call, including those answered with an injected fault or an error.
size_t UefiFirmware::count(Service service) const {
  return static_cast<size_t>(std::count_if(calls_.begin(), calls_.end(), [&](auto& c) { return c.service == service; }));
}

// Compares what is still held with what the caller means to hand on. A granted block missing from
// handed_on is reported, and so is a handed_on block that is not granted; both address and page
// count have to match. Open files are reported, open directories are not, and an empty result
// means that everything balances.
std::vector<std::string> UefiFirmware::leaks(const std::vector<PageBlock>& handed_on) const {
  std::vector<std::string> out;
  char line[160];
  for (const auto& [p, size] : pool_) {
    std::snprintf(line, sizeof line, "pool buffer of %llu bytes not freed", static_cast<unsigned long long>(size));
    out.push_back(line);
  }
  for (const auto& b : blocks_) {
    if (std::find(handed_on.begin(), handed_on.end(), b) != handed_on.end()) continue;
    std::snprintf(line, sizeof line, "page block %#llx (%llu pages) neither released nor handed on",
                  static_cast<unsigned long long>(b.address), static_cast<unsigned long long>(b.pages));
    out.push_back(line);
  }
  for (const auto& b : handed_on) {
    if (std::find(blocks_.begin(), blocks_.end(), b) != blocks_.end()) continue;
    std::snprintf(line, sizeof line, "page block %#llx (%llu pages) to be handed on is not allocated",
                  static_cast<unsigned long long>(b.address), static_cast<unsigned long long>(b.pages));
    out.push_back(line);
  }
  for (const auto& f : open_files_) out.push_back("file left open");
  return out;
}

// Opens the record for a call and decides whether a fault answers it. A call after
// ExitBootServices is noted as misuse but still served. On true, injected holds the status to
// return and the caller must skip the work; on false, injected is left unset.
bool UefiFirmware::enter(const call::Args& args, efi_status* injected) {
  const Service service = std::visit([](const auto& a) { return a.service; }, args);
  calls_.push_back({service, args, {}, 0});
  if (exited_) note_misuse(std::string(service_name(service)) + " after ExitBootServices");
  for (Fault& f : faults_) {
    // Faults with no times left stay in the list and are passed over.
    if (f.service != service || f.times <= 0) continue;
    // A waiting fault uses up one of its skipped calls and the search goes on, so several faults
    // for one service count down side by side. Once one fires, those behind it do not see that
    // call.
    if (f.after > 0) {
      --f.after;
      continue;
    }
    --f.times;
    *injected = f.status;
    return true;
  }
  return false;
}

// Writes the result into the newest record, so it must follow the matching enter with no other
// logged call in between. It returns the status unchanged so that an entry point can end with it.
efi_status UefiFirmware::leave(efi_status status) {
  calls_.back().result = status;
  return status;
}

// Pool buffers are tracked in pool_ for free_pool and leaks, but they do not appear in current_map
// and leave the map key unchanged. A wrong memory type is noted and the request is still served.
efi_status UefiFirmware::allocate_pool(uint32_t type, uint64_t size, void** buffer) {
  if (type != efi_loader_data) note_misuse("AllocatePool of a memory type other than EfiLoaderData");
  if (buffer == nullptr) return efi_invalid_parameter;
  if (size > (1ull << 32)) return efi_out_of_resources;
  // Exactly the bytes asked for, so the sanitizers see any access past them.
  void* p = std::malloc(size == 0 ? 1 : size);
  // The nonzero fill exposes code that assumes fresh pool memory is cleared. A request for zero
  // bytes gets a one-byte allocation, so it still has a pointer of its own to free.
  std::memset(p, 0xa5, size == 0 ? 1 : size);
  pool_[p] = size;
  Memory::instance().add_host(p, size);
  *buffer = p;
  return efi_success;
}

efi_status UefiFirmware::free_pool(void* buffer) {
  auto it = pool_.find(buffer);
  if (it == pool_.end()) {
    note_misuse("FreePool of a buffer that is not a pool buffer");
    return efi_invalid_parameter;
  }
  // The range is unregistered while the buffer still exists, and the entry is erased last because
  // the two steps before it read the pointer through the iterator.
  Memory::instance().remove_host(it->first);
  std::free(it->first);
  pool_.erase(it);
  return efi_success;
}

// The run has to fit inside a single conventional region; one that crosses from one region into an
// adjacent one is refused. The end is computed without an overflow check, so the caller must rule
// out wrapping first, as allocate_pages does.
bool UefiFirmware::conventional(uint64_t address, uint64_t pages) const {
  uint64_t end = address + pages * efi_page_bytes;
  for (const Region& r : regions_) {
    if (r.type != efi_conventional_memory) continue;
    if (address >= r.start && end <= r.start + r.pages * efi_page_bytes) return true;
  }
  return false;
}

// Grants exactly the pages at the requested address or nothing. Misuse of the two type arguments
// is noted without refusing the call. A grant adds a block and moves the map key on, so the caller
// needs a fresh memory map before leaving boot services.
efi_status UefiFirmware::allocate_pages(uint32_t type, uint32_t memory_type, uint64_t pages, uint64_t* address) {
  if (type != efi_allocate_address) note_misuse("AllocatePages with an allocation type other than AllocateAddress");
  if (memory_type != efi_loader_data) note_misuse("AllocatePages of a memory type other than EfiLoaderData");
  if (address == nullptr || pages == 0) return efi_invalid_parameter;
  uint64_t a = *address;
  if (a % efi_page_bytes != 0) return efi_invalid_parameter;
  // Keeps a + pages * efi_page_bytes from wrapping past 64 bits, which the range checks below
  // depend on.
  if (pages > (~0ull - a) / efi_page_bytes) return efi_not_found;
  // Matches the start address only, so a request that merely covers a refused address is not
  // stopped here.
  if (refused_addresses.count(a) != 0) return efi_not_found;
  if (!conventional(a, pages)) return efi_not_found;
  uint64_t end = a + pages * efi_page_bytes;
  // Ends are exclusive, so blocks may touch: after 0x10 pages at 0x200000, a request at 0x210000
  // passes and one at 0x20f000 is refused.
  for (const PageBlock& b : blocks_)
    if (a < b.address + b.pages * efi_page_bytes && b.address < end) return efi_not_found;
  blocks_.push_back({a, pages});
  // Blocks above backing_limit are granted and show up in the map, but no memory is put behind
  // them, so huge requests can be simulated cheaply.
  if (pages * efi_page_bytes <= backing_limit) Memory::instance().add(a, pages * efi_page_bytes);
  ++map_key_;
  return efi_success;
}

// Only a whole block with the same address and page count as its grant can be freed; part of a
// block or two neighbouring blocks together count as misuse.
efi_status UefiFirmware::free_pages(uint64_t address, uint64_t pages) {
  auto it = std::find(blocks_.begin(), blocks_.end(), PageBlock{address, pages});
  if (it == blocks_.end()) {
    note_misuse("FreePages of pages that are not one granted block");
    return efi_not_found;
  }
  blocks_.erase(it);
  Memory::instance().remove(address);
  ++map_key_;
  return efi_success;
}

efi_status UefiFirmware::get_memory_map(uint64_t* size, void* buffer, uint64_t* key, uint64_t* descriptor_size_out,
                                        uint32_t* version) {
  // Runs before the map is computed, so a change made by the hook shows up in both the map and the
  // key returned by this call.
  if (before_get_memory_map) before_get_memory_map();
  if (size == nullptr || descriptor_size_out == nullptr || key == nullptr || version == nullptr)
    return efi_invalid_parameter;
  std::vector<Region> map = current_map();
  uint64_t needed = map.size() * descriptor_size + map_trailing_bytes;
  // The size is tested before the buffer, so the usual probe with size 0 and a null buffer learns
  // the needed size instead of getting an invalid parameter error.
  if (*size < needed) {
    *size = needed;
    return efi_buffer_too_small;
  }
  if (buffer == nullptr) return efi_invalid_parameter;
  auto* out = static_cast<uint8_t*>(buffer);
  // Clears the trailing bytes as well, along with any padding between descriptors.
  std::memset(out, 0, needed);
  for (size_t i = 0; i < map.size(); ++i) {
    efi_memory_descriptor d = {};
    d.type = map[i].type;
    d.physical_start = map[i].start;
    d.number_of_pages = map[i].pages;
    d.attribute = map[i].attribute;
    // Entries are descriptor_size apart, which may differ from the size of the structure. At 48
    // bytes the third entry starts at offset 96, so a reader that steps by sizeof goes wrong.
    std::memcpy(out + i * descriptor_size, &d, std::min<uint64_t>(descriptor_size, sizeof d));
  }
  *size = needed;
  *key = map_key_;
  *descriptor_size_out = descriptor_size;
  *version = descriptor_version;
  return efi_success;
}

// A handle that does not exist and a handle without the protocol get the same answer, since
// protocol returns null for both.
efi_status UefiFirmware::handle_protocol(uint64_t handle, const efi_guid* guid, void** interface) {
  if (guid == nullptr || interface == nullptr) return efi_invalid_parameter;
  const void* p = protocol(handle, *guid);
  if (p == nullptr) return efi_unsupported;
  *interface = const_cast<void*>(p);
  return efi_success;
}

efi_status UefiFirmware::locate_handle(uint32_t search, const efi_guid* guid, void* key, uint64_t* size,
                                       uint64_t* buffer) {
  // Only a search by protocol is served, and the search key has to be null because that kind of
  // search does not use it.
  if (search != efi_locate_by_protocol || guid == nullptr || key != nullptr || size == nullptr)
    return efi_invalid_parameter;
  std::vector<uint64_t> found;
  for (const auto& [h, list] : handles_)
    for (const auto& e : list)
      if (e.first == *guid) found.push_back(h);
  if (found.empty()) return efi_not_found;
  uint64_t needed = found.size() * sizeof(uint64_t);
  // A null buffer is answered with the needed size even if the size given is large enough, so
  // either form of probe works. Three matching handles need 24 bytes.
  if (*size < needed || buffer == nullptr) {
    *size = needed;
    return efi_buffer_too_small;
  }
  std::memcpy(buffer, found.data(), needed);
  *size = needed;
  return efi_success;
}

// The key must match the current map, so any grant or release of pages since the last GetMemoryMap
// makes this call fail. Success only sets a flag, and enter uses it to report later calls.
efi_status UefiFirmware::exit_boot_services(uint64_t image, uint64_t key) {
  if (image != image_handle_) return efi_invalid_parameter;
  if (key != map_key_) return efi_invalid_parameter;
  if (exit_refusals > 0) {
    --exit_refusals;
    // A simulated refusal also makes the caller's key stale, so retrying with the same key keeps
    // failing and the map has to be fetched again.
    ++map_key_;
    return efi_invalid_parameter;
  }
  exited_ = true;
  return efi_success;
}

// A null file stands for the volume's root directory. The record is allocated on its own so that
// its protocol address, which is the caller's handle to it, does not move when the lists grow.
efi_file_protocol* UefiFirmware::new_file(Volume* volume, SimFile* file) {
  auto f = std::make_unique<OpenFile>();
  f->protocol.revision = 0x10000;
  f->protocol.open = entry(ms_file_open);
  f->protocol.close = entry(ms_file_close);
  f->protocol.read = entry(ms_file_read);
  f->protocol.get_info = entry(ms_file_get_info);
  f->volume = volume;
  f->file = file;
  // Taken before the record is moved into a list, because f is empty after that.
  efi_file_protocol* p = &f->protocol;
  Memory::instance().add_host(f.get(), sizeof(OpenFile));
  (file ? open_files_ : directories_).push_back(std::move(f));
  return p;
}

// Finds the record by comparing addresses and never reads through p, so a closed or made-up
// pointer ends in a misuse note and null.
UefiFirmware::OpenFile* UefiFirmware::open_file(efi_file_protocol* p) {
  for (auto* list : {&open_files_, &directories_})
    for (auto& f : *list)
      if (&f->protocol == p) return f.get();
  note_misuse("file call on an interface that is not open");
  return nullptr;
}

// The status set on the volume is answered before root is checked. Each successful call creates a
// separate directory record that the caller has to close.
efi_status UefiFirmware::open_volume(efi_simple_file_system_protocol* fs, efi_file_protocol** root) {
  for (auto& v : volumes_) {
    if (&v->protocol_ != fs) continue;
    if (v->open_volume_status != efi_success) return v->open_volume_status;
    if (root == nullptr) return efi_invalid_parameter;
    *root = new_file(v.get(), nullptr);
    return efi_success;
  }
  note_misuse("OpenVolume on an interface that is no volume");
  return efi_invalid_parameter;
}

efi_status UefiFirmware::file_open(efi_file_protocol* dir, efi_file_protocol** out, const uint16_t* name,
                                   uint64_t mode, uint64_t attributes) {
  OpenFile* d = open_file(dir);
  if (d == nullptr || out == nullptr || name == nullptr) return efi_invalid_parameter;
  // Directory records are made only by open_volume, so each path is looked up from the volume
  // root.
  if (d->file != nullptr) return efi_not_found;  // files hold no files
  if (mode != efi_file_mode_read || attributes != 0) note_misuse("Open other than read-only with attributes 0");
  std::u16string path = ucs2_string(name);
  while (!path.empty() && path[0] == u'\\') path.erase(0, 1);
  SimFile* f = d->volume->find(path);
  if (f == nullptr) return efi_not_found;
  if (f->open_status != efi_success) return f->open_status;
  *out = new_file(d->volume, f);
  return efi_success;
}

// Unregisters the record before erasing it, since erasing destroys it. Afterwards the pointer is
// unknown, and a second close is noted as misuse.
efi_status UefiFirmware::file_close(efi_file_protocol* file) {
  for (auto* list : {&open_files_, &directories_}) {
    auto it = std::find_if(list->begin(), list->end(), [&](auto& f) { return &f->protocol == file; });
    if (it != list->end()) {
      Memory::instance().remove_host(it->get());
      list->erase(it);
      return efi_success;
    }
  }
  note_misuse("Close of a file that is not open");
  return efi_invalid_parameter;
}

efi_status UefiFirmware::file_read(efi_file_protocol* file, uint64_t* size, void* buffer) {
  OpenFile* f = open_file(file);
  if (f == nullptr || size == nullptr) return efi_invalid_parameter;
  if (f->file == nullptr) return efi_unsupported;
  SimFile& sf = *f->file;
  // Counts every read that gets this far, including failing and empty ones. The index starts at
  // zero and belongs to the file, not to the open record, so it carries on across a close and a
  // reopen.
  int n = sf.reads++;
  if (n == sf.read_fail_at) return sf.read_status;
  // A forced empty read reports success with no bytes and leaves the position alone, so later
  // reads still deliver all the data.
  if (sf.zero_reads > 0) {
    --sf.zero_reads;
    *size = 0;
    return efi_success;
  }
  uint64_t left = sf.data.size() - f->position;
  // Asking for 100 bytes with 40 left and a read_limit of 16 gives 16, then 16, then 8. At the end
  // the count is 0, which is reported as success.
  uint64_t count = std::min({*size, left, sf.read_limit});
  if (count > 0 && buffer == nullptr) return efi_invalid_parameter;
  if (count > 0) std::memcpy(buffer, sf.data.data() + f->position, count);
  f->position += count;
  *size = sf.read_excess > 0 ? *size + sf.read_excess : count;
  return efi_success;
}

efi_status UefiFirmware::file_get_info(efi_file_protocol* file, const efi_guid* guid, uint64_t* size, void* buffer) {
  OpenFile* f = open_file(file);
  if (f == nullptr || guid == nullptr || size == nullptr) return efi_invalid_parameter;
  if (!(*guid == efi_file_info_guid)) return efi_unsupported;
  if (f->file == nullptr) return efi_unsupported;
  SimFile& sf = *f->file;
  // Length of the last path component: "boot\kernel" has 11 units and its separator is at index 4,
  // so 11 - 5 leaves 6. A path without a separator is used whole.
  size_t name_units = sf.path.size() - (sf.path.rfind(u'\\') == std::u16string::npos ? 0 : sf.path.rfind(u'\\') + 1);
  const uint64_t record_bytes = sizeof(efi_file_info) + 2 * (name_units + 1);
  // info_bytes overrides the size that is asked for and reported, while record_bytes remains the
  // true size of the record built below.
  const uint64_t needed = sf.info_bytes != 0 ? sf.info_bytes : record_bytes;
  if (*size == 0 && buffer == nullptr && sf.probe_answers_success) return efi_success;
  // Simulates a record that grows between two calls: a buffer that was large enough is refused
  // with a size 16 bytes larger. The caller has to loop, since one retry is not enough when
  // info_grows is above 1.
  if (*size >= needed && sf.info_grows > 0) {
    --sf.info_grows;
    *size = *size + 16;
    return efi_buffer_too_small;
  }
  if (*size < needed) {
    *size = needed;
    return efi_buffer_too_small;
  }
  // Comes after the size checks, so a caller probes the size normally and meets this failure on
  // the call that should deliver the record.
  if (sf.info_status != efi_success) return sf.info_status;
  std::vector<uint8_t> record(record_bytes);
  efi_file_info info = {};
  info.size = needed;
  // The reported size can be set apart from the real one, to simulate a file whose contents do not
  // match its record.
  info.file_size = sf.reported_size.value_or(sf.data.size());
  // Rounded up to whole 512-byte units: 513 bytes of data give 1024, and an empty file gives 0.
  info.physical_size = (sf.data.size() + 511) / 512 * 512;
  std::memcpy(record.data(), &info, sizeof info);
  uint8_t* name = record.data() + sizeof info;
  std::u16string base = sf.path.substr(sf.path.size() - name_units);
  // Runs one step past the name to write the terminating zero unit that record_bytes allows for.
  for (size_t i = 0; i <= name_units; ++i) {
    char16_t c = i < name_units ? base[i] : 0;
    name[2 * i] = static_cast<uint8_t>(c);
    name[2 * i + 1] = static_cast<uint8_t>(c >> 8);
  }
  // If needed is smaller than the record, the copy is cut short; if it is larger, the bytes after
  // the record are left as the caller had them.
  std::memcpy(buffer, record.data(), std::min(needed, record_bytes));
  *size = needed;
  return efi_success;
}

// One object serves the whole process and is created on first use. Each new UefiFirmware resets
// it, so its contents should be read before another firmware is constructed.
HandoverCpu& HandoverCpu::instance() {
  static HandoverCpu cpu;
  return cpu;
}

}  // namespace sim
