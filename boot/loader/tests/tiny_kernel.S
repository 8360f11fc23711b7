// A tiny kernel proper: reports on COM1 what the loader handed over that a boot test checks (the
// boot_params scratch word and code32_start, and IA32_MISC_ENABLE), then leaves QEMU through
// isa-debug-exit (0x10, exit status 33). Its layout (segments, note, p_memsz tail) is what the loader
// link is tested with.
#define COM1 0x3f8
	.text
	.globl kernel_start
kernel_start:
	movq	%rsi, %rbx
	leaq	msg_ok(%rip), %rsi
	call	puts
	leaq	msg_scratch(%rip), %rsi
	call	puts
	movl	0x1e4(%rbx), %eax
	movl	$8, %ecx
	call	puthex
	leaq	msg_code32(%rip), %rsi
	call	puts
	movl	0x214(%rbx), %eax
	movl	$8, %ecx
	call	puthex
	leaq	msg_misc(%rip), %rsi
	call	puts
	movl	$0x1a0, %ecx
	rdmsr
	shlq	$32, %rdx
	orq	%rdx, %rax
	movl	$16, %ecx
	call	puthex
	leaq	msg_end(%rip), %rsi
	call	puts
	movb	$0x10, %al
	outb	%al, $0xf4
1:	hlt
	jmp	1b

// RSI: NUL-terminated string.
puts:
	movw	$COM1, %dx
1:	lodsb
	testb	%al, %al
	jz	2f
	outb	%al, %dx
	jmp	1b
2:	ret

// RAX: value, ECX: digits.
puthex:
	movq	%rax, %rdi
	movw	$COM1, %dx
1:	leal	-1(%rcx), %eax
	shll	$2, %eax
	pushq	%rcx
	movl	%eax, %ecx
	movq	%rdi, %rax
	shrq	%cl, %rax
	popq	%rcx
	andl	$15, %eax
	leaq	hex_digits(%rip), %rsi
	movb	(%rsi,%rax), %al
	outb	%al, %dx
	loop	1b
	ret

hex_digits:	.ascii	"0123456789abcdef"
msg_ok:		.asciz	"tiny kernel: ok"
msg_scratch:	.asciz	" scratch=0x"
msg_code32:	.asciz	" code32_start=0x"
msg_misc:	.asciz	" misc_enable=0x"
msg_end:	.asciz	"\r\n"
	.fill	4096, 1, 0x90

	.data
	.ascii	"tiny kernel data"
	.fill	8192, 1, 0x5a
	.section .note.tiny, "a"
	.long	5, 4, 1
	.asciz	"tiny"
	.balign 4
	.long	0
	.section .data2, "aw"
	.quad	0x1122334455667788
	.section .note.GNU-stack, "", @progbits
