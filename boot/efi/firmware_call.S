/* firmware_call(entry, a1, a2, a3, a4, a5, a6): calls the UEFI function at entry in the UEFI x64
   convention and returns its result unchanged.

   The stub's code calls this in the System V convention: entry, a1 .. a5 in RDI, RSI, RDX, RCX, R8, R9
   and a6 in the caller's first stack slot. The firmware gets a1 .. a4 in RCX, RDX, R8, R9, a5 and a6 in
   the two stack slots after 32 bytes of shadow space, and a 16-byte aligned stack at the call.

   The firmware may use SSE. The stub is built for general registers only and its callers expect
   xmm0-xmm5 to survive (the UEFI convention lets the callee change them), so they are saved around the
   call. CR0.TS is cleared for the call so that firmware SSE code does not fault, and CR0 is then put
   back as it was. This is the one routine of the stub that names vector registers. */

/* The host tests assemble this file with FIRMWARE_CALL_USER_MODE under another name and without the
   CR0 steps, which need ring 0, to prove the rest of the convention. */
#ifdef FIRMWARE_CALL_USER_MODE
#define firmware_call firmware_call_user_mode
#endif

	.section .text.firmware_call, "ax"
	.code64
	.globl firmware_call
	.type firmware_call, @function
firmware_call:
	pushq	%rbp
	movq	%rsp, %rbp		/* the caller's a6 is at 16(%rbp) */

	/* Save area: xmm0-xmm5 at 0..0x5f, CR0 at 0x60; 0x70 bytes keeps 16-byte alignment. */
	andq	$-16, %rsp
	subq	$0x70, %rsp
#ifndef FIRMWARE_CALL_USER_MODE
	movq	%cr0, %rax
	movq	%rax, 0x60(%rsp)
	clts
#endif
	movdqa	%xmm0, 0x00(%rsp)
	movdqa	%xmm1, 0x10(%rsp)
	movdqa	%xmm2, 0x20(%rsp)
	movdqa	%xmm3, 0x30(%rsp)
	movdqa	%xmm4, 0x40(%rsp)
	movdqa	%xmm5, 0x50(%rsp)

	/* Call frame: shadow space at 0..0x1f, a5 at 0x20, a6 at 0x28; 0x30 bytes, still aligned. */
	subq	$0x30, %rsp
	movq	%r9, 0x20(%rsp)
	movq	16(%rbp), %rax
	movq	%rax, 0x28(%rsp)
	movq	%r8, %r9		/* a4 */
	movq	%rcx, %r8		/* a3 */
	movq	%rsi, %rcx		/* a1; a2 stays in RDX */
	callq	*%rdi

	addq	$0x30, %rsp
	movdqa	0x00(%rsp), %xmm0
	movdqa	0x10(%rsp), %xmm1
	movdqa	0x20(%rsp), %xmm2
	movdqa	0x30(%rsp), %xmm3
	movdqa	0x40(%rsp), %xmm4
	movdqa	0x50(%rsp), %xmm5
#ifndef FIRMWARE_CALL_USER_MODE
	movq	0x60(%rsp), %rdx
	movq	%rdx, %cr0
#endif
	movq	%rbp, %rsp
	popq	%rbp
	retq
	.size firmware_call, . - firmware_call

	.section .note.GNU-stack, "", @progbits
