// Basic types, error numbers and error-encoded pointers shared by the platform and its modules.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if !defined(KP_RELEASE) || (KP_RELEASE != 318 && KP_RELEASE != 310)
#error "KP_RELEASE must be 318 or 310: the record layouts differ between the two releases"
#endif

#ifndef KP_HOSTED
#define KP_HOSTED 0
#endif

#ifdef __cplusplus
#define KP_EXTERN_C_BEGIN extern "C" {
#define KP_EXTERN_C_END }
#else
#define KP_EXTERN_C_BEGIN
#define KP_EXTERN_C_END
#endif

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;

typedef unsigned int gfp_t;

// Error numbers returned negated by the platform's services and the modules. A host build may
// already have them from its C library; the values are the same there.
#ifndef ENOENT
#define ENOENT 2
#endif
static_assert(ENOENT == 2);
#ifndef EIO
#define EIO 5
#endif
static_assert(EIO == 5);
#ifndef EACCES
#define EACCES 13
#endif
static_assert(EACCES == 13);
#ifndef ENXIO
#define ENXIO 6
#endif
static_assert(ENXIO == 6);
#ifndef ENOMEM
#define ENOMEM 12
#endif
static_assert(ENOMEM == 12);
#ifndef EFAULT
#define EFAULT 14
#endif
static_assert(EFAULT == 14);
#ifndef EBUSY
#define EBUSY 16
#endif
static_assert(EBUSY == 16);
#ifndef EEXIST
#define EEXIST 17
#endif
static_assert(EEXIST == 17);
#ifndef ENODEV
#define ENODEV 19
#endif
static_assert(ENODEV == 19);
#ifndef EINVAL
#define EINVAL 22
#endif
static_assert(EINVAL == 22);
#ifndef ENFILE
#define ENFILE 23
#endif
static_assert(ENFILE == 23);
#ifndef ENOSPC
#define ENOSPC 28
#endif
static_assert(ENOSPC == 28);
#ifndef ERANGE
#define ERANGE 34
#endif
static_assert(ERANGE == 34);
#ifndef EOPNOTSUPP
#define EOPNOTSUPP 95
#endif
static_assert(EOPNOTSUPP == 95);
#ifndef EADDRNOTAVAIL
#define EADDRNOTAVAIL 99
#endif
static_assert(EADDRNOTAVAIL == 99);

// A record-returning service reports an error as a pointer into the last page of the address space.
#define MAX_ERRNO 4095

static inline void* ERR_PTR(long error) { return (void*)error; }
static inline long PTR_ERR(const void* ptr) { return (long)ptr; }
static inline bool IS_ERR(const void* ptr) {
  return (unsigned long)ptr >= (unsigned long)-MAX_ERRNO;
}
static inline bool IS_ERR_OR_NULL(const void* ptr) { return !ptr || IS_ERR(ptr); }

#define KP_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#define KP_STRINGIFY2(x) #x
#define KP_STRINGIFY(x) KP_STRINGIFY2(x)
#define KP_CONCAT2(a, b) a##b
#define KP_CONCAT(a, b) KP_CONCAT2(a, b)

// A module's symbols carry the names the source gives them, as the kernel proper's symbol lookup and
// a backtrace show them. C linkage (KP_EXTERN_C_BEGIN around a module's code) does that for
// functions; a variable of internal linkage gets a mangled name from the C++ compiler even there,
// so it states its name: `static int count KP_SYMBOL(count);`.
#define KP_SYMBOL(name) __asm__(KP_STRINGIFY(name))
// A static variable local to a function or a macro: a name of its own in the module file, as a C
// compiler gives one ("name.N"). Not for inline functions, whose one variable would need one name in
// every file that emits them.
#define KP_LOCAL_SYMBOL(name) __asm__(#name "." KP_STRINGIFY(__COUNTER__))
