// SPDX-License-Identifier: BSD-2-Clause
// Password derivation and constant-time comparison over the crypto library.

#include "crypto/password.h"

#include "crypto/x509.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>

// Derives out_size bytes from a password and salt with the library's PBKDF2 over HMAC-SHA-256,
// after range checks; a separate helper compares two buffers of equal length.
bool Pbkdf2HmacSha256(const UINT8 *password, size_t password_size, const UINT8 *salt, size_t salt_size,
		      UINT32 iterations, UINT8 *out, size_t out_size)
{
	constexpr size_t INT_MAX_SIZE = static_cast<size_t>(std::numeric_limits<int>::max());
	// An empty password is accepted, but its pointer must still be non-null.
	if (!password || !salt || !out || salt_size == 0 || out_size == 0 || iterations == 0)
		return false;
	// The library takes these as int; 2147483648 would turn negative in the casts below.
	if (password_size > INT_MAX_SIZE || salt_size > INT_MAX_SIZE || out_size > INT_MAX_SIZE ||
	    iterations > INT_MAX_SIZE)
		return false;
	drain_openssl_errors();
	int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password), static_cast<int>(password_size), salt,
				   static_cast<int>(salt_size), static_cast<int>(iterations), EVP_sha256(),
				   static_cast<int>(out_size), out);
	drain_openssl_errors();
	return ok == 1;
}

// Running time depends on size, not on where the bytes differ; size 0 compares equal.
bool constant_time_equal(const void *a, const void *b, size_t size) { return CRYPTO_memcmp(a, b, size) == 0; }
