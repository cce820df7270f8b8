// SPDX-License-Identifier: BSD-2-Clause
// Typed protocol lookup: protocol_guid<T> names the GUID of protocol type T, so a
// lookup cannot pair a GUID with the wrong interface type. The lookups return the
// firmware's status unchanged and write the interface it handed back; protocol
// pointers are borrowed from the firmware and never released.
#pragma once

#include "base/efi.h"

namespace vorn {

template <typename T>
struct protocol_guid;

// Names `guid` as the GUID of `type`; used at namespace scope, outside any namespace.
#define VORN_PROTOCOL_GUID(type, guid)                  \
	template <>                                     \
	struct vorn::protocol_guid<type> {              \
		static constexpr EFI_GUID value = guid; \
	}

// The interface of T on `handle`.
template <typename T>
EFI_STATUS handle_protocol(EFI_HANDLE handle, T **out)
{
	EFI_GUID guid = protocol_guid<T>::value;
	return BS->HandleProtocol(handle, &guid, reinterpret_cast<void **>(out));
}

// The interface of T on `handle`, opened for `agent` (OpenProtocol).
template <typename T>
EFI_STATUS open_protocol(EFI_HANDLE handle, T **out, EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes)
{
	EFI_GUID guid = protocol_guid<T>::value;
	return BS->OpenProtocol(handle, &guid, reinterpret_cast<void **>(out), agent, controller, attributes);
}

// The first interface of T the firmware knows of (LocateProtocol), through the boot
// services given; before the library is set up the caller passes the system table's.
template <typename T>
EFI_STATUS locate_protocol(T **out, EFI_BOOT_SERVICES *bs = BS)
{
	EFI_GUID guid = protocol_guid<T>::value;
	return bs->LocateProtocol(&guid, nullptr, reinterpret_cast<void **>(out));
}

// The same through the library's search over the handles that carry T.
template <typename T>
EFI_STATUS lib_locate_protocol(T **out)
{
	EFI_GUID guid = protocol_guid<T>::value;
	return LibLocateProtocol(&guid, reinterpret_cast<void **>(out));
}

} // namespace vorn

// The firmware protocols of gnu-efi's headers that vorn looks up.
VORN_PROTOCOL_GUID(EFI_LOADED_IMAGE, EFI_LOADED_IMAGE_PROTOCOL_GUID);
VORN_PROTOCOL_GUID(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID);
VORN_PROTOCOL_GUID(EFI_DEVICE_PATH, EFI_DEVICE_PATH_PROTOCOL_GUID);
VORN_PROTOCOL_GUID(EFI_PXE_BASE_CODE_PROTOCOL, EFI_PXE_BASE_CODE_PROTOCOL_GUID);
VORN_PROTOCOL_GUID(EFI_GRAPHICS_OUTPUT_PROTOCOL, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID);
VORN_PROTOCOL_GUID(EFI_RNG_PROTOCOL, EFI_RNG_PROTOCOL_GUID);
