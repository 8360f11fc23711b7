/* Bulk content for the large variant of the sample kernel (empty otherwise). */
	.section .pad, "a"
	.incbin	"pad.bin"
