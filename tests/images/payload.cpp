// SPDX-License-Identifier: BSD-2-Clause
// A payload for the test second stage to verify through vorn_lock (it never runs in the
// scenarios). Built several times with a different VORN_TEST_PAYLOAD name, so that each
// copy has its own digest for the allow and deny lists.
#include "base/efi.h"

#ifdef VORN_TEST_PAYLOAD_EXITS
#include "tests/images/test_image.h"
#include "base/vorn_lock.h"
#endif

#ifndef VORN_TEST_PAYLOAD
#define VORN_TEST_PAYLOAD u"payload"
#endif

// gnu-efi's crt0 calls efi_main after self-relocation in the System V convention.
VORN_EXTERN_C EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *systab)
{
	InitializeLib(image, systab);
	Print(W(u"vorn test payload: %s\n"), W(VORN_TEST_PAYLOAD));
#ifdef VORN_TEST_PAYLOAD_EXITS
	// Started by the second stage: report whether vorn_lock is still there, then hand
	// the machine over as a kernel would.
	EFI_GUID lock_guid = VORN_LOCK_GUID;
	void *lock = nullptr;
	EFI_STATUS found = BS->LocateProtocol(&lock_guid, nullptr, &lock);
	Print(W(u"vorn test payload: vorn_lock %s\n"), EFI_ERROR(found) ? W(u"not found") : W(u"found"));
	test_image::report_after_exit_and_power_off("vorn test payload", test_image::exit_boot_services(image, 0));
#endif
	return EFI_SUCCESS;
}
