// SPDX-License-Identifier: BSD-2-Clause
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

// The section whose data holds the table the base relocation directory names, in the
// file buffer `data` (datasize bytes) that read_header put into `context`: the one
// section, whatever its name or flags, with the whole table within both its
// SizeOfRawData and its VirtualSize. EFI_NOT_FOUND, unreported, when the image has no
// directory or an empty one; EFI_UNSUPPORTED, reported, when no section or more than
// one holds the table.
EFI_STATUS find_reloc_section(const image_context &context, const void *data, UINT32 datasize,
			      EFI_IMAGE_SECTION_HEADER *section);

// Applies the base relocations of the table the directory names, read from the raw
// data of `Section` (as find_reloc_section gives it) in the file buffer `orig` of `size`
// bytes, to the image loaded at `data`, which holds context->SizeOfImage bytes. A table
// not inside that section's data is refused. Never patches a byte outside the loaded
// image.
EFI_STATUS relocate_coff(image_context *context, EFI_IMAGE_SECTION_HEADER *Section, void *orig, UINT32 size, void *data);
