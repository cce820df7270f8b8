// Trust add-ons.

#include "vorn/addons.h"

#include "vorn/state.h"

UINT8 *user_cert = nullptr;
UINT32 user_cert_size = 0;

// PLACEHOLDER until trust add-ons land: loads nothing, returns success.
EFI_STATUS load_unbundled_trust(EFI_HANDLE image_handle)
{
	(void)image_handle;
	return EFI_SUCCESS;
}
