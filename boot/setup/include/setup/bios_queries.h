// What setup asks the BIOS for the kernel proper: the memory map, the system configuration table and
// the disks' EDD data and MBR signatures. None can stop the boot: a BIOS that does not answer leaves
// its fields 0.
#pragma once

#include "boot/boot_params.h"

// Every E820 answer lands here first and is then copied into the map.
extern e820_entry e820_scratch;

void detect_memory_map();
void query_sys_config_table();
void edd_probe();
