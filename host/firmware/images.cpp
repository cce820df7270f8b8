// SPDX-License-Identifier: BSD-2-Clause
// The stand-in's images: the loaded-image records (file path, device, load options) of
// the image handle and of further images, and the image services LoadImage,
// StartImage, Exit, UnloadImage and ExitBootServices, which record their calls so that
// code replacing them can be tested.

#include "host/firmware/internal.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace fw {
namespace {

using detail::DevicePathBytes;

// EFI_LOADED_IMAGE_DEVICE_PATH_PROTOCOL_GUID of the UEFI specification.
constexpr EFI_GUID loaded_image_device_path_guid = {
	0xbc62157e, 0x3e33, 0x4fec, {0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf}};

struct Image {
	EFI_HANDLE handle = nullptr;
	EFI_LOADED_IMAGE *record = nullptr; // the image handle's lives in firmware.cpp
	std::unique_ptr<EFI_LOADED_IMAGE> own_record;
	DevicePathBytes file_path; // what FilePath points at
	DevicePathBytes full_path; // the Loaded Image Device Path protocol
	std::vector<uint8_t> options;
	std::vector<uint8_t> contents; // ImageBase of a loaded image points here
	EFI_STATUS load_status = EFI_SUCCESS;
	bool started = false;
};

// Thrown by Exit to unwind to the StartImage that runs the exiting image.
struct ExitUnwind {
	EFI_HANDLE image;
	EFI_STATUS status;
};

struct ImageState {
	Image main;
	std::vector<std::unique_ptr<Image>> others;
	EFI_STATUS load_image_status = EFI_SUCCESS;
	EFI_STATUS start_image_status = EFI_SUCCESS;
	EFI_STATUS exit_status = EFI_SUCCESS;
	EFI_STATUS exit_boot_services_status = EFI_SUCCESS;
	std::function<EFI_STATUS(EFI_HANDLE)> program;
	std::vector<EFI_HANDLE> running; // images inside StartImage, innermost last
	bool exited_boot_services = false;
	std::vector<LoadImageCall> load_calls;
	std::vector<StartImageCall> start_calls;
	std::vector<ExitCall> exit_calls;
	std::vector<ExitBootServicesCall> ebs_calls;
};

ImageState *I = nullptr;

Image *image_of(EFI_HANDLE handle)
{
	if (handle && handle == I->main.handle)
		return &I->main;
	for (auto &img : I->others)
		if (img->handle == handle)
			return img.get();
	return nullptr;
}

// Nodes of FilePath: one for the whole path, or the directory and the file name apart.
DevicePathBytes file_path_nodes(const std::u16string &path, FilePathStyle style)
{
	DevicePathBytes nodes;
	size_t cut = path.rfind(u'\\');
	if (style == FilePathStyle::directory_and_file && cut != std::u16string::npos && cut > 0) {
		detail::append_file_node(nodes, path.substr(0, cut));
		detail::append_file_node(nodes, path.substr(cut + 1));
	} else {
		detail::append_file_node(nodes, path);
	}
	return nodes;
}

// The volume's device path followed by `nodes`, ended; just `nodes` without a volume.
DevicePathBytes whole_path(EFI_HANDLE device, const DevicePathBytes &nodes)
{
	DevicePathBytes path;
	if (device)
		if (auto *dp = static_cast<EFI_DEVICE_PATH *>(protocol_on(device, DevicePathProtocol))) {
			path = detail::device_path_bytes(dp);
			path.resize(path.size() - END_DEVICE_PATH_LENGTH);
		}
	path.insert(path.end(), nodes.begin(), nodes.end());
	detail::append_end_node(path);
	return path;
}

void set_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *iface)
{
	detail::Handle *h = detail::as_handle(handle);
	for (auto &[g, p] : h->protocols)
		if (guid_equal(g, guid)) {
			p = iface;
			return;
		}
	h->protocols.emplace_back(guid, iface);
}

void describe(Image &img, const std::u16string &path, EFI_HANDLE volume, FilePathStyle style)
{
	DevicePathBytes nodes = file_path_nodes(path, style);
	img.file_path = nodes;
	detail::append_end_node(img.file_path);
	img.full_path = whole_path(volume, nodes);
	img.record->DeviceHandle = volume;
	img.record->FilePath = reinterpret_cast<EFI_DEVICE_PATH *>(img.file_path.data());
	set_protocol(img.handle, loaded_image_device_path_guid, img.full_path.data());
}

Image &new_image(EFI_HANDLE parent)
{
	auto img = std::make_unique<Image>();
	img->own_record = std::make_unique<EFI_LOADED_IMAGE>();
	img->record = img->own_record.get();
	*img->record = EFI_LOADED_IMAGE{};
	img->record->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
	img->record->ParentHandle = parent;
	img->record->SystemTable = system_table();
	img->record->ImageCodeType = EfiLoaderCode;
	img->record->ImageDataType = EfiLoaderData;
	img->handle = nullptr;
	install_protocol(&img->handle, LoadedImageProtocol, img->record);
	I->others.push_back(std::move(img));
	return *I->others.back();
}

