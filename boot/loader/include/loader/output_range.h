// Where the loader is to unpack the kernel proper, judged before the loader copies itself there: the
// output address itself (aligned to 2 MiB, not too high), then the range the loader writes before the
// kernel proper runs, from the output address up to init_size (the unpacked kernel, the loader's copy,
// its stack and page tables), against what the record says about the machine: it must lie in usable
// RAM and must not cover the initrd. Nor may the initrd lie where the 32-bit entry has already built
// its first page tables.
#pragma once

#include <stdint.h>

#include "boot/layout.h"

struct boot_params;

// Faults in the order they are looked for; each has its own fatal message.
enum class output_range_fault {
  none,
  misaligned,    // the output address is not a multiple of output_alignment
  too_high,      // the output address lies above output_address_limit
  outside_ram,   // the record's e820 map shows a byte of the range outside usable RAM
  over_initrd,   // the range, or the memory the loader uses at its load address, shares a byte with the initrd
};

// Alignment the output address must have, and the highest output address accepted.
inline constexpr uint64_t output_alignment = KERNEL_MIN_ALIGNMENT;
inline constexpr uint64_t output_address_limit = 0x3fffffffffffull;

// The output address's own tests: misaligned, then too_high, or none.
output_range_fault find_output_address_fault(uint64_t output);

// [first, first + bytes); empty when bytes is 0.
struct memory_range {
  uint64_t first = 0, bytes = 0;
};

// Judges the output range against params: its e820 map (only when it has entries and fewer than the
// array holds: a full array may have lost the ranges beyond it, so it proves nothing) and its initrd
// (only when its size is nonzero), which must not lie in the output range nor in `at_load`, the memory
// the loader has used at its load address (the 32-bit entry's first page tables and stack; empty on
// the 64-bit entries). No sum wraps: a range or an entry whose end would lie past 2^64 reaches to the
// end of the address space. RAM is checked first: on a machine too small for the kernel that is the
// cause, whatever the initrd's place.
output_range_fault find_output_range_fault(const boot_params& params, memory_range output,
                                           memory_range at_load = {});

// Ends in fatal_halt with the fault's message; returns when the fault is none.
void halt_on_output_fault(output_range_fault fault);

// Called at the load address before the self-copy and before the copy's page tables are built: sets
// up the console and ends in fatal_halt when the output address fails its own tests, when the range
// from output up to init_size may not be written, or when the initrd lies in [load, load + load_bytes).
extern "C" void check_output_range(boot_params* params, uint64_t output, uint64_t load, uint64_t load_bytes);
