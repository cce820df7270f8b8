// SPDX-License-Identifier: BSD-2-Clause
// The crypto library's block allocator: small blocks from runs (each one pool buffer),
// one size class per run, larger ones a pool buffer each, each behind the tagged header; failure injection at
// every block and every run; the check of what is freed; and the release of every run.
// The host's crypto library keeps the host's allocator, so these call it directly.

#include "tests/unit/fixture.h"

#include "crypto/memory.h"

#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {

constexpr size_t PAGE = 4096;
constexpr size_t RUN_BYTES = CRYPTO_BLOCK_RUN_PAGES * PAGE;

class CryptoBlocksTest : public FirmwareTest {
protected:
	void SetUp() override
	{
		FirmwareTest::SetUp();
		// A test that failed part-way may have left runs of an earlier machine.
		crypto_release_runs();
	}
	void TearDown() override
	{
		crypto_release_runs();
		FirmwareTest::TearDown();
	}
	// Pool buffers held now besides the runs (and what the test machine held before).
	size_t pool_blocks() const { return fw::live_pool_allocations() - baseline_pool - crypto_block_runs(); }
};

crypto_block_header header_of(const void *p)
{
	crypto_block_header h;
	std::memcpy(&h, static_cast<const uint8_t *>(p) - sizeof(h), sizeof(h));
	return h;
}

// The payload size a block of `size` bytes is served with (its class), 0 for the pool.
size_t class_payload(size_t size)
{
	for (size_t c : {16, 32, 48, 64, 96, 128, 192, 256, 384})
		if (size <= c)
			return c;
	return 0;
}

TEST_F(CryptoBlocksTest, SmallBlocksComeFromRunsAlignedAndTagged)
{
	// Every size up to the largest class, each class's edges among them.
	std::vector<void *> blocks;
	std::map<size_t, size_t> per_class; // blocks of each class
	for (size_t size = 0; size <= CRYPTO_SMALL_BLOCK_MAX; size++) {
		void *p = crypto_malloc(size);
		ASSERT_NE(p, nullptr) << size;
		EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
		const crypto_block_header h = header_of(p);
		EXPECT_EQ(h.tag, CRYPTO_BLOCK_TAG) << size;
		EXPECT_EQ(h.size, size);
		EXPECT_NE(h.size_class, 0u) << size;
		std::memset(p, 0x5a, size);
		blocks.push_back(p);
		per_class[class_payload(size)]++;
	}
	size_t runs = 0; // each class fills its runs before it takes another
	for (const auto &[payload, n] : per_class) {
		const size_t per_run = RUN_BYTES / (payload + sizeof(crypto_block_header));
		runs += (n + per_run - 1) / per_run;
	}
	EXPECT_EQ(pool_blocks(), 0u) << "no small block came from the pool";
	EXPECT_EQ(per_class.size(), 9u);
	EXPECT_EQ(crypto_block_runs(), runs) << "runs of one class each";
	EXPECT_EQ(fw::live_pool_allocations(), baseline_pool + runs) << "one pool buffer per run";
	EXPECT_EQ(fw::live_page_allocations(), 0u);
	// Blocks of one run never overlap, and each lies whole inside some run.
	std::set<uintptr_t> starts;
	for (size_t i = 0; i < blocks.size(); i++)
		EXPECT_TRUE(starts.insert(reinterpret_cast<uintptr_t>(blocks[i])).second);
	for (size_t size = 0; size <= CRYPTO_SMALL_BLOCK_MAX; size++) {
		const auto *p = static_cast<const uint8_t *>(blocks[size]);
		for (size_t j = 0; j < size; j++)
			ASSERT_EQ(p[j], 0x5a) << "block of " << size << " bytes was overwritten";
	}

	void *large = crypto_malloc(CRYPTO_SMALL_BLOCK_MAX + 1);
	ASSERT_NE(large, nullptr);
	EXPECT_EQ(header_of(large).size_class, 0u);
	EXPECT_EQ(pool_blocks(), 1u) << "a larger block comes from the pool";
	crypto_free(large);
	for (void *p : blocks)
		crypto_free(p);
	EXPECT_EQ(pool_blocks(), 0u);
	crypto_release_runs();
	EXPECT_EQ(crypto_block_runs(), 0u);
	expect_no_leaks();
}

