// HTTP fetch of the second stage.

#include "net/httpboot.h"

// PLACEHOLDER until HTTP boot lands: no device counts as an HTTP boot, so the second
// stage is always read from our own volume.
BOOLEAN find_httpboot(EFI_HANDLE device)
{
	(void)device;
	return FALSE;
}

// PLACEHOLDER until HTTP boot lands: never reached while find_httpboot answers false.
EFI_STATUS httpboot_fetch_buffer(EFI_HANDLE image, VOID **buffer, UINT64 *buf_size, CHAR8 *name)
{
	(void)image;
	(void)buffer;
	(void)buf_size;
	(void)name;
	return EFI_UNSUPPORTED;
}
