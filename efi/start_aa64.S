/* SPDX-License-Identifier: BSD-2-Clause */
/* Entry of the AArch64 test images: applies the ELF relocations to the image where the
 * firmware loaded it, then calls efi_main with the image handle and the system table,
 * as gnu-efi's start-up object does for the x86-64 test images. (vornaa64.efi has no
 * such step: the firmware applies its PE base relocations, efi/entry.cpp.) gnu-efi's
 * own AArch64 start-up object brings a hand-made PE header of two sections; objcopy
 * writes the header here, as on x86-64, so that every section keeps its own page and
 * protection. */
	.text
	.globl	_start
	.type	_start, %function
_start:
	stp	x29, x30, [sp, #-32]!
	mov	x29, sp
	/* The firmware's two arguments, kept for efi_main. */
	stp	x0, x1, [sp, #16]
	mov	x2, x0
	mov	x3, x1
	adrp	x0, ImageBase
	add	x0, x0, :lo12:ImageBase
	adrp	x1, _DYNAMIC
	add	x1, x1, :lo12:_DYNAMIC
	bl	_relocate
	/* A relocation failure is the image's status. */
	cbnz	x0, 1f
	ldp	x0, x1, [sp, #16]
	bl	efi_main
1:	ldp	x29, x30, [sp], #32
	ret
	.size	_start, . - _start

/* One empty base-relocation block: the image relocates itself, but firmware loads
 * only images that carry a relocation directory at an address of its choosing. */
	.section .reloc, "a"
	.long	0
	.long	12
	.short	0, 0

	.section .note.GNU-stack, "", %progbits
