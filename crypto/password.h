// SPDX-License-Identifier: BSD-2-Clause
// Password proofs over the crypto library: PBKDF2 with HMAC-SHA-256 (a salted, slow
// derivation, so that guessing a password costs the guesser as much as the owner), and
// a comparison whose time does not depend on where two values first differ.
#pragma once

#include "base/efi.h"

#include <cstddef>

// PBKDF2-HMAC-SHA-256 of the password and salt with `iterations` rounds, `out_size`
// bytes into `out`. False when an argument is missing or zero, or the library fails.
bool Pbkdf2HmacSha256(const UINT8 *password, size_t password_size, const UINT8 *salt, size_t salt_size,
		      UINT32 iterations, UINT8 *out, size_t out_size);

// True when the two buffers of `size` bytes are equal; takes the same time wherever
// they differ.
bool constant_time_equal(const void *a, const void *b, size_t size);
