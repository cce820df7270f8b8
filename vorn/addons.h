// SPDX-License-Identifier: BSD-2-Clause
// Trust add-ons placed beside the boot loader: "revocations.efi" raises the SbatLevel
// and the SkuSiPolicy variables from its named sections, "vorn_certificate.efi" adds
// the signature list of its .db section to user_cert (mirrored into "MokList" by the
// key-state import). Each is read and verified like an image first.
#pragma once

#include "pe/pe.h"
#include "base/efi.h"

EFI_STATUS load_unbundled_trust(EFI_HANDLE image_handle);
EFI_STATUS load_revocations_file(EFI_HANDLE image_handle, CHAR16 *PathName);
EFI_STATUS load_cert_file(EFI_HANDLE image_handle, CHAR16 *filename, CHAR16 *PathName);

// When `Section` is named `name` (all 8 bytes) and holds at least `min_size` bytes of
// raw data lying wholly within the `datasize` bytes at `data`, sets *out to its payload
// and *out_size to its raw size; otherwise leaves both alone.
void check_section_helper(const char *name, void **out, UINT32 *out_size, const EFI_IMAGE_SECTION_HEADER *Section,
			  void *data, UINT64 datasize, UINT32 min_size);
