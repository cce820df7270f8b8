// SPDX-License-Identifier: BSD-2-Clause
// PE32+ header validation: the checks that make a file buffer an image this system
// will hash, verify and load, in the order that decides which message a bad image gets.

#include "pe/pe.h"

#include "lib/errlog.h"
#include "base/safe_math.h"

#include <cstdint>

// The offset is tested against the table's own length, not the file's, so the table must already
// be known to lie in the buffer. With 3 sections the table is 120 bytes: index 2 reads at 80,
// while index 3 gives 120 and is refused.
bool load_section_header(const image_context &context, UINTN index, EFI_IMAGE_SECTION_HEADER *out)
{
	UINT64 offset = 0;
	// A wrapped product could land on a small offset inside the table and return the wrong header.
	if (!vorn::checked_mul<UINT64>(index, EFI_IMAGE_SIZEOF_SECTION_HEADER, &offset))
		return false;
	return vorn::load_record(context.SectionHeaders,
				 UINT64{context.NumberOfSections} * EFI_IMAGE_SIZEOF_SECTION_HEADER, offset, out);
}

bool load_security_directory(const image_context &context, const void *data, UINT64 datasize, EFI_IMAGE_DATA_DIRECTORY *out)
{
	// An empty record counts as success, so an image without this entry goes on as unsigned
	// instead of being refused.
	if (context.NumberOfRvaAndSizes <= EFI_IMAGE_DIRECTORY_ENTRY_SECURITY) {
		*out = {};
		return true;
	}
	// SecDir is an address inside `data`, so the context must have been filled from this same
	// buffer.
	return vorn::load_record_at(data, datasize, context.SecDir, out);
}

