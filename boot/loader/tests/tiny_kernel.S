// A tiny kernel proper: says it was reached on COM1 and leaves QEMU through isa-debug-exit (0x10,
// exit status 33). Its layout (segments, note, p_memsz tail) is what the loader link is tested with.
	.text
	.globl kernel_start
kernel_start:
	leaq	message(%rip), %rsi
	movw	$0x3f8, %dx
1:	lodsb
	testb	%al, %al
	jz	2f
	outb	%al, %dx
	jmp	1b
2:	movb	$0x10, %al
	outb	%al, $0xf4
3:	hlt
	jmp	3b
message:
	.asciz	"tiny kernel: ok\r\n"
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
