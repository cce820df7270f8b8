// SPDX-License-Identifier: BSD-2-Clause
// PE/COFF base relocations: the table the base relocation directory names is found in
// the raw data of the one section that holds it, whatever that section is called, read
// from the file buffer and applied to the image loaded elsewhere than its ImageBase.
// Every block and every patched field is checked against the file and the loaded image
// first.

#include "pe/load.h"

#include "lib/errlog.h"
#include "base/safe_math.h"

#include <cstdint>

namespace {

constexpr UINT16 EFI_IMAGE_REL_BASED_ABSOLUTE = 0;
constexpr UINT16 EFI_IMAGE_REL_BASED_HIGH = 1;
constexpr UINT16 EFI_IMAGE_REL_BASED_LOW = 2;
constexpr UINT16 EFI_IMAGE_REL_BASED_HIGHLOW = 3;
constexpr UINT16 EFI_IMAGE_REL_BASED_DIR64 = 10;

constexpr UINT64 BLOCK_HEADER_SIZE = sizeof(EFI_IMAGE_BASE_RELOCATION);

// Bytes a relocation of `type` patches; 0 for ABSOLUTE, -1 for a type not handled.
int patch_width(UINT16 type)
{
	switch (type) {
	case EFI_IMAGE_REL_BASED_ABSOLUTE:
		return 0;
	case EFI_IMAGE_REL_BASED_HIGH:
	case EFI_IMAGE_REL_BASED_LOW:
		return 2;
	case EFI_IMAGE_REL_BASED_HIGHLOW:
		return 4;
	case EFI_IMAGE_REL_BASED_DIR64:
		return 8;
	default:
		return -1;
	}
}

void apply(UINT16 type, UINT8 *fixup, UINT64 adjust)
{
	switch (type) {
	case EFI_IMAGE_REL_BASED_HIGH:
		vorn::store_le16(fixup, static_cast<uint16_t>(vorn::load_le16(fixup) + (adjust >> 16)));
		break;
	case EFI_IMAGE_REL_BASED_LOW:
		vorn::store_le16(fixup, static_cast<uint16_t>(vorn::load_le16(fixup) + adjust));
		break;
	case EFI_IMAGE_REL_BASED_HIGHLOW:
		vorn::store_le32(fixup, static_cast<uint32_t>(vorn::load_le32(fixup) + adjust));
		break;
	case EFI_IMAGE_REL_BASED_DIR64:
		vorn::store_le64(fixup, vorn::load_le64(fixup) + adjust);
		break;
	default:
		break;
	}
}

// The bytes of `s` that are both in the file and in the loaded image: the image holds
// VirtualSize bytes of the section, the file SizeOfRawData.
UINT32 section_data_size(const EFI_IMAGE_SECTION_HEADER &s)
{
	return s.SizeOfRawData < s.VirtualSize ? s.SizeOfRawData : s.VirtualSize;
}

// Whether the directory's table lies inside the data of `s`; its offset there if so.
bool table_in_section(const EFI_IMAGE_DATA_DIRECTORY &dir, const EFI_IMAGE_SECTION_HEADER &s, UINT32 *offset)
{
	UINT32 into = 0;
	if (!vorn::checked_sub(dir.VirtualAddress, s.VirtualAddress, &into) ||
	    !vorn::range_in(section_data_size(s), into, dir.Size))
		return false;
	*offset = into;
	return true;
}

} // namespace

EFI_STATUS find_reloc_section(const image_context &context, const void *data, UINT32 datasize,
			      EFI_IMAGE_SECTION_HEADER *section)
{
	if (context.NumberOfRvaAndSizes <= EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC)
		return EFI_NOT_FOUND;
	// read_header has checked that the whole optional header is in the file.
	EFI_IMAGE_DATA_DIRECTORY dir;
	if (!vorn::load_record_at(data, datasize, context.BaseRelocDir, &dir)) {
		report_error(u"Invalid image\n");
		return EFI_UNSUPPORTED;
	}
	if (dir.Size == 0)
		return EFI_NOT_FOUND;

	// Every section counts, whatever its name and flags: the table is data the signature
	// covers only where it lies in a section's raw data. Overlapping sections would make
	// it ambiguous which bytes are meant, so exactly one must hold it.
	UINT32 holding = 0;
	for (UINTN i = 0; i < context.NumberOfSections; i++) {
		EFI_IMAGE_SECTION_HEADER s;
		UINT32 offset = 0;
		if (!load_section_header(context, i, &s)) {
			report_error(u"Invalid section %d requested\n", static_cast<UINT32>(i));
			return EFI_UNSUPPORTED;
		}
		if (table_in_section(dir, s, &offset)) {
			*section = s;
			holding++;
		}
	}
	if (holding == 0) {
		report_error(u"Relocation table is not inside a section's data\n");
		return EFI_UNSUPPORTED;
	}
	if (holding > 1) {
		report_error(u"Relocation table is inside %d sections\n", holding);
		return EFI_UNSUPPORTED;
	}
	return EFI_SUCCESS;
}

