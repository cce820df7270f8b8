// Second-stage choice and start.

#include "vorn/second_stage.h"

#include "vorn/state.h"

CHAR16 *second_stage = nullptr;
void *load_options = nullptr;
UINT32 load_options_size = 0;

// PLACEHOLDER until second-stage loading lands: chooses nothing, returns success.
EFI_STATUS set_second_stage(EFI_HANDLE image_handle)
{
	(void)image_handle;
	return EFI_SUCCESS;
}

// PLACEHOLDER until second-stage loading lands: starts nothing, returns success.
EFI_STATUS init_grub(EFI_HANDLE image_handle)
{
	(void)image_handle;
	return EFI_SUCCESS;
}
