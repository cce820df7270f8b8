// SPDX-License-Identifier: BSD-2-Clause
// The crypto library's memory blocks over the firmware pool (gnu-efi's
// AllocatePool and FreePool).
#include "crypto/memory.h"

extern "C" {
#include <efi.h>
#include <efilib.h>
}

namespace {

constexpr size_t HEADER_SIZE = sizeof(crypto_block_header);

crypto_block_header *header_of(void *ptr)
{
	return reinterpret_cast<crypto_block_header *>(static_cast<unsigned char *>(ptr) - HEADER_SIZE);
}

} // namespace

void *crypto_pool_malloc(size_t size)
{
	if (size > static_cast<size_t>(-1) - HEADER_SIZE)
		return nullptr;
	auto *header = static_cast<crypto_block_header *>(AllocatePool(size + HEADER_SIZE));
	if (header == nullptr)
		return nullptr;
	header->tag = CRYPTO_BLOCK_TAG;
	header->unused = 0;
	header->size = size;
	return reinterpret_cast<unsigned char *>(header) + HEADER_SIZE;
}

void *crypto_pool_realloc(void *ptr, size_t size)
{
	if (ptr == nullptr)
		return crypto_pool_malloc(size);
	const crypto_block_header *old = header_of(ptr);
	if (old->tag != CRYPTO_BLOCK_TAG)
		return nullptr;
	void *block = crypto_pool_malloc(size);
	if (block == nullptr)
		return nullptr;
	CopyMem(block, ptr, old->size < size ? old->size : size);
	crypto_pool_free(ptr);
	return block;
}

void crypto_pool_free(void *ptr)
{
	if (ptr == nullptr)
		return;
	crypto_block_header *header = header_of(ptr);
	// Not one of ours (or freed twice): handing it to FreePool could corrupt
	// the pool, so leave it alone.
	if (header->tag != CRYPTO_BLOCK_TAG)
		return;
	header->tag = 0;
	FreePool(header);
}
