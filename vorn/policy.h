// When verification is enforced, and the vorn_lock protocol offered to second stages.
#pragma once

#include "vorn/efi.h"
#include "vorn/image_context.h"

BOOLEAN secure_mode();

EFI_STATUS install_vorn_protocols();
void uninstall_vorn_protocols();

EFI_STATUS VORN_SYSV vorn_verify(void *buffer, UINT32 size);
EFI_STATUS VORN_SYSV vorn_hash(char *data, int datasize, image_context *context, UINT8 *sha256hash,
			       UINT8 *sha1hash);
EFI_STATUS VORN_SYSV vorn_read_header(void *data, unsigned int datasize, image_context *context);
