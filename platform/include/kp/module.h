// Module record, module parameters, module information and exported symbols.
//
// A module source states its module information with the MODULE_* macros in the order the entries
// must appear; the build appends the entries it computes (srcversion, depends, intree, vermagic) and
// generates the module record `__this_module`, the export table and the import version entries.
#pragma once

#include "types.h"

struct param_record;

// How a parameter's text is turned into its value and back.
struct param_operations {
  int (*set)(const char* value, const param_record* record);
  int (*get)(char* buffer, const param_record* record);
  void (*free)(void* value);
};

// A module parameter declaration; the loader finds them in the module's "__param" section.
struct param_record {
  const char* param_name;
  const param_operations* param_ops;
  u16 permission;
#if KP_RELEASE == 318
  s8 init_level;
  u8 param_flags;
#else
  s16 init_level;
#endif
  void* value_ptr;
};
static_assert(offsetof(param_record, param_name) == 0);
static_assert(offsetof(param_record, param_ops) == 8);
static_assert(offsetof(param_record, permission) == 16);
static_assert(offsetof(param_record, init_level) == 18);
#if KP_RELEASE == 318
static_assert(offsetof(param_record, param_flags) == 19);
static_assert(sizeof(param_record::init_level) == 1);
#else
static_assert(sizeof(param_record::init_level) == 2);
#endif
static_assert(offsetof(param_record, value_ptr) == 24);
static_assert(sizeof(param_record) == 32);

// The module record. The loader links it into its list and calls `init` once and `exit` at unload.
struct module {
  u32 state;
  u32 reserved;
  void* list_linkage[2];
  char name[56];
  int (*init)(void);
  void (*exit)(void);
};
static_assert(offsetof(module, name) == 24);
static_assert(offsetof(module, init) == 80);
static_assert(offsetof(module, exit) == 88);

// Longest load name, with its terminating NUL.
#define MODULE_NAME_LEN 56

// The records the build generates beside a module's own code. "__versions" holds one import
// version entry per platform service the module calls: the checksum it was built against and the
// service's name.
struct kp_modversion {
  unsigned long crc;
  char name[MODULE_NAME_LEN];
};
static_assert(offsetof(kp_modversion, name) == 8);
static_assert(sizeof(kp_modversion) == 64);

// "__ksymtab" holds one entry per export, in name order, its name in "__ksymtab_strings"; the
// checksum of each is at the same index in "__kcrctab".
struct kp_kernel_symbol {
  const void* value;
  const char* name;
};
static_assert(offsetof(kp_kernel_symbol, name) == 8);
static_assert(sizeof(kp_kernel_symbol) == 16);
typedef unsigned long kp_symbol_crc;

KP_EXTERN_C_BEGIN
extern module __this_module;

extern const param_operations param_ops_int;
extern const param_operations param_ops_uint;
int param_set_int(const char* value, const param_record* record);
int param_get_int(char* buffer, const param_record* record);
int param_set_uint(const char* value, const param_record* record);
int param_get_uint(char* buffer, const param_record* record);
KP_EXTERN_C_END

#define THIS_MODULE (&__this_module)

// One "tag=value" entry of the module information, in source order (modules are compiled with
// -fno-toplevel-reorder, so the section keeps the order of the source).
#define MODULE_INFO(tag, info) KP_MODULE_INFO(KP_CONCAT(kp_modinfo_##tag##_, __COUNTER__), tag, info)
#define KP_MODULE_INFO(id, tag, info)                                                     \
  [[gnu::section(".modinfo"), gnu::used, gnu::aligned(1)]] static const char id[] KP_SYMBOL( \
      id) = #tag "=" info

#define MODULE_LICENSE(text) MODULE_INFO(license, text)
#define MODULE_ALIAS(text) MODULE_INFO(alias, text)
#define MODULE_DESCRIPTION(text) MODULE_INFO(description, text)
#define MODULE_AUTHOR(text) MODULE_INFO(author, text)
#define MODULE_PARM_DESC(param, text) MODULE_INFO(parm, #param ":" text)

// C type behind each parameter type word.
typedef int kp_param_ctype_int;
typedef unsigned int kp_param_ctype_uint;

// Declares variable `var` as module parameter of the same name: its record (initialisation level -1,
// no flags) and its "parmtype" entry.
#define module_param(var, type, perm)                                                        \
  static_assert(__is_same(decltype(var), kp_param_ctype_##type), "parameter type mismatch"); \
  static const char kp_param_name_##var[] KP_SYMBOL(kp_param_name_##var) = #var;            \
  [[gnu::section("__param"), gnu::used, gnu::aligned(8)]] static const param_record         \
      kp_param_##var KP_SYMBOL(kp_param_##var) = {.param_name = kp_param_name_##var,        \
                        .param_ops = &param_ops_##type,                                     \
                        .permission = (perm),                                               \
                        .init_level = -1,                                                   \
                        .value_ptr = &(var)};                                               \
  MODULE_INFO(parmtype, #var ":" #type)

// The module's init and exit entries, under the names the loader looks for.
#define module_init(fn) \
  extern "C" int init_module(void) { return fn(); }
#define module_exit(fn) \
  extern "C" void cleanup_module(void) { fn(); }

// Marks `sym` (which must have C linkage) as exported. The build collects the names from the object,
// sorts them and generates the export table with each symbol's version checksum.
#define EXPORT_SYMBOL(sym)                                                          \
  [[gnu::section(".kp_exports"), gnu::used, gnu::aligned(1)]] static const char \
      kp_export_##sym[] KP_SYMBOL(kp_export_##sym) = #sym
#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)
