// SPDX-License-Identifier: BSD-2-Clause
// Counts what the image's code feeds the crypto library's SHA-1 (see sha1_bytes.h).

#include "tests/unit/sha1_bytes.h"

#include <cstddef>

#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/sha.h>

namespace {
uint64_t fed = 0;
} // namespace

extern "C" int __real_SHA1_Update(SHA_CTX *context, const void *data, size_t length);

extern "C" int __wrap_SHA1_Update(SHA_CTX *context, const void *data, size_t length)
{
	fed += length;
	return __real_SHA1_Update(context, data, length);
}

uint64_t sha1_bytes_fed() { return fed; }
