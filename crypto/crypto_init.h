// SPDX-License-Identifier: BSD-2-Clause
// Start-up of the crypto library, and the report of its error queue.
#pragma once

#include "base/efi.h"

// Start-up of the crypto library. Its error texts are loaded by the first report below.
void init_openssl();
// The end of the program's use of the crypto library: drops the kept decoded
// certificates and gives back the runs of its small blocks. Nothing may call the library afterwards (its own state lives there).
void fini_openssl();

// When verbose and `status` is a failure: prints "SSL Error: ..." with the location and
// then every queued crypto-library error, emptying the queue. Returns `status`.
EFI_STATUS print_crypto_errors(EFI_STATUS status, const char *file, const char *func, int line);
int print_errors_cb(const char *str, size_t len, void *u);

#define crypterr(status) print_crypto_errors((status), __FILE__, __func__, __LINE__)
