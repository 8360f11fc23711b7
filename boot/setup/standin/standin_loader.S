/*
 * A stand-in protected-mode part for building and checking the image file before the loader is in
 * the tree: every entry halts, and the payload is an empty gzip member.
 */
#include "boot/layout.h"

	.section .text, "ax"
	.code32
	.globl	standin_start
standin_start:
	cli
1:	hlt
	jmp	1b
	.org	LOADER_ENTRY_64BIT
	.code64
	cli
2:	hlt
	jmp	2b
	.org	LOADER_UEFI_HANDOVER_ENTRY + 0x10
	.globl	standin_payload
standin_payload:
	.byte	0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 2, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0
standin_payload_end:
	.balign	16
	.space	12
