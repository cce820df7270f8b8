// SPDX-License-Identifier: BSD-2-Clause
// Trust add-ons: the directory beside the boot loader is scanned for
// "revocations.efi" (processed first) and every "vorn_certificate.efi"; what they
// carry is taken only after they passed verification, and every section is checked
// against the file before it is read.

#include "vorn/addons.h"

#include "lib/errlog.h"
#include "sbat/sbat_level.h"
#include "sbat/ssp.h"
#include "vorn/image.h"
#include "vorn/load-options.h"
#include "vorn/policy.h"
#include "base/file_handle.h"
#include "base/pool.h"
#include "base/protocol.h"
#include "base/safe_math.h"
#include "vorn/second_stage.h"
#include "base/siglist.h"
#include "mok/mok.h"

#include <cstring>

namespace {

constexpr UINTN SECTION_HEADER_SIZE = EFI_IMAGE_SIZEOF_SECTION_HEADER;
// The largest directory entry guessed for a driver that does not say what it needs.
constexpr UINTN MAX_GUESSED_ENTRY = 1024;

// An add-on carries a few signature lists or level texts: a few KiB. A larger one is
// refused before it is read, so a boot server cannot hold the boot with a long body.
constexpr UINT64 ADDON_SIZE_MAX = 1024 * 1024;

const char16_t REVOCATIONS[] = u"revocations.efi";
const char16_t CERTIFICATE[] = u"vorn_certificate.efi";

using vorn::file_handle;

// The directory entry read last: a file-information record whose name is compared
// only within the bytes the driver wrote.
bool entry_named(const void *entry, UINTN size, const char16_t *want)
{
	constexpr UINTN name_offset = offsetof(EFI_FILE_INFO, FileName);
	if (!entry || size < name_offset)
		return false;
	UINTN chars = (size - name_offset) / sizeof(CHAR16);
	UINTN n = 0;
	while (want[n])
		n++;
	if (chars < n + 1)
		return false;
	const auto *name = reinterpret_cast<const CHAR16 *>(static_cast<const UINT8 *>(entry) + name_offset);
	return name[n] == 0 && StrnCaseCmp(name, W(want), static_cast<int>(n)) == 0;
}

// The section headers of a verified image, each checked to lie within the file.
template <typename Visit>
void for_each_section(void *data, UINT32 datasize, const image_context &context, Visit visit)
{
	const auto buffer = reinterpret_cast<uintptr_t>(data);
	const auto table = reinterpret_cast<uintptr_t>(context.SectionHeaders);
	for (UINT16 i = 0; i < context.NumberOfSections; i++) {
		uintptr_t header = 0;
		EFI_IMAGE_SECTION_HEADER sh;
		if (!vorn::checked_add<uintptr_t>(table, uintptr_t{i} * SECTION_HEADER_SIZE, &header) ||
		    header < buffer || !vorn::load_record(data, datasize, header - buffer, &sh))
			return;
		visit(sh);
	}
}

// A level text from a section, as a NUL-terminated copy of at most its raw size: the
// section need not end in a NUL.
vorn::pool_ptr<char> section_text(const void *payload, UINT32 size)
{
	if (!payload)
		return {};
	vorn::pool_ptr<char> text(static_cast<char *>(AllocateZeroPool(UINTN{size} + 1)));
	if (text)
		CopyMem(text.get(), const_cast<void *>(payload), size);
	return text;
}

// One directory scan's reader: the growable entry buffer and the directory's path for
// the messages.
class directory_reader {
public:
	explicit directory_reader(CHAR16 *path) : path_(path) {}

	const void *entry() const { return buffer_.get(); }

