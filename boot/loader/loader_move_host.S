// The loader's move routine for host tests and benchmarks.
	.text
#include "loader_move.inc"
	loader_move_routine loader_move
	.section .note.GNU-stack, "", @progbits
