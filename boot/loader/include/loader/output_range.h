// The range the loader writes before the kernel proper runs, from the output address up to init_size
// (the unpacked kernel, the loader's copy, its stack and page tables), against what the record says
// about the machine: it must lie in usable RAM and must not cover the initrd.
#pragma once

#include <stdint.h>

struct boot_params;

enum class output_range_fault {
  none,
  outside_ram,   // the record's e820 map shows a byte of the range outside usable RAM
  over_initrd,   // the range shares a byte with the initrd
};

// Judges [first, first + bytes) against params: its e820 map (only when it has entries) and its
// initrd (only when its size is nonzero). No sum wraps: a range or an entry whose end would lie past
// 2^64 reaches to the end of the address space. RAM is checked first:
// on a machine too small for the kernel that is the cause, whatever the initrd's place.
output_range_fault find_output_range_fault(const boot_params& params, uint64_t first, uint64_t bytes);

// Called at the load address before anything is written from the output address on: sets up the
// console and ends in fatal_halt when the range from output up to init_size may not be written.
extern "C" void check_output_range(boot_params* params, uint64_t output);
