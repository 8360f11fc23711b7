// Host side of the link-script words (boot/link_words.h) and of the heap words setup's gate.S keeps
// in its initialised data: plain variables that the tests set, and setup's heap start taken from the
// simulated PC.
#include "boot/link_words.h"
#include "setup/setup.h"
#include "sim/pc.h"

uint32_t setup_heap_base_offset() { return sim::Pc::current().heap_start; }

// The linked setup program keeps these two with the heap start as their value; the host tests set
// them from the simulated PC.
uint32_t setup_heap_next;
uint32_t setup_heap_limit;

uint64_t layout_image_bytes;

uint64_t unpack_kernel_phys_base = 0x1000000;
uint64_t unpack_loader_end;
uint64_t unpack_init_size;
