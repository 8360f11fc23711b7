// Calls of firmware services, one set per CHECK_* case: CHECK_CORRECT must compile, and each other
// case changes one argument (or the protocol's record type) of the same calls in a way the typed
// helpers must refuse at compile time (CMakeLists.txt beside this directory runs the compiler on every
// case and matches its message).
#include "boot/setup_data_records.h"
#include "efi/firmware.h"

void calls(efi_file_protocol* file, uint64_t* size, void* buffer, uint64_t pages, uint32_t pages32,
           uint64_t* address, efi_handle image, uint64_t raw_handle, rom** record) {
#if defined(CHECK_CORRECT)
  call_firmware<&efi_file_protocol::read>(file, size, buffer);
  call_firmware<&firmware_access::allocate_pages>(efi_allocate_address, efi_loader_data, pages, address);
  call_firmware<&efi_file_protocol::open>(file, &file, static_cast<const uint16_t*>(nullptr), efi_file_mode_read,
                                          uint64_t{0});
  call_firmware<&firmware_access::exit_boot_services>(image, pages);
  void* pool = nullptr;
  call_firmware<&firmware_access::allocate_pool>(efi_loader_data, pages, &pool);
  allocate_pool_buffer(pages, record);
  const efi_loaded_image_protocol* loaded = nullptr;
  handle_protocol(image, &loaded);
  efi_graphics_output_protocol* gop = nullptr;
  handle_protocol(image, &gop);
  handle_has_protocol<efi_console_out_device>(image);
#elif defined(CHECK_TOO_FEW)
  call_firmware<&efi_file_protocol::read>(file, size);
#elif defined(CHECK_TOO_MANY)
  call_firmware<&efi_file_protocol::read>(file, size, buffer, buffer);
#elif defined(CHECK_NARROWER_VALUE)
  call_firmware<&firmware_access::allocate_pages>(efi_allocate_address, efi_loader_data, pages32, address);
#elif defined(CHECK_SWAPPED_ENUMERATIONS)
  call_firmware<&firmware_access::allocate_pages>(efi_loader_data, efi_allocate_address, pages, address);
#elif defined(CHECK_INT_LITERAL)
  call_firmware<&efi_file_protocol::open>(file, &file, static_cast<const uint16_t*>(nullptr), efi_file_mode_read, 0);
#elif defined(CHECK_VALUE_FOR_HANDLE)
  call_firmware<&firmware_access::exit_boot_services>(raw_handle, pages);
#elif defined(CHECK_TYPED_POINTER_FOR_VOID_POINTER_POINTER)
  call_firmware<&firmware_access::allocate_pool>(efi_loader_data, pages, record);
#elif defined(CHECK_SLOT_WITHOUT_PROTOTYPE)
  call_firmware<&efi_file_protocol::write>(file, size, buffer);
#elif defined(CHECK_PROTOCOL_WITHOUT_GUID)
  handle_protocol(image, &file);
#elif defined(CHECK_PRESENCE_WITHOUT_GUID)
  handle_has_protocol<efi_file_protocol>(image);
#endif
  (void)file, (void)size, (void)buffer, (void)pages, (void)pages32, (void)address, (void)image, (void)raw_handle,
      (void)record;
}
