// SPDX-License-Identifier: BSD-2-Clause
// Firmware with a smaller variable limit, for the QEMU scenarios: started as the
// removable-media program, it makes QueryVariableInfo report at most the maximum variable
// size the scenario preset in "MaxVariableSize" (u64 LE, test GUID), then loads and
// starts \EFI\BOOT\vornx64.efi beside it through the firmware (which verifies it as
// usual) and returns its status. OVMF takes volatile variables of up to 256 KiB, more
// than its non-volatile store can hold in one key list; this lets a key list that fits in
// the store still be too large for one runtime mirror. Everything else is the
// firmware's: the variables are written by OVMF's own variable service.
#include "test_image.h"

asm(".section .sbat, \"a\"\n"
    ".ascii \"sbat,1,SBAT Version,sbat,1,-\\n\"\n"
    ".ascii \"vorn-test-varlimit,1,vorn tests,vorn-test-varlimit,1,-\\n\"\n"
    ".previous\n");

namespace {

constexpr char16_t MARKER[] = u"vorn-test-varlimit";
constexpr char16_t VORN_PATH[] = u"\\EFI\\BOOT\\vornx64.efi";

EFI_QUERY_VARIABLE_INFO firmware_query = nullptr;
UINT64 limit = 0;

// This program's code stays loaded while vorn runs: it only returns after vorn did.
EFI_STATUS EFIAPI limited_query(UINT32 attributes, UINT64 *max_storage, UINT64 *remaining, UINT64 *max_variable)
{
	EFI_STATUS status = firmware_query(attributes, max_storage, remaining, max_variable);
	if (!EFI_ERROR(status) && max_variable && *max_variable > limit)
		*max_variable = limit;
	return status;
}

void set_query(EFI_QUERY_VARIABLE_INFO query)
{
	RT->QueryVariableInfo = query;
	RT->Hdr.CRC32 = 0;
	UINT32 crc = 0;
	if (!EFI_ERROR(BS->CalculateCrc32(RT, RT->Hdr.HeaderSize, &crc)))
		RT->Hdr.CRC32 = crc;
}

} // namespace

// gnu-efi's crt0 calls efi_main after self-relocation in the System V convention.
VORN_EXTERN_C EFI_STATUS efi_main(EFI_HANDLE image, EFI_SYSTEM_TABLE *systab)
{
	InitializeLib(image, systab);
	EFI_LOADED_IMAGE *li = test_image::loaded_image(image);
	if (!li)
		return EFI_LOAD_ERROR;
	EFI_GUID guid = test_image::TEST_GUID;
	UINTN size = sizeof(limit);
	EFI_STATUS status = RT->GetVariable(W(u"MaxVariableSize"), &guid, nullptr, &size, &limit);
	if (!EFI_ERROR(status) && size == sizeof(limit)) {
		firmware_query = RT->QueryVariableInfo;
		set_query(limited_query);
		Print(W(u"%s: maximum variable size limited to 0x%lx\n"), W(MARKER), limit);
	}

	EFI_DEVICE_PATH *path = FileDevicePath(li->DeviceHandle, W(VORN_PATH));
	EFI_HANDLE vorn = nullptr;
	status = path ? BS->LoadImage(FALSE, image, path, nullptr, 0, &vorn) : EFI_OUT_OF_RESOURCES;
	if (path)
		FreePool(path);
	if (!EFI_ERROR(status)) {
		status = BS->StartImage(vorn, nullptr, nullptr);
		Print(W(u"%s: %s returned %r\n"), W(MARKER), W(VORN_PATH), status);
	} else {
		Print(W(u"%s: cannot load %s: %r\n"), W(MARKER), W(VORN_PATH), status);
	}
	if (firmware_query)
		set_query(firmware_query);
	return status;
}
