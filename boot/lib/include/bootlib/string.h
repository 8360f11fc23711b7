// The boot image's own byte-string and memory routines: the loader, zlib's inflate and the UEFI stub
// call them, and setup carries a 16-bit build of the set. They live in namespace boot so the host tests
// can run them beside the C library; the freestanding flavours give the standard-named ones their C
// symbol names, which is what zlib and the compiler's own memcpy/memset calls bind to.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "bootlib/build.h"

#if BOOT_HOSTED
#define BOOT_C_SYMBOL(name)
#else
#define BOOT_C_SYMBOL(name) __asm__(name)
#endif

namespace boot {
BOOTLIB_BUILD_BEGIN

// 0 when the n (at least 1) bytes at a and b are equal, 1 when they differ.
int mem_differs(const void* a, const void* b, size_t n);
// 0 when equal; otherwise the byte of s2 minus the byte of s1 at the first difference.
int string_compare(const char* s1, const char* s2);
int strncmp(const char* s1, const char* s2, size_t n) BOOT_C_SYMBOL("strncmp");
size_t strnlen(const char* s, size_t max) BOOT_C_SYMBOL("strnlen");
size_t strlen(const char* s) BOOT_C_SYMBOL("strlen");
char* strstr(const char* haystack, const char* needle) BOOT_C_SYMBOL("strstr");
// Value of the leading decimal digits, wrapping modulo 2^32.
uint32_t parse_decimal(const char* s);
// Number with base detection (base 0: 0x.. hexadecimal, 0.. octal, else decimal), wrapping modulo
// 2^64; *end (when end is not null) receives where the number stopped.
uint64_t parse_unsigned(const char* s, const char** end, unsigned base);

#if BOOT_SETUP_RULES
// Setup's memory routines: offsets in setup's segment, at most 0xffff bytes per call, front to back in
// 4-byte units and then the remaining 0 to 3 bytes. copy_from_fs_seg reads its source from the
// segment the caller has put into FS, copy_to_fs_seg writes its destination there; both restore the
// segment register they borrow. Nothing in setup calls memset; the compiler may.
void* memcpy(void* dst, const void* src, size_t n) BOOT_C_SYMBOL("memcpy");
void* memset(void* dst, int value, size_t n) BOOT_C_SYMBOL("memset");
void* copy_from_fs_seg(void* dst, uint32_t src_offset, size_t n) BOOT_C_SYMBOL("copy_from_fs_seg");
void copy_to_fs_seg(uint32_t dst_offset, const void* src, size_t n) BOOT_C_SYMBOL("copy_to_fs_seg");
#else
// Front to back, eight-byte words first: overlapping moves to lower addresses are part of the contract.
void* memcpy(void* dst, const void* src, size_t n) BOOT_C_SYMBOL("memcpy");
void* memset(void* dst, int value, size_t n) BOOT_C_SYMBOL("memset");
#endif

BOOTLIB_BUILD_END
}  // namespace boot
