// The SkuSiPolicy variables.

#include "sbat/sbat.h"

// PLACEHOLDER until the SkuSiPolicy variables land: writes nothing, returns success.
EFI_STATUS set_ssp_uefi_variable_internal()
{
	return EFI_SUCCESS;
}
