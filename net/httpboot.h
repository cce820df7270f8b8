// Fetching the second stage by HTTP when the boot loader itself was booted from an
// HTTP boot URI: detection on our own device and one GET from the URI's directory.
#pragma once

#include "vorn/efi.h"

// Whether the device path of `device` (our own loaded image's device) names an HTTP
// boot URI.
BOOLEAN find_httpboot(EFI_HANDLE device);

// Fetches `name` (the second stage's path in 8-bit characters, as start_image
// received it) from the directory of our own boot URI. On success *buffer is a new
// pool buffer holding *buf_size bytes; the caller frees it.
EFI_STATUS httpboot_fetch_buffer(EFI_HANDLE image, VOID **buffer, UINT64 *buf_size, CHAR8 *name);
