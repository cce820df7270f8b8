// SPDX-License-Identifier: BSD-2-Clause
// Counts the image's code's certificate decodes (see x509_decodes.h).

#include "tests/unit/x509_decodes.h"

#include <openssl/x509.h>

namespace {
uint64_t decodes = 0;
} // namespace

extern "C" X509 *__real_d2i_X509(X509 **out, const unsigned char **in, long length);

extern "C" X509 *__wrap_d2i_X509(X509 **out, const unsigned char **in, long length)
{
	decodes++;
	return __real_d2i_X509(out, in, length);
}

uint64_t x509_decodes() { return decodes; }
