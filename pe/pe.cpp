// PE32+ header validation: the checks that make a file buffer an image this system
// will hash, verify and load, in the order that decides which message a bad image gets.

#include "pe/pe.h"

#include "lib/errlog.h"
#include "base/safe_math.h"

#include <cstdint>

using vorn::load_le16;
using vorn::load_le32;
using vorn::load_le64;
namespace off = pe_offsets;

EFI_IMAGE_SECTION_HEADER load_section_header(const void *p)
{
	const auto *b = static_cast<const UINT8 *>(p);
	EFI_IMAGE_SECTION_HEADER h{};
	for (int i = 0; i < 8; i++)
		h.Name[i] = b[i];
	h.VirtualSize = load_le32(b + 8);
	h.VirtualAddress = load_le32(b + 12);
	h.SizeOfRawData = load_le32(b + 16);
	h.PointerToRawData = load_le32(b + 20);
	h.PointerToRelocations = load_le32(b + 24);
	h.PointerToLinenumbers = load_le32(b + 28);
	h.NumberOfRelocations = load_le16(b + 32);
	h.NumberOfLinenumbers = load_le16(b + 34);
	h.Characteristics = load_le32(b + 36);
	return h;
}

EFI_IMAGE_DATA_DIRECTORY load_data_directory(const void *p)
{
	const auto *b = static_cast<const UINT8 *>(p);
	return {load_le32(b), load_le32(b + 4)};
}

void *ImageAddress(void *image, UINT64 size, UINT64 offset)
{
	if (offset >= size)
		return nullptr;
	uintptr_t base = reinterpret_cast<uintptr_t>(image);
	uintptr_t address = 0;
	if (!vorn::checked_add<uintptr_t>(base, offset, &address))
		return nullptr;
	return reinterpret_cast<void *>(address);
}

EFI_STATUS read_header(void *data, UINT32 datasize, image_context *context, const pe_rules &rules)
{
	const auto *file = static_cast<const UINT8 *>(data);

	if (datasize < off::DOS_HEADER_SIZE) {
		report_error(u"Invalid image\n");
		return EFI_UNSUPPORTED;
	}

	UINT32 pe_offset = 0;
	if (load_le16(file) == EFI_IMAGE_DOS_SIGNATURE) {
		UINT32 e_lfanew = load_le32(file + off::E_LFANEW);
		if (e_lfanew < off::DOS_HEADER_SIZE || e_lfanew > datasize - 4) {
			report_error(u"Invalid image\n");
			return EFI_UNSUPPORTED;
		}
		pe_offset = e_lfanew;
	}

	// Every read below stays inside the remaining bytes: the full PE32+ headers
	// (264 bytes) are there once the machine and magic checks have passed.
	UINT32 remaining = datasize - pe_offset;
	const UINT8 *pe = file + pe_offset;
	const UINT8 *opt = pe + off::OPTIONAL_HEADER;
	if (remaining < off::PE32_HEADERS_SIZE) {
		report_error(u"Invalid image\n");
		return EFI_UNSUPPORTED;
	}
	UINT16 magic = load_le16(opt + off::MAGIC);
	if (remaining < off::PE32PLUS_HEADERS_SIZE && magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
		report_error(u"Invalid image\n");
		return EFI_UNSUPPORTED;
	}
	if (load_le16(pe + off::MACHINE) != EFI_IMAGE_MACHINE_X64 ||
	    magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
		report_error(u"Platform does not support this image\n");
		return EFI_UNSUPPORTED;
	}

	context->NumberOfRvaAndSizes = load_le32(opt + off::NUMBER_OF_RVA_AND_SIZES);
	context->SizeOfHeaders = load_le32(opt + off::SIZE_OF_HEADERS);
	context->SizeOfImage = load_le32(opt + off::SIZE_OF_IMAGE);
	UINT32 section_alignment = load_le32(opt + off::SECTION_ALIGNMENT);
	context->SectionAlignment = section_alignment;
	UINT32 file_alignment = load_le32(opt + off::FILE_ALIGNMENT);
	if (file_alignment & 1) {
		report_error(u"File Alignment is invalid (%d)\n", file_alignment);
		return EFI_UNSUPPORTED;
	}

	if (section_alignment == 0)
		section_alignment = 0x1000;
	if (file_alignment == 0)
		file_alignment = 0x200;
	context->SectionAlignment =
		section_alignment > file_alignment ? section_alignment : file_alignment;

	UINT16 number_of_sections = load_le16(pe + off::NUMBER_OF_SECTIONS);
	context->NumberOfSections = number_of_sections;
	if (context->NumberOfRvaAndSizes > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES) {
		report_error(u"Image header too large\n");
		return EFI_UNSUPPORTED;
	}

	// At most 16 directories, so this cannot overflow.
	UINT16 size_of_optional_header = load_le16(pe + off::SIZE_OF_OPTIONAL_HEADER);
	if (size_of_optional_header !=
	    off::DATA_DIRECTORY + sizeof(EFI_IMAGE_DATA_DIRECTORY) * context->NumberOfRvaAndSizes) {
		report_error(u"Image header overflows data directory\n");
		return EFI_UNSUPPORTED;
	}

	// The image size must leave room for one section header more than there are
	// sections; the headers need room only for the sections themselves.
	UINT64 section_table = static_cast<UINT64>(pe_offset) + off::OPTIONAL_HEADER +
			       size_of_optional_header;
	if (context->SizeOfImage < section_table ||
	    (context->SizeOfImage - section_table) / EFI_IMAGE_SIZEOF_SECTION_HEADER <=
		    number_of_sections) {
		report_error(u"Image sections overflow image size\n");
		return EFI_UNSUPPORTED;
	}
	if (context->SizeOfHeaders < section_table ||
	    (context->SizeOfHeaders - section_table) / EFI_IMAGE_SIZEOF_SECTION_HEADER <
		    number_of_sections) {
		report_error(u"Image sections overflow section headers\n");
		return EFI_UNSUPPORTED;
	}
	if (!vorn::range_in(datasize, section_table,
			    static_cast<UINT64>(EFI_IMAGE_SIZEOF_SECTION_HEADER) * number_of_sections)) {
		report_error(u"Image sections overflow section headers\n");
		return EFI_UNSUPPORTED;
	}

	if (load_le16(pe) != EFI_IMAGE_NT_SIGNATURE) {
		report_error(u"Unsupported image type\n");
		return EFI_UNSUPPORTED;
	}
	if (load_le16(pe + off::CHARACTERISTICS) & EFI_IMAGE_FILE_RELOCS_STRIPPED) {
		report_error(u"Unsupported image - Relocations have been stripped\n");
		return EFI_UNSUPPORTED;
	}

	auto *pe_header = const_cast<UINT8 *>(pe);
	UINT8 *directories = pe_header + off::OPTIONAL_HEADER + off::DATA_DIRECTORY;
	context->PeHeader = pe_header;
	context->ImageBase = load_le64(opt + off::IMAGE_BASE);
	context->EntryPoint = load_le32(opt + off::ADDRESS_OF_ENTRY_POINT);
	context->BaseRelocDir =
		directories + sizeof(EFI_IMAGE_DATA_DIRECTORY) * EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC;
	context->SecDir =
		directories + sizeof(EFI_IMAGE_DATA_DIRECTORY) * EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;

	if (rules.require_nx &&
	    !(load_le16(opt + off::DLL_CHARACTERISTICS) & EFI_IMAGE_DLLCHARACTERISTICS_NX_COMPAT)) {
		report_error(u"Policy requires NX, but image does not support NX\n");
		return EFI_UNSUPPORTED;
	}

	// The table may end exactly at the end of the buffer (an image with no sections
	// whose headers fill the file).
	uintptr_t buffer = reinterpret_cast<uintptr_t>(data);
	uintptr_t headers = 0;
	if (!vorn::checked_add<uintptr_t>(buffer, section_table, &headers) ||
	    section_table > datasize) {
		report_error(u"Invalid image\n");
		return EFI_UNSUPPORTED;
	}
	context->SectionHeaders = reinterpret_cast<void *>(headers);

	if (context->SizeOfImage < context->SizeOfHeaders) {
		report_error(u"Invalid image\n");
		return EFI_UNSUPPORTED;
	}

	UINT64 secdir_offset = static_cast<UINT8 *>(context->SecDir) - file;
	if (secdir_offset > datasize - sizeof(EFI_IMAGE_DATA_DIRECTORY)) {
		report_error(u"Invalid image\n");
		return EFI_UNSUPPORTED;
	}
	EFI_IMAGE_DATA_DIRECTORY security = load_data_directory(context->SecDir);
	if (security.VirtualAddress > datasize ||
	    (security.VirtualAddress == datasize && security.Size != 0)) {
		report_error(u"Malformed security header\n");
		return EFI_INVALID_PARAMETER;
	}

	return EFI_SUCCESS;
}

