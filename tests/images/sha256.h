// SHA-256 for the test programs, so that they can print a short fingerprint of what
// they read (variables, configuration tables) and the scenarios compare it with the
// digest Python computes of the bytes they stored. Not vorn's crypto: the test
// programs carry no library of their own.
#pragma once

#include "base/efi.h"

namespace test_image {

inline constexpr UINTN SHA256_SIZE = 32;

void sha256(const void *data, UINTN size, UINT8 digest[SHA256_SIZE]);

} // namespace test_image
