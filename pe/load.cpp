// Loading a PE32+ image from its file buffer into firmware pages: verification and
// measurement first, then headers and sections copied to their addresses, base
// relocations, per-section page protections and the caller's loaded-image record.

#include "pe/load.h"

#include "lib/console.h"
#include "lib/errlog.h"
#include "pe/memory_attributes.h"
#include "tpm/tpm.h"
#include "vorn/policy.h"
#include "base/safe_math.h"
#include "base/state.h"

#include <cstdint>

namespace {

constexpr UINT32 EFI_IMAGE_SCN_MEM_EXECUTE = 0x20000000;
constexpr UINT32 EFI_IMAGE_SCN_MEM_READ = 0x40000000;
constexpr UINT32 EFI_IMAGE_SCN_MEM_WRITE = 0x80000000;
constexpr UINT64 PAGE_SIZE = 4096;
constexpr UINT8 PCR_BOOT_APPLICATIONS = 4;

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

EFI_IMAGE_SECTION_HEADER section_header(const image_context &context, UINTN i)
{
	return load_section_header(static_cast<UINT8 *>(context.SectionHeaders) +
				   i * EFI_IMAGE_SIZEOF_SECTION_HEADER);
}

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

bool is_reloc_section(const EFI_IMAGE_SECTION_HEADER &s)
{
	static constexpr UINT8 name[8] = {'.', 'r', 'e', 'l', 'o', 'c', 0, 0};
	for (int i = 0; i < 8; i++)
		if (s.Name[i] != name[i])
			return false;
	return true;
}

// Validation, verification in secure mode, digest and measurement: what both the
// loader and verify_image do before anything is taken from the image.
EFI_STATUS check_image(void *data, UINT32 datasize, EFI_LOADED_IMAGE *li, image_context *context)
{
	UINT8 sha256hash[SHA256_DIGEST_SIZE] = {};
	UINT8 sha1hash[SHA1_DIGEST_SIZE] = {};

	EFI_STATUS status = read_header(data, datasize, context);
	if (EFI_ERROR(status)) {
		report_error(u"Failed to read header: %r\n", status);
		return status;
	}

	// The SHA-1 digest is handed to a TPM 1.2 only; otherwise verification computes it
	// just when a list could match it, and an unverified image goes without.
	UINT8 *sha1 = tpm_takes_sha1_digest() ? sha1hash : nullptr;
	if (secure_mode()) {
		status = verify_buffer(static_cast<char *>(data), static_cast<int>(datasize), context,
				       sha256hash, sha1);
		if (EFI_ERROR(status)) {
			if (verbose)
				console_print(W(u"Verification failed: %r\n"), status);
			else
				console_error(W(u"Verification failed"), status);
			return status;
		}
		if (verbose)
			console_print(W(u"Verification succeeded\n"));
	} else {
		// A verified buffer's digests came from verify_buffer's own pass over these same
		// bytes and context; only an unverified one is hashed here.
		status = generate_hash(static_cast<char *>(data), datasize, context, sha256hash, sha1);
		if (EFI_ERROR(status))
			return status;
	}

	// A missing or failing TPM never stops a boot. The digest buffer also tells the
	// measurement it is a PE image.
	tpm_log_pe(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data), datasize, context->ImageBase,
		   li->FilePath, sha1hash, PCR_BOOT_APPLICATIONS);
	return EFI_SUCCESS;
}

// What the loader keeps while it walks the sections.
struct load_state {
	char *image;                 // the image start inside the pages
	image_context *context;
	void *reloc_base, *reloc_end;
	EFI_IMAGE_SECTION_HEADER reloc_section;
	bool have_reloc_section;
	UINTN entry_sections;        // sections that hold the entry point
};

