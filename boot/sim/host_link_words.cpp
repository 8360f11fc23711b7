// The host side of what the linked setup program takes from its linker script.
#include "setup/setup.h"
#include "sim/pc.h"

uint32_t setup_heap_start() { return sim::Pc::current().heap_start; }
