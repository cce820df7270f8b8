// SPDX-License-Identifier: BSD-2-Clause
// The parsed facts of one PE32+ image. This record is part of the vorn_lock binary
// interface: a second stage allocates it and reads its fields at fixed offsets, so
// its layout (80 bytes, little-endian, 64-bit pointers) must never change.
#pragma once

#include "base/efi.h"

#include <cstddef>

// BaseRelocDir and SecDir are the fixed places of data directory entries 5 and 4,
// whatever NumberOfRvaAndSizes says: an entry exists only when NumberOfRvaAndSizes is
// above its index; otherwise its bytes belong to the section table.
struct image_context {
	UINT64 ImageBase;           // ImageBase from the optional header
	UINT64 SizeOfImage;         // bytes the loaded image occupies
	UINT64 EntryPoint;          // AddressOfEntryPoint
	UINT64 SizeOfHeaders;       // bytes of headers in file and image
	UINT16 Reserved;            // never written by read_header
	UINT16 NumberOfSections;    // from the file header
	UINT32 SectionAlignment;    // effective section alignment
	void *SectionHeaders;       // first section header, in the file buffer
	void *BaseRelocDir;         // data directory entry 5, in the file buffer
	void *SecDir;               // data directory entry 4, in the file buffer
	UINT64 NumberOfRvaAndSizes; // from the optional header
	void *PeHeader;             // "PE\0\0" signature, in the file buffer
};

static_assert(sizeof(void *) == 8);
static_assert(sizeof(image_context) == 80);
static_assert(offsetof(image_context, ImageBase) == 0);
static_assert(offsetof(image_context, SizeOfImage) == 8);
static_assert(offsetof(image_context, EntryPoint) == 16);
static_assert(offsetof(image_context, SizeOfHeaders) == 24);
static_assert(offsetof(image_context, Reserved) == 32);
static_assert(offsetof(image_context, NumberOfSections) == 34);
static_assert(offsetof(image_context, SectionAlignment) == 36);
static_assert(offsetof(image_context, SectionHeaders) == 40);
static_assert(offsetof(image_context, BaseRelocDir) == 48);
static_assert(offsetof(image_context, SecDir) == 56);
static_assert(offsetof(image_context, NumberOfRvaAndSizes) == 64);
static_assert(offsetof(image_context, PeHeader) == 72);
