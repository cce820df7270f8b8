// SPDX-License-Identifier: BSD-2-Clause
// SHA-256 for the test programs, so that they can print a short fingerprint of what
// they read (variables, configuration tables) and the scenarios compare it with the
// digest Python computes of the bytes they stored. Not vorn's crypto: the test
// programs carry no library of their own.
#pragma once

#include "base/digests.h"
#include "base/efi.h"

namespace test_image {

void sha256(const void *data, UINTN size, UINT8 digest[SHA256_DIGEST_SIZE]);

} // namespace test_image