// The file-path nodes at `path`, joined as one backslash path; empty if any node is
// not a file path.
std::u16string file_name_of(const uint8_t *p)
{
	std::u16string name;
	while (p[0] != END_DEVICE_PATH_TYPE) {
		size_t length = p[2] | (static_cast<size_t>(p[3]) << 8);
		if (p[0] != MEDIA_DEVICE_PATH || p[1] != MEDIA_FILEPATH_DP || length < 4)
			return {};
		std::u16string part;
		for (size_t i = 4; i + 1 < length; i += 2) {
			char16_t c = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
			if (!c)
				break;
			part += c;
		}
		if (!name.empty() && name.back() != u'\\' && (part.empty() || part.front() != u'\\'))
			name += u'\\';
		name += part;
		p += length;
	}
	return name;
}

// ---- Image services ---------------------------------------------------------------------------

EFI_STATUS EFIAPI load_image(BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH *path, VOID *source,
			     UINTN source_size, EFI_HANDLE *out)
{
	LoadImageCall call{boot_policy != FALSE, parent, detail::device_path_bytes(path), {}, source != nullptr,
			   EFI_SUCCESS,          nullptr};
	auto finish = [&](EFI_STATUS status) {
		call.status = status;
		I->load_calls.push_back(call);
		return status;
	};
	if (!out || !image_of(parent))
		return finish(EFI_INVALID_PARAMETER);
	if (!source && !path)
		return finish(EFI_NOT_FOUND);

	EFI_HANDLE device = nullptr;
	const uint8_t *rest = nullptr;
	if (path) {
		EFI_DEVICE_PATH *remaining = path;
		if (detail::boot_services().LocateDevicePath(&DevicePathProtocol, &remaining, &device) != EFI_SUCCESS)
			device = nullptr, remaining = path;
		rest = reinterpret_cast<const uint8_t *>(remaining);
	}
	if (source) {
		auto *b = static_cast<const uint8_t *>(source);
		call.source.assign(b, b + source_size);
	} else {
		// Without a buffer the file comes from the volume the path leads to.
		std::u16string name = rest ? file_name_of(rest) : std::u16string();
		if (!device || !protocol_on(device, FileSystemProtocol) || name.empty())
			return finish(EFI_NOT_FOUND);
		auto data = volume_file(device, name);
		if (!data)
			return finish(EFI_NOT_FOUND);
		call.source = *data;
	}
	EFI_STATUS status = I->load_image_status;
	// An image refused by the platform's verification still gets a handle (UEFI:
	// EFI_SECURITY_VIOLATION); it cannot be started. Other failures give none.
	if (status != EFI_SUCCESS && status != EFI_SECURITY_VIOLATION)
		return finish(status);

	Image &img = new_image(parent);
	img.contents = call.source;
	img.load_status = status;
	img.record->DeviceHandle = device;
	if (rest) {
		const uint8_t *p = rest;
		while (p[0] != END_DEVICE_PATH_TYPE)
			p += p[2] | (static_cast<size_t>(p[3]) << 8);
		img.file_path.assign(rest, p);
		detail::append_end_node(img.file_path);
		img.record->FilePath = reinterpret_cast<EFI_DEVICE_PATH *>(img.file_path.data());
		img.full_path = call.device_path;
		set_protocol(img.handle, loaded_image_device_path_guid, img.full_path.data());
	}
	img.record->ImageBase = img.contents.empty() ? nullptr : img.contents.data();
	img.record->ImageSize = img.contents.size();
	*out = img.handle;
	call.image = img.handle;
	return finish(status);
}

EFI_STATUS EFIAPI start_image(EFI_HANDLE handle, UINTN *exit_data_size, CHAR16 **exit_data)
{
	// Recorded on entry: the image may end the scenario (ResetSystem, Exit) before
	// StartImage returns.
	size_t index = I->start_calls.size();
	I->start_calls.push_back({handle, EFI_NOT_STARTED});
	auto finish = [&](EFI_STATUS status) {
		I->start_calls[index].status = status;
		return status;
	};
	if (exit_data_size)
		*exit_data_size = 0;
	if (exit_data)
		*exit_data = nullptr;
	Image *img = image_of(handle);
	// The running image (the image handle itself) cannot be started again.
	if (!img || img == &I->main || img->started)
		return finish(EFI_INVALID_PARAMETER);
	if (img->load_status != EFI_SUCCESS)
		return finish(img->load_status);
	if (I->start_image_status != EFI_SUCCESS)
		return finish(I->start_image_status);
	img->started = true;
	if (!I->program)
		return finish(EFI_SUCCESS);
	I->running.push_back(handle);
	EFI_STATUS status;
	try {
		status = I->program(handle);
	} catch (const ExitUnwind &e) {
		if (e.image != handle) {
			I->running.pop_back();
			throw;
		}
		status = e.status;
	} catch (...) {
		I->running.pop_back();
		throw;
	}
	I->running.pop_back();
	return finish(status);
}

