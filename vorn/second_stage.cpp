// SPDX-License-Identifier: BSD-2-Clause
// Second-stage choice and start: which image we hand over to, reading it, and running
// it on our own image handle with our loaded-image record rewritten to describe it.

#include "vorn/second_stage.h"

#include "lib/boot_marks.h"
#include "lib/device_path.h"
#include "lib/errlog.h"
#include "mok/mok.h"
#include "net/httpboot.h"
#include "net/netboot.h"
#include "vorn/image.h"
#include "vorn/load-options.h"
#include "base/file_handle.h"
#include "base/pool.h"
#include "base/protocol.h"
#include "base/safe_math.h"
#include "vorn/policy.h"

#include <limits>
#include <utility>

namespace {

// Both backslashes belong to the text: the name is resolved against our own directory,
// where only its last component counts.
constexpr const char16_t *DEFAULT_LOADER = u"\\\\grub" VORN_ARCH_NAME ".efi";
constexpr const char16_t *RECOVERY_PROGRAM = u"\\rc" VORN_ARCH_NAME ".efi";
constexpr const char16_t *RECOVERY_MARKER = u"\\EFI\\BOOT\\rc" VORN_ARCH_NAME ".efi";

// The removable-media default program's own path begins with one of these. The "/"
// forms occur because the device-path text joins path nodes with "/".
constexpr const char16_t *REMOVABLE_PREFIXES[] = {
	u"\\EFI\\BOOT\\BOOT",
	u"\\EFI\\BOOT\\/BOOT",
	u"EFI\\BOOT\\BOOT",
	u"EFI\\BOOT\\/BOOT",
};

constexpr UINTN FALLBACK_PAUSE_US = 2000000;

// Opens the root directory of the file system on `device`. Each failure is reported
// with its own message (a format taking the status) and leaves `volume` empty.
EFI_STATUS open_volume(EFI_HANDLE device, vorn::file_handle *volume, const char16_t *no_file_system,
		       const char16_t *no_volume)
{
	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fio = nullptr;
	EFI_STATUS status = vorn::handle_protocol(device, &fio);
	if (EFI_ERROR(status)) {
		report_error(no_file_system, status);
		return status;
	}
	status = fio->OpenVolume(fio, volume->out());
	if (EFI_ERROR(status)) {
		volume->forget();
		report_error(no_volume, status);
	}
	return status;
}

// Fills a new pool buffer of *size bytes by `call(size, buffer)`. When the call answers
// EFI_BUFFER_TOO_SMALL it has set *size to what it needs, and it is made once more with
// a buffer of that size. Returns the call's status; when a buffer cannot be had, the
// failure is reported with `no_memory` and `buffer` is left empty.
template <typename T, typename Call>
EFI_STATUS read_with_retry(vorn::pool_ptr<T> *buffer, UINTN *size, const char16_t *no_memory, Call call)
{
	for (int attempt = 0;; attempt++) {
		buffer->reset(static_cast<T *>(AllocatePool(*size)));
		if (!*buffer) {
			report_error(no_memory);
			return EFI_OUT_OF_RESOURCES;
		}
		EFI_STATUS status = call(size, buffer->get());
		if (status != EFI_BUFFER_TOO_SMALL || attempt == 1)
			return status;
	}
}

// Whether we were started as the removable-media default program (\EFI\BOOT\BOOT*.EFI)
// and the recovery program's marker file is on our volume.
bool removable_media_rule_applies(EFI_HANDLE image_handle)
{
	EFI_LOADED_IMAGE *li = nullptr;
	EFI_STATUS status = vorn::handle_protocol(image_handle, &li);
	if (EFI_ERROR(status)) {
		report_error(u"Could not get image for boot" VORN_ARCH_NAME ".efi: %r\n", status);
		return false;
	}

	// A record without a file path (the program was loaded from a buffer) names no
	// removable-media default.
	if (!li->FilePath)
		return false;

	bool is_default_program = false;
	{
		vorn::pool_ptr<CHAR16> text(device_path_to_text(li->FilePath));
		if (!text)
			return false;
		for (const char16_t *prefix : REMOVABLE_PREFIXES) {
			if (StrnCaseCmp(text.get(), W(prefix), static_cast<int>(StrLen(W(prefix)))) == 0) {
				is_default_program = true;
				break;
			}
		}
		const UINTN len = StrLen(text.get());
		if (len <= 4 || StrCaseCmp(text.get() + len - 4, W(u".EFI")) != 0)
			is_default_program = false;
	}
	if (!is_default_program)
		return false;

	vorn::file_handle volume;
	if (EFI_ERROR(open_volume(li->DeviceHandle, &volume, u"Could not get fio for li->DeviceHandle: %r\n",
				  u"Could not open fio volume: %r\n")))
		return false;
	vorn::file_handle marker;
	status = volume.get()->Open(volume.get(), marker.out(), W(RECOVERY_MARKER), EFI_FILE_MODE_READ, 0);
	if (EFI_ERROR(status)) {
		marker.forget();
		return false;
	}
	return true;
}

// Reads the file at `path` on our own volume into a new pool buffer that *data owns.
// A file above `max_size` is not read: *data stays empty and *datasize is its size.
EFI_STATUS read_from_volume(CHAR16 *path, vorn::pool_ptr<void> *data, UINT64 *datasize, UINT64 max_size)
{
	dprint(u"attempting to load %s\n", path);

	vorn::file_handle volume;
	EFI_STATUS status = open_volume(second_stage_st.vorn_li->DeviceHandle, &volume, u"Failed to find fs: %r\n",
					u"Failed to open fs: %r\n");
	if (EFI_ERROR(status))
		return status;
	vorn::file_handle file;
	status = volume.get()->Open(volume.get(), file.out(), path, EFI_FILE_MODE_READ, 0);
	if (EFI_ERROR(status)) {
		file.forget();
		report_error(u"Failed to open %s - %r\n", path, status);
		return status;
	}

	// The UEFI file-information record with a one-character name.
	static_assert(sizeof(EFI_FILE_INFO) == 88);
	UINTN info_size = sizeof(EFI_FILE_INFO);
	vorn::pool_ptr<EFI_FILE_INFO> info;
	status = read_with_retry(&info, &info_size, u"Unable to allocate file info buffer\n",
				 [&](UINTN *size, EFI_FILE_INFO *buffer) {
					 return file.get()->GetInfo(file.get(), &GenericFileInfo, size, buffer);
				 });
	if (!info)
		return status; // no buffer could be had, which is reported
	if (EFI_ERROR(status)) {
		report_error(u"Unable to get file info: %r\n", status);
		return status;
	}

	// A file of 2 GiB or more, or above the caller's bound, is refused by the size
	// check of read_image; nothing of that size is allocated or read for it.
	if (info->FileSize > max_size) {
		data->reset();
		*datasize = info->FileSize;
		return EFI_SUCCESS;
	}

	UINTN buffersize = info->FileSize;
	vorn::pool_ptr<void> buffer;
	status = read_with_retry(&buffer, &buffersize, u"Unable to allocate file buffer\n",
				 [&](UINTN *size, void *into) { return file.get()->Read(file.get(), size, into); });
	if (!buffer)
		return status;
	if (EFI_ERROR(status)) {
		report_error(u"Unexpected return from initial read: %r, buffersize %x\n", status, buffersize);
		return status;
	}

	*data = std::move(buffer);
	*datasize = buffersize;
	return EFI_SUCCESS;
}

// Fetches ImagePath by TFTP: the name handed on is the path as given, not the one
// resolved on our volume.
EFI_STATUS read_by_tftp(EFI_HANDLE image_handle, CHAR16 *ImagePath, vorn::pool_ptr<void> *data, UINT64 *datasize,
			UINT64 max_size)
{
	vorn::pool_ptr<CHAR8> netbootname;
	EFI_STATUS status = str16_to_str8(ImagePath, netbootname.out());
	if (EFI_ERROR(status))
		return status;
	status = parseNetbootinfo(image_handle, netbootname.get());
	if (EFI_ERROR(status)) {
		report_error(u"Netboot parsing failed: %r\n", status);
		return EFI_PROTOCOL_ERROR;
	}
	netbootname.reset();
	status = FetchNetbootimage(image_handle, data, datasize, max_size);
	if (EFI_ERROR(status)) {
		report_error(u"Unable to fetch TFTP image: %r\n", status);
		return status;
	}
	return EFI_SUCCESS;
}

EFI_STATUS read_by_http(EFI_HANDLE image_handle, CHAR16 *ImagePath, vorn::pool_ptr<void> *data, UINT64 *datasize,
			UINT64 max_size)
{
	vorn::pool_ptr<CHAR8> netbootname;
	EFI_STATUS status = str16_to_str8(ImagePath, netbootname.out());
	if (EFI_ERROR(status))
		return status;
	status = httpboot_fetch_buffer(image_handle, data, datasize, netbootname.get(), max_size);
	if (EFI_ERROR(status)) {
		report_error(u"Unable to fetch HTTP image %a: %r\n", netbootname.get(), status);
		return status;
	}
	return EFI_SUCCESS;
}

} // namespace