void *ImageAddress(void *image, UINT64 size, UINT64 offset)
{
	// An offset equal to size is refused too, so the result can be dereferenced for one byte and a
	// size of 0 gives null for every offset.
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
	auto *file = static_cast<UINT8 *>(data);

	// The DOS header is loaded before its magic is known, so a file shorter than 64 bytes is
	// refused even if it starts directly with a PE header.
	EFI_IMAGE_DOS_HEADER dos;
	if (!vorn::load_record(file, datasize, 0, &dos)) {
		report_error(u"Invalid image\n");
		return EFI_UNSUPPORTED;
	}

	// Without the "MZ" magic the offset stays 0 and the PE header is expected at the start of the
	// file.
	UINT32 pe_offset = 0;
	if (dos.e_magic == EFI_IMAGE_DOS_SIGNATURE) {
		// The PE header may not overlap the 64-byte DOS header. Only the 4 signature bytes are
		// placed here; the rest of the header is covered by the test of `remaining` below.
		if (dos.e_lfanew < sizeof(EFI_IMAGE_DOS_HEADER) || !vorn::range_in(datasize, dos.e_lfanew, sizeof(UINT32))) {
			report_error(u"Invalid image\n");
			return EFI_UNSUPPORTED;
		}
		pe_offset = dos.e_lfanew;
	}

	// The bytes after the PE header's offset must hold a PE32 header before its Magic
	// is looked at, and a whole PE32+ header once the Magic says it is one.
	UINT32 remaining = 0;
	if (!vorn::checked_sub(datasize, pe_offset, &remaining) || remaining < EFI_IMAGE_PE32_HEADERS_SIZE) {
		report_error(u"Invalid image\n");
		return EFI_UNSUPPORTED;
	}
	UINT16 magic = 0;
	EFI_IMAGE_FILE_HEADER file_header;
	// Magic and the file header are read on their own because a PE32 file may end before the 264
	// bytes of the full PE32+ record.
	if (!vorn::load_record(file, datasize, UINT64{pe_offset} + EFI_IMAGE_OPTIONAL_HEADER_OFFSET, &magic) ||
	    !vorn::load_record(file, datasize, UINT64{pe_offset} + offsetof(EFI_IMAGE_NT_HEADERS64, FileHeader),
			       &file_header)) {
		report_error(u"Invalid image\n");
		return EFI_UNSUPPORTED;
	}
	// With 250 bytes left, a PE32+ image is cut short and refused here, while a PE32 one goes on
	// to the platform message below.
	if (remaining < sizeof(EFI_IMAGE_NT_HEADERS64) && magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
		report_error(u"Invalid image\n");
		return EFI_UNSUPPORTED;
	}
	if (file_header.Machine != image_machine() || magic != EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
		report_error(u"Platform does not support this image\n");
		return EFI_UNSUPPORTED;
	}
	EFI_IMAGE_NT_HEADERS64 nt;
	// This copies all 16 directory entries even when the file declares fewer; the surplus ones are
	// then bytes of whatever follows the optional header.
	if (!vorn::load_record(file, datasize, pe_offset, &nt)) {
		report_error(u"Invalid image\n");
		return EFI_UNSUPPORTED;
	}
	const EFI_IMAGE_OPTIONAL_HEADER64 &opt = nt.OptionalHeader;

	context->NumberOfRvaAndSizes = opt.NumberOfRvaAndSizes;
	context->SizeOfHeaders = opt.SizeOfHeaders;
	context->SizeOfImage = opt.SizeOfImage;
	UINT32 section_alignment = opt.SectionAlignment;
	context->SectionAlignment = section_alignment;
	UINT32 file_alignment = opt.FileAlignment;
	// Zero passes this test and gets its default below.
	if (file_alignment & 1) {
		report_error(u"File Alignment is invalid (%d)\n", file_alignment);
		return EFI_UNSUPPORTED;
	}

	if (section_alignment == 0)
		section_alignment = 0x1000;
	if (file_alignment == 0)
		file_alignment = 0x200;
	// The larger alignment wins: a section alignment of 0x200 with a file alignment of 0x1000 is
	// kept as 0x1000.
	context->SectionAlignment = section_alignment > file_alignment ? section_alignment : file_alignment;

	UINT16 number_of_sections = nt.FileHeader.NumberOfSections;
	context->NumberOfSections = number_of_sections;
	if (context->NumberOfRvaAndSizes > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES) {
		report_error(u"Image header too large\n");
		return EFI_UNSUPPORTED;
	}

	// At most 16 directories, so this cannot overflow.
	UINT16 size_of_optional_header = nt.FileHeader.SizeOfOptionalHeader;
	// The size must match exactly: 112 + 8 * 16 = 240 for 16 directories, 152 for five. The
	// section table's place is derived from it.
	if (size_of_optional_header != offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) +
					       sizeof(EFI_IMAGE_DATA_DIRECTORY) * context->NumberOfRvaAndSizes) {
		report_error(u"Image header overflows data directory\n");
		return EFI_UNSUPPORTED;
	}

	// The image size must leave room for one section header more than there are
	// sections; the headers need room only for the sections themselves.
	UINT64 section_table = static_cast<UINT64>(pe_offset) + EFI_IMAGE_OPTIONAL_HEADER_OFFSET + size_of_optional_header;
	UINT64 room = 0;
	// Dividing the room avoids a product that could overflow. For 3 sections SizeOfImage must
	// leave 160 bytes after the table's start, while SizeOfHeaders below must leave 120.
	if (!vorn::checked_sub<UINT64>(context->SizeOfImage, section_table, &room) ||
	    room / EFI_IMAGE_SIZEOF_SECTION_HEADER <= number_of_sections) {
		report_error(u"Image sections overflow image size\n");
		return EFI_UNSUPPORTED;
	}
	if (!vorn::checked_sub<UINT64>(context->SizeOfHeaders, section_table, &room) ||
	    room / EFI_IMAGE_SIZEOF_SECTION_HEADER < number_of_sections) {
		report_error(u"Image sections overflow section headers\n");
		return EFI_UNSUPPORTED;
	}
	// SizeOfImage and SizeOfHeaders are only the header's claims; this holds the table to the
	// bytes really present, which load_section_header relies on.
	if (!vorn::range_in(datasize, section_table,
			    static_cast<UINT64>(EFI_IMAGE_SIZEOF_SECTION_HEADER) * number_of_sections)) {
		report_error(u"Image sections overflow section headers\n");
		return EFI_UNSUPPORTED;
	}

	// Only the signature's first two bytes, "PE", are tested.
	if (static_cast<UINT16>(nt.Signature) != EFI_IMAGE_NT_SIGNATURE) {
		report_error(u"Unsupported image type\n");
		return EFI_UNSUPPORTED;
	}
	// An image without relocations could run only at its ImageBase, and the loader may place it
	// elsewhere.
	if (nt.FileHeader.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) {
		report_error(u"Unsupported image - Relocations have been stripped\n");
		return EFI_UNSUPPORTED;
	}

	UINT8 *pe_header = file + pe_offset;
	UINT8 *directories = pe_header + EFI_IMAGE_DATA_DIRECTORY_OFFSET;
	context->PeHeader = pe_header;
	context->ImageBase = opt.ImageBase;
	context->EntryPoint = opt.AddressOfEntryPoint;
	// Both directory addresses are set whatever the directory count is. With too few entries they
	// point past the optional header, so a reader compares NumberOfRvaAndSizes first, as
	// load_security_directory and find_reloc_section do.
	context->BaseRelocDir = directories + sizeof(EFI_IMAGE_DATA_DIRECTORY) * EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC;
	context->SecDir = directories + sizeof(EFI_IMAGE_DATA_DIRECTORY) * EFI_IMAGE_DIRECTORY_ENTRY_SECURITY;

	if (rules.require_nx && !(opt.DllCharacteristics & EFI_IMAGE_DLLCHARACTERISTICS_NX_COMPAT)) {
		report_error(u"Policy requires NX, but image does not support NX\n");
		return EFI_UNSUPPORTED;
	}

	// The table may end exactly at the end of the buffer (an image with no sections
	// whose headers fill the file).
	uintptr_t buffer = reinterpret_cast<uintptr_t>(data);
	uintptr_t headers = 0;
	if (!vorn::checked_add<uintptr_t>(buffer, section_table, &headers) || section_table > datasize) {
		report_error(u"Invalid image\n");
		return EFI_UNSUPPORTED;
	}
	context->SectionHeaders = reinterpret_cast<void *>(headers);

	if (context->SizeOfImage < context->SizeOfHeaders) {
		report_error(u"Invalid image\n");
		return EFI_UNSUPPORTED;
	}

	// With fewer than five directories there is none to check: the image is unsigned.
	EFI_IMAGE_DATA_DIRECTORY security;
	// This needs NumberOfRvaAndSizes and SecDir, both set above.
	if (!load_security_directory(*context, file, datasize, &security)) {
		report_error(u"Invalid image\n");
		return EFI_UNSUPPORTED;
	}
	// For this directory VirtualAddress is a file offset, not an RVA, hence the comparison with
	// datasize. In a 1000-byte file, offset 1000 passes with size 0 and fails with size 8.
	if (security.VirtualAddress > datasize || (security.VirtualAddress == datasize && security.Size != 0)) {
		report_error(u"Malformed security header\n");
		return EFI_INVALID_PARAMETER;
	}

	return EFI_SUCCESS;
}