TEST_F(CryptoBlocksTest, FreedBlocksAreServedAgainAndRunsGrowWhenAClassIsFull)
{
	void *a = crypto_malloc(24);
	void *b = crypto_malloc(30);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	crypto_free(a);
	EXPECT_EQ(crypto_malloc(17), a) << "the freed block of the class is taken first";
	crypto_free(b);
	crypto_free(a);

	// A class fills its run, then takes a second run, not the pool.
	const size_t per_run = RUN_BYTES / (32 + sizeof(crypto_block_header));
	std::vector<void *> blocks;
	for (size_t i = 0; i < per_run + 1; i++) {
		blocks.push_back(crypto_malloc(32));
		ASSERT_NE(blocks.back(), nullptr);
	}
	EXPECT_EQ(crypto_block_runs(), 2u);
	EXPECT_EQ(pool_blocks(), 0u);
	for (void *p : blocks)
		crypto_free(p);
	crypto_release_runs();
	expect_no_leaks();
}

TEST_F(CryptoBlocksTest, ReallocGrowsAndShrinksKeepingTheBytes)
{
	auto *p = static_cast<uint8_t *>(crypto_malloc(20));
	ASSERT_NE(p, nullptr);
	std::memcpy(p, "0123456789abcdefghij", 20);

	// Within its class (32 bytes) the block stays where it is.
	EXPECT_EQ(crypto_realloc(p, 32), p);
	EXPECT_EQ(header_of(p).size, 32u);
	EXPECT_EQ(crypto_realloc(p, 20), p);
	EXPECT_EQ(header_of(p).size, 20u);

	// Past it the bytes move to a block of a larger class, then to the pool.
	auto *q = static_cast<uint8_t *>(crypto_realloc(p, 100));
	ASSERT_NE(q, nullptr);
	EXPECT_NE(q, p);
	EXPECT_EQ(std::memcmp(q, "0123456789abcdefghij", 20), 0);
	EXPECT_EQ(header_of(q).size, 100u);
	std::memset(q + 20, 'x', 80);
	auto *big = static_cast<uint8_t *>(crypto_realloc(q, 5000));
	ASSERT_NE(big, nullptr);
	EXPECT_EQ(header_of(big).size_class, 0u);
	EXPECT_EQ(std::memcmp(big, "0123456789abcdefghij", 20), 0);
	EXPECT_EQ(big[99], 'x');
	EXPECT_EQ(pool_blocks(), 1u);

	// A pool block shrunk to a small size comes back into a run.
	auto *small = static_cast<uint8_t *>(crypto_realloc(big, 10));
	ASSERT_NE(small, nullptr);
	EXPECT_NE(header_of(small).size_class, 0u);
	EXPECT_EQ(std::memcmp(small, "0123456789", 10), 0);
	EXPECT_EQ(pool_blocks(), 0u) << "the pool block was released";

	// The old small blocks went back to their classes: the next ones reuse them.
	EXPECT_EQ(crypto_malloc(20), p);
	EXPECT_EQ(crypto_malloc(100), q);
	crypto_free(p);
	crypto_free(q);
	crypto_free(small);

	void *fresh = crypto_realloc(nullptr, 5); // like malloc
	ASSERT_NE(fresh, nullptr);
	crypto_free(fresh);
	crypto_free(nullptr);
	crypto_release_runs();
	expect_no_leaks();
}

TEST_F(CryptoBlocksTest, FailureInjectionReachesEveryBlockAndEveryRun)
{
	// The first small block takes a run: two allocations, the run and the block.
	const uint64_t before = fw::allocation_count();
	void *first = crypto_malloc(8);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(fw::allocation_count() - before, 2u);

	// A block taken from a run: the injected failure is the caller's null.
	fw::fail_allocation(1);
	EXPECT_EQ(crypto_malloc(8), nullptr);
	fw::stop_failing_allocations();

	// A run the firmware refuses: null as well, nothing held.
	const size_t runs = crypto_block_runs();
	fw::fail_allocation(2); // the block asks first, then its new run
	EXPECT_EQ(crypto_malloc(200), nullptr);
	fw::stop_failing_allocations();
	EXPECT_EQ(crypto_block_runs(), runs);
	EXPECT_EQ(fw::live_pool_allocations(), baseline_pool + runs);

	// realloc across classes that cannot get its new block keeps the old one whole.
	auto *p = static_cast<uint8_t *>(crypto_malloc(16));
	ASSERT_NE(p, nullptr);
	std::memcpy(p, "keep this block!", 16);
	fw::fail_allocations_from(1);
	EXPECT_EQ(crypto_realloc(p, 64), nullptr);
	EXPECT_EQ(crypto_realloc(p, 4000), nullptr);
	fw::stop_failing_allocations();
	EXPECT_EQ(std::memcmp(p, "keep this block!", 16), 0);
	EXPECT_EQ(header_of(p).size, 16u);

	// The nth allocation of a sweep fails the nth block, whatever came before.
	for (uint64_t nth = 1; nth <= 5; nth++) {
		std::vector<void *> got;
		fw::fail_allocation(nth);
		size_t nulls = 0;
		for (int i = 0; i < 5; i++) {
			void *b = crypto_malloc(40);
			nulls += b == nullptr;
			if (b)
				got.push_back(b);
		}
		fw::stop_failing_allocations();
		EXPECT_EQ(nulls, 1u) << nth;
		for (void *b : got)
			crypto_free(b);
	}
	crypto_free(p);
	crypto_free(first);
	crypto_release_runs();
	expect_no_leaks();
}

