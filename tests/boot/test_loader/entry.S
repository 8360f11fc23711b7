/*
 * The test loader's entry (multiboot, started by QEMU -kernel) and its two ways into the image's
 * protected-mode part: far jump to the 32-bit entry, or long mode and a jump to the 64-bit entry.
 */
#define MULTIBOOT_MAGIC 0x1badb002
#define MULTIBOOT_FLAGS 0x00000003	/* page-aligned modules, memory information */

	.section .multiboot, "a"
	.balign	4
	.long	MULTIBOOT_MAGIC
	.long	MULTIBOOT_FLAGS
	.long	-(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

	.text
	.code32
	.globl	tl_start
tl_start:
	cli
	cld
	movl	$tl_stack_top, %esp
	movl	%ebx, %esi			/* multiboot information */
	movl	$tl_bss_start, %edi
	movl	$tl_bss_end, %ecx
	subl	%edi, %ecx
	xorl	%eax, %eax
	rep stosb
	pushl	%esi
	call	tl_main
1:	hlt
	jmp	1b

/* void tl_enter32(uint32_t entry, uint32_t boot_params, uint32_t data_selector, uint32_t eflags)
   Loads the test loader's table, gives DS, ES and SS the selector and far-jumps to entry with ESI
   and EFLAGS as given. */
	.globl	tl_enter32
tl_enter32:
	movl	4(%esp), %edi
	movl	8(%esp), %esi
	movl	12(%esp), %edx
	lgdt	tl_gdt_pointer
	movw	%dx, %ds
	movw	%dx, %es
	movw	%dx, %ss
	movw	%dx, %fs
	movw	%dx, %gs
	movl	%edi, tl_far_target
	pushl	16(%esp)
	popfl			/* the arithmetic flags below change, DF and IF stay */
	xorl	%eax, %eax
	xorl	%ebx, %ebx
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%edi, %edi
	xorl	%ebp, %ebp
	xorl	%esp, %esp	/* the entry is given no stack */
	ljmp	*tl_far_target

/* void tl_enter64(uint32_t entry, uint32_t boot_params, uint32_t pml4, uint32_t rflags)
   Enables long mode with the identity tables at pml4 and jumps to entry with RSI and RFLAGS as
   given. */
	.globl	tl_enter64
tl_enter64:
	movl	4(%esp), %edi
	movl	8(%esp), %esi
	movl	12(%esp), %edx
	movl	16(%esp), %ebx
	lgdt	tl_gdt_pointer
	movl	%cr4, %eax
	orl	$0x20, %eax		/* PAE */
	movl	%eax, %cr4
	movl	%edx, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	orl	$0x100, %eax		/* LME */
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax	/* PG, PE */
	movl	%eax, %cr0
	ljmp	$0x28, $1f
	.code64
1:	movl	%edi, %edi
	movl	%esi, %esi
	xorl	%eax, %eax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	pushq	%rbx
	popfq
	xorl	%ebx, %ebx
	xorl	%esp, %esp	/* no stack for the entry either */
	jmp	*%rdi
	.code32

	.section .rodata
	.balign	8
	.globl	tl_gdt
tl_gdt:
	.quad	0
	.quad	0
	.quad	0x00cf9a000000ffff	/* 0x10 flat 32-bit code */
	.quad	0x00cf92000000ffff	/* 0x18 flat data */
	.quad	0			/* 0x20 */
	.quad	0x00af9a000000ffff	/* 0x28 64-bit code */
	.quad	0x00cf92000000ffff	/* 0x30 flat data, a selector other than 0x18 */
tl_gdt_end:

	.data
	.balign	8
	.globl	tl_gdt_pointer
tl_gdt_pointer:
	.word	tl_gdt_end - tl_gdt - 1
	.long	tl_gdt_copy

tl_far_target:
	.long	0
	.word	0x10

	.bss
	.balign	16
	.globl	tl_gdt_copy
tl_gdt_copy:
	.space	tl_gdt_end - tl_gdt
	.balign	16
	.space	16384
tl_stack_top:
