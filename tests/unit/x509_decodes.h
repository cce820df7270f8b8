// SPDX-License-Identifier: BSD-2-Clause
// Certificates the image's code has the crypto library decode, for the tests that show
// a trusted certificate is decoded once while its bytes stay the same. The unit-test
// program is linked with --wrap=d2i_X509, so every call the image's code makes is
// counted on its way.
#pragma once

#include <cstdint>

uint64_t x509_decodes();