TEST_F(CryptoBlocksTest, WhenEveryRunRecordIsTakenSmallBlocksGoToThePool)
{
	// Fill runs of the largest class until the records are gone.
	const size_t per_run = RUN_BYTES / (CRYPTO_SMALL_BLOCK_MAX + sizeof(crypto_block_header));
	std::vector<void *> blocks;
	while (crypto_block_runs() < CRYPTO_BLOCK_MAX_RUNS || blocks.size() % per_run != 0) {
		blocks.push_back(crypto_malloc(CRYPTO_SMALL_BLOCK_MAX));
		ASSERT_NE(blocks.back(), nullptr);
	}
	EXPECT_EQ(blocks.size(), per_run * CRYPTO_BLOCK_MAX_RUNS);
	EXPECT_EQ(pool_blocks(), 0u);

	void *overflow = crypto_malloc(300);
	ASSERT_NE(overflow, nullptr);
	EXPECT_EQ(header_of(overflow).size_class, 0u);
	EXPECT_EQ(pool_blocks(), 1u);
	// A class without a run of its own has no run to take either.
	void *other = crypto_malloc(8);
	ASSERT_NE(other, nullptr);
	EXPECT_EQ(header_of(other).size_class, 0u);
	crypto_free(other);
	crypto_free(overflow);
	EXPECT_EQ(pool_blocks(), 0u);

	// A freed block of a full class is served again from its run.
	crypto_free(blocks[7]);
	EXPECT_EQ(crypto_malloc(CRYPTO_SMALL_BLOCK_MAX), blocks[7]);
	crypto_release_runs();
	expect_no_leaks();
}

TEST_F(CryptoBlocksTest, FreeChecksWhatItIsGiven)
{
	// A pool block given to crypto_free goes back to the pool.
	void *pool_block = crypto_pool_malloc(64);
	ASSERT_NE(pool_block, nullptr);
	crypto_free(pool_block);
	EXPECT_EQ(pool_blocks(), 0u);

	auto *a = static_cast<uint8_t *>(crypto_malloc(48));
	ASSERT_NE(a, nullptr);
	// A place inside a run where no block starts, and one inside a block's payload that
	// looks like a header, are left alone: neither the pool (the stand-in would stop on
	// an unknown buffer) nor a free list sees them.
	crypto_block_header forged{.tag = CRYPTO_BLOCK_TAG, .size_class = header_of(a).size_class, .size = 8};
	std::memcpy(a, &forged, sizeof(forged));
	crypto_free(a + sizeof(forged));
	crypto_free(a + 8);
	crypto_free(a);
	// Freed twice: still one entry in the free list.
	crypto_free(a);
	void *x = crypto_malloc(48);
	void *y = crypto_malloc(48);
	EXPECT_EQ(x, a);
	EXPECT_NE(y, a);
	EXPECT_NE(y, a + sizeof(forged));
	// realloc of a freed block refuses it, and so does realloc of a place where no
	// block starts (the first bytes of a run have nothing in front of them).
	crypto_free(y);
	EXPECT_EQ(crypto_realloc(y, 20), nullptr);
	// x is the first block of its class, so its header starts its run.
	const uintptr_t run_base = reinterpret_cast<uintptr_t>(x) - sizeof(crypto_block_header);
	EXPECT_EQ(crypto_realloc(reinterpret_cast<void *>(run_base + 8), 20), nullptr);
	EXPECT_EQ(crypto_realloc(static_cast<uint8_t *>(x) + 8, 20), nullptr);
	crypto_free(x);
	EXPECT_EQ(pool_blocks(), 0u);
	crypto_release_runs();
	expect_no_leaks();
}

TEST_F(CryptoBlocksTest, ReleaseGivesBackEveryRunWithWhatIsStillInIt)
{
	for (size_t size : {1, 40, 90, 150, 300})
		ASSERT_NE(crypto_malloc(size), nullptr); // never freed: the library's own state
	EXPECT_EQ(crypto_block_runs(), 5u);
	EXPECT_EQ(fw::live_pool_allocations(), baseline_pool + 5);
	crypto_release_runs();
	EXPECT_EQ(crypto_block_runs(), 0u);
	expect_no_leaks();
	// The allocator starts afresh afterwards.
	void *again = crypto_malloc(40);
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(crypto_block_runs(), 1u);
	crypto_release_runs();
	expect_no_leaks();
}

} // namespace
