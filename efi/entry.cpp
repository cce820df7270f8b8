// SPDX-License-Identifier: BSD-2-Clause
// The image's entry point. The firmware has applied the image's PE base relocations
// when it loaded it (efi-finalize writes them from the link's own relocations), so
// nothing is relocated here: the entry only passes its two arguments on to efi_main.
// They arrive in the UEFI calling convention (EFIAPI), which on x86-64 is not the
// image's own; on AArch64 the two are one, AAPCS64.

#include "vorn/vorn.h"

// Not guarded: efi_main seeds the guard while this frame is live.
VORN_EXTERN_C __attribute__((no_stack_protector, used)) EFI_STATUS EFIAPI _start(EFI_HANDLE image_handle,
										 EFI_SYSTEM_TABLE *systab)
{
	return efi_main(image_handle, systab);
}
