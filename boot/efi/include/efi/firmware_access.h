// The record through which the UEFI stub reaches the firmware, as the entries and the image's link
// lay it out (their offsets come from here, see asm_constants.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Zero in the image but for thunk_address, which holds firmware_call's distance from the start of the
// protected-mode part until an entry adds that start to it. The entries store image_handle and
// system_table; fill_firmware_access the rest.
// 8-aligned like every firmware record (the link places it so), since slots are read as whole words.
struct __attribute__((packed, aligned(8))) firmware_access {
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
static_assert(alignof(firmware_access) == 8);
