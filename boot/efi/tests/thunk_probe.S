/* thunk_probe(in, out, thunk, entry, misalign) -> the thunk's result: loads xmm0-xmm5 from the 96
   bytes at in, calls thunk(entry, 1, 2, 3, 4, 5, 6) in the System V convention (with the stack 8
   bytes off its usual alignment when misalign is nonzero), and stores xmm0-xmm5 to out. */
	.text
	.globl thunk_probe
	.type thunk_probe, @function
thunk_probe:
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	movq	%rsp, %r13
	movq	%rsi, %r12
	movq	%rdx, %rbx
	movdqu	0x00(%rdi), %xmm0
	movdqu	0x10(%rdi), %xmm1
	movdqu	0x20(%rdi), %xmm2
	movdqu	0x30(%rdi), %xmm3
	movdqu	0x40(%rdi), %xmm4
	movdqu	0x50(%rdi), %xmm5
	testq	%r8, %r8
	jz	1f
	subq	$8, %rsp
1:	subq	$8, %rsp
	pushq	$6
	movq	%rcx, %rdi
	movq	$1, %rsi
	movq	$2, %rdx
	movq	$3, %rcx
	movq	$4, %r8
	movq	$5, %r9
	callq	*%rbx
	movq	%r13, %rsp
	movdqu	%xmm0, 0x00(%r12)
	movdqu	%xmm1, 0x10(%r12)
	movdqu	%xmm2, 0x20(%r12)
	movdqu	%xmm3, 0x30(%r12)
	movdqu	%xmm4, 0x40(%r12)
	movdqu	%xmm5, 0x50(%r12)
	popq	%r13
	popq	%r12
	popq	%rbx
	retq
	.size thunk_probe, . - thunk_probe
	.section .note.GNU-stack, "", @progbits
