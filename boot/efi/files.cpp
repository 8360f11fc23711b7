// Files from the boot volume.
#include "efi/files.h"

#include "bootlib/string.h"
#include "efi/firmware.h"
#include "efi/memory.h"
#include "efi/options.h"
#include "hw/phys_mem.h"

namespace {

bool ends_name(char c) { return c == '\0' || c == ' ' || c == '\n'; }

// The first occurrence of option at or after from, as the start of its name (slashes after the option
// text skipped), or null.
const char* find_name(const char* from, const char* option) {
  const char* p = boot::strstr(from, option);
  if (p == nullptr) return nullptr;
  p += boot::strlen(option);
  while (*p == '/' || *p == '\\') ++p;
  return p;
}

const char* name_end(const char* name) {
  while (!ends_name(*name)) ++name;
  return name;
}

// Copies the name into the UCS-2 buffer (at most file_name_units characters, slashes turned into
// backslashes) and returns where the next search resumes: the name's end, or its first character
// not copied. A byte of 0x80 or above (the line is UTF-8) becomes the unit of the same value, never a
// sign-extended one: names are expected in ASCII and such a name simply fails to open.
const char* copy_name(const char* name, uint16_t* buffer) {
  uint64_t n = 0;
  for (; n < file_name_units && !ends_name(name[n]); ++n) {
    uint8_t byte = static_cast<uint8_t>(name[n]);
    buffer[n] = byte == '/' ? '\\' : byte;
  }
  buffer[n] = 0;
  return name + n;
}

void close_files(loaded_file* list, uint64_t first, uint64_t end) {
  for (uint64_t i = first; i < end; ++i)
    if (list[i].file_interface != 0)
      file_protocol_close(firmware_ptr<efi_file_protocol>(list[i].file_interface));
}

// Reads the whole file to the block at address. A Read that hands back nothing before the size is
// reached, or more than it was asked for, fails with a status of its own instead of looping or
// writing past the file's place.
efi_status read_file(efi_file_protocol* file, uint64_t size, uint64_t address) {
  while (size > 0) {
    uint64_t want = size < read_chunk_size ? size : read_chunk_size;
    uint64_t got = want;
    efi_status status = file_protocol_read(file, &got, hw::phys_to_ptr(address, want));
    if (status != efi_success) return status;
    if (got == 0) return efi_end_of_file;
    if (got > want) return efi_device_error;
    address += got;
    size -= got;
  }
  return efi_success;
}

}  // namespace

efi_status open_boot_volume(const efi_loaded_image_protocol* image, efi_file_protocol** root) {
  efi_simple_file_system_protocol* fs = nullptr;
  efi_status status = handle_protocol(efi_handle{image->device_handle}, &fs);
  if (status != efi_success) {
    firmware_console_print("Failed to handle fs_proto\n");
    return status;
  }
  efi_file_protocol* opened_root = nullptr;
  status = call_firmware<&efi_simple_file_system_protocol::open_volume>(fs, &opened_root);
  if (status != efi_success) {
    firmware_console_print("Failed to open volume\n");
    return status;
  }
  *root = firmware_ptr<efi_file_protocol>(opened_root);
  return efi_success;
}

efi_status open_file_and_size(efi_file_protocol* root, const uint16_t* name, efi_file_protocol** file,
                              uint64_t* size) {
  efi_file_protocol* opened = nullptr;
  efi_status status = call_firmware<&efi_file_protocol::open>(root, &opened, name, efi_file_mode_read, uint64_t{0});
  if (status != efi_success) {
    firmware_console_print("Failed to open file: ");
    firmware_console_output(name);
    firmware_console_print("\n");
    return status;
  }
  auto* f = firmware_ptr<efi_file_protocol>(opened);
  *file = f;

  uint64_t info_size = 0;
  status = call_firmware<&efi_file_protocol::get_info>(f, &efi_file_info_guid, &info_size, nullptr);
  if (status != efi_buffer_too_small) {
    firmware_console_print("Failed to get file info size\n");
    // A probe with no buffer cannot succeed; the firmware's answer is not one.
    return status == efi_success ? efi_device_error : status;
  }

  void* info = nullptr;
  for (;;) {
    status = allocate_pool_buffer(info_size, &info);
    if (status != efi_success) {
      firmware_console_print("Failed to alloc mem for file info\n");
      return status;
    }
    uint64_t buffer_size = info_size;
    status = call_firmware<&efi_file_protocol::get_info>(f, &efi_file_info_guid, &info_size, info);
    if (status == efi_buffer_too_small) {
      free_pool_buffer(info);
      continue;
    }
    // FileSize is read only from a buffer that holds it.
    if (status == efi_success && buffer_size < offsetof(efi_file_info, file_size) + 8) status = efi_device_error;
    break;
  }
  if (status == efi_success) *size = static_cast<const efi_file_info*>(info)->file_size;
  free_pool_buffer(info);
  if (status != efi_success) {
    firmware_console_print("Failed to get initrd info\n");
    return status;
  }
  return efi_success;
}

