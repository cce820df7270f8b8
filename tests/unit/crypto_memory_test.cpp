// SPDX-License-Identifier: BSD-2-Clause
// The crypto library's pool-backed memory blocks, and the report of its error queue.

#include "tests/unit/fixture.h"

#include "crypto/crypto_init.h"
#include "crypto/memory.h"
#include "lib/errlog.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>

namespace {

// Exercises the pool allocator behind the crypto library and the report that drains OpenSSL's
// error queue. The memory tests read the header in front of a block and compare the number of live
// pool allocations with baseline_pool, so a block that is lost shows up. The error tests first
// queue a genuine parse failure, then check when the report prints and empties the queue and when
// it leaves both console and queue alone.
class CryptoMemoryTest : public FirmwareTest {};

// p must come from the crypto_pool functions, because the bytes before any other pointer are no
// header. Copying them out avoids assuming an alignment.
crypto_block_header header_of(void *p)
{
	crypto_block_header h;
	std::memcpy(&h, static_cast<uint8_t *>(p) - sizeof(h), sizeof(h));
	return h;
}

TEST_F(CryptoMemoryTest, BlocksCarryTheTaggedHeaderInFrontOfThem)
{
	void *p = crypto_pool_malloc(100);
	ASSERT_NE(p, nullptr);
	crypto_block_header h = header_of(p);
	// On a little-endian machine this value lies in memory as 63 6d 68 64, which the next check
	// reads as "cmhd".
	EXPECT_EQ(h.tag, 0x64686d63u);
	EXPECT_EQ(std::memcmp(&h.tag, "cmhd", 4), 0);
	EXPECT_EQ(h.size, 100u);
	std::memset(p, 0xab, 100); // the whole requested size is usable (ASan checks it)
	EXPECT_EQ(fw::live_pool_allocations(), baseline_pool + 1);
	crypto_pool_free(p);
	expect_no_leaks();
}

TEST_F(CryptoMemoryTest, ReallocAlwaysMovesAndKeepsTheSmallerSize)
{
	auto *p = static_cast<uint8_t *>(crypto_pool_malloc(8));
	ASSERT_NE(p, nullptr);
	std::memcpy(p, "abcdefgh", 8);

	auto *bigger = static_cast<uint8_t *>(crypto_pool_realloc(p, 32));
	ASSERT_NE(bigger, nullptr);
	EXPECT_EQ(std::memcmp(bigger, "abcdefgh", 8), 0);
	EXPECT_EQ(header_of(bigger).size, 32u);

	auto *smaller = static_cast<uint8_t *>(crypto_pool_realloc(bigger, 3));
	ASSERT_NE(smaller, nullptr);
	EXPECT_EQ(std::memcmp(smaller, "abc", 3), 0);
	EXPECT_EQ(fw::live_pool_allocations(), baseline_pool + 1) << "the old blocks were released";
	crypto_pool_free(smaller);

	void *fresh = crypto_pool_realloc(nullptr, 5); // like malloc
	ASSERT_NE(fresh, nullptr);
	crypto_pool_free(fresh);
	crypto_pool_free(nullptr);
	expect_no_leaks();
}

TEST_F(CryptoMemoryTest, FailuresReturnNullAndKeepTheOldBlock)
{
	// Adding 16 to SIZE_MAX - 8 wraps to 7, so an unchecked sum would ask the pool for a tiny
	// block.
	EXPECT_EQ(crypto_pool_malloc(SIZE_MAX - 8), nullptr) << "size + 16 overflows";
	EXPECT_EQ(crypto_pool_malloc(SIZE_MAX), nullptr);

	auto *p = static_cast<uint8_t *>(crypto_pool_malloc(4));
	ASSERT_NE(p, nullptr);
	std::memcpy(p, "keep", 4);
	// Realloc needs a new block, so this makes it fail. The caller then still owns p and has to
	// free it.
	fw::fail_allocation(1);
	EXPECT_EQ(crypto_pool_realloc(p, 64), nullptr);
	fw::stop_failing_allocations();
	EXPECT_EQ(std::memcmp(p, "keep", 4), 0);
	fw::fail_allocation(1);
	EXPECT_EQ(crypto_pool_malloc(1), nullptr);
	fw::stop_failing_allocations();
	crypto_pool_free(p);
	expect_no_leaks();
}

class CryptoErrorsTest : public FirmwareTest {
protected:
	void queue_an_error()
	{
		// The sequence header announces three content bytes but only two follow, so the decoder
		// must fail and queue an error.
		const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01};
		const unsigned char *p = junk;
		EXPECT_EQ(d2i_X509(nullptr, &p, sizeof(junk)), nullptr);
		ASSERT_NE(ERR_peek_error(), 0u);
	}
};

TEST_F(CryptoErrorsTest, SuccessOrQuietModeLeavesTheQueueAlone)
{
	queue_an_error();
	errlog_st.verbose = 1;
	EXPECT_EQ(crypterr(EFI_SUCCESS), EFI_SUCCESS);
	EXPECT_EQ(fw::console_text(), "");
	EXPECT_NE(ERR_peek_error(), 0u);

	errlog_st.verbose = 0;
	EXPECT_EQ(crypterr(EFI_SECURITY_VIOLATION), EFI_SECURITY_VIOLATION);
	EXPECT_EQ(fw::console_text(), "");
	EXPECT_NE(ERR_peek_error(), 0u);
	// OpenSSL keeps the queue per thread, beyond the end of a test, so the entry left there on
	// purpose is removed by hand.
	ERR_clear_error();
}

TEST_F(CryptoErrorsTest, FailureInVerboseModePrintsTheLocationAndEmptiesTheQueue)
{
	queue_an_error();
	errlog_st.verbose = 1;
	EXPECT_EQ(print_crypto_errors(EFI_SECURITY_VIOLATION, "vorn/x.cpp", "fn", 42), EFI_SECURITY_VIOLATION);
	std::string text = fw::console_text();
	// With a start position of 0, rfind can match only at the very beginning, which makes this a
	// prefix check.
	EXPECT_EQ(text.rfind("SSL Error: vorn/x.cpp:42 fn(): Security Policy Violation\n", 0), 0u) << text;
	// Each queued entry is one text line from the library (its reason text included).
	EXPECT_NE(text.find("asn1"), std::string::npos) << text;
	EXPECT_EQ(ERR_peek_error(), 0u) << "the queue was emptied";
}

} // namespace
