/* Entry and assembly helpers of the firmware_call test application (an EFI application that OVMF's
   shell starts): the firmware calls efi_app_entry in the UEFI convention with RCX = image handle and
   RDX = system table; the application runs its checks and then halts for good. */

	.text
	.code64
	.globl efi_app_entry
efi_app_entry:
	andq	$-16, %rsp
	movq	%rcx, %rdi
	movq	%rdx, %rsi
	call	firmware_call_app_main
1:	cli
	hlt
	jmp	1b

/* probe_firmware_call(probe*): with xmm0-xmm5 loaded from probe->xmm_in and CR0.TS set, calls
   firmware_call(probe->entry, probe->args[0..5]) in the System V convention, then records CR0 and
   xmm0-xmm5 (TS cleared again first) and the result. Offsets are those of `struct probe` in probe.h. */
#include "firmware_call_app/probe_layout.h"
	.globl probe_firmware_call
probe_firmware_call:
	pushq	%rbx
	pushq	%rbp
	pushq	%r12
	movq	%rdi, %rbx
	movdqu	P_XMM_IN+0x00(%rbx), %xmm0
	movdqu	P_XMM_IN+0x10(%rbx), %xmm1
	movdqu	P_XMM_IN+0x20(%rbx), %xmm2
	movdqu	P_XMM_IN+0x30(%rbx), %xmm3
	movdqu	P_XMM_IN+0x40(%rbx), %xmm4
	movdqu	P_XMM_IN+0x50(%rbx), %xmm5
	movq	%cr0, %rax
	orq	$8, %rax			/* CR0.TS */
	movq	%rax, %cr0
	/* Three pushes and the return address leave RSP 16-byte aligned; a6 and a pad keep it so. */
	subq	$8, %rsp
	pushq	P_ARGS+0x28(%rbx)
	movq	P_ENTRY(%rbx), %rdi
	movq	P_ARGS+0x00(%rbx), %rsi
	movq	P_ARGS+0x08(%rbx), %rdx
	movq	P_ARGS+0x10(%rbx), %rcx
	movq	P_ARGS+0x18(%rbx), %r8
	movq	P_ARGS+0x20(%rbx), %r9
	call	firmware_call
	addq	$16, %rsp
	movq	%rax, P_RESULT(%rbx)
	movq	%cr0, %rdx
	movq	%rdx, P_CR0_AFTER(%rbx)
	clts
	movdqu	%xmm0, P_XMM_OUT+0x00(%rbx)
	movdqu	%xmm1, P_XMM_OUT+0x10(%rbx)
	movdqu	%xmm2, P_XMM_OUT+0x20(%rbx)
	movdqu	%xmm3, P_XMM_OUT+0x30(%rbx)
	movdqu	%xmm4, P_XMM_OUT+0x40(%rbx)
	movdqu	%xmm5, P_XMM_OUT+0x50(%rbx)
	popq	%r12
	popq	%rbp
	popq	%rbx
	ret

/* An ms_abi function standing in for firmware that uses SSE: it records its six arguments, whether
   the stack was 16-byte aligned at the call, and CR0 (TS must be clear, or the SSE instructions
   below would fault), then changes xmm0-xmm5 as the convention allows. Returns a status of its own. */
	.globl sse_callee
sse_callee:
	leaq	sse_callee_seen(%rip), %rax
	movq	%rcx, 0x00(%rax)
	movq	%rdx, 0x08(%rax)
	movq	%r8, 0x10(%rax)
	movq	%r9, 0x18(%rax)
	movq	0x28(%rsp), %rcx
	movq	%rcx, 0x20(%rax)
	movq	0x30(%rsp), %rcx
	movq	%rcx, 0x28(%rax)
	leaq	8(%rsp), %rcx
	andq	$15, %rcx
	movq	%rcx, 0x30(%rax)
	movq	%cr0, %rcx
	movq	%rcx, 0x38(%rax)
	pcmpeqb	%xmm0, %xmm0
	pxor	%xmm1, %xmm1
	movdqa	%xmm0, %xmm2
	paddb	%xmm0, %xmm3
	pxor	%xmm4, %xmm4
	movdqa	%xmm0, %xmm5
	movabsq	$0x8000000000000123, %rax
	ret

	.data
	.balign 8
	.globl sse_callee_seen
sse_callee_seen:
	.fill 8, 8, 0

	.section .note.GNU-stack, "", @progbits
