// SPDX-License-Identifier: BSD-2-Clause
// The OpenSSL versions the tools' --version names: the one built into the image of this
// build, and the one the tool itself verifies with (the host's libcrypto).
#pragma once

#include "base/openssl_ident.h"

#include <openssl/crypto.h>

#include <cstdio>

namespace tools {

inline void print_openssl_versions()
{
	std::printf("OpenSSL in vornx64.efi: %s\n", VORN_OPENSSL_IDENT);
	std::printf("OpenSSL of this tool: %s\n", OpenSSL_version(OPENSSL_VERSION));
}

} // namespace tools
