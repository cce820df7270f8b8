// SPDX-License-Identifier: BSD-2-Clause
// malloc, realloc and free of the image's C layer: the crypto library's memory blocks,
// small ones carved from runs in the pool and large ones a pool buffer each
// (crypto/memory.cpp). Image only; host builds keep their own.
#include <stdlib.h>

#include "crypto/memory.h"

extern "C" {

void *malloc(size_t size) { return crypto_malloc(size); }

void *realloc(void *ptr, size_t size) { return crypto_realloc(ptr, size); }

void free(void *ptr) { crypto_free(ptr); }

} // extern "C"
