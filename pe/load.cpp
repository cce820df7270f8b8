// SPDX-License-Identifier: BSD-2-Clause
// Loading a PE32+ image from its file buffer into firmware pages: headers and sections
// copied to their addresses, base relocations, per-section page protections and the
// caller's loaded-image record. Only pages that hold a section's bytes copied from the
// file are ever made executable; everything else in the image is zero or the file's.

#include "pe/load.h"

#include "lib/errlog.h"
#include "pe/memory_attributes.h"
#include "base/safe_math.h"

#include <cstdint>

namespace {

constexpr UINT32 EFI_IMAGE_SCN_MEM_EXECUTE = 0x20000000;
constexpr UINT32 EFI_IMAGE_SCN_MEM_READ = 0x40000000;
constexpr UINT32 EFI_IMAGE_SCN_MEM_WRITE = 0x80000000;
constexpr UINT64 PAGE_SIZE = 4096;

// Pages taken for the image; freed when the owner goes out of scope unless the load
// succeeded and handed them on.
class image_pages {
public:
	EFI_STATUS allocate(UINTN pages)
	{
		EFI_STATUS status = BS->AllocatePages(AllocateAnyPages, EfiLoaderCode, pages, &address_);
		if (!EFI_ERROR(status))
			pages_ = pages;
		return status;
	}
	~image_pages()
	{
		if (pages_)
			BS->FreePages(address_, pages_);
	}
	EFI_PHYSICAL_ADDRESS address() const { return address_; }
	UINTN pages() const { return pages_; }
	void release() { pages_ = 0; }

private:
	EFI_PHYSICAL_ADDRESS address_ = 0;
	UINTN pages_ = 0;
};

// Sections the loader neither copies nor protects.
bool ignored(const EFI_IMAGE_SECTION_HEADER &s)
{
	if (!(s.Characteristics & EFI_IMAGE_SCN_MEM_READ))
		return true;
	return (s.Characteristics & EFI_IMAGE_SCN_MEM_DISCARDABLE) && s.VirtualSize == 0;
}

// The address of the section's last byte inside the loaded image. The sum is a 32-bit
// one, as the fields are 32-bit RVAs: a wrapped sum lands below the start.
void *section_last(char *image, const image_context &context, const EFI_IMAGE_SECTION_HEADER &s)
{
	UINT32 last = s.VirtualAddress + s.VirtualSize - 1;
	return ImageAddress(image, context.SizeOfImage, last);
}

// Whether the section's pages may be executable: only when it asks for it and they hold
// its bytes copied from the file, which the signature covers. A discardable section is
// never copied, an uninitialised one holds zeros, and one in the headers' pages would
// make the unsigned header fields (CheckSum, the security directory) executable.
bool may_execute(const EFI_IMAGE_SECTION_HEADER &s, const image_context &context)
{
	return (s.Characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) &&
	       !(s.Characteristics & (EFI_IMAGE_SCN_MEM_DISCARDABLE | EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA)) &&
	       s.VirtualAddress >= context.SizeOfHeaders;
}

// What the loader keeps while it walks the sections.
struct load_state {
	char *image; // the image start inside the pages
	image_context *context;
	const pe_rules *rules;
	UINTN entry_sections; // sections that hold the entry point
};

// Whether section `index` lies inside the loaded image, its first and last byte both;
// a report says how it does not. Every section the loader is handed must: one placed
// outside SizeOfImage describes no image the firmware would load either, whether or
// not its bytes are wanted in memory.
bool section_inside_image(const load_state &st, const EFI_IMAGE_SECTION_HEADER &s, UINT32 index)
{
	auto *start = static_cast<char *>(ImageAddress(st.image, st.context->SizeOfImage, s.VirtualAddress));
	auto *last = static_cast<char *>(section_last(st.image, *st.context, s));
	if (reinterpret_cast<uintptr_t>(last) < reinterpret_cast<uintptr_t>(start)) {
		report_error(u"Section %d has negative size\n", index);
		return false;
	}
	if (!start) {
		report_error(u"Section %d has invalid base address\n", index);
		return false;
	}
	if (!last) {
		report_error(u"Section %d has zero size\n", index);
		return false;
	}
	return true;
}

// Checks section i and puts its contents at their address. Every refusal is
// EFI_UNSUPPORTED, after its report.
EFI_STATUS load_section(load_state &st, const void *data, UINT32 datasize, UINTN i)
{
	image_context &context = *st.context;
	UINT32 index = static_cast<UINT32>(i);
	EFI_IMAGE_SECTION_HEADER s;
	if (!load_section_header(context, i, &s)) {
		report_error(u"Invalid section %d requested\n", index);
		return EFI_UNSUPPORTED;
	}
	// Neither copied nor protected; one that takes up memory at all must still lie
	// inside the image.
	if (ignored(s))
		return s.VirtualSize == 0 || section_inside_image(st, s, index) ? EFI_SUCCESS : EFI_UNSUPPORTED;

	// Discardable sections too: an image that asks for writable code is refused under
	// the rule, even where it would not get it.
	bool discardable = s.Characteristics & EFI_IMAGE_SCN_MEM_DISCARDABLE;
	if (st.rules->require_nx && (s.Characteristics & EFI_IMAGE_SCN_MEM_WRITE) &&
	    (s.Characteristics & EFI_IMAGE_SCN_MEM_EXECUTE)) {
		report_error(u"Section %d is writable and executable\n", index);
		return EFI_UNSUPPORTED;
	}

	if (!section_inside_image(st, s, index))
		return EFI_UNSUPPORTED;
	auto *start = static_cast<char *>(ImageAddress(st.image, context.SizeOfImage, s.VirtualAddress));

	// Not copied: its place keeps the zeros the whole image was filled with.
	if (discardable)
		return EFI_SUCCESS;

	// Only a section whose contents are put in place can hold the entry point: a
	// discardable one is never copied. Its last byte does not count either.
	UINT64 end = static_cast<UINT64>(s.VirtualAddress) + s.VirtualSize;
	if (s.VirtualAddress <= context.EntryPoint && context.EntryPoint + 1 < end)
		st.entry_sections++;

	// From here [start, start + VirtualSize) lies inside the loaded image.
	if (s.Characteristics & EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA) {
		BS->SetMem(start, s.VirtualSize, 0);
		return EFI_SUCCESS;
	}

	if (s.VirtualAddress < context.SizeOfHeaders || s.PointerToRawData < context.SizeOfHeaders) {
		report_error(u"Section %d is inside image headers\n", index);
		return EFI_UNSUPPORTED;
	}
	UINT32 copy = s.SizeOfRawData < s.VirtualSize ? s.SizeOfRawData : s.VirtualSize;
	// The digest has checked this already; a copy out of the file is never made.
	if (!vorn::range_in(datasize, s.PointerToRawData, copy)) {
		report_error(u"Malformed section %d size\n", index);
		return EFI_UNSUPPORTED;
	}
	// The firmware's own copy and fill, which move whole words; the library's go byte
	// by byte, a cost a large section makes felt.
	BS->CopyMem(start, const_cast<UINT8 *>(static_cast<const UINT8 *>(data)) + s.PointerToRawData, copy);
	if (copy < s.VirtualSize)
		BS->SetMem(start + copy, s.VirtualSize - copy, 0);
	return EFI_SUCCESS;
}

// A protection change the firmware refused. It is always in the error log; when NX is
// required it fails the load, as the pages may stay writable and executable. Otherwise
// the boot goes on, so that firmware with a faulty protocol still boots.
EFI_STATUS protection_refused(const pe_rules &rules, EFI_STATUS status, bool whole_image, UINT32 section)
{
	const bool fatal = rules.require_nx;
	if (whole_image && fatal)
		report_error(u"Failed to set memory attributes of the image: %r\n", status);
	else if (whole_image)
		LogError(u"Failed to set memory attributes of the image: %r\n", status);
	else if (fatal)
		report_error(u"Failed to set memory attributes of section %d: %r\n", section, status);
	else
		LogError(u"Failed to set memory attributes of section %d: %r\n", section, status);
	return fatal ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

// Gives each section's pages the protection its characteristics ask for.
EFI_STATUS protect_sections(const load_state &st)
{
	const image_context &context = *st.context;
	for (UINTN i = 0; i < context.NumberOfSections; i++) {
		EFI_IMAGE_SECTION_HEADER s;
		if (!load_section_header(context, i, &s)) {
			report_error(u"Invalid section %d requested\n", static_cast<UINT32>(i));
			return EFI_UNSUPPORTED;
		}
		if (ignored(s))
			continue;
		char *start = static_cast<char *>(ImageAddress(st.image, context.SizeOfImage, s.VirtualAddress));
		if (!start || !section_last(st.image, context, s))
			continue;

		UINT64 set_attrs = MEM_ATTR_R;
		UINT64 clear_attrs = MEM_ATTR_W | MEM_ATTR_X;
		if (s.Characteristics & EFI_IMAGE_SCN_MEM_WRITE) {
			set_attrs |= MEM_ATTR_W;
			clear_attrs &= ~MEM_ATTR_W;
		}
		if (may_execute(s, context)) {
			set_attrs |= MEM_ATTR_X;
			clear_attrs &= ~MEM_ATTR_X;
		}
		UINT64 length = 0;
		if (!vorn::checked_align_up<UINT64>(s.VirtualSize, PAGE_SIZE, &length))
			continue;
		EFI_STATUS status = update_mem_attrs(reinterpret_cast<UINTN>(start), length, set_attrs, clear_attrs);
		if (EFI_ERROR(status) && EFI_ERROR(protection_refused(*st.rules, status, false, static_cast<UINT32>(i))))
			return EFI_UNSUPPORTED;
	}
	return EFI_SUCCESS;
}

} // namespace

EFI_STATUS load_pe_image(void *data, UINT32 datasize, image_context *contextp, const pe_rules &rules,
			 const pe_load_options &options, EFI_LOADED_IMAGE *li, EFI_IMAGE_ENTRY_POINT *entry_point,
			 EFI_PHYSICAL_ADDRESS *alloc_address, UINTN *alloc_pages)
{
	image_context &context = *contextp;
	UINT64 alignment = context.SectionAlignment ? context.SectionAlignment : PAGE_SIZE;
	UINT64 alloc_size = 0;
	if (!vorn::checked_add<UINT64>(context.SizeOfImage, context.SectionAlignment, &alloc_size) ||
	    !vorn::checked_align_up<UINT64>(alloc_size, PAGE_SIZE, &alloc_size)) {
		report_error(u"Failed to allocate image buffer\n");
		return EFI_OUT_OF_RESOURCES;
	}
	image_pages pages;
	if (EFI_ERROR(pages.allocate(alloc_size / PAGE_SIZE))) {
		report_error(u"Failed to allocate image buffer\n");
		return EFI_OUT_OF_RESOURCES;
	}

	// The next multiple of the alignment at or above the allocation when the alignment
	// is a power of two; never more than alignment - 1 bytes in, which the extra
	// SectionAlignment bytes of the allocation cover in every case.
	UINT64 base = pages.address();
	auto *image = reinterpret_cast<char *>(base + ((alignment - base) & (alignment - 1)));
	dprint(u"Loading 0x%llx bytes at 0x%llx\n", context.SizeOfImage,
	       static_cast<UINT64>(reinterpret_cast<uintptr_t>(image)));

	EFI_STATUS status = update_mem_attrs(static_cast<UINTN>(base), alloc_size, MEM_ATTR_R | MEM_ATTR_W, MEM_ATTR_X);
	if (EFI_ERROR(status) && EFI_ERROR(protection_refused(rules, status, true, 0)))
		return EFI_UNSUPPORTED;

	// Fresh pages hold whatever was there before. Every byte the image does not define
	// (sections not copied, the rest of a section's last page, gaps) is zero, so that no
	// page holds anything but the file's bytes and zeros.
	BS->SetMem(reinterpret_cast<void *>(static_cast<uintptr_t>(base)), alloc_size, 0);

	// read_header keeps SizeOfHeaders within SizeOfImage, and the digest within the file.
	if (!vorn::range_in(datasize, 0, context.SizeOfHeaders)) {
		report_error(u"Invalid image\n");
		return EFI_UNSUPPORTED;
	}
	CopyMem(image, data, context.SizeOfHeaders);

	void *entry = ImageAddress(image, context.SizeOfImage, context.EntryPoint);
	if (!entry) {
		report_error(u"Entry point is invalid\n");
		return EFI_UNSUPPORTED;
	}

	load_state st{};
	st.image = image;
	st.context = &context;
	st.rules = &rules;

	for (UINTN i = 0; i < context.NumberOfSections; i++) {
		status = load_section(st, data, datasize, i);
		if (EFI_ERROR(status))
			return status;
	}

	if (context.NumberOfRvaAndSizes <= EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC) {
		report_error(u"Image has no relocation entry\n");
		return EFI_UNSUPPORTED;
	}

	// A non-empty directory is always applied, from whichever section holds its table:
	// an image left unrelocated would run with every absolute address pointing at its
	// ImageBase, outside the pages it was given.
	EFI_IMAGE_SECTION_HEADER reloc_section;
	status = find_reloc_section(context, data, datasize, &reloc_section);
	if (status != EFI_NOT_FOUND) {
		if (EFI_ERROR(status))
			return EFI_UNSUPPORTED;
		status = relocate_coff(&context, &reloc_section, data, datasize, image);
		if (EFI_ERROR(status)) {
			report_error(u"Relocation failed: %r\n", status);
			return status;
		}
	}

	status = protect_sections(st);
	if (EFI_ERROR(status))
		return status;

	// Decided before the record is written, so that a refused image leaves the
	// caller's record as it was, never pointing at pages that are freed here.
	if (st.entry_sections == 0) {
		report_error(u"Entry point is not within sections\n");
		return EFI_UNSUPPORTED;
	}
	if (st.entry_sections > 1) {
		report_error(u"%d sections contain entry point\n", static_cast<UINT32>(st.entry_sections));
		return EFI_UNSUPPORTED;
	}

	li->ImageBase = image;
	li->ImageSize = context.SizeOfImage;
	li->LoadOptions = options.data;
	li->LoadOptionsSize = options.size;

	*entry_point = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(entry);
	*alloc_address = pages.address();
	*alloc_pages = pages.pages();
	pages.release();
	return EFI_SUCCESS;
}