// Checks section i and puts its contents at their address. Every refusal is
// EFI_UNSUPPORTED, after its report.
EFI_STATUS load_section(load_state &st, const void *data, UINT32 datasize, UINTN i)
{
	image_context &context = *st.context;
	EFI_IMAGE_SECTION_HEADER s = section_header(context, i);
	UINT32 index = static_cast<UINT32>(i);
	if (ignored(s))
		return EFI_SUCCESS;

	// Discardable sections too: they are protected by their flags like any other.
	bool discardable = s.Characteristics & EFI_IMAGE_SCN_MEM_DISCARDABLE;
	if ((mok_policy & MOK_POLICY_REQUIRE_NX) && (s.Characteristics & EFI_IMAGE_SCN_MEM_WRITE) &&
	    (s.Characteristics & EFI_IMAGE_SCN_MEM_EXECUTE)) {
		report_error(u"Section %d is writable and executable\n", index);
		return EFI_UNSUPPORTED;
	}

	auto *start = static_cast<char *>(ImageAddress(st.image, context.SizeOfImage, s.VirtualAddress));
	auto *last = static_cast<char *>(section_last(st.image, context, s));
	if (reinterpret_cast<uintptr_t>(last) < reinterpret_cast<uintptr_t>(start)) {
		report_error(u"Section %d has negative size\n", index);
		return EFI_UNSUPPORTED;
	}

	if (is_reloc_section(s)) {
		if (st.have_reloc_section) {
			report_error(u"Image has multiple relocation sections\n");
			return EFI_UNSUPPORTED;
		}
		if (s.SizeOfRawData == 0 || s.VirtualSize == 0 || !start || !last ||
		    start != st.reloc_base ||
		    reinterpret_cast<uintptr_t>(last) < reinterpret_cast<uintptr_t>(st.reloc_end)) {
			report_error(u"Relocation section is invalid \n");
			return EFI_UNSUPPORTED;
		}
		st.reloc_section = s;
		st.have_reloc_section = true;
	}

	if (discardable)
		return EFI_SUCCESS;

	// Only a section whose contents are put in place can hold the entry point: a
	// discardable one is never copied. Its last byte does not count either.
	UINT64 end = static_cast<UINT64>(s.VirtualAddress) + s.VirtualSize;
	if (s.VirtualAddress <= context.EntryPoint && context.EntryPoint + 1 < end)
		st.entry_sections++;

	if (!start) {
		report_error(u"Section %d has invalid base address\n", index);
		return EFI_UNSUPPORTED;
	}
	if (!last) {
		report_error(u"Section %d has zero size\n", index);
		return EFI_UNSUPPORTED;
	}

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

// A protection change the firmware refused. It is always in the error log; under the
// NX policy it fails the load, as the pages may stay writable and executable. Without
// the policy the boot goes on, so that firmware with a faulty protocol still boots.
EFI_STATUS protection_refused(EFI_STATUS status, bool whole_image, UINT32 section)
{
	const bool fatal = mok_policy & MOK_POLICY_REQUIRE_NX;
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
		EFI_IMAGE_SECTION_HEADER s = section_header(context, i);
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
		if (s.Characteristics & EFI_IMAGE_SCN_MEM_EXECUTE) {
			set_attrs |= MEM_ATTR_X;
			clear_attrs &= ~MEM_ATTR_X;
		}
		UINT64 length = 0;
		if (!vorn::checked_align_up<UINT64>(s.VirtualSize, PAGE_SIZE, &length))
			continue;
		EFI_STATUS status = update_mem_attrs(reinterpret_cast<UINTN>(start), length, set_attrs, clear_attrs);
		if (EFI_ERROR(status) && EFI_ERROR(protection_refused(status, false, static_cast<UINT32>(i))))
			return EFI_UNSUPPORTED;
	}
	return EFI_SUCCESS;
}

} // namespace

EFI_STATUS handle_image(void *data, UINT32 datasize, EFI_LOADED_IMAGE *li,
			EFI_IMAGE_ENTRY_POINT *entry_point, EFI_PHYSICAL_ADDRESS *alloc_address,
			UINTN *alloc_pages)
{
	image_context context{};
	EFI_STATUS status = check_image(data, datasize, li, &context);
	if (EFI_ERROR(status))
		return status;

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

	status = update_mem_attrs(static_cast<UINTN>(base), alloc_size, MEM_ATTR_R | MEM_ATTR_W, MEM_ATTR_X);
	if (EFI_ERROR(status) && EFI_ERROR(protection_refused(status, true, 0)))
		return EFI_UNSUPPORTED;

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

	EFI_IMAGE_DATA_DIRECTORY reloc_dir = load_data_directory(context.BaseRelocDir);
	load_state st{};
	st.image = image;
	st.context = &context;
	st.reloc_base = ImageAddress(image, context.SizeOfImage, reloc_dir.VirtualAddress);
	st.reloc_end = ImageAddress(image, context.SizeOfImage,
				    static_cast<UINT32>(reloc_dir.VirtualAddress + reloc_dir.Size - 1));

	for (UINTN i = 0; i < context.NumberOfSections; i++) {
		status = load_section(st, data, datasize, i);
		if (EFI_ERROR(status))
			return status;
	}

	if (context.NumberOfRvaAndSizes <= EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC) {
		report_error(u"Image has no relocation entry\n");
		return EFI_UNSUPPORTED;
	}

	// A directory without a .reloc section is left alone: such an image runs only at
	// its ImageBase, which it does not need to state here.
	if (reloc_dir.Size && st.have_reloc_section) {
		status = relocate_coff(&context, &st.reloc_section, data, datasize, image);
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
	li->LoadOptions = load_options;
	li->LoadOptionsSize = load_options_size;

	*entry_point = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(entry);
	*alloc_address = pages.address();
	*alloc_pages = pages.pages();
	pages.release();
	return EFI_SUCCESS;
}

EFI_STATUS verify_image(void *data, UINT32 datasize, EFI_LOADED_IMAGE *li, image_context *context)
{
	return check_image(data, datasize, li, context);
}
