// The loader's machine-level frame: the boot protocol entries at their fixed offsets, the 32-bit CPU
// check and switch to long mode, the checks of the output address and of the range the loader will
// write (before the self-copy and the copy's page tables), the self-copy to loader_copy_offset above
// the output address, and the first steps in the copy. Everything is position independent: 32-bit
// code addresses the loader through EBP (the run-time loader start), 64-bit code relative to RIP.
//
// The layout quantities (copy offset, stack top, ...) are 8-byte words that the link places in
// .rodata (layout_* symbols, see loader.ld), so this file carries no number that depends on the payload.

#include "boot/layout.h"
#include "loader/asm_constants.h"   // boot_params offsets, flags, descriptors and CPU features, from the records

#define MSR_EFER            0xc0000080
#define EFER_LME            8
#define MSR_MISC_ENABLE     0x1a0
#define CR4_PAE             0x20
#define CR0_PG_PE           0x80000001

#define PAGE_BYTES          4096
#define PTE_TABLE           0x7     // present, writable, user
#define PDE_LARGE           0x183   // present, writable, 2 MiB page, global

// Reads a layout word from 32-bit code; EBP holds the loader start.
#define LAYOUT32(sym) (sym - entry_32bit)(%ebp)

#define LOADER_EARLY_STACK_BYTES 0x400

// Clears the six pages at EDI and fills them as identity_page_tables, mapping the first 4 GiB;
// changes EAX, ECX and EDX. The same text serves 32-bit and 64-bit code (in 64-bit code the upper
// half of RDI must be 0).
.macro identity_page_tables
	movl	%edi, %edx
	xorl	%eax, %eax
	movl	$(LOADER_PAGE_TABLE_PAGES * PAGE_BYTES / 4), %ecx
	rep stosl
	movl	%edx, %edi
	leal	(PAGE_BYTES + PTE_TABLE)(%edi), %eax
	movl	%eax, (%edi)
	leal	(2 * PAGE_BYTES + PTE_TABLE)(%edi), %eax
	xorl	%ecx, %ecx
4:	movl	%eax, PAGE_BYTES(%edi,%ecx,8)
	addl	$PAGE_BYTES, %eax
	incl	%ecx
	cmpl	$4, %ecx
	jb	4b
	movl	$PDE_LARGE, %eax
	xorl	%ecx, %ecx
5:	movl	%eax, (2 * PAGE_BYTES)(%edi,%ecx,8)
	addl	$0x200000, %eax
	incl	%ecx
	cmpl	$2048, %ecx
	jb	5b
.endm

	.section .head.entry32, "ax"
	.code32
	.globl entry_32bit
	.type entry_32bit, @function
entry_32bit:
	cld
	testb	$LOADFLAG_KEEP_SEGMENTS, BP_LOADFLAGS(%esi)
	jnz	1f
	cli
	movl	$BOOT_DATA_SELECTOR, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
1:
	// No stack yet: boot_params.scratch takes the return address of this call.
	leal	(BP_SCRATCH + BP_SCRATCH_BYTES)(%esi), %esp
	call	entry_32bit_scratch_return
	.globl entry_32bit_scratch_return    // what scratch holds after the 32-bit entry, less the start
entry_32bit_scratch_return:
	popl	%ebp
	subl	$(entry_32bit_scratch_return - entry_32bit), %ebp

	movl	LAYOUT32(layout_stack_top), %eax
	leal	(%ebp,%eax), %esp
	call	check_cpu_features
	testl	%eax, %eax
	jnz	halt_forever

	// The descriptor-table register image in slot 0 of loader_gdt gets the table's run-time address.
	leal	(loader_gdt - entry_32bit)(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)

	movl	%cr4, %eax
	orl	$CR4_PAE, %eax
	movl	%eax, %cr4

	// identity_page_tables, for now in the heap at the load address, on the first page boundary past
	// the stored part (the load address need not be a page multiple): before the range from the output
	// address on has been checked, this path writes only its own heap and stack there, which its caller
	// provides (prepare_output_range builds them again in the copy).
	movl	LAYOUT32(layout_image_bytes), %edi
	leal	(PAGE_BYTES - 1)(%ebp,%edi), %edi
	andl	$-PAGE_BYTES, %edi
	identity_page_tables
	movl	%edi, %cr3

	movl	$MSR_EFER, %ecx
	rdmsr
	btsl	$EFER_LME, %eax
	wrmsr

	xorl	%eax, %eax
	lldt	%ax
	movl	$BOOT_TSS_SELECTOR, %eax
	ltr	%ax

	pushl	$BOOT_CODE_SELECTOR
	leal	(entry_64bit_from_32bit - entry_32bit)(%ebp), %eax
	pushl	%eax
	movl	$CR0_PG_PE, %eax
	movl	%eax, %cr0
	lret
	.size entry_32bit, . - entry_32bit

	// The 32-bit path in 64-bit mode, on the page tables in the heap at the load address.
	.code64
	.type entry_64bit_from_32bit, @function