EFI_STATUS relocate_coff(image_context *context, EFI_IMAGE_SECTION_HEADER *Section, void *orig, UINT32 size, void *data)
{
	// The entry lies in the PE header read_header checked, inside the file.
	EFI_IMAGE_DATA_DIRECTORY dir;
	if (!vorn::load_record_at(orig, size, context->BaseRelocDir, &dir)) {
		report_error(u"Reloc table overflows binary\n");
		return EFI_UNSUPPORTED;
	}
	if (dir.Size == 0)
		return EFI_SUCCESS;
	// The table is read from the section's raw data only: the signature covers those
	// bytes, not what follows them in the file (often the certificate table, which
	// anyone can add entries to without breaking the signature).
	UINT32 offset_in_section = 0;
	if (!table_in_section(dir, *Section, &offset_in_section)) {
		report_error(u"Reloc table overflows binary\n");
		return EFI_UNSUPPORTED;
	}
	UINT64 table_first = static_cast<UINT64>(Section->PointerToRawData) + offset_in_section;
	UINT64 table_last = table_first + dir.Size - 1;
	auto *reloc_base = static_cast<UINT8 *>(ImageAddress(orig, size, table_first));
	auto *reloc_base_end = static_cast<UINT8 *>(ImageAddress(orig, size, table_last));
	// A table that is not in the file is never taken as an empty one.
	if (!reloc_base || !reloc_base_end) {
		report_error(u"Reloc table overflows binary\n");
		return EFI_UNSUPPORTED;
	}

	UINT64 adjust = reinterpret_cast<UINT64>(data) - context->ImageBase;
	if (adjust == 0)
		return EFI_SUCCESS;

	auto *file = static_cast<UINT8 *>(orig);
	UINT64 offset = reloc_base - file; // of the block, in the file buffer
	UINT64 table_end = table_last + 1; // the table's end offset, within the file
	UINT32 n = 0;
	while (offset < table_end) {
		// The header itself must be in the table before it can be read.
		EFI_IMAGE_BASE_RELOCATION block;
		if (!vorn::sum_within(offset, BLOCK_HEADER_SIZE, table_end) ||
		    !vorn::load_record(file, size, offset, &block)) {
			report_error(u"Reloc %d entry overflows binary\n", n);
			return EFI_UNSUPPORTED;
		}
		UINT32 virtual_address = block.VirtualAddress;
		UINT32 size_of_block = block.SizeOfBlock;
		if (size_of_block == 0) {
			report_error(u"Reloc %d block size 0 is invalid\n", n);
			return EFI_UNSUPPORTED;
		}
		if (size_of_block > dir.Size) {
			report_error(u"Reloc %d block size %d greater than reloc dirsize %d, which is invalid\n", n,
				     size_of_block, dir.Size);
			return EFI_UNSUPPORTED;
		}
		// A block ends inside the table as well as inside the file.
		if (!vorn::range_in(size, offset, size_of_block) ||
		    !vorn::sum_within<UINT64>(offset, size_of_block, table_end)) {
			report_error(u"Reloc %d entry overflows binary\n", n);
			return EFI_UNSUPPORTED;
		}
		auto *fixup_base = static_cast<UINT8 *>(ImageAddress(data, context->SizeOfImage, virtual_address));
		if (!fixup_base) {
			report_error(u"Reloc %d Invalid fixupbase\n", n);
			return EFI_UNSUPPORTED;
		}

		// Whole 16-bit entries only: an odd last byte of a block is not an entry.
		UINT64 block_end = offset + size_of_block;
		for (UINT64 e = offset + BLOCK_HEADER_SIZE; e + 2 <= block_end; e += 2) {
			UINT16 entry = vorn::load_le16(file + e);
			UINT16 type = entry >> 12;
			UINT64 fixup_offset = static_cast<UINT64>(virtual_address) + (entry & 0xfff);
			int width = patch_width(type);
			if (width < 0) {
				report_error(u"Reloc %d Unknown relocation\n", n);
				return EFI_UNSUPPORTED;
			}
			if (width == 0)
				continue;
			if (!vorn::range_in(context->SizeOfImage, fixup_offset, width)) {
				report_error(u"Reloc %d entry overflows image\n", n);
				return EFI_UNSUPPORTED;
			}
			apply(type, fixup_base + (entry & 0xfff), adjust);
		}
		offset = block_end;
		n++;
	}
	return EFI_SUCCESS;
}