	// Reads the next entry into the buffer; *size is 0 at the end of the directory.
	EFI_STATUS next(EFI_FILE_HANDLE dir, UINTN *size)
	{
		UINTN want = buffersize_;
		EFI_STATUS status = dir->Read(dir, &want, buffer_.get());
		while (status == EFI_BUFFER_TOO_SMALL) {
			if (want <= buffersize_) {
				report_error(u"Error reading directory %s - non-compliant UEFI driver or firmware!\n",
					     path_);
				want = buffersize_ <= 3 ? 4 : buffersize_ * 2;
				if (want > MAX_GUESSED_ENTRY)
					return EFI_BUFFER_TOO_SMALL;
			}
			if (!buffer_.grow(buffersize_, want)) {
				report_error(u"Failed to read directory %s - %r\n", path_, EFI_OUT_OF_RESOURCES);
				return EFI_OUT_OF_RESOURCES;
			}
			buffersize_ = want;
			status = dir->Read(dir, &want, buffer_.get());
		}
		if (EFI_ERROR(status)) {
			report_error(u"Failed to read directory %s - %r\n", path_, status);
			return status;
		}
		*size = want;
		return EFI_SUCCESS;
	}

private:
	CHAR16 *path_;
	vorn::pool_ptr<void> buffer_;
	UINTN buffersize_ = 0;
};

// Hands each entry of `dir`, from where its reading stands, to `visit(entry, size)`
// until the directory ends or `visit` answers false. A read failure ends the walk with
// its status (reported by the reader).
template <typename Visit>
EFI_STATUS walk_directory(EFI_FILE_HANDLE dir, directory_reader *reader, Visit visit)
{
	for (;;) {
		UINTN size = 0;
		EFI_STATUS status = reader->next(dir, &size);
		if (EFI_ERROR(status))
			return status;
		if (size == 0 || !visit(reader->entry(), size))
			return EFI_SUCCESS;
	}
}

// The name of a directory entry that entry_named matched.
CHAR16 *entry_name(const void *entry)
{
	return reinterpret_cast<CHAR16 *>(static_cast<UINT8 *>(const_cast<void *>(entry)) +
					  offsetof(EFI_FILE_INFO, FileName));
}

EFI_STATUS open_directory(EFI_FILE_HANDLE root, file_handle *dir, CHAR16 *path)
{
	EFI_STATUS status = root->Open(root, dir->out(), path, EFI_FILE_MODE_READ, 0);
	if (EFI_ERROR(status)) {
		dir->forget();
		report_error(u"Failed to open %s - %r\n", path, status);
	}
	return status;
}

// Appends one signature list to user_cert; the old buffer stays whole on failure.
EFI_STATUS append_user_cert(const UINT8 *list, UINT32 size)
{
	UINT32 total = 0;
	if (!vorn::checked_add(mok_st.user_cert_size, size, &total))
		return EFI_OUT_OF_RESOURCES;
	UINT8 *grown = vorn::grow_pool(mok_st.user_cert, mok_st.user_cert_size, total);
	if (!grown)
		return EFI_OUT_OF_RESOURCES;
	CopyMem(grown + mok_st.user_cert_size, const_cast<UINT8 *>(list), size);
	mok_st.user_cert = grown;
	mok_st.user_cert_size = total;
	return EFI_SUCCESS;
}

} // namespace

void check_section_helper(const char *name, void **out, UINT32 *out_size, const EFI_IMAGE_SECTION_HEADER *Section,
			  void *data, UINT64 datasize, UINT32 min_size)
{
	if (std::memcmp(Section->Name, name, 8) != 0)
		return;
	if (Section->SizeOfRawData < min_size) {
		dprint(u"found and rejected %.*a bad size\n", 8, name);
		dprint(u"minsize: %d\n", static_cast<int>(min_size));
		dprint(u"rawsize: %d\n", static_cast<int>(Section->SizeOfRawData));
		return;
	}
	// The payload is read up to its raw size: all of it must be inside the file.
	void *payload = nullptr;
	if (vorn::range_in(datasize, Section->PointerToRawData, Section->SizeOfRawData))
		payload = ImageAddress(data, datasize, Section->PointerToRawData);
	*out = payload;
	*out_size = payload ? Section->SizeOfRawData : 0;
	if (payload)
		dprint(u"found %.*a\n", 8, name);
}

