// SPDX-License-Identifier: BSD-2-Clause
// The entry point of each image (vorn, KeyWarden). The firmware has applied the image's
// PE base relocations when it loaded it (efi-finalize writes them from the link's own
// relocations), so nothing is relocated here. The entry zeroes the image's
// zero-initialised data and passes its two arguments on to efi_main.
// They arrive in the UEFI calling convention (EFIAPI), which on x86-64 is not the
// image's own; on AArch64 the two are one, AAPCS64.

#include "base/efi.h"

VORN_EXTERN_C EFI_STATUS efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *systab);

// The zero-initialised data, the end of .data (the linker script). The file does not
// carry it: .data's VirtualSize exceeds its raw data by it, and a PE loader zero-fills
// that part. Hidden, so that the entry reaches them relative to itself.
VORN_EXTERN_C __attribute__((visibility("hidden"))) char _bss[], _ebss[];

// Not guarded: efi_main seeds the guard while this frame is live.
VORN_EXTERN_C __attribute__((no_stack_protector, used)) EFI_STATUS EFIAPI _start(EFI_HANDLE image_handle,
										 EFI_SYSTEM_TABLE *systab)
{
	// Zeroed here as well, before anything reads it, so that the image starts alike from
	// a loader that copies only the file's bytes. No relocation lies in the range
	// (efi-finalize refuses such an image), so this wipes none the firmware applied.
	// A plain loop: the boot services (SetMem) are not known yet, and their pointers
	// live in this range.
	const UINTN size = reinterpret_cast<UINTN>(_ebss) - reinterpret_cast<UINTN>(_bss);
	for (UINTN i = 0; i < size; i++)
		_bss[i] = 0;
	return efi_main(image_handle, systab);
}
