// SPDX-License-Identifier: BSD-2-Clause
// The stack protector's guard: taken from the firmware's RNG protocol when there is
// one, otherwise from the time-stamp counter mixed with the image's address, and set
// by efi_main before anything else runs.

#include "tests/unit/fixture.h"

#include "host/firmware/rng.h"
#include "vorn/stack_guard.h"

#include <set>

namespace {

const std::vector<uint8_t> RANDOM = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01};
constexpr UINT64 RANDOM_GUARD = 0xfedcba9876543210ULL; // the first 8 bytes, little-endian

class StackGuardTest : public FirmwareTest {};

TEST_F(StackGuardTest, TheRngProtocolGivesTheGuard)
{
	fw::rng::install(RANDOM);
	EXPECT_EQ(new_stack_guard(fw::system_table(), &RANDOM), RANDOM_GUARD);
	ASSERT_EQ(fw::rng::calls().size(), 1u);
	EXPECT_TRUE(fw::rng::calls()[0].default_algorithm);
	EXPECT_EQ(fw::rng::calls()[0].length, 8u);
	expect_no_leaks();
}

TEST_F(StackGuardTest, WithoutAWorkingRngTheCounterAndAddressAreMixed)
{
	struct Case {
		const char *name;
		bool install;
		EFI_STATUS failure;
		std::vector<uint8_t> bytes;
	};
	const Case cases[] = {
		{"no protocol", false, EFI_SUCCESS, {}},
		{"device error", true, EFI_DEVICE_ERROR, RANDOM},
		{"not enough bytes", true, EFI_SUCCESS, {1, 2, 3}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		if (c.install) {
			fw::rng::install(c.bytes);
			fw::rng::fail(c.failure);
		}
		// The counter moves on between calls: two guards in a row differ.
		UINT64 first = new_stack_guard(fw::system_table(), &c);
		UINT64 second = new_stack_guard(fw::system_table(), &c);
		EXPECT_NE(first, second);
		EXPECT_NE(first, RANDOM_GUARD);
		EXPECT_EQ(fw::rng::calls().size(), c.install ? 2u : 0u);
	}
	// Without a system table there is nothing to ask.
	EXPECT_NE(new_stack_guard(nullptr, &cases), 0u);
}

TEST(StackGuardMix, EveryCounterAndAddressBitChangesTheGuard)
{
	const UINT64 tsc = 0x0000123456789abcULL, address = 0x7e8f1000ULL;
	const UINT64 base = stack_guard_from_tsc(tsc, address);
	EXPECT_NE(base, tsc);
	EXPECT_NE(base, address);
	EXPECT_NE(base, tsc ^ address);
	std::set<UINT64> seen{base};
	for (int bit = 0; bit < 64; bit++) {
		seen.insert(stack_guard_from_tsc(tsc ^ (1ULL << bit), address));
		seen.insert(stack_guard_from_tsc(tsc, address ^ (1ULL << bit)));
	}
	EXPECT_EQ(seen.size(), 129u) << "some flipped bit left the guard as it was";
	// The same counter at two load addresses 4 KiB apart gives unrelated guards:
	// about half of the 64 bits differ.
	int differing = __builtin_popcountll(base ^ stack_guard_from_tsc(tsc, address + 0x1000));
	EXPECT_GT(differing, 16);
	EXPECT_LT(differing, 48);
}

} // namespace
