// SPDX-License-Identifier: BSD-2-Clause
// The version of the OpenSSL built into the image, in a section of its own so that
// `objdump -s -j .openssl`, `strings` and `vorn-tool header` find it: one NUL-terminated
// line, "$OpenSSL: " followed by the version and " $". Nothing in the program reads it.

#include "base/openssl_ident.h"

__attribute__((section(".openssl"), used)) const char vorn_openssl_ident[] = "$OpenSSL: " VORN_OPENSSL_IDENT " $\n";