entry_64bit_from_32bit:
	movl	$1, %r15d
	jmp	entry_64bit_common
	.size entry_64bit_from_32bit, . - entry_64bit_from_32bit

	.section .head.entry64, "ax"
	.code64
	.globl entry_64bit
	.type entry_64bit, @function
entry_64bit:
	jmp	entry_64bit_body
	.size entry_64bit, . - entry_64bit

	// The UEFI entries at LOADER_UEFI_IMAGE_ENTRY and LOADER_UEFI_HANDOVER_ENTRY are the stub's
	// (boot/efi/uefi_entry.S, sections .head.uefi and .head.handover).

	.section .head.body, "ax"
	.globl entry_64bit_body
	.type entry_64bit_body, @function
entry_64bit_body:
	xorl	%r15d, %r15d            // the caller's page tables stay
entry_64bit_common:
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	// RBP = output address, RBX = copy base.
	leaq	entry_32bit(%rip), %rcx
	movl	BP_KERNEL_ALIGNMENT(%rsi), %eax
	leaq	-1(%rcx,%rax), %rbp
	negq	%rax
	andq	%rax, %rbp
	movq	layout_kernel_phys_base(%rip), %rax
	cmpq	%rax, %rbp
	jae	1f
	movq	%rax, %rbp
1:	movq	layout_copy_offset(%rip), %rbx
	addq	%rbp, %rbx

	// Until the check has passed, nothing is written but the memory the caller provides at the load
	// address: the early stack in the stored part and, on the 32-bit path, the heap with the first page
	// tables. When the load address is the output address, that memory is the start of the output
	// range; nothing else of the range is written before the check. The caller promises nothing about
	// the flags: interrupts off and the direction flag clear before any code that copies or clears.
	leaq	loader_early_stack_top(%rip), %rsp
	andq	$-16, %rsp              // the load address need not be a multiple of 16
	pushq	$0
	popfq
	call	prepare_output_range

	leaq	entry_32bit(%rip), %rcx
	movq	layout_stack_top(%rip), %rsp
	addq	%rbx, %rsp
	pushq	%rsi

	// The copy lies at least loader_copy_offset (a page or more) above the start and may overlap it.
	// The routine sits here in the head, which the copy never overwrites.
	movq	%rbx, %rdi
	movq	%rcx, %rsi
	movq	layout_image_bytes(%rip), %rdx
	call	loader_move_head

	popq	%rsi
	leaq	relocated_start(%rip), %rax
	leaq	entry_32bit(%rip), %rdx
	subq	%rdx, %rax
	addq	%rbx, %rax
	jmp	*%rax
	.size entry_64bit_body, . - entry_64bit_body

#include "loader_move.inc"
	// The self-copy runs its instance at the load address, in the head, below anything it writes;
	// placement runs the one in the copy's text, which inflation never reaches (the copy's head it does).
	.section .head.move, "ax"
	loader_move_routine loader_move_head
	.text
	loader_move_routine loader_move

	.text
	.code64
	// Runs at the load address on the early stack, before the self-copy: RSI = boot_params,
	// RBP = output address, RBX = copy base, R15 nonzero on the 32-bit path. The check ends in a fatal
	// message when the output address fails its own tests (so a copy base off a page boundary never
	// reaches CR3), when the range may not be written, or, on the 32-bit path, when the initrd lies in
	// the memory that path has used at the load address, up to loader_stack_top; then the 32-bit path's
	// page tables move to their place in the copy, where they stay in use for the kernel proper. Keeps
	// RSI, RBX, RBP and R15.
	.type prepare_output_range, @function
prepare_output_range:
	pushq	%rsi
	movq	%rsi, %rdi
	movq	%rbp, %rsi
	leaq	entry_32bit(%rip), %rdx
	xorl	%ecx, %ecx
	testl	%r15d, %r15d
	jz	2f
	movq	layout_stack_top(%rip), %rcx
2:	call	check_output_range
	popq	%rsi
	testl	%r15d, %r15d
	jz	1f
	movq	layout_page_tables_offset(%rip), %rdi
	addq	%rbx, %rdi
	identity_page_tables
	movq	%rdi, %cr3
