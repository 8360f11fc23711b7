// Writer for the assembly constants headers: a small host program per assembly folder includes the
// C++ records, names each offset, size and flag the assembly needs, and boot_asm_constants()
// (cmake/BootTargets.cmake) runs it before the assembly is built. The numbers thus come from the
// records themselves and follow every change to them.
//
//   int main(int argc, char** argv) {
//     asm_constants::writer out(argc, argv);
//     ASM_OFFSET(out, BP_LOADFLAGS, boot_params, hdr.loadflags);
//     ASM_VALUE(out, LOADFLAG_KEEP_SEGMENTS, loadflag_keep_segments);
//     return out.finish();
//   }
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

namespace asm_constants {

class writer {
 public:
  // argv[1]: the header to write; argv[2] (optional): the program's source, named in the header.
  writer(int argc, char** argv) {
    if (argc < 2) {
      fprintf(stderr, "usage: %s HEADER [SOURCE]\n", argc > 0 ? argv[0] : "asm_constants");
      return;
    }
    path_ = argv[1];
    file_ = fopen(path_, "w");
    if (!file_) {
      perror(path_);
      return;
    }
    fprintf(file_, "/* Generated at build time from %s: do not edit. */\n",
            argc > 2 ? argv[2] : "the C++ records");
  }
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  void define(const char* name, uint64_t value) {
    if (file_) fprintf(file_, "#define %s 0x%llx\n", name, static_cast<unsigned long long>(value));
  }

  // 0 when the header is complete.
  int finish() {
    if (!file_) return 1;
    bool ok = fclose(file_) == 0;
    file_ = nullptr;
    if (!ok) perror(path_);
    return ok ? 0 : 1;
  }

 private:
  const char* path_ = nullptr;
  FILE* file_ = nullptr;
};

}  // namespace asm_constants

// Offset of a field (nested fields with '.', array elements with [i]) in a record.
#define ASM_OFFSET(out, name, record, field) (out).define(#name, offsetof(record, field))
// Size of a record, or of one of its fields.
#define ASM_SIZE(out, name, record) (out).define(#name, sizeof(record))
#define ASM_FIELD_SIZE(out, name, record, field) (out).define(#name, sizeof(static_cast<record*>(nullptr)->field))
// A named constant (flag bit, magic number, ...).
#define ASM_VALUE(out, name, value) (out).define(#name, static_cast<uint64_t>(value))