EFI_STATUS str16_to_str8(const CHAR16 *str16, CHAR8 **str8)
{
	// Read bytewise: str16 may be second_stage, which can sit at an odd address.
	const auto *in = reinterpret_cast<const UINT8 *>(str16);
	UINTN len = 0;
	while (vorn::load_le16(in + 2 * len))
		len++;
	auto *out = static_cast<CHAR8 *>(AllocatePool(len + 2));
	*str8 = out;
	if (!out)
		return EFI_OUT_OF_RESOURCES;
	for (UINTN i = 0; i < len; i++)
		out[i] = static_cast<CHAR8>(in[2 * i]);
	out[len] = '\0';
	return EFI_SUCCESS;
}

EFI_STATUS set_second_stage(EFI_HANDLE image_handle)
{
	second_stage_st.second_stage = W(DEFAULT_LOADER);
	second_stage_st.load_options = nullptr;
	second_stage_st.load_options_size = 0;

	EFI_LOADED_IMAGE *li = nullptr;
	EFI_STATUS status = vorn::handle_protocol(image_handle, &li);
	if (EFI_ERROR(status)) {
		report_error(u"Failed to get load options: %r\n", status);
		return status;
	}
	status = parse_load_options(li);
	if (EFI_ERROR(status)) {
		report_error(u"Failed to get load options: %r\n", status);
		return status;
	}
	return EFI_SUCCESS;
}

