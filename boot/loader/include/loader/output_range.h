// The range the loader writes before the kernel proper runs, from the output address up to init_size
// (the unpacked kernel, the loader's copy, its stack and page tables), against what the record says
// about the machine: it must lie in usable RAM and must not cover the initrd. Nor may the initrd lie
// where the 32-bit entry has already built its first page tables.
#pragma once

#include <stdint.h>

struct boot_params;

enum class output_range_fault {
  none,
  outside_ram,   // the record's e820 map shows a byte of the range outside usable RAM
  over_initrd,   // the range, or the memory the loader uses at its load address, shares a byte with the initrd
};

// [first, first + bytes); empty when bytes is 0.
struct memory_range {
  uint64_t first = 0, bytes = 0;
};

// Judges the output range against params: its e820 map (only when it has entries) and its initrd
// (only when its size is nonzero), which must not lie in the output range nor in `at_load`, the memory
// the loader has used at its load address (the 32-bit entry's first page tables and stack; empty on
// the 64-bit entries). No sum wraps: a range or an entry whose end would lie past 2^64 reaches to the
// end of the address space. RAM is checked first: on a machine too small for the kernel that is the
// cause, whatever the initrd's place.
output_range_fault find_output_range_fault(const boot_params& params, memory_range output,
                                           memory_range at_load = {});

// Called at the load address before anything is written from the output address on: sets up the
// console and ends in fatal_halt when the range from output up to init_size may not be written, or
// when the initrd lies in [load, load + load_bytes).
extern "C" void check_output_range(boot_params* params, uint64_t output, uint64_t load, uint64_t load_bytes);
