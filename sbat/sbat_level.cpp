// The SbatLevel variable and its update policy.

#include "sbat/sbat.h"

// PLACEHOLDER until the SbatLevel policy lands: writes nothing, returns success.
EFI_STATUS set_sbat_uefi_variable_internal()
{
	return EFI_SUCCESS;
}