1:	ret
	.size prepare_output_range, . - prepare_output_range

	// Runs in the copy: RSI = boot_params, RBX = copy base, RBP = output address.
	.globl relocated_start
	.type relocated_start, @function
relocated_start:
	leaq	loader_bss_start(%rip), %rdi
	movq	layout_bss_bytes(%rip), %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq
	// global_address_table is empty: every reference in the loader is relative to RIP.

	movq	%rsi, %r12
	movq	%rsi, %rdi
	leaq	loader_bss_start(%rip), %rsi      // the heap opens the uninitialised data
	leaq	payload_start(%rip), %rdx
	movq	layout_payload_length(%rip), %rcx
	movq	%rbp, %r8
	call	unpack_kernel
	movq	%r12, %rsi
	jmp	*%rax
	.size relocated_start, . - relocated_start

	// The same bytes halt in 32-bit and in 64-bit mode.
	.globl halt_forever
	.type halt_forever, @function
halt_forever:
	hlt
	jmp	halt_forever
	.size halt_forever, . - halt_forever

	// check_cpu_features: 32-bit code on a stack. EAX = 0 when the processor is fit, 1 when not.
	// Keeps ESI and EBP; changes EBX, ECX, EDX, EDI; returns with EFLAGS as it found them.
	.code32
	.globl check_cpu_features
	.type check_cpu_features, @function
check_cpu_features:
	pushfl
	pushl	$0
	popfl
	// CPUID exists when the ID flag can be flipped.
	pushfl
	popl	%eax
	movl	%eax, %ecx
	xorl	$0x200000, %eax
	pushl	%eax
	popfl
	pushfl
	popl	%eax
	cmpl	%eax, %ecx
	je	.Lunfit

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lunfit
	cmpl	$0x756e6547, %ebx       // "Genu"
	jne	.Lfeatures
	cmpl	$0x49656e69, %edx       // "ineI"
	jne	.Lfeatures
	cmpl	$0x6c65746e, %ecx       // "ntel"
	jne	.Lfeatures

	// Intel family 6 model 13 and later, or a later family: execute-disable may be switched off
	// in IA32_MISC_ENABLE (bit 34); switch it back on.
	movl	$1, %eax
	cpuid
	movl	%eax, %edi
	andl	$0x0ff00f00, %eax
	shrl	$8, %eax                // family, extended family above it
	andl	$0x000f00f0, %edi
	shrl	$4, %edi                // model, extended model above it
	cmpl	$6, %eax
	ja	.Lxd
	jb	.Lfeatures
	cmpl	$13, %edi
	jb	.Lfeatures
.Lxd:
	movl	$MSR_MISC_ENABLE, %ecx
	rdmsr
	btrl	$2, %edx                // bit 34
	jnc	.Lfeatures
	wrmsr

.Lfeatures:
	movl	$1, %eax
	cpuid
	andl	$REQUIRED_CPU_WORD0, %edx
	cmpl	$REQUIRED_CPU_WORD0, %edx
	jne	.Lunfit
	movl	$CPUID_EXTENDED_MAX, %eax
	cpuid
	cmpl	$CPUID_EXTENDED_FEATURES, %eax
	jb	.Lunfit
	movl	$CPUID_EXTENDED_FEATURES, %eax
	cpuid
	btl	$CPU_FEATURE_LM_BIT, %edx
	jnc	.Lunfit
	xorl	%eax, %eax
	jmp	.Ldone
.Lunfit:
	movl	$1, %eax
.Ldone:
	popfl
	ret
	.size check_cpu_features, . - check_cpu_features

	// loader_gdt: slot 0 is the descriptor-table register image, never read as a descriptor.
	.section .data.loader_gdt, "aw"
	.balign 16
	.globl loader_gdt
loader_gdt:
	.word	0x2f
	.long	0                       // base: written at run time
	.word	0
	.quad	0                       // null descriptor
	.quad	GDT_CODE64              // boot_code_selector: 64-bit code
	.quad	GDT_FLAT_DATA           // boot_data_selector: flat data
	.quad	GDT_EMPTY_TSS           // boot_tss_selector: 64-bit TSS, base 0, limit 0
	.quad	0
	.size loader_gdt, . - loader_gdt

	// The stack of the first 64-bit steps at the load address, inside the stored part of the loader:
	// the memory beyond it is not known to be there until the range check has run.
	.section .data.loader_early_stack, "aw"
	.balign 16
	.skip	LOADER_EARLY_STACK_BYTES
loader_early_stack_top:

	.globl global_address_table
global_address_table:
	.size global_address_table, 0

	.section .note.GNU-stack, "", @progbits
