/*
 * First byte of the sample kernel: the loader jumps here, to the start of the first loadable segment,
 * in 64-bit mode with RSI holding boot_params. The code runs wherever it was placed (it only uses
 * addresses relative to the instruction pointer), so that it can tell where that was.
 */
	.section .text.entry, "ax"
	.code64
	.globl	sample_entry
sample_entry:
	movq	%rsi, %r12		/* boot_params */
	movq	%rsp, %r15		/* the stack the loader left */
	pushfq				/* RFLAGS as the loader handed over */
	popq	%r13
	leaq	sample_entry(%rip), %r14
	cld
	/* The loader moves file bytes only: clear what lies beyond them. */
	leaq	sample_bss_start(%rip), %rdi
	leaq	sample_bss_end(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	rep stosb
	leaq	sample_stack_top(%rip), %rsp
	movq	%r12, %rdi
	movq	%r14, %rsi
	movq	%r13, %rdx
	movq	%r15, %rcx
	call	sample_main
1:	cli
	hlt
	jmp	1b

/* Filled by sample_kernel_seal after linking; zero in the linked file. */
	.section .segment_sums, "a"
	.balign	8
	.globl	sample_segment_sums
	.hidden	sample_segment_sums
sample_segment_sums:
	.space	8 + 24 * 8

/* A note segment, as kernels carry (the loader ignores it). */
	.section .note.sample, "a"
	.balign	4
	.long	2f - 1f		/* name size */
	.long	4f - 3f		/* descriptor size */
	.long	1		/* type */
1:	.asciz	"sample"
2:	.balign	4
3:	.asciz	"sample kernel"
4:	.balign	4

	.section .bss.stack, "aw", @nobits
	.balign	16
	.space	16384
	.globl	sample_stack_top
	.hidden	sample_stack_top
sample_stack_top:

/* Initialised data: the data segment carries file bytes as well as the cleared part after them. */
	.section .data, "aw"
	.balign	8
sample_data:
	.ascii	"sample kernel initialised data\0"
	.quad	0x0123456789abcdef
