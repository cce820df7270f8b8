// SPDX-License-Identifier: BSD-2-Clause
// Stand-in for the key-enrolment program KeyWarden (\kwx64.efi) in the QEMU scenarios:
// prints a marker with its load options and returns the status the scenario preset in
// the variable "KeyWardenStatus" (test GUID; success when absent).
#include "test_image.h"

asm(".section .sbat, \"a\"\n"
    ".ascii \"sbat,1,SBAT Version,sbat,1,-\\n\"\n"
    ".ascii \"vorn-test-keywarden,1,vorn tests,vorn-test-keywarden,1,-\\n\"\n"
    ".previous\n");

// gnu-efi's crt0 calls efi_main after self-relocation in the System V convention.
VORN_EXTERN_C EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *systab)
{
	InitializeLib(image, systab);
	if (EFI_LOADED_IMAGE *li = test_image::loaded_image(image))
		test_image::print_options(u"vorn-test-keywarden", li);
	EFI_STATUS status = test_image::status_from_variable(u"KeyWardenStatus", EFI_SUCCESS);
	Print(W(u"vorn-test-keywarden: returning %r\n"), status);
	return status;
}
