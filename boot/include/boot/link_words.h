// The words the link scripts define and C++ reads: setup.ld's end of setup's data, where setup's heap
// begins, and the layout words of the loader's link (boot/loader/loader.ld.S), which it computes from
// the linked sizes and the kernel proper's program headers. The host build has no such link:
// boot/sim/host_link_words.cpp defines them, and the tests set them.
#pragma once

#include <stdint.h>

// setup.ld: offset in setup's segment of the first byte after its zero-initialised data. On the host,
// the simulated PC's heap_start.
#if BOOT_HOSTED
uint32_t setup_heap_base_offset();
#else
extern "C" char setup_heap_base[];
inline uint32_t setup_heap_base_offset() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(setup_heap_base)); }
#endif

// loader.ld.S: the bytes of the protected-mode part that the UEFI stub's relocation copies (the
// stored part, its CRC included).
extern uint64_t layout_image_bytes;

// loader.ld.S: the bounds within which unpack_kernel places the kernel proper: kernel_phys_base,
// loader_copy_offset + loader_span_bytes, and init_size.
extern uint64_t unpack_kernel_phys_base;
extern uint64_t unpack_loader_end;
extern uint64_t unpack_init_size;
