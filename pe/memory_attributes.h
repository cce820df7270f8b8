// SPDX-License-Identifier: BSD-2-Clause
// Page protections through the UEFI Memory Attribute protocol (UEFI 2.10): the system's
// own read/write/execute bits, their translation to and from the protocol's attributes,
// and changes to page-aligned ranges. Without the protocol nothing changes and nothing
// fails; a refused change is handed back to the caller.
#pragma once

#include "base/efi.h"
#include "base/protocol.h"

// EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, f4560cf6-40ec-4b4a-a192-bf1d57d0b189.
#define EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID                                                     \
	{                                                                                      \
		0xf4560cf6, 0x40ec, 0x4b4a, { 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89 } \
	}

// gnu-efi has read-protect and execute-protect; read-only came with UEFI 2.5.
#ifndef EFI_MEMORY_RO
#define EFI_MEMORY_RO 0x0000000000020000ULL
#endif

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
						      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 *Attributes);
typedef EFI_STATUS(EFIAPI *EFI_SET_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
						      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLEAR_MEMORY_ATTRIBUTES)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
							EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
							UINT64 Attributes);

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
	EFI_GET_MEMORY_ATTRIBUTES GetMemoryAttributes;
	EFI_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
	EFI_CLEAR_MEMORY_ATTRIBUTES ClearMemoryAttributes;
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 24);
VORN_PROTOCOL_GUID(EFI_MEMORY_ATTRIBUTE_PROTOCOL, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID);

// The system's protection bits.
inline constexpr UINT64 MEM_ATTR_R = 4;
inline constexpr UINT64 MEM_ATTR_W = 2;
inline constexpr UINT64 MEM_ATTR_X = 1;

// The UEFI attributes that express `attrs` (system bits): read-only unless writable,
// execute-protect unless executable, read-protect unless readable.
UINT64 vorn_mem_attrs_to_uefi_mem_attrs(UINT64 attrs);

// The present protection of [addr, addr + size) as system bits in *attrs. Success with
// *attrs untouched when the protocol is absent or the range is not page-aligned;
// otherwise the protocol's status.
EFI_STATUS get_mem_attrs(UINTN addr, UINTN size, UINT64 *attrs);

// Sets then clears protections (system bits) on a page-aligned range. No protocol or
// an unaligned range changes nothing and returns EFI_SUCCESS. A Set or Clear call the
// firmware refuses leaves a debug line and its status is returned (after a refused
// Set the range is left as it was); the caller decides what the refusal means.
EFI_STATUS update_mem_attrs(UINTN addr, UINT64 size, UINT64 set_attrs, UINT64 clear_attrs);