efi_status load_named_files(const efi_loaded_image_protocol* image, const char* cmdline, const char* option,
                            uint64_t max, uint64_t* load_address, uint64_t* load_size) {
  if (load_address == nullptr || load_size == nullptr) return efi_invalid_parameter;
  *load_address = 0;
  *load_size = 0;
  if (cmdline == nullptr || *cmdline == '\0') return efi_success;

  // Every occurrence counts, an empty name too; each search resumes where the previous name ended.
  uint64_t count = 0;
  for (const char* from = cmdline;;) {
    const char* name = find_name(from, option);
    if (name == nullptr) break;
    ++count;
    from = name_end(name);
    if (*from == '\0') break;
  }
  if (count == 0) return efi_success;

  loaded_file* list = nullptr;
  efi_status status = allocate_pool_buffer(count * sizeof(loaded_file), &list);
  if (status != efi_success) {
    firmware_console_print("EFI stub: ERROR: Failed to alloc mem for file handle list\n");
    return status;
  }
  for (uint64_t i = 0; i < count; ++i) list[i] = {0, 0};

  // Opens exactly as many names as were counted; a cut-off name resumes the search inside itself.
  efi_file_protocol* root = nullptr;
  uint64_t total = 0;
  bool total_overflows = false;
  const char* from = cmdline;
  for (uint64_t i = 0; i < count; ++i) {
    const char* name = find_name(from, option);
    if (name == nullptr) {
      count = i;
      break;
    }
    uint16_t file_name[file_name_units + 1];
    from = copy_name(name, file_name);
    if (i == 0) {
      status = open_boot_volume(image, &root);
      if (status != efi_success) {
        free_pool_buffer(list);
        return status;
      }
    }
    efi_file_protocol* file = nullptr;
    uint64_t size = 0;
    status = open_file_and_size(root, file_name, &file, &size);
    if (status != efi_success) {
      // A file that opened and then failed is closed with the earlier ones.
      if (file != nullptr) file_protocol_close(file);
      close_files(list, 0, i);
      free_pool_buffer(list);
      return status;
    }
    list[i].file_interface = reinterpret_cast<uintptr_t>(file);
    list[i].file_size = size;
    if (size > ~0ull - total) total_overflows = true;
    total += size;
  }

  if (total == 0 && !total_overflows) {
    // Every named file is empty: nothing to read, and nothing stays open.
    close_files(list, 0, count);
    free_pool_buffer(list);
    return efi_success;
  }

  uint64_t block = 0;
  // Sizes that add up past 64 bits fit nowhere.
  status = total_overflows ? efi_not_found : alloc_pages_top_down(total, efi_page_bytes, &block, max);
  if (status != efi_success) {
    firmware_console_print("EFI stub: ERROR: Failed to alloc highmem for files\n");
    close_files(list, 0, count);
    free_pool_buffer(list);
    return status;
  }

  uint64_t at = block;
  for (uint64_t i = 0; i < count; ++i) {
    auto* file = firmware_ptr<efi_file_protocol>(list[i].file_interface);
    status = read_file(file, list[i].file_size, at);
    if (status != efi_success) {
      firmware_console_print("EFI stub: ERROR: Failed to read file\n");
      release_pages(total, block);
      close_files(list, i, count);
      free_pool_buffer(list);
      return status;
    }
    at += list[i].file_size;
    file_protocol_close(file);
    list[i].file_interface = 0;
  }

  free_pool_buffer(list);
  *load_address = block;
  *load_size = total;
  return efi_success;
}