EFI_STATUS read_image(EFI_HANDLE image_handle, CHAR16 *ImagePath, vorn::pool_ptr<CHAR16> *PathName,
		      vorn::pool_ptr<void> *data, int *datasize, UINT64 max_size)
{
	if (max_size > READ_IMAGE_MAX)
		max_size = READ_IMAGE_MAX;
	PathName->reset();
	data->reset();
	*datasize = 0;

	EFI_STATUS status = vorn::handle_protocol(image_handle, &second_stage_st.vorn_li);
	if (EFI_ERROR(status)) {
		report_error(u"Unable to init protocol\n");
		return status;
	}

	vorn::pool_ptr<CHAR16> path;
	status = generate_path_from_image_path(second_stage_st.vorn_li, ImagePath, &path);
	if (EFI_ERROR(status)) {
		report_error(u"Unable to generate path %s: %r\n", ImagePath, status);
		return status;
	}

	vorn::pool_ptr<void> buffer;
	UINT64 size = 0;
	if (findNetboot(second_stage_st.vorn_li->DeviceHandle)) {
		status = read_by_tftp(image_handle, ImagePath, &buffer, &size, max_size);
	} else if (find_httpboot(second_stage_st.vorn_li->DeviceHandle)) {
		status = read_by_http(image_handle, ImagePath, &buffer, &size, max_size);
	} else {
		status = read_from_volume(path.get(), &buffer, &size, max_size);
		if (EFI_ERROR(status)) {
			report_error(u"Failed to load image %s: %r\n", path.get(), status);
			PrintErrors();
			ClearErrors();
		}
	}
	if (EFI_ERROR(status))
		return status;

	// The size is handed on as a signed 32-bit number: 2 GiB and more cannot be.
	if (size > max_size)
		return EFI_INVALID_PARAMETER;

	*PathName = std::move(path);
	*data = std::move(buffer);
	*datasize = static_cast<int>(size);
	return EFI_SUCCESS;
}

