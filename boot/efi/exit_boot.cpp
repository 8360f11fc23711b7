// The exit from boot services and the conversion of the final memory map into e820 entries.
#include "efi/exit_boot.h"

#include "bootlib/string.h"
#include "efi/firmware.h"
#include "efi/memory.h"
#include "efi/setup_data_list.h"

e820_extension* exit_boot_extension;
uint64_t exit_boot_extension_bytes;

namespace {

uint64_t extension_bytes_for(uint64_t descriptors) {
  return (descriptors - e820_map_entries) * sizeof(e820_entry) + sizeof(setup_data);
}

void describe_map(efi_info* info, uint64_t map, uint64_t map_bytes, uint64_t descriptor_size,
                  uint32_t descriptor_version) {
  const uint64_t system_table = reinterpret_cast<uintptr_t>(active_system_table);
  boot::memcpy(info->loader_signature, "EL64", 4);
  info->descriptor_size = static_cast<uint32_t>(descriptor_size);
  info->memory_map_bytes = static_cast<uint32_t>(map_bytes);
  info->system_table_low = static_cast<uint32_t>(system_table);
  info->descriptor_version = descriptor_version;
  info->system_table_high = static_cast<uint32_t>(system_table >> 32);
  info->memory_map_low = static_cast<uint32_t>(map);
  info->memory_map_high = static_cast<uint32_t>(map >> 32);
}

// e820 type of a UEFI memory type; 0 for a type that gives no entry.
uint32_t e820_type_of(uint32_t efi_type) {
  switch (efi_type) {
    case efi_loader_code:
    case efi_loader_data:
    case efi_boot_services_code:
    case efi_boot_services_data:
    case efi_conventional_memory: return e820_usable;
    case efi_unusable_memory: return e820_unusable;
    case efi_acpi_reclaim_memory: return e820_acpi_reclaimable;
    case efi_acpi_memory_nvs: return e820_acpi_nvs;
    case efi_reserved_memory_type:
    case efi_runtime_services_code:
    case efi_runtime_services_data:
    case efi_memory_mapped_io:
    case efi_memory_mapped_io_port_space:
    case efi_pal_code: return e820_reserved;
    default: return 0;
  }
}

}  // namespace

efi_status exit_boot(boot_params* params) {
  exit_boot_extension = nullptr;
  exit_boot_extension_bytes = 0;
  uint64_t sized_for = 0;
  bool retried = false;
  for (;;) {
    void* map = nullptr;
    uint64_t map_bytes = 0, descriptor_size = 0, key = 0;
    uint32_t descriptor_version = 0;
    efi_status status = fetch_memory_map(&map, &map_bytes, &descriptor_size, &descriptor_version, &key);
    if (status != efi_success) return status;
    const uint64_t n = memory_map_descriptor_count(map_bytes, descriptor_size);

    // The extension is taken while the firmware still gives pool; taking it may change the map, so
    // the map is fetched again before it is described.
    if (n > e820_map_entries && n > sized_for) {
      const uint64_t bytes = extension_bytes_for(n);
      if (exit_boot_extension != nullptr) free_pool_buffer(exit_boot_extension);
      exit_boot_extension = nullptr;
      exit_boot_extension_bytes = 0;
      e820_extension* extension = nullptr;
      status = allocate_pool_buffer(bytes, &extension);
      if (status != efi_success) {
        free_pool_buffer(map);
        return status;
      }
      exit_boot_extension = extension;
      exit_boot_extension_bytes = bytes;
      free_pool_buffer(map);
      sized_for = n;
      continue;
    }

    describe_map(&params->efi_info, reinterpret_cast<uintptr_t>(map), map_bytes, descriptor_size,
                 descriptor_version);
    status = call_firmware<&firmware_access::exit_boot_services>(efi_handle{active_access->image_handle}, key);
    if (status == efi_success) return efi_success;
    free_pool_buffer(map);
    if (retried) return status;
    retried = true;
    sized_for = n;
  }
}

void convert_memory_map_to_e820(boot_params* params, e820_extension* extension, uint64_t extension_bytes) {
  const efi_info& info = params->efi_info;
  const uint64_t map = static_cast<uint64_t>(info.memory_map_low) | static_cast<uint64_t>(info.memory_map_high) << 32;
  // A descriptor size too small for the fields read leaves the map empty (memory_map_descriptor_count).
  const uint64_t count = memory_map_descriptor_count(info.memory_map_bytes, info.descriptor_size);
  // Room for entries past the 128th: exit_boot sized the extension for at least as many descriptors
  // as the final map holds, so this bound only guards the extension's end.
  const uint64_t extension_room =
      extension == nullptr || extension_bytes < sizeof(setup_data) ? 0 : (extension_bytes - sizeof(setup_data)) / sizeof(e820_entry);

  // count descriptors fit in the map's 32-bit byte count, so their product does too.
  const uint8_t* descriptors = count == 0 ? nullptr : firmware_ptr<const uint8_t>(map, count * info.descriptor_size);

  uint64_t written = 0;
  e820_entry* last = nullptr;
  for (uint64_t i = 0; i < count; ++i) {
    const efi_memory_descriptor* d = memory_map_descriptor(descriptors, info.descriptor_size, i);
    const uint32_t type = e820_type_of(d->type);
    if (type == 0) continue;
    const uint64_t bytes = d->number_of_pages * efi_page_bytes;
    if (last != nullptr && last->range_type == type && last->base_addr + last->range_size == d->physical_start) {
      last->range_size += bytes;
      continue;
    }
    e820_entry* e;
    if (written < e820_map_entries) {
      e = &params->e820_map[written];
    } else if (written - e820_map_entries < extension_room) {
      e = &extension->entries[written - e820_map_entries];
    } else {
      continue;
    }
    e->base_addr = d->physical_start;
    e->range_size = bytes;
    e->range_type = type;
    last = e;
    ++written;
  }

  if (written <= e820_map_entries) {
    params->e820_entries = static_cast<uint8_t>(written);
    return;
  }
  extension->next = 0;
  extension->type = setup_data_e820_extension;
  extension->len = static_cast<uint32_t>((written - e820_map_entries) * sizeof(e820_entry));
  append_setup_data(params, reinterpret_cast<setup_data*>(extension));
  params->e820_entries = static_cast<uint8_t>(e820_map_entries);
}
