// SPDX-License-Identifier: BSD-2-Clause
// The crypto library's memory blocks. Every block the crypto library allocates
// carries a 16-byte header in front of it. Small blocks (up to
// CRYPTO_SMALL_BLOCK_MAX bytes, nearly all of what a signature check asks for) come
// from a block allocator over runs of eight pages, each one firmware pool buffer;
// larger ones are a pool buffer each. The image's C layer (efi/libc/malloc.cpp) makes crypto_malloc, crypto_realloc
// and crypto_free OpenSSL's malloc, realloc and free; host builds keep the host's
// allocator for the library and call these directly in their tests.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The header in front of each block: tag, the block's size class (blocks of a run;
// 0 for a block that is a pool buffer of its own), requested size.
struct crypto_block_header {
	uint32_t tag;
	uint32_t size_class;
	uint64_t size;
};

constexpr uint32_t CRYPTO_BLOCK_TAG = 0x64686d63; // "cmhd", little-endian

static_assert(sizeof(crypto_block_header) == 16);
static_assert(offsetof(crypto_block_header, tag) == 0);
static_assert(offsetof(crypto_block_header, size_class) == 4);
static_assert(offsetof(crypto_block_header, size) == 8);

// The largest request served from the runs.
constexpr size_t CRYPTO_SMALL_BLOCK_MAX = 384;
// A run is one pool buffer of this many pages (4 KiB each), serving one size class.
constexpr size_t CRYPTO_BLOCK_RUN_PAGES = 8;
// The most runs held at once; past them, small requests go to the pool too. A boot
// that verifies and starts a second stage holds about 13 at its peak; each record is
// carried in the image's data, which the firmware reads and hashes at every boot.
constexpr size_t CRYPTO_BLOCK_MAX_RUNS = 32;

// A new block of `size` bytes (contents undefined), 16-byte aligned, or null when
// memory is exhausted. The caller frees it with crypto_free.
void *crypto_malloc(size_t size);

// A block of `size` bytes holding the first min(old size, size) bytes of `ptr`; null
// `ptr` behaves as crypto_malloc. A block of a run whose size class still fits stays
// where it is; otherwise a new block is taken and `ptr` freed. On failure null is
// returned and `ptr` stays valid and owned by the caller; a pointer without a valid
// header gives null too.
void *crypto_realloc(void *ptr, size_t size);

// Returns a block from crypto_malloc/realloc: to its size class when it lies in one of
// the allocator's runs at a block's place, else to the pool through its header.
// Null is ignored, and so is a pointer without a valid header (a block freed twice).
void crypto_free(void *ptr);

// Gives every run back to the pool, with whatever blocks are still in them. For the
// end of the program, when nothing will use the library's memory again.
void crypto_release_runs();

// Runs held now (for tests and diagnostics).
size_t crypto_block_runs();

// The pool-backed path alone, as used for large blocks: a block of `size` bytes from
// the pool, null when the pool is exhausted or size + 16 overflows.
void *crypto_pool_malloc(size_t size);

// A new pool block of `size` bytes holding the first min(old size, size) bytes of
// `ptr`, which is then freed; null `ptr` behaves as crypto_pool_malloc. On failure
// null is returned and `ptr` stays valid and owned by the caller.
void *crypto_pool_realloc(void *ptr, size_t size);

// Returns a block from crypto_pool_malloc/realloc to the pool; null is ignored, and
// so is a pointer without a valid header.
void crypto_pool_free(void *ptr);