EFI_STATUS load_revocations_file(EFI_HANDLE image_handle, CHAR16 *PathName)
{
	(void)PathName; // read_image resolves the name against our own directory itself
	vorn::pool_ptr<CHAR16> path;
	vorn::pool_ptr<void> data;
	int datasize = 0;
	EFI_STATUS status = read_image(image_handle, W(REVOCATIONS), &path, &data, &datasize, ADDON_SIZE_MAX);
	if (EFI_ERROR(status))
		return status;

	image_context context{};
	status = verify_image(data.get(), static_cast<UINT32>(datasize), second_stage_st.vorn_li, &context);
	if (EFI_ERROR(status)) {
		dprint(u"revocations failed to verify\n");
		return status;
	}
	dprint(u"verified revocations\n");

	struct wanted {
		char name[8];
		UINT32 min_size;
		void *payload;
		UINT32 size;
	};
	wanted sections[] = {
		{{'.', 's', 'b', 'a', 't', 'a', 0, 0}, 19, nullptr, 0},
		{{'.', 's', 'b', 'a', 't', 'l', 0, 0}, 19, nullptr, 0},
		{{'.', 's', 's', 'p', 'v', 'a', 0, 0}, SSPVER_SIZE, nullptr, 0},
		{{'.', 's', 's', 'p', 's', 'a', 0, 0}, SSPSIG_SIZE, nullptr, 0},
		{{'.', 's', 's', 'p', 'v', 'l', 0, 0}, SSPVER_SIZE, nullptr, 0},
		{{'.', 's', 's', 'p', 's', 'l', 0, 0}, SSPSIG_SIZE, nullptr, 0},
	};
	for_each_section(data.get(), static_cast<UINT32>(datasize), context, [&](const EFI_IMAGE_SECTION_HEADER &sh) {
		dprint(u"checking section \"%c%c%c%c%c%c%c%c\"\n", sh.Name[0], sh.Name[1], sh.Name[2], sh.Name[3],
		       sh.Name[4], sh.Name[5], sh.Name[6], sh.Name[7]);
		for (wanted &w : sections)
			check_section_helper(w.name, &w.payload, &w.size, &sh, data.get(),
					     static_cast<UINT64>(datasize), w.min_size);
	});
	wanted &sbata = sections[0], &sbatl = sections[1];
	wanted &sspva = sections[2], &sspsa = sections[3], &sspvl = sections[4], &sspsl = sections[5];

	EFI_STATUS result = EFI_SUCCESS;
	if (sbata.payload && sbatl.payload) {
		dprint(u"attempting to update SBAT_LEVEL\n");
		vorn::pool_ptr<char> automatic = section_text(sbata.payload, sbata.size);
		vorn::pool_ptr<char> latest = section_text(sbatl.payload, sbatl.size);
		result = automatic && latest ? set_sbat_uefi_variable(automatic.get(), latest.get(), secure_mode)
					     : EFI_OUT_OF_RESOURCES;
	} else {
		dprint(u"no data for SBAT_LEVEL\n");
	}

	if ((sspva.payload && sspsa.payload) || (sspvl.payload && sspsl.payload)) {
		dprint(u"attempting to update SkuSiPolicy\n");
		result = set_ssp_uefi_variable(static_cast<UINT8 *>(sspva.payload), static_cast<UINT8 *>(sspsa.payload),
					       static_cast<UINT8 *>(sspvl.payload), static_cast<UINT8 *>(sspsl.payload),
					       secure_mode);
	} else {
		dprint(u"no data for SkuSiPolicy\n");
	}
	return result;
}

