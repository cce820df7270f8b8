// SPDX-License-Identifier: BSD-2-Clause
// SHA-1 and SHA-256 contexts: thin calls into the crypto library's low-level digest
// functions, which keep their whole state in a fixed-size record the caller owns.

#include "crypto/sha.h"

// The low-level digest functions are deprecated in OpenSSL 3.0 in favour of EVP, which
// allocates its contexts itself; the caller-owned record is the point here.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/sha.h>

namespace {

// The sizes callers allocate. The library's records must fit in them.
constexpr UINTN SHA1_CONTEXT_SIZE = 96;
constexpr UINTN SHA256_CONTEXT_SIZE = 112;
static_assert(sizeof(SHA_CTX) <= SHA1_CONTEXT_SIZE);
static_assert(sizeof(SHA256_CTX) <= SHA256_CONTEXT_SIZE);
// Pool memory is 8-byte aligned.
static_assert(alignof(SHA_CTX) <= 8 && alignof(SHA256_CTX) <= 8);

} // namespace

UINTN Sha1GetContextSize() { return SHA1_CONTEXT_SIZE; }

UINTN Sha256GetContextSize() { return SHA256_CONTEXT_SIZE; }

bool Sha1Init(void *context)
{
	if (!context)
		return false;
	return SHA1_Init(static_cast<SHA_CTX *>(context)) == 1;
}

bool Sha1Update(void *context, const void *data, UINTN size)
{
	if (!context || (!data && size != 0))
		return false;
	if (size == 0)
		return true;
	return SHA1_Update(static_cast<SHA_CTX *>(context), data, size) == 1;
}

bool Sha1Final(void *context, UINT8 *digest)
{
	if (!context || !digest)
		return false;
	return SHA1_Final(digest, static_cast<SHA_CTX *>(context)) == 1;
}

bool Sha256Init(void *context)
{
	if (!context)
		return false;
	return SHA256_Init(static_cast<SHA256_CTX *>(context)) == 1;
}

bool Sha256Update(void *context, const void *data, UINTN size)
{
	if (!context || (!data && size != 0))
		return false;
	if (size == 0)
		return true;
	return SHA256_Update(static_cast<SHA256_CTX *>(context), data, size) == 1;
}

bool Sha256Final(void *context, UINT8 *digest)
{
	if (!context || !digest)
		return false;
	return SHA256_Final(digest, static_cast<SHA256_CTX *>(context)) == 1;
}
