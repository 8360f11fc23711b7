/* For the link check of the stub's hand-over steps only: the loader link (loader.ld.S) defines the
   layout word that the relocation step reads; here it is a zero of the same kind. */
	.section .rodata.layout_stand_in, "a"
	.balign 8
	.globl layout_image_bytes
layout_image_bytes:
	.quad	0

	.section .note.GNU-stack, "", @progbits
