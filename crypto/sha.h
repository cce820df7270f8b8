// SPDX-License-Identifier: BSD-2-Clause
// SHA-1 and SHA-256 digest contexts over the crypto library's own functions, for the
// Authenticode digest. The caller allocates a context of the reported size (pool
// memory is aligned enough), initialises it, feeds it and finishes it; a context
// holds no other resource, so it is released with the memory that holds it.
#pragma once

#include "base/efi.h"

// Bytes of a SHA-1 context: 96.
UINTN Sha1GetContextSize();
// Bytes of a SHA-256 context: 112.
UINTN Sha256GetContextSize();

// Each returns false for a missing context. Update also refuses missing data with a
// non-zero length (missing data with length 0 is accepted and changes nothing);
// Final refuses a missing digest buffer (20 bytes for SHA-1, 32 for SHA-256).
bool Sha1Init(void *context);
bool Sha1Update(void *context, const void *data, UINTN size);
bool Sha1Final(void *context, UINT8 *digest);

bool Sha256Init(void *context);
bool Sha256Update(void *context, const void *data, UINTN size);
bool Sha256Final(void *context, UINT8 *digest);
