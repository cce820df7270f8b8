// SPDX-License-Identifier: BSD-2-Clause
// The road from a file buffer to an image that may run: header check, verification in
// secure mode, digests and measurement, and then the load (pe/load.h) under the rules
// the machine owner set. verify_image is the same road without the load, for files
// that are only checked and never run.
#pragma once

#include "pe/pe.h"
#include "base/efi.h"
#include "base/image_context.h"

// The rules every image is held to in this boot, from the machine owner's MokPolicy.
pe_rules image_rules();

// Validates, verifies (in secure mode), hashes and measures the file buffer `data`
// (datasize bytes, never modified), then loads it into freshly allocated pages,
// relocates and protects it and writes ImageBase, ImageSize, LoadOptions and
// LoadOptionsSize (from the globals load_options/load_options_size) into `li`.
// On success *entry_point is the image's entry point inside the pages, and
// *alloc_address / *alloc_pages describe the pages: they belong to the caller, and
// an image that was started must never have them freed. On failure nothing stays
// allocated, `li` is untouched and the outs are not written.
EFI_STATUS handle_image(void *data, UINT32 datasize, EFI_LOADED_IMAGE *li, EFI_IMAGE_ENTRY_POINT *entry_point,
			EFI_PHYSICAL_ADDRESS *alloc_address, UINTN *alloc_pages);

// Validates, verifies (in secure mode), hashes and measures `data` without loading
// it; fills `context` (whose pointers then point into `data`).
EFI_STATUS verify_image(void *data, UINT32 datasize, EFI_LOADED_IMAGE *li, image_context *context);
