// Halts; only its layout matters to the link.
	.text
	.globl kernel_start
kernel_start:
	hlt
	jmp	kernel_start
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
