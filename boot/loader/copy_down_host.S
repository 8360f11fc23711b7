// The loader's self-copy routine for host benchmarks.
	.text
#include "copy_down.inc"
	.section .note.GNU-stack, "", @progbits
