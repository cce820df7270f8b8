// SPDX-License-Identifier: BSD-2-Clause
// The entropy source of OpenSSL's random generator, which OpenSSL leaves to
// a UEFI environment (providers/implementations/rands/seeding/rand_unix.c is
// empty for OPENSSL_SYS_UEFI, built with --with-rand-seed=none).
//
// The image only verifies signatures, which needs no random numbers, so the
// image offers no entropy at all: the pool initialises (OPENSSL_init_crypto
// must succeed) but never yields a byte, and any RAND_bytes call fails
// rather than producing predictable output.
#include <stddef.h>

struct rand_pool_st;

extern "C" {

int ossl_rand_pool_init(void) { return 1; }

void ossl_rand_pool_cleanup(void) {}

void ossl_rand_pool_keep_random_devices_open(int) {}

size_t ossl_pool_acquire_entropy(rand_pool_st *) { return 0; }

int ossl_pool_add_nonce_data(rand_pool_st *) { return 0; }

} // extern "C"
