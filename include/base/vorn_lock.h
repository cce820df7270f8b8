// SPDX-License-Identifier: BSD-2-Clause
// The vorn_lock protocol: what a second stage finds under VORN_LOCK_GUID to have the
// images it loads verified, hashed and parsed with vorn's own trust. Its three
// functions use the platform's own convention (VORN_SYSV, base/arch.h): on x86-64 the
// System V AMD64 one, not the UEFI (Microsoft x64) one; on AArch64 AAPCS64, which is
// UEFI's too.
#pragma once

#include "base/efi.h"
#include "base/image_context.h"
#include "base/protocol.h"

// 605DAB50-E046-4300-ABB6-3DD810DD8B23; also the vendor GUID of vorn's own variables.
inline constexpr EFI_GUID VORN_LOCK_GUID = {0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};

using vorn_verify_fn = EFI_STATUS VORN_SYSV (*)(void *buffer, UINT32 size);
using vorn_hash_fn = EFI_STATUS VORN_SYSV (*)(char *data, int datasize, image_context *context, UINT8 *sha256hash,
					      UINT8 *sha1hash);
using vorn_read_header_fn = EFI_STATUS VORN_SYSV (*)(void *data, unsigned int datasize, image_context *context);

struct vorn_lock {
	vorn_verify_fn verify;
	vorn_hash_fn hash;
	vorn_read_header_fn read_header;
};

static_assert(sizeof(vorn_lock) == 24);
VORN_PROTOCOL_GUID(vorn_lock, VORN_LOCK_GUID);
