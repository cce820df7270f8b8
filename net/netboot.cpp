// PXE/TFTP fetch of the second stage.

#include "net/netboot.h"

// PLACEHOLDER until PXE/TFTP boot lands: no device counts as a PXE boot, so the
// second stage is always read from our own volume.
BOOLEAN findNetboot(EFI_HANDLE device)
{
	(void)device;
	return FALSE;
}

// PLACEHOLDER until PXE/TFTP boot lands: never reached while findNetboot answers false.
EFI_STATUS parseNetbootinfo(EFI_HANDLE image_handle, CHAR8 *netbootname)
{
	(void)image_handle;
	(void)netbootname;
	return EFI_UNSUPPORTED;
}

// PLACEHOLDER until PXE/TFTP boot lands: never reached while findNetboot answers false.
EFI_STATUS FetchNetbootimage(EFI_HANDLE image_handle, VOID **buffer, UINT64 *bufsiz)
{
	(void)image_handle;
	(void)buffer;
	(void)bufsiz;
	return EFI_UNSUPPORTED;
}