EFI_STATUS EFIAPI exit_image(EFI_HANDLE handle, EFI_STATUS exit_status, UINTN data_size, CHAR16 *data)
{
	ExitCall call{handle, exit_status, {}};
	if (data && data_size) {
		for (UINTN i = 0; i < data_size / sizeof(CHAR16) && data[i]; i++)
			call.exit_data += static_cast<char16_t>(data[i]);
	}
	I->exit_calls.push_back(call);
	if (I->exit_status != EFI_SUCCESS)
		return I->exit_status;
	// Exit data is pool memory that the caller of StartImage would free; nobody here
	// looks at it, so it is released now.
	if (data)
		original_boot_services().FreePool(data);
	if (std::find(I->running.begin(), I->running.end(), handle) != I->running.end())
		throw ExitUnwind{handle, exit_status};
	throw ImageExited{handle, exit_status};
}

EFI_STATUS EFIAPI unload_image(EFI_HANDLE handle)
{
	Image *img = image_of(handle);
	if (!img || img == &I->main)
		return EFI_INVALID_PARAMETER;
	// Removing the last protocol removes the handle; the record goes with the image.
	auto protocols = detail::as_handle(handle)->protocols;
	for (auto &[guid, iface] : protocols)
		detail::boot_services().UninstallProtocolInterface(handle, &guid, iface);
	auto it = std::find_if(I->others.begin(), I->others.end(), [&](auto &p) { return p.get() == img; });
	I->others.erase(it);
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE handle, UINTN map_key)
{
	EFI_STATUS status = I->exit_boot_services_status;
	if (status == EFI_SUCCESS && map_key != memory_map_key())
		status = EFI_INVALID_PARAMETER;
	if (status == EFI_SUCCESS)
		I->exited_boot_services = true;
	I->ebs_calls.push_back({handle, map_key, status});
	return status;
}

void reset_images()
{
	delete I;
	I = new ImageState();
	I->main.handle = image_handle();
	I->main.record = loaded_image();
	auto &bs = detail::boot_services();
	bs.LoadImage = load_image;
	bs.StartImage = start_image;
	bs.Exit = exit_image;
	bs.UnloadImage = unload_image;
	bs.ExitBootServices = exit_boot_services;
}

detail::ResetHook reset_hook(reset_images);

} // namespace

// ---- The public face ------------------------------------------------------------------------

void set_image_path(const std::u16string &path, EFI_HANDLE volume, FilePathStyle style)
{
	describe(I->main, path, volume, style);
}

void set_load_options(const std::vector<uint8_t> &options)
{
	I->main.options = options;
	I->main.record->LoadOptions = I->main.options.empty() ? nullptr : I->main.options.data();
	I->main.record->LoadOptionsSize = static_cast<UINT32>(options.size());
}

void set_load_options(const std::u16string &text, bool terminate)
{
	std::vector<uint8_t> bytes((text.size() + (terminate ? 1 : 0)) * 2, 0);
	std::memcpy(bytes.data(), text.data(), text.size() * 2);
	set_load_options(bytes);
}

std::vector<uint8_t> load_options_bytes()
{
	auto *p = static_cast<const uint8_t *>(I->main.record->LoadOptions);
	if (!p)
		return {};
	return std::vector<uint8_t>(p, p + I->main.record->LoadOptionsSize);
}

void set_image_base(void *base, UINT64 size)
{
	I->main.record->ImageBase = base;
	I->main.record->ImageSize = size;
}

EFI_HANDLE add_image(const std::u16string &path, EFI_HANDLE volume, FilePathStyle style)
{
	Image &img = new_image(image_handle());
	describe(img, path, volume, style);
	return img.handle;
}

EFI_LOADED_IMAGE *loaded_image_of(EFI_HANDLE image)
{
	Image *img = image_of(image);
	return img ? img->record : nullptr;
}

void set_load_image_status(EFI_STATUS status) { I->load_image_status = status; }
void set_start_image_status(EFI_STATUS status) { I->start_image_status = status; }
void on_start_image(std::function<EFI_STATUS(EFI_HANDLE)> program) { I->program = std::move(program); }
void set_exit_status(EFI_STATUS status) { I->exit_status = status; }
void set_exit_boot_services_status(EFI_STATUS status) { I->exit_boot_services_status = status; }
bool boot_services_exited() { return I->exited_boot_services; }
const std::vector<LoadImageCall> &load_image_calls() { return I->load_calls; }
const std::vector<StartImageCall> &start_image_calls() { return I->start_calls; }
const std::vector<ExitCall> &exit_calls() { return I->exit_calls; }
const std::vector<ExitBootServicesCall> &exit_boot_services_calls() { return I->ebs_calls; }

} // namespace fw
