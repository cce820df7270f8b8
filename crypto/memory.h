// SPDX-License-Identifier: BSD-2-Clause
// The crypto library's memory blocks: every block the crypto library
// allocates comes from the firmware pool behind a 16-byte header. The image's
// C layer (efi/libc/malloc.cpp) makes these OpenSSL's malloc, realloc and
// free; host tests call them directly, beside the host's own allocator.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The header in front of each block: tag, 4 unused bytes, requested size.
struct crypto_block_header {
	uint32_t tag;
	uint32_t unused;
	uint64_t size;
};

constexpr uint32_t CRYPTO_BLOCK_TAG = 0x64686d63; // "cmhd", little-endian

static_assert(sizeof(crypto_block_header) == 16);
static_assert(offsetof(crypto_block_header, tag) == 0);
static_assert(offsetof(crypto_block_header, size) == 8);

// A new block of `size` bytes (contents undefined), or null when the pool is
// exhausted or size + 16 overflows. The caller frees it with
// crypto_pool_free.
void *crypto_pool_malloc(size_t size);

// A new block of `size` bytes holding the first min(old size, size) bytes of
// `ptr`, which is then freed; null `ptr` behaves as crypto_pool_malloc. On
// failure null is returned and `ptr` stays valid and owned by the caller.
void *crypto_pool_realloc(void *ptr, size_t size);

// Returns a block from crypto_pool_malloc/realloc to the pool; null is
// ignored, and so is a pointer without a valid header.
void crypto_pool_free(void *ptr);
