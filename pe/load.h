// Loading a PE32+ image it is handed into firmware pages: section copy, base
// relocation, page protection and the caller's loaded-image record, under the rules
// the caller gives. Whether the image may run at all is decided before, by the caller.
#pragma once

#include "pe/pe.h"
#include "base/efi.h"
#include "base/image_context.h"

// The options a loaded image is started with, written into its loaded-image record.
struct pe_load_options {
	void *data;
	UINT32 size;
};

// Loads the file buffer `data` (datasize bytes, never modified), whose header
// read_header has put into `context` under the same `rules`, into freshly allocated
// pages, relocates and protects it and writes ImageBase, ImageSize, LoadOptions and
// LoadOptionsSize (from `options`) into `li`. On success *entry_point is the image's
// entry point inside the pages, and *alloc_address / *alloc_pages describe the pages:
// they belong to the caller, and an image that was started must never have them
// freed. On failure nothing stays allocated, `li` is untouched and the outs are not
// written.
EFI_STATUS load_pe_image(void *data, UINT32 datasize, image_context *context, const pe_rules &rules,
			 const pe_load_options &options, EFI_LOADED_IMAGE *li, EFI_IMAGE_ENTRY_POINT *entry_point,
			 EFI_PHYSICAL_ADDRESS *alloc_address, UINTN *alloc_pages);

// Applies the base relocations of `Section` (the .reloc section header, table read
// from the file buffer `orig` of `size` bytes) to the image loaded at `data`, which
// holds context->SizeOfImage bytes. Never patches a byte outside the loaded image.
EFI_STATUS relocate_coff(image_context *context, EFI_IMAGE_SECTION_HEADER *Section, void *orig, UINT32 size, void *data);