EFI_STATUS load_cert_file(EFI_HANDLE image_handle, CHAR16 *filename, CHAR16 *PathName)
{
	(void)PathName;
	vorn::pool_ptr<CHAR16> path;
	vorn::pool_ptr<void> data;
	int datasize = 0;
	EFI_STATUS status = read_image(image_handle, filename, &path, &data, &datasize, ADDON_SIZE_MAX);
	if (EFI_ERROR(status))
		return status;

	image_context context{};
	status = verify_image(data.get(), static_cast<UINT32>(datasize), second_stage_st.vorn_li, &context);
	if (EFI_ERROR(status))
		return status;

	static constexpr char db_name[8] = {'.', 'd', 'b', 0, 0, 0, 0, 0};
	status = EFI_SUCCESS;
	for_each_section(data.get(), static_cast<UINT32>(datasize), context, [&](const EFI_IMAGE_SECTION_HEADER &sh) {
		if (EFI_ERROR(status))
			return;
		void *payload = nullptr;
		UINT32 size = 0;
		check_section_helper(db_name, &payload, &size, &sh, data.get(), static_cast<UINT64>(datasize),
				     sizeof(EFI_SIGNATURE_LIST));
		if (!payload)
			return;
		// Only the first list of the section is taken, and only when it lies wholly
		// inside the section.
		EFI_SIGNATURE_LIST list;
		std::memcpy(&list, payload, sizeof(list));
		if (list.SignatureListSize < sizeof(EFI_SIGNATURE_LIST) || list.SignatureListSize > size) {
			dprint(u"%s: .db list of %u bytes does not fit its %u-byte section\n", filename,
			       list.SignatureListSize, size);
			return;
		}
		status = append_user_cert(static_cast<const UINT8 *>(payload), list.SignatureListSize);
	});
	return status;
}

EFI_STATUS load_unbundled_trust(EFI_HANDLE image_handle)
{
	// The add-ons are verified before the key state is imported: the owner's choice to
	// ignore db must already hold for them, or an add-on that only db vouches for
	// would extend the allow list the owner asked to narrow; and so must the owner's
	// revocations. Should those not be read (our own shortage), no add-on is taken.
	EFI_STATUS early = import_mok_early_state();
	if (EFI_ERROR(early)) {
		report_error(u"Could not read %s: %r\n", W(u"MokListX"), early);
		return early;
	}

	EFI_LOADED_IMAGE *li = nullptr;
	EFI_STATUS status = vorn::handle_protocol(image_handle, &li);
	if (EFI_ERROR(status)) {
		report_error(u"Unable to init protocol\n");
		return status;
	}

	vorn::pool_ptr<CHAR16> PathName;
	status = generate_path_from_image_path(li, W(u""), &PathName);
	if (EFI_ERROR(status))
		return status;

	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *drive = nullptr;
	status = vorn::handle_protocol(li->DeviceHandle, &drive);
	if (EFI_ERROR(status)) {
		dprint(u"Failed to find fs on local drive (netboot?): %r \n", status);
		// Fetched from the boot server like a second stage: only its .db list counts.
		// Outside secure mode nothing would verify it, and anyone on the network
		// could feed the owner's allow list: the disk's rule holds here too.
		if (secure_mode())
			load_cert_file(image_handle, W(REVOCATIONS), PathName.get());
		return status;
	}

	file_handle root;
	status = drive->OpenVolume(drive, root.out());
	if (EFI_ERROR(status)) {
		root.forget();
		report_error(u"Failed to open fs: %r\n", status);
		return status;
	}
	file_handle dir;
	status = open_directory(root.get(), &dir, PathName.get());
	if (EFI_ERROR(status))
		return status;

	if (!secure_mode())
		return EFI_SUCCESS;

	directory_reader reader(PathName.get());
	// First pass: the revocation add-on, so that it is applied before any certificate.
	status = walk_directory(dir.get(), &reader, [&](const void *entry, UINTN size) {
		if (!entry_named(entry, size, REVOCATIONS))
			return true;
		load_revocations_file(image_handle, PathName.get());
		return false;
	});
	if (EFI_ERROR(status))
		return status;
	status = open_directory(root.get(), &dir, PathName.get());
	if (EFI_ERROR(status))
		return status;

	// Second pass: every certificate add-on, in directory order.
	return walk_directory(dir.get(), &reader, [&](const void *entry, UINTN size) {
		if (entry_named(entry, size, CERTIFICATE))
			load_cert_file(image_handle, entry_name(entry), PathName.get());
		return true;
	});
}