EFI_STATUS get_section_vma(UINTN section_num, char *image, image_context *context, char **basep,
			   EFI_IMAGE_SECTION_HEADER *section)
{
	// Running past the last section is reported by status alone, without a message; *basep and
	// *section are written only on success.
	if (section_num >= context->NumberOfSections)
		return EFI_NOT_FOUND;
	if (!context->SectionHeaders) {
		report_error(u"Invalid section %d requested\n", static_cast<UINT32>(section_num));
		return EFI_UNSUPPORTED;
	}

	EFI_IMAGE_SECTION_HEADER header;
	if (!load_section_header(*context, section_num, &header)) {
		report_error(u"Invalid section %d requested\n", static_cast<UINT32>(section_num));
		return EFI_UNSUPPORTED;
	}

	// The last byte is computed as a 32-bit sum, as the fields are 32-bit RVAs.
	UINT32 last_offset = header.VirtualAddress + header.VirtualSize - 1;
	char *start = static_cast<char *>(ImageAddress(image, context->SizeOfImage, header.VirtualAddress));
	// An empty section at RVA 0x1000 gets last offset 0xFFF, below its start, and fails the order
	// test further down. At RVA 0 the sum wraps to 0xFFFFFFFF and gives null.
	char *last = static_cast<char *>(ImageAddress(image, context->SizeOfImage, last_offset));

	// A discardable section wholly outside the image passes, and *basep is then null, so callers
	// must test for that before using it.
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
	// Sections of uninitialized data are exempt since they have no bytes in the file. For the
	// others both the RVA and the file position must lie at or after the headers' end.
	if (!(header.Characteristics & EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA) &&
	    (header.VirtualAddress < context->SizeOfHeaders || header.PointerToRawData < context->SizeOfHeaders)) {
		report_error(u"Section %d is inside image headers\n", static_cast<UINT32>(section_num));
		return EFI_UNSUPPORTED;
	}
	// A null `last` counts as address 0, so a discardable section that starts inside the image but
	// ends outside it is refused here.
	if (reinterpret_cast<uintptr_t>(last) < reinterpret_cast<uintptr_t>(start)) {
		report_error(u"Section %d has negative size\n", static_cast<UINT32>(section_num));
		return EFI_UNSUPPORTED;
	}

	*basep = start;
	*section = header;
	return EFI_SUCCESS;
}

#ifndef VORN_IMAGE
namespace {
// Shared by the whole process: a change affects every later read_header call until it is set
// again.
UINT16 host_image_machine = VORN_ARCH_MACHINE;
}

UINT16 image_machine() { return host_image_machine; }

void set_image_machine(UINT16 machine) { host_image_machine = machine; }
#endif
