/*
 * The image's first sectors as linked at 0: the boot-sector stub and its message, room for the
 * PE/COFF header (written by image_build), the two sentinel bytes, setup_header with its constant
 * fields, and the setup program. Fields that depend on the sizes of the pieces are stored as 0 here
 * and derived by image_build.
 *
 * Setup's code and data (linked after this by setup.ld) follow; its entry clears the zero-initialised
 * data and calls setup_main.
 */
#include "boot/layout.h"
#include "setup/asm_constants.h"

	.code16
	.section .setup, "ax"
	.globl	_start
_start:
	/* Reached only when a BIOS boots the file from a disk, at 0000h:7C00h. "MZ" runs as two
	   harmless one-byte instructions: decrement BP, pop DX. */
	decw	%bp
	popw	%dx
	ljmp	$0x07c0, $stub_normalised
stub_normalised:
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	xorw	%sp, %sp
	sti
	cld
	movw	$stub_message, %si
stub_print:
	lodsb
	andb	%al, %al
	jz	stub_wait
	movb	$0x0e, %ah
	movw	$0x0007, %bx
	int	$0x10
	jmp	stub_print
stub_wait:
	xorw	%ax, %ax
	int	$0x16
	int	$0x19
	/* int 19h should not come back; if it does, restart at the reset vector. */
	ljmp	$0xf000, $0xfff0
	.org	0x2f		/* the stub ends here at the latest */

	.org	0x3c
e_lfanew:
	.long	0

	.org	0x40
stub_message:
	.asciz	"Use a boot loader.\r\n\nRemove disk and press any key to reboot...\r\n"
	.org	0x82		/* the message ends here at the latest */
	.globl	pe_header
pe_header:

	.org	0x1ef
	.byte	0xff, 0xff

	/* setup_header, offsets as in boot_params */
	.org	HDR_START
setup_sects:		.byte	0
root_flags:		.word	1
syssize:		.long	0
ram_size:		.word	0
vid_mode:		.word	HDR_VID_MODE_NORMAL
root_dev:		.word	0
boot_flag:		.word	HDR_BOOT_FLAG
	.if	. - setup_sects != HDR_JUMP - HDR_START
	.error	"setup_header's fields before the jump do not match the record's"
	.endif
	.org	HDR_JUMP
jump:			.byte	0xeb, setup_entry - header
header:			.long	HDR_MAGIC	/* "HdrS" */
version:		.word	HDR_VERSION
realmode_swtch:		.long	0
start_sys_seg:		.word	0x1000
kernel_version:		.word	0
type_of_loader:		.byte	0
loadflags:		.byte	IMAGE_LOADFLAGS
setup_move_size:	.word	0x8000
code32_start:		.long	0x100000
ramdisk_image:		.long	0
ramdisk_size:		.long	0
bootsect_kludge:	.long	0
heap_end_ptr:		.word	0
ext_loader_ver:		.byte	0
ext_loader_type:	.byte	0
cmd_line_ptr:		.long	0
initrd_addr_max:	.long	0x7fffffff
kernel_alignment:	.long	KERNEL_DEFAULT_ALIGNMENT
relocatable_kernel:	.byte	1
min_alignment:		.byte	IMAGE_MIN_ALIGNMENT
xloadflags:		.word	IMAGE_XLOADFLAGS
cmdline_size:		.long	0x7ff
hardware_subarch:	.long	0
hardware_subarch_data:	.quad	0
payload_offset:		.long	0
payload_length:		.long	0
setup_data:		.quad	0
pref_address:		.quad	0
init_size:		.long	0
handover_offset:	.long	0
	/* setup_header ends here, where the jump lands; the fields above must match the record's. */
	.if	. - jump != HDR_END - HDR_JUMP
	.error	"setup_header's fields do not end where the record ends"
	.endif
	.if	loadflags - jump != HDR_LOADFLAGS - HDR_JUMP || min_alignment - jump != HDR_MIN_ALIGNMENT - HDR_JUMP || xloadflags - jump != HDR_XLOADFLAGS - HDR_JUMP
	.error	"setup_header's flag fields are not at the record's offsets"
	.endif

/*
 * setup_entry: entered with DS = the segment at which the boot sector was loaded and SS:SP as the
 * boot loader left them. This code and its message lie in setup's first sector, so that a setup
 * part loaded short can still say so.
 */
	.globl	setup_entry
setup_entry:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	/* The stack: the boot loader's when SS is already DS; else just above the heap (the boot
	   loader's heap end when it gave one, else setup's data end), a sum past 0xffff being 0.
	   Then rounded down to 4 bytes, 0 standing for the top of the segment. */
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f
	movw	$setup_heap_base, %dx
	testb	$LOADFLAG_CAN_USE_HEAP, loadflags
	jz	1f
	movw	heap_end_ptr, %dx
1:	addw	$SETUP_STACK_ABOVE_HEAP, %dx
	jnc	2f
	xorw	%dx, %dx
2:	andw	$~3, %dx
	jnz	3f
	movw	$0xfffc, %dx
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	/* CS = DS, through a far return to the next instruction. */
	pushw	%ds
	pushw	$4f
	lretw
4:
	cmpl	$SETUP_SIGNATURE, setup_signature
	jne	no_setup_signature

	/* The zero-initialised data, in 4-byte stores (both ends are 16-byte aligned). */
	movw	$setup_bss_start, %di
	movw	$setup_bss_end, %cx
	subw	%di, %cx
	shrw	$2, %cx
	xorl	%eax, %eax
	rep; stosl
	calll	setup_main
5:	hlt
	jmp	5b

	/* The serial console's variable lies in the data not cleared yet: the BIOS teletype only. */
no_setup_signature:
	movw	$no_setup_signature_message, %si
6:	lodsb
	testb	%al, %al
	jz	5b
	movb	$0x0e, %ah
	movw	$0x0007, %bx
	movw	$1, %cx
	int	$0x10
	jmp	6b
no_setup_signature_message:
	.byte	7	/* BEL */
	.asciz	"No setup signature found...\r\n"

	.section .rodata.kernel_release, "a"
	.globl	kernel_release
kernel_release:
#include "release.inc"

	/* The last initialised item: setup_entry finds it only when the whole setup part was loaded. */
	.section .setup.signature, "aw"
	.balign	4
	.globl	setup_signature
setup_signature:
	.long	SETUP_SIGNATURE

	.section .note.GNU-stack, "", @progbits
