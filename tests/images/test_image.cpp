// SPDX-License-Identifier: BSD-2-Clause
// Console markers, files and preset variables for the test programs (see test_image.h).
#include "test_image.h"

namespace test_image {

EFI_LOADED_IMAGE *loaded_image(EFI_HANDLE image)
{
	EFI_GUID guid = LOADED_IMAGE_PROTOCOL;
	EFI_LOADED_IMAGE *li = nullptr;
	EFI_STATUS status = BS->HandleProtocol(image, &guid, reinterpret_cast<void **>(&li));
	if (EFI_ERROR(status)) {
		Print(W(u"test image: no loaded-image record: %r\n"), status);
		return nullptr;
	}
	return li;
}

// Each unit may grow to two characters, so the buffer is sized for the worst case plus a
// terminator. Units A, 0, 0 reserve 7 characters; the loop writes 1 + 2 + 2 = 5 and the terminator
// lands at index 5.
CHAR16 *options_text(const EFI_LOADED_IMAGE *li)
{
	// Null options count as zero units, so the loop never reads through the null pointer and the
	// result is an empty string. The division drops an odd trailing byte.
	UINTN units = li->LoadOptions ? li->LoadOptionsSize / 2 : 0;
	auto *text = static_cast<CHAR16 *>(AllocatePool((units * 2 + 1) * sizeof(CHAR16)));
	if (!text)
		return nullptr;
	const auto *in = static_cast<const UINT8 *>(li->LoadOptions);
	UINTN at = 0;
	for (UINTN i = 0; i < units; i++) {
		// The options need not be aligned; read each unit byte by byte.
		CHAR16 c = static_cast<CHAR16>(in[2 * i] | (in[2 * i + 1] << 8));
		if (c == 0) {
			text[at++] = L'\\';
			text[at++] = L'0';
		} else {
			text[at++] = c;
		}
	}
	text[at] = 0;
	return text;
}

void print_options(const char16_t *marker, const EFI_LOADED_IMAGE *li)
{
	CHAR16 *text = options_text(li);
	// The size is the raw byte count, so an odd length still shows here although the text leaves
	// out the last byte. A failed allocation prints as a question mark.
	Print(W(u"%s: options=<%s> size=%u\n"), W(marker), text ? text : W(u"?"),
	      li->LoadOptions ? li->LoadOptionsSize : 0);
	if (text)
		FreePool(text);
}

namespace {

// On success the caller owns the root handle and must close it.
EFI_STATUS open_root(EFI_HANDLE device, EFI_FILE_HANDLE *root)
{
	EFI_GUID guid = SIMPLE_FILE_SYSTEM_PROTOCOL;
	EFI_FILE_IO_INTERFACE *fs = nullptr;
	EFI_STATUS status = BS->HandleProtocol(device, &guid, reinterpret_cast<void **>(&fs));
	if (EFI_ERROR(status))
		return status;
	return fs->OpenVolume(fs, root);
}

} // namespace

EFI_STATUS read_file(EFI_HANDLE device, const CHAR16 *path, UINT8 **data, UINTN *size)
{
	*data = nullptr;
	*size = 0;
	EFI_FILE_HANDLE root = nullptr, file = nullptr;
	EFI_STATUS status = open_root(device, &root);
	if (EFI_ERROR(status))
		return status;
	status = root->Open(root, &file, const_cast<CHAR16 *>(path), EFI_FILE_MODE_READ, 0);
	// An open file does not depend on the root handle, so closing the root here covers both
	// success and failure.
	root->Close(root);
	if (EFI_ERROR(status))
		return status;
	EFI_FILE_INFO *info = LibFileInfo(file);
	if (!info) {
		file->Close(file);
		return EFI_DEVICE_ERROR;
	}
	UINTN want = info->FileSize;
	FreePool(info);
	// The extra byte holds the terminator and keeps the request non-zero for an empty file.
	auto *buffer = static_cast<UINT8 *>(AllocatePool(want + 1));
	if (!buffer) {
		file->Close(file);
		return EFI_OUT_OF_RESOURCES;
	}
	// Read takes the capacity in this variable and returns the count actually read, so the
	// terminator and the reported size follow it, not the file information.
	UINTN got = want;
	status = file->Read(file, &got, buffer);
	file->Close(file);
	if (EFI_ERROR(status)) {
		FreePool(buffer);
		return status;
	}
	buffer[got] = 0;
	*data = buffer;
	*size = got;
	return EFI_SUCCESS;
}

EFI_STATUS write_file(EFI_HANDLE device, const CHAR16 *path, const void *data, UINTN size)
{
	EFI_FILE_HANDLE root = nullptr, file = nullptr;
	EFI_STATUS status = open_root(device, &root);
	if (EFI_ERROR(status))
		return status;
	CHAR16 *name = const_cast<CHAR16 *>(path);
	// Replace, not overwrite in place: a shorter log must not keep an older tail.
	if (!EFI_ERROR(root->Open(root, &file, name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE, 0)))
		file->Delete(file);
	// Delete also closes its handle, so the variable is free to take the new one.
	status = root->Open(root, &file, name, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE, 0);
	root->Close(root);
	if (EFI_ERROR(status))
		return status;
	UINTN written = size;
	status = file->Write(file, &written, const_cast<void *>(data));
	// A short write without an error status still counts as failure.
	if (!EFI_ERROR(status) && written != size)
		status = EFI_VOLUME_FULL;
	// Close runs whatever the write returned; its own status is reported only when the write
	// succeeded.
	EFI_STATUS closed = file->Close(file);
	return EFI_ERROR(status) ? status : closed;
}

EFI_STATUS status_from_variable(const char16_t *name, EFI_STATUS fallback)
{
	EFI_GUID guid = TEST_GUID;
	UINT8 value = 0;
	UINTN size = sizeof(value);
	EFI_STATUS status = RT->GetVariable(W(name), &guid, nullptr, &size, &value);
	// A value longer than one byte makes GetVariable fail with a too-small buffer, so it also
	// yields the fallback.
	if (EFI_ERROR(status) || size != 1)
		return fallback;
	// EFIERR sets the top bit: a stored 5 becomes EFI_BUFFER_TOO_SMALL.
	return value == 0 ? EFI_SUCCESS : EFIERR(value);
}

#if defined(__x86_64__)
void serial_print(const char *text)
{
	// The wait for each character is bounded, so a port that never reports ready cannot hang the
	// program; the byte is then sent anyway.
	constexpr UINT16 port = 0x3f8;
	for (; *text; text++) {
		// Wait until the transmit holding register is empty (line status bit 5).
		for (int spin = 0; spin < 100000; spin++) {
			UINT8 lsr;
			asm volatile("inb %1, %0" : "=a"(lsr) : "Nd"(static_cast<UINT16>(port + 5)));
			if (lsr & 0x20)
				break;
		}
		asm volatile("outb %0, %1" : : "a"(static_cast<UINT8>(*text)), "Nd"(port));
	}
}
#elif defined(__aarch64__)
// QEMU's virt machine: a PL011 UART at 0x09000000, which the firmware leaves mapped.
void serial_print(const char *text)
{
	volatile UINT32 *const data = reinterpret_cast<volatile UINT32 *>(0x09000000);
	// The pointer counts 32-bit words, so byte offset 0x18 becomes index 6.
	volatile UINT32 *const flags = data + 0x18 / 4;
	for (; *text; text++) {
		// Wait while the transmit FIFO is full (flag register bit 5).
		for (int spin = 0; spin < 100000 && (*flags & 0x20); spin++)
			;
		*data = static_cast<UINT8>(*text);
	}
}
#endif

EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN key_offset)
{
	UINTN size = 0, key = 0, descriptor_size = 0;
	UINT32 version = 0;
	// This call is meant to fail: with a zero size it only reports the space and descriptor size
	// needed.
	EFI_STATUS status = BS->GetMemoryMap(&size, nullptr, &key, &descriptor_size, &version);
	if (status != EFI_BUFFER_TOO_SMALL)
		return status;
	// Room for the descriptors the allocation itself adds.
	size += 8 * descriptor_size;
	auto *map = static_cast<EFI_MEMORY_DESCRIPTOR *>(AllocatePool(size));
	if (!map)
		return EFI_OUT_OF_RESOURCES;
	// The key matches the map only until the next allocation or free, so nothing may come between
	// this call and ExitBootServices, not even a Print.
	status = BS->GetMemoryMap(&size, map, &key, &descriptor_size, &version);
	if (EFI_ERROR(status)) {
		FreePool(map);
		return status;
	}
	// On success the pool services are gone, so the map is deliberately left allocated.
	status = BS->ExitBootServices(image, key + key_offset);
	if (EFI_ERROR(status))
		FreePool(map);
	return status;
}

void report_after_exit_and_power_off(const char *what, EFI_STATUS status)
{
	serial_print(what);
	serial_print(": ExitBootServices: ");
	// Print and its status formatting need boot services, so only fixed strings go out here.
	serial_print(EFI_ERROR(status) ? "failed" : "Success");
	serial_print("\r\n");
	RT->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
	// Keeps the noreturn promise should ResetSystem come back.
	for (;;)
		asm volatile(VORN_ARCH_SPIN_HINT);
}

} // namespace test_image
