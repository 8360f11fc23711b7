/*
 * Setup's BIOS call gate and the heap variables that the linker script gives their stored value.
 *
 * bios_int_call(vector AL, in EDX, out ECX): called with a 32-bit return address (calll), arguments
 * in registers. The gate holds one INT instruction whose vector byte is rewritten when a call names
 * another vector; the short jump after the store makes the processor fetch the new byte.
 */
#include "hw/bios.h"

	.code16
	.section .text.bios_int_call, "ax"
	.globl	bios_int_call
bios_int_call:
	cmpb	%al, gate_vector
	je	1f
	movb	%al, gate_vector
	jmp	1f
1:
	/* The caller's EFLAGS, FS, GS and general registers. */
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	/* The input image onto the stack, then loaded from there in the record's order: POPAD
	   takes EDI..EAX (skipping the ESP slot), then GS, FS, ES, DS and EFLAGS. */
	subw	$BIOS_REGS_BYTES, %sp
	movw	%dx, %si
	movw	%sp, %di
	movw	$BIOS_REGS_BYTES / 4, %cx
	rep; movsl
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

	.byte	0xcd		/* int $vector */
gate_vector:
	.byte	0

	/* The registers as the BIOS returned them, pushed as an image in the record's order. */
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	cld
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	/* out is the caller's ECX, saved by the first PUSHAD just above the image. */
	movw	%sp, %si
	movw	BIOS_REGS_BYTES + 24(%si), %di
	andw	%di, %di
	jz	2f
	movw	$BIOS_REGS_BYTES / 4, %cx
	rep; movsl
2:
	addw	$BIOS_REGS_BYTES, %sp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl

	.section .data.setup_heap, "aw"
	.balign	4
	.globl	setup_heap_next, setup_heap_limit
setup_heap_next:
	.long	setup_heap_base
setup_heap_limit:
	.long	setup_heap_base

	.section .note.GNU-stack, "", @progbits
