/*
 * Setup's memory routines (16-bit offsets, at most 0xffff bytes): dst in EAX, src (or the fill value)
 * in EDX, count in ECX; front to back, 4-byte units first, then the remaining 0 to 3 bytes. Source
 * through DS, destination through ES, which the two FS variants borrow for the copy.
 */
	.code16
	.section .text.setup_memory, "ax"

	.globl	memcpy
memcpy:
	pushl	%esi
	pushl	%edi
	movw	%ax, %di
	movw	%dx, %si
	pushw	%cx
	shrw	$2, %cx
	rep; movsl
	popw	%cx
	andw	$3, %cx
	rep; movsb
	popl	%edi
	popl	%esi
	retl

	.globl	memset
memset:
	pushl	%edi
	movw	%ax, %di
	movzbl	%dl, %edx
	imull	$0x01010101, %edx
	pushl	%eax
	movl	%edx, %eax
	pushw	%cx
	shrw	$2, %cx
	rep; stosl
	popw	%cx
	andw	$3, %cx
	rep; stosb
	popl	%eax
	popl	%edi
	retl

	.globl	copy_from_fs_seg
copy_from_fs_seg:
	pushw	%ds
	pushw	%fs
	popw	%ds
	calll	memcpy
	popw	%ds
	retl

	.globl	copy_to_fs_seg
copy_to_fs_seg:
	pushw	%es
	pushw	%fs
	popw	%es
	calll	memcpy
	popw	%es
	retl

	.section .note.GNU-stack, "", @progbits
