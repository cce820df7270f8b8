// SPDX-License-Identifier: BSD-2-Clause
// The crypto library's memory blocks, every one of them inside the firmware pool
// (gnu-efi's AllocatePool and FreePool): small ones carved from runs, one pool buffer
// of eight pages per run and one size class per run; large ones a pool buffer each. A
// signature check asks the library for thousands of blocks, nearly all of them under
// 128 bytes; a free list per size class serves them without a firmware call.

#include "crypto/memory.h"

extern "C" {
#include <efi.h>
#include <efilib.h>
}

#ifndef VORN_IMAGE
// Host builds: the firmware stand-in's failure injection counts each block taken from
// the runs as one allocation, as it counts a pool buffer, so that a test can fail
// any one of them (host/firmware).
bool host_block_allocation_fails();
#endif

namespace {

constexpr size_t HEADER_SIZE = sizeof(crypto_block_header);
constexpr size_t PAGE_SIZE = 4096;
constexpr size_t RUN_BYTES = CRYPTO_BLOCK_RUN_PAGES * PAGE_SIZE;

// Payload sizes of the classes, from what a verification asks for; class n (1-based)
// is CLASS_SIZES[n - 1]. Each block is its header and payload: a multiple of 16, so
// every block in a 16-byte aligned run stays 16-byte aligned.
constexpr size_t CLASS_SIZES[] = {16, 32, 48, 64, 96, 128, 192, 256, CRYPTO_SMALL_BLOCK_MAX};
constexpr size_t CLASS_COUNT = sizeof(CLASS_SIZES) / sizeof(CLASS_SIZES[0]);

constexpr bool classes_fit()
{
	for (size_t i = 0; i < CLASS_COUNT; i++)
		if ((CLASS_SIZES[i] + HEADER_SIZE) % 16 != 0 || (i > 0 && CLASS_SIZES[i] <= CLASS_SIZES[i - 1]))
			return false;
	return CLASS_SIZES[CLASS_COUNT - 1] == CRYPTO_SMALL_BLOCK_MAX;
}
static_assert(classes_fit());

constexpr size_t block_bytes(uint32_t size_class) { return CLASS_SIZES[size_class - 1] + HEADER_SIZE; }

// A freed block keeps its place in its run and links to the next free one of its
// class through its payload.
struct free_block {
	free_block *next;
};

struct block_run {
	uintptr_t base; // the run's first block, 16-byte aligned; 0: unused record
	void *pool;     // the pool buffer it lies in
	uint32_t size_class;
};

struct class_state {
	free_block *free_list;
	uintptr_t carve_next; // next never-used block of the class's newest run
	uintptr_t carve_end;
};

struct block_allocator {
	block_run runs[CRYPTO_BLOCK_MAX_RUNS];
	size_t run_count;
	class_state classes[CLASS_COUNT];
};

constinit block_allocator allocator{};

crypto_block_header *header_of(void *ptr)
{
	return reinterpret_cast<crypto_block_header *>(static_cast<unsigned char *>(ptr) - HEADER_SIZE);
}

void *payload_of(crypto_block_header *header) { return reinterpret_cast<unsigned char *>(header) + HEADER_SIZE; }

uint32_t class_for(size_t size)
{
	for (uint32_t i = 0; i < CLASS_COUNT; i++)
		if (size <= CLASS_SIZES[i])
			return i + 1;
	return 0;
}

// Where a pointer handed back lies: outside every run, at the payload of a block of
// `*run`, or somewhere else inside a run (no block starts there).
enum class place { outside, block, inside };

place place_of(const void *ptr, const block_run **run)
{
	const uintptr_t at = reinterpret_cast<uintptr_t>(ptr);
	for (size_t i = 0; i < allocator.run_count; i++) {
		const block_run &r = allocator.runs[i];
		if (at < r.base || at - r.base >= RUN_BYTES)
			continue;
		if (at - r.base < HEADER_SIZE || (at - r.base - HEADER_SIZE) % block_bytes(r.size_class) != 0)
			return place::inside;
		*run = &r;
		return place::block;
	}
	return place::outside;
}

// A fresh run for `size_class`, or false when the pool has no room or every run record
// is taken. The pool's buffers are 8-byte aligned: 15 bytes more leave room to start
// the run on a 16-byte boundary.
bool add_run(uint32_t size_class)
{
	if (allocator.run_count == CRYPTO_BLOCK_MAX_RUNS)
		return false;
	void *pool = AllocatePool(RUN_BYTES + 15);
	if (pool == nullptr)
		return false;
	const uintptr_t base = (reinterpret_cast<uintptr_t>(pool) + 15) & ~uintptr_t{15};
	allocator.runs[allocator.run_count++] = {.base = base, .pool = pool, .size_class = size_class};
	class_state &state = allocator.classes[size_class - 1];
	state.carve_next = base;
	state.carve_end = state.carve_next + RUN_BYTES - RUN_BYTES % block_bytes(size_class);
	return true;
}

// A block of `size_class` from its free list, its newest run or a new run; null when
// none can be had.
crypto_block_header *take_block(uint32_t size_class)
{
#ifndef VORN_IMAGE
	if (host_block_allocation_fails())
		return nullptr;
#endif
	class_state &state = allocator.classes[size_class - 1];
	if (state.free_list != nullptr) {
		free_block *block = state.free_list;
		state.free_list = block->next;
		return header_of(block);
	}
	if (state.carve_next == state.carve_end && !add_run(size_class))
		return nullptr;
	auto *header = reinterpret_cast<crypto_block_header *>(state.carve_next);
	state.carve_next += block_bytes(size_class);
	return header;
}

// Whether a class has no free block, no room in its newest run and no run record left
// for another run.
bool class_full(uint32_t size_class)
{
	const class_state &state = allocator.classes[size_class - 1];
	return state.free_list == nullptr && state.carve_next == state.carve_end &&
	       allocator.run_count == CRYPTO_BLOCK_MAX_RUNS;
}

void *small_malloc(size_t size, uint32_t size_class)
{
	crypto_block_header *header = take_block(size_class);
	if (header == nullptr)
		return nullptr;
	header->tag = CRYPTO_BLOCK_TAG;
	header->size_class = size_class;
	header->size = size;
	return payload_of(header);
}

// A new block of `size` bytes from `take` holding the first bytes of the block `ptr`,
// which `give_back` then frees; null, with `ptr` untouched, when no block can be had.
void *move_block(void *ptr, size_t size, void *(*take)(size_t), void (*give_back)(void *))
{
	const uint64_t old_size = header_of(ptr)->size;
	void *block = take(size);
	if (block == nullptr)
		return nullptr;
	CopyMem(block, ptr, old_size < size ? old_size : size);
	give_back(ptr);
	return block;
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
	header->size_class = 0;
	header->size = size;
	return payload_of(header);
}

void *crypto_pool_realloc(void *ptr, size_t size)
{
	if (ptr == nullptr)
		return crypto_pool_malloc(size);
	if (header_of(ptr)->tag != CRYPTO_BLOCK_TAG)
		return nullptr;
	return move_block(ptr, size, crypto_pool_malloc, crypto_pool_free);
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

void *crypto_malloc(size_t size)
{
	const uint32_t size_class = class_for(size);
	// Once every run record is taken, a full class goes on in the pool. A pool with no
	// room for a new run fails the request, as it would fail the block itself.
	if (size_class != 0 && !class_full(size_class))
		return small_malloc(size, size_class);
	return crypto_pool_malloc(size);
}

void *crypto_realloc(void *ptr, size_t size)
{
	if (ptr == nullptr)
		return crypto_malloc(size);
	// A place inside a run where no block starts may have no header in front of it.
	const block_run *run = nullptr;
	const place where = place_of(ptr, &run);
	if (where == place::inside)
		return nullptr;
	crypto_block_header *old = header_of(ptr);
	if (old->tag != CRYPTO_BLOCK_TAG)
		return nullptr;
	if (where == place::block && size <= CLASS_SIZES[run->size_class - 1]) {
		old->size = size;
		return ptr;
	}
	return move_block(ptr, size, crypto_malloc, crypto_free);
}

void crypto_free(void *ptr)
{
	if (ptr == nullptr)
		return;
	const block_run *run = nullptr;
	switch (place_of(ptr, &run)) {
	case place::outside:
		crypto_pool_free(ptr);
		return;
	case place::inside:
		return; // not a block: neither the pool nor a free list may take it
	case place::block:
		break;
	}
	crypto_block_header *header = header_of(ptr);
	// Freed twice, or a place in a run that no block was handed out from.
	if (header->tag != CRYPTO_BLOCK_TAG || header->size_class != run->size_class)
		return;
	header->tag = 0;
	auto *block = static_cast<free_block *>(ptr);
	class_state &state = allocator.classes[run->size_class - 1];
	block->next = state.free_list;
	state.free_list = block;
}

void crypto_release_runs()
{
	for (size_t i = 0; i < allocator.run_count; i++)
		FreePool(allocator.runs[i].pool);
	allocator = block_allocator{};
}

size_t crypto_block_runs() { return allocator.run_count; }
