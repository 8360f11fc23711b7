// The loader's and setup's builds of the shared routines, side by side in one program: each build
// keeps its symbols in a namespace of its own (bootlib/build.h), declared here by hand so that one
// test can call both. Include this instead of the bootlib headers. The namespaces are inline, as
// bootlib/build.h opens them, so that a program which also includes a bootlib header does not reopen
// one as a plain namespace; with both inline an unqualified name is ambiguous, so callers qualify.
#pragma once

#include <cstdint>

#include "boot/boot_params.h"

#define BOTH_BUILDS_DECLARE(build)                                                             \
  inline namespace build {                                                                     \
  extern boot_params* boot_params_ptr;                                                         \
  extern uint32_t serial_port_base;                                                            \
  int32_t cmdline_get_value_at(uint64_t address, const char* name, char* buffer, int32_t size); \
  int32_t cmdline_has_flag_at(uint64_t address, const char* name);                             \
  int32_t cmdline_get_value(const char* name, char* buffer, int32_t size);                     \
  int32_t cmdline_has_flag(const char* name);                                                  \
  void parse_console_options();                                                                \
  }

BOTH_BUILDS_DECLARE(loader_build)
BOTH_BUILDS_DECLARE(setup_build)
#undef BOTH_BUILDS_DECLARE
