/*
 * Setup's BIOS call gate and the heap variables that the linker script gives their stored value.
 *
 * bios_int_call(vector AL, in EDX, out ECX): called with a 32-bit return address (calll), arguments
 * in registers. The gate holds one INT instruction whose vector byte is rewritten when a call names
 * another vector; the short jump after the store makes the processor fetch the new byte.
 */
#include "boot/layout.h"
#include "setup/asm_constants.h"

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
	movw	BIOS_REGS_BYTES + BIOS_REGS_ECX(%si), %di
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

/*
 * far_call_hook(segment << 16 | offset in EAX): the boot loader's realmode_swtch routine, called
 * far with setup's registers and segments kept around it.
 */
	.section .text.far_call_hook, "ax"
	.globl	far_call_hook
far_call_hook:
	pushal
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	movl	%eax, far_call_target
	lcallw	*far_call_target
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popal
	retl

	.section .bss.far_call_target, "aw", @nobits
	.balign	4
far_call_target:
	.skip	4

/*
 * pm_jump(entry EAX, linear boot_params EDX): protection on, then the far jump to pm32_tail. The
 * jump's 32-bit offset is stored as pm32_tail's offset in setup's segment and made linear here by
 * adding CS * 16; the short jump after the store makes the processor fetch the changed bytes.
 */
	.section .text.pm_jump, "ax"
	.globl	pm_jump
pm_jump:
	movl	%edx, %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, pm_jump_offset
	jmp	1f
1:
	movw	$BOOT_DATA_SELECTOR, %cx
	movw	$BOOT_TSS_SELECTOR, %di
	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0
	.byte	0x66, 0xea	/* ljmpl $BOOT_CODE_SELECTOR, $pm32_tail (made linear above) */
pm_jump_offset:
	.long	pm32_tail
	.word	BOOT_CODE_SELECTOR

	.code32
pm32_tail:
	movw	%cx, %ds
	movw	%cx, %es
	movw	%cx, %fs
	movw	%cx, %gs
	movw	%cx, %ss
	addl	%ebx, %esp	/* the same stack, now addressed linearly */
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax
	.code16

	.section .note.GNU-stack, "", @progbits
