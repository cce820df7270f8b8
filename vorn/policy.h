// SPDX-License-Identifier: BSD-2-Clause
// When verification is enforced, and the vorn_lock protocol offered to second stages.
#pragma once

#include "base/efi.h"
#include "base/image_context.h"
#include "base/vorn_lock.h"
#include "pe/pe.h"

// The policy state of the boot (a part of the one state record, vorn/state.h).
struct policy_state {
	// Whether secure_mode has not yet made its first decision (its notice shows once).
	int first = 1;
	// The handle the protocol is installed on; empty until the first installation.
	EFI_HANDLE vorn_lock_handle = nullptr;
	// Whether the second stage verified what it loads (set through the protocol, read
	// by the boot-service hooks).
	UINT32 loader_is_participating = 0;
	// The protocol interface handed to second stages.
	vorn_lock vorn_lock_interface = {};
	// True while a vorn_lock call is served (set_in_protocol).
	UINT8 in_protocol = 0;
};
extern policy_state &policy_st;
BOOLEAN secure_mode();

// Marks the start (true) and the end (false) of serving a vorn_lock call: in_protocol,
// and the error log's quiet switch, which keeps reports off the console meanwhile.
void set_in_protocol(bool serving);

// The verdict on one file buffer whose header read_header has put into `context`.
// Both digests are computed (and handed back) before anything is decided. A null
// sha1hash: the caller needs no SHA-1 digest, which is then computed only when a list
// could match it (lists_hold_sha1_entries).
EFI_STATUS verify_buffer_authenticode(char *data, int datasize, image_context *context, UINT8 *sha256hash, UINT8 *sha1hash);
EFI_STATUS verify_buffer(char *data, int datasize, image_context *context, UINT8 *sha256hash, UINT8 *sha1hash);
// verify_buffer for a buffer whose digests generate_hash (given `tail`) has just computed
// with this context: the same verdict and messages, without hashing the buffer again.
// sha1hash may be null only when lists_hold_sha1_entries was false before that pass.
EFI_STATUS verify_buffer_hashed(char *data, int datasize, image_context *context, const UINT8 *sha256hash,
				const UINT8 *sha1hash, const tail_digests &tail);

EFI_STATUS install_vorn_protocols();
void uninstall_vorn_protocols();

EFI_STATUS VORN_SYSV vorn_verify(void *buffer, UINT32 size);
EFI_STATUS VORN_SYSV vorn_hash(char *data, int datasize, image_context *context, UINT8 *sha256hash, UINT8 *sha1hash);
EFI_STATUS VORN_SYSV vorn_read_header(void *data, unsigned int datasize, image_context *context);