EFI_STATUS get_section_vma(UINTN section_num, char *image, image_context *context, char **basep,
			   EFI_IMAGE_SECTION_HEADER *section)
{
	if (section_num >= context->NumberOfSections)
		return EFI_NOT_FOUND;
	if (!context->SectionHeaders) {
		report_error(u"Invalid section %d requested\n", static_cast<UINT32>(section_num));
		return EFI_UNSUPPORTED;
	}

	EFI_IMAGE_SECTION_HEADER header = load_section_header(
		static_cast<UINT8 *>(context->SectionHeaders) + section_num * EFI_IMAGE_SIZEOF_SECTION_HEADER);

	// The last byte is computed as a 32-bit sum, as the fields are 32-bit RVAs.
	UINT32 last_offset = header.VirtualAddress + header.VirtualSize - 1;
	char *start = static_cast<char *>(ImageAddress(image, context->SizeOfImage, header.VirtualAddress));
	char *last = static_cast<char *>(ImageAddress(image, context->SizeOfImage, last_offset));

	if (!(header.Characteristics & EFI_IMAGE_SCN_MEM_DISCARDABLE)) {
		if (!start) {
			report_error(u"Section %d has invalid base address\n", static_cast<UINT32>(section_num));
			return EFI_UNSUPPORTED;
		}
		if (!last) {
			report_error(u"Section %d has zero size\n", static_cast<UINT32>(section_num));
			return EFI_UNSUPPORTED;
		}
	}
	if (!(header.Characteristics & EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA) &&
	    (header.VirtualAddress < context->SizeOfHeaders ||
	     header.PointerToRawData < context->SizeOfHeaders)) {
		report_error(u"Section %d is inside image headers\n", static_cast<UINT32>(section_num));
		return EFI_UNSUPPORTED;
	}
	if (reinterpret_cast<uintptr_t>(last) < reinterpret_cast<uintptr_t>(start)) {
		report_error(u"Section %d has negative size\n", static_cast<UINT32>(section_num));
		return EFI_UNSUPPORTED;
	}

	*basep = start;
	*section = header;
	return EFI_SUCCESS;
}
