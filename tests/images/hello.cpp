// SPDX-License-Identifier: BSD-2-Clause
// A minimal EFI application for the tests: prints a marker line and returns.
// Built with the image's own flags and linker script, then signed by the test
// fixtures, so verification and start-up tests use the project's own binaries.
#include "base/efi.h"

// gnu-efi's crt0 calls efi_main after self-relocation in the System V convention.
VORN_EXTERN_C EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *systab)
{
	InitializeLib(image, systab);
	Print(W(u"vorn test image: hello\n"));
	return EFI_SUCCESS;
}
