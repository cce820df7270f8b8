// SPDX-License-Identifier: BSD-2-Clause
// The UEFI signature-list record (EFI_SIGNATURE_LIST) and the certificate and digest
// type GUIDs used in trust data. A block of trust data is a concatenation of lists.
#pragma once

#include "base/efi.h"

#include <cstddef>

struct EFI_SIGNATURE_DATA {
	EFI_GUID SignatureOwner;
	UINT8 SignatureData[1];
};

struct EFI_SIGNATURE_LIST {
	EFI_GUID SignatureType;
	UINT32 SignatureListSize;
	UINT32 SignatureHeaderSize;
	UINT32 SignatureSize;
};

static_assert(sizeof(EFI_SIGNATURE_LIST) == 28);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureListSize) == 16);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize) == 20);
static_assert(offsetof(EFI_SIGNATURE_LIST, SignatureSize) == 24);
static_assert(offsetof(EFI_SIGNATURE_DATA, SignatureData) == 16);

inline constexpr EFI_GUID EFI_CERT_SHA1_GUID = {
	0x826ca512, 0xcf10, 0x4ac9, {0xb1, 0x87, 0xbe, 0x01, 0x49, 0x66, 0x31, 0xbd}};
inline constexpr EFI_GUID EFI_CERT_SHA256_GUID = {
	0xc1c41626, 0x504c, 0x4092, {0xac, 0xa9, 0x41, 0xf9, 0x36, 0x93, 0x43, 0x28}};
inline constexpr EFI_GUID EFI_CERT_X509_GUID = {
	0xa5c059a1, 0x94e4, 0x4aa7, {0x87, 0xb5, 0xab, 0x15, 0x5c, 0x2b, 0xf0, 0x72}};
inline constexpr EFI_GUID EFI_SECURE_BOOT_DB_GUID = {
	0xd719b2cb, 0x3d3a, 0x4596, {0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f}};