void restore_loaded_image()
{
	if (!second_stage_st.loaded_image_replaced || !second_stage_st.vorn_li)
		return;
	if (second_stage_st.vorn_li->FilePath)
		FreePool(second_stage_st.vorn_li->FilePath);
	CopyMem(second_stage_st.vorn_li, &second_stage_st.vorn_li_bak, sizeof(second_stage_st.vorn_li_bak));
	second_stage_st.loaded_image_replaced = false;
}

EFI_STATUS load_second_stage(EFI_HANDLE image_handle, CHAR16 *ImagePath, EFI_IMAGE_ENTRY_POINT *entry_point)
{
	*entry_point = nullptr;
	vorn::pool_ptr<CHAR16> PathName;
	vorn::pool_ptr<void> data;
	int datasize = 0;
	boot_mark(u"second stage: read start");
	EFI_STATUS status = read_image(image_handle, ImagePath, &PathName, &data, &datasize);
	if (EFI_ERROR(status))
		return status;
	boot_mark(u"second stage: read");

	CopyMem(&second_stage_st.vorn_li_bak, second_stage_st.vorn_li, sizeof(second_stage_st.vorn_li_bak));
	second_stage_st.loaded_image_replaced = true;

	// The second stage runs on our handle: its record names the file it came from.
	second_stage_st.vorn_li->FilePath = FileDevicePath(nullptr, PathName.get());
	if (!second_stage_st.vorn_li->FilePath) {
		report_error(u"Unable to update loaded image file path\n");
		return EFI_OUT_OF_RESOURCES;
	}
	EFI_PHYSICAL_ADDRESS alloc_address = 0;
	UINTN alloc_pages = 0;
	status = handle_image(data.get(), static_cast<UINT32>(datasize), second_stage_st.vorn_li, entry_point,
			      &alloc_address, &alloc_pages);
	if (EFI_ERROR(status)) {
		report_error(u"Failed to load image: %r\n", status);
		PrintErrors();
		ClearErrors();
	}
	// On success the pages stay allocated: the image may leave code or data behind that
	// is still in use after it returns (protocols, configuration tables).
	return status;
}

EFI_STATUS start_image(EFI_HANDLE image_handle, CHAR16 *ImagePath)
{
	EFI_IMAGE_ENTRY_POINT entry_point = nullptr;
	EFI_STATUS status = load_second_stage(image_handle, ImagePath, &entry_point);
	if (!EFI_ERROR(status)) {
		policy_st.loader_is_participating = 0;
		boot_mark(u"second stage: started");
		status = entry_point(image_handle, ST);
	}
	restore_loaded_image();
	return status;
}

CHAR16 *chosen_second_stage(EFI_HANDLE image_handle, bool *use_recovery)
{
	*use_recovery = removable_media_rule_applies(image_handle);
	return *use_recovery ? W(RECOVERY_PROGRAM)
			     : (second_stage_st.second_stage ? second_stage_st.second_stage : W(DEFAULT_LOADER));
}

EFI_STATUS init_grub(EFI_HANDLE image_handle)
{
	bool use_recovery = false;
	CHAR16 *path = chosen_second_stage(image_handle, &use_recovery);

	EFI_STATUS status = start_image(image_handle, path);

	if (status == EFI_SECURITY_VIOLATION || status == EFI_ACCESS_DENIED) {
		// Refused: let the machine owner enrol a key, then try once more.
		status = start_image(image_handle, W(KEYWARDEN));
		if (EFI_ERROR(status)) {
			console_print(W(u"start_image() returned %r\n"), status);
			usleep(FALLBACK_PAUSE_US);
			return status;
		}
		status = start_image(image_handle, path);
	}

	if (!use_recovery && (status == EFI_INVALID_PARAMETER || status == EFI_NOT_FOUND)) {
		console_print(W(u"start_image() returned %r, falling back to default loader\n"), status);
		usleep(FALLBACK_PAUSE_US);
		second_stage_st.load_options = nullptr;
		second_stage_st.load_options_size = 0;
		status = start_image(image_handle, W(DEFAULT_LOADER));
	}

	if (EFI_ERROR(status)) {
		console_print(W(u"start_image() returned %r\n"), status);
		usleep(FALLBACK_PAUSE_US);
	}
	return status;
}
