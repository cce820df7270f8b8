// Loading a verified PE32+ image into firmware pages: header check, verification in
// secure mode, measurement, section copy, base relocation, page protection and the
// caller's loaded-image record. verify_image is the same road without the load, for
// files that are only checked and never run.
#pragma once

#include "pe/pe.h"
#include "base/efi.h"
#include "base/image_context.h"

// Validates, verifies (in secure mode), hashes and measures the file buffer `data`
// (datasize bytes, never modified), then loads it into freshly allocated pages,
// relocates and protects it and writes ImageBase, ImageSize, LoadOptions and
// LoadOptionsSize (from the globals load_options/load_options_size) into `li`.
// On success *entry_point is the image's entry point inside the pages, and
// *alloc_address / *alloc_pages describe the pages: they belong to the caller, and
// an image that was started must never have them freed. On failure nothing stays
// allocated, `li` is untouched and the outs are not written.
EFI_STATUS handle_image(void *data, UINT32 datasize, EFI_LOADED_IMAGE *li,
			EFI_IMAGE_ENTRY_POINT *entry_point, EFI_PHYSICAL_ADDRESS *alloc_address,
			UINTN *alloc_pages);

// Validates, verifies (in secure mode), hashes and measures `data` without loading
// it; fills `context` (whose pointers then point into `data`).
EFI_STATUS verify_image(void *data, UINT32 datasize, EFI_LOADED_IMAGE *li,
			image_context *context);

// Applies the base relocations of `Section` (the .reloc section header, table read
// from the file buffer `orig` of `size` bytes) to the image loaded at `data`, which
// holds context->SizeOfImage bytes. Never patches a byte outside the loaded image.
EFI_STATUS relocate_coff(image_context *context, EFI_IMAGE_SECTION_HEADER *Section, void *orig,
			 UINT32 size, void *data);
