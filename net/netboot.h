// Fetching the second stage by PXE/TFTP when the boot loader itself came from the
// network: detection on our own device, the server and file name from the DHCP
// answer, and the TFTP read.
#pragma once

#include "vorn/efi.h"

// Whether `device` (our own loaded image's device) was booted by PXE.
BOOLEAN findNetboot(EFI_HANDLE device);

// Finds the TFTP server and the full path of `netbootname` (the second stage's path
// in 8-bit characters, as start_image received it). The image handle is not used.
EFI_STATUS parseNetbootinfo(EFI_HANDLE image_handle, CHAR8 *netbootname);

// Reads the file parseNetbootinfo found. On success *buffer is a new pool buffer
// holding *bufsiz bytes; the caller frees it.
EFI_STATUS FetchNetbootimage(EFI_HANDLE image_handle, VOID **buffer, UINT64 *bufsiz);
