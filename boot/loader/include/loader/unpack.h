// Unpacking the kernel proper: the loader's main routine, its bump heap, the gzip reader and the
// placement of the kernel proper's loadable ELF segments.
//
// Everything works in place: the payload lies above the output, the output grows up towards it while
// it is read, and the segments then move down inside the output. Every write is bounded: inflation
// never writes at or past the first payload byte not yet read, and placement reads only the unpacked
// image and writes only between the output address and the end of the payload, below the loader's
// live code and data.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "boot/layout.h"

struct boot_params;

// Loader heap (stored as zeros in the loader's data, so 0 until unpack_kernel sets it up).
extern uint64_t heap_start;      // first byte of the heap
extern uint64_t heap_end;        // first byte after it; 0 means no bound
extern uint64_t heap_next;       // next free byte; 0 means the heap has not been used yet
extern uint32_t heap_live_count; // allocations not yet released

// A 4-byte aligned block of size bytes, not cleared, or null. A refused request still uses up its
// space, and a request ending exactly at heap_end is refused.
void* heap_alloc(int32_t size);
// Counts a release; when none is live any more the whole heap is empty again.
void heap_release(void* block);

// The reader's input-refill callback: all input is in memory, so there is never more.
int no_more_input(void* buffer, unsigned long size);

// Where the unpacked kernel image went. Its first head_bytes (the headers) are in head; every byte
// from offset `shift` on lies at output + offset - shift. With shift 0 the whole image lies at output;
// a shift is taken only when every PT_LOAD segment's file bytes lie that far above their destination
// and the head holds the whole program header table, so that the segments inflate straight into place.
struct unpacked_image {
  uint64_t bytes;
  uint64_t shift;
  const uint8_t* head;
  uint64_t head_bytes;
};
inline constexpr uint64_t unpacked_head_bytes = 2048;

// Inflates the gzip member at input, the first unpacked_head_bytes into head, the rest to output (see
// unpacked_image; phys_base is kernel_phys_base), and checks the unpacked bytes against the member's
// trailer (CRC-32 and ISIZE). Ends in fatal_halt on every failure.
unpacked_image read_gzip_member(const uint8_t* input, uint64_t input_length, uint8_t* output, uint8_t* head,
                                uint64_t phys_base);

// Where placement may write: from the output up to the end of the payload (the used-up payload and
// the unpacked image), and above the loader's copy (its code, data, heap, stack and page tables) up
// to output + init_size. Offsets from the output address.
struct placement_bounds {
  uint64_t phys_base;    // kernel_phys_base: p_paddr of the output address
  uint64_t payload_end;  // end of the payload in the copy
  uint64_t loader_end;   // loader_copy_offset + loader_span_bytes
  uint64_t init_size;
};

// Moves the PT_LOAD segments of the unpacked ELF image to output + p_paddr -
// phys_base; each destination lies wholly in one of the two ranges of bounds, no two destinations
// overlap, and the moves run in an order in which none overwrites a source not yet moved
// (loader/placement.h). Ends in fatal_halt on every failure, and when there is nothing to place.
void place_elf_segments(uint8_t* output, const unpacked_image& image, const placement_bounds& bounds);

// Takes params as the loader's record, clears what the sentinel rule says, and sets up the screen and
// the serial port from it: every fatal_halt after this reaches the console. Runs again without harm.
void start_console(boot_params* params);

// The loader's main routine, called once from relocated_start; returns the address to jump to (the
// output address). phys_base is the address the kernel proper is linked for (kernel_phys_base).
extern "C" uint8_t* unpack_kernel(boot_params* params, uint8_t* heap, const uint8_t* input,
                                  uint64_t input_length, uint8_t* output);

// memmove in the loader's own routine (loader_move.inc): forward string copies in chunks.
extern "C" void loader_move(void* dst, const void* src, uint64_t bytes);
