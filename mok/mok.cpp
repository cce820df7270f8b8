// Machine-owner key state.

#include "mok/mok.h"

#include "vorn/state.h"

UINT8 user_insecure_mode = 0;
UINT8 ignore_db = 0;
UINT8 trust_mok_list = 0;
UINT8 mok_policy = 0;

// PLACEHOLDER until the key-state import lands: imports nothing, returns success.
EFI_STATUS import_mok_state(EFI_HANDLE image_handle)
{
	(void)image_handle;
	return EFI_SUCCESS;
}
