// SPDX-License-Identifier: BSD-2-Clause
// The bytes handed to the crypto library's SHA-1 so far, for the tests that show when
// a digest pass leaves SHA-1 out. The unit-test program is linked with
// --wrap=SHA1_Update, so every call the image's code makes is counted on its way.
#pragma once

#include <cstdint>

uint64_t sha1_bytes_fed();
