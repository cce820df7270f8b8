// SPDX-License-Identifier: BSD-2-Clause
// The entry point of each image (vorn, KeyWarden). The firmware has applied the image's PE base relocations
// when it loaded it (efi-finalize writes them from the link's own relocations), so
// nothing is relocated here: the entry only passes its two arguments, which arrive in
// the UEFI calling convention, on to efi_main in the image's own.

#include "base/efi.h"

VORN_EXTERN_C EFI_STATUS efi_main(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *systab);

// Not guarded: efi_main seeds the guard while this frame is live.
VORN_EXTERN_C __attribute__((ms_abi, no_stack_protector, used)) EFI_STATUS _start(EFI_HANDLE image_handle,
											    EFI_SYSTEM_TABLE *systab)
{
	return efi_main(image_handle, systab);
}
