/* The UEFI entries of the protected-mode part, at their fixed offsets from its start, and the tail
   they share. Both store the image handle and the system table in firmware_access (which the link
   places in the part's data), point firmware_access_ptr at it and make its thunk_address absolute by
   adding the part's run-time start, worked out from the entry's own address. The tail runs efi_main
   and jumps to entry_64bit_body of the part that code32_start names, with RSI = the record. Everything
   is addressed relative to RIP: the part needs no run-time relocation. */

#include "boot/layout.h"
#include "efi/asm_constants.h"

	/* The start both entries share: the image handle and the system table into firmware_access,
	   firmware_access_ptr at it, and its thunk_address made absolute. Leaves RAX = the record and
	   \base = the part's run-time start, worked out from the entry's own address. */
	.macro	fill_record handle, table, entry, offset, base
	leaq	firmware_access(%rip), %rax
	movq	\handle, FIRMWARE_ACCESS_IMAGE_HANDLE(%rax)
	movq	\table, FIRMWARE_ACCESS_SYSTEM_TABLE(%rax)
	movq	%rax, firmware_access_ptr(%rip)
	leaq	\entry(%rip), \base
	subq	$\offset, \base
	addq	\base, FIRMWARE_ACCESS_THUNK_ADDRESS(%rax)
	.endm

	/* The PE/COFF entry point: the firmware calls it in the UEFI convention, RCX = image handle,
	   RDX = system table. */
	.section .head.uefi, "ax"
	.code64
	.globl uefi_image_entry
	.type uefi_image_entry, @function
uefi_image_entry:
	fill_record %rcx, %rdx, uefi_image_entry, LOADER_UEFI_IMAGE_ENTRY, %rbx

	andq	$-16, %rsp			/* nothing returns to the firmware */
	movq	%rax, %rdi
	call	build_boot_params
	testq	%rax, %rax
	jz	uefi_halt_forever
	movl	%ebx, BP_CODE32_START(%rax)
	movq	%rax, %rsi
	jmp	uefi_entry_tail
	.size uefi_image_entry, . - uefi_image_entry

	/* The 64-bit handover entry: a boot loader calls it in the System V convention, RDI = image
	   handle, RSI = system table, RDX = the boot_params record it filled. */
	.section .head.handover, "ax"
	.globl uefi_handover_entry
	.type uefi_handover_entry, @function
uefi_handover_entry:
	fill_record %rdi, %rsi, uefi_handover_entry, LOADER_UEFI_HANDOVER_ENTRY, %rcx
	movq	%rdx, %rsi
	jmp	uefi_entry_tail
	.size uefi_handover_entry, . - uefi_handover_entry

	.section .text.uefi_entry_tail, "ax"
	.globl uefi_entry_tail
	.type uefi_entry_tail, @function
uefi_entry_tail:
	andq	$-16, %rsp
	movq	firmware_access_ptr(%rip), %rdi
	call	efi_main			/* (record, boot_params) */
	testq	%rax, %rax
	jz	uefi_halt_forever
	/* entry_64bit_body of the part at code32_start, which efi_main may have moved. */
	movq	%rax, %rsi
	movl	BP_CODE32_START(%rax), %eax
	addq	$LOADER_BODY_ENTRY, %rax
	jmp	*%rax
	.size uefi_entry_tail, . - uefi_entry_tail

	/* Halting for good, with the interrupt state as the firmware left it. The host tests assemble this
	   file with UEFI_ENTRY_USER_MODE, where HLT (ring 0 only) becomes a call of their stand-in, which
	   does not return. */
	.type uefi_halt_forever, @function
uefi_halt_forever:
#ifdef UEFI_ENTRY_USER_MODE
	call	uefi_entry_halted
#else
	hlt
#endif
	jmp	uefi_halt_forever
	.size uefi_halt_forever, . - uefi_halt_forever

	/* Zero in the image; both entries set it. */
	.section .data.firmware_access_ptr, "aw"
	.balign 8
	.globl firmware_access_ptr
firmware_access_ptr:
	.quad	0

	.section .note.GNU-stack, "", @progbits
