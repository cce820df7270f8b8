// A payload for the test second stage to verify through vorn_lock (it never runs in the
// scenarios). Built several times with a different VORN_TEST_PAYLOAD name, so that each
// copy has its own digest for the allow and deny lists.
#include "vorn/efi.h"

#ifndef VORN_TEST_PAYLOAD
#define VORN_TEST_PAYLOAD u"payload"
#endif

// gnu-efi's crt0 calls efi_main after self-relocation in the System V convention.
VORN_EXTERN_C EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *systab)
{
	InitializeLib(image, systab);
	Print(W(u"vorn test payload: %s\n"), W(VORN_TEST_PAYLOAD));
	return EFI_SUCCESS;
}
