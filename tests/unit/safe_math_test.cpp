// SPDX-License-Identifier: BSD-2-Clause
// The checked arithmetic, the little-endian stores and the bounded record loader that
// every reader of outside data relies on: their edges (zero, equal operands, the type's
// limit, a record ending exactly at the buffer's end or one byte past it).

#include "base/safe_math.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

constexpr uint64_t MAX64 = std::numeric_limits<uint64_t>::max();
constexpr uint32_t MAX32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t UNTOUCHED = 0x5a5a5a5a5a5a5a5aull;

TEST(SafeMath, CheckedSubRefusesEveryUnderflowAndKeepsTheOutput)
{
	struct Case {
		uint64_t a, b;
		bool ok;
		uint64_t difference;
	};
	const Case cases[] = {
		{5, 3, true, 2},         {3, 3, true, 0},         {0, 0, true, 0},
		{MAX64, MAX64, true, 0}, {MAX64, 0, true, MAX64}, {3, 4, false, 0},
		{0, 1, false, 0},        {0, MAX64, false, 0},    {MAX64 - 1, MAX64, false, 0},
	};
	for (const Case &c : cases) {
		uint64_t out = UNTOUCHED;
		EXPECT_EQ(vorn::checked_sub(c.a, c.b, &out), c.ok) << c.a << " - " << c.b;
		EXPECT_EQ(out, c.ok ? c.difference : UNTOUCHED) << c.a << " - " << c.b;
	}

	// The width is the operands' own: what fits in 64 bits may not in 32.
	uint32_t out32 = 7;
	EXPECT_FALSE(vorn::checked_sub<uint32_t>(0, 1, &out32));
	EXPECT_EQ(out32, 7u);
	EXPECT_TRUE(vorn::checked_sub<uint32_t>(MAX32, 1, &out32));
	EXPECT_EQ(out32, MAX32 - 1);
}

TEST(SafeMath, SumWithinTreatsAnOverflowingSumAsAboveEveryBound)
{
	struct Case {
		uint32_t a, b, bound;
		bool within;
	};
	const Case cases[] = {
		{1, 2, 3, true},
		{1, 2, 2, false},
		{0, 0, 0, true},
		{MAX32, 0, MAX32, true},
		{MAX32, 1, MAX32, false},
		{1, MAX32, MAX32, false},
		{MAX32, MAX32, MAX32, false},
		// Wrapped, this sum would be 0x7ffffffe, far below the bound.
		{0x80000000u, 0xfffffffeu, MAX32, false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(vorn::sum_within(c.a, c.b, c.bound), c.within) << c.a << " + " << c.b << " <= " << c.bound;
}

TEST(SafeMath, LittleEndianStoresWriteOnlyTheirBytesAtAnyAlignment)
{
	std::vector<uint8_t> buf(16, 0xee);
	vorn::store_le16(buf.data() + 1, 0x1122);
	vorn::store_le32(buf.data() + 3, 0x33445566);
	vorn::store_le64(buf.data() + 7, 0x778899aabbccddeeull);
	const std::vector<uint8_t> expected = {0xee, 0x22, 0x11, 0x66, 0x55, 0x44, 0x33, 0xee,
					       0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88, 0x77, 0xee};
	EXPECT_EQ(buf, expected);
	// The loads read back what the stores wrote.
	EXPECT_EQ(vorn::load_le16(buf.data() + 1), 0x1122);
	EXPECT_EQ(vorn::load_le32(buf.data() + 3), 0x33445566u);
	EXPECT_EQ(vorn::load_le64(buf.data() + 7), 0x778899aabbccddeeull);
}

struct record {
	uint32_t first;
	uint16_t second;
	uint16_t third;
};
static_assert(sizeof(record) == 8);

TEST(SafeMath, LoadRecordReadsOnlyRecordsWhollyInsideTheBuffer)
{
	std::vector<uint8_t> buf(13);
	for (size_t i = 0; i < buf.size(); i++)
		buf[i] = static_cast<uint8_t>(i + 1);

	struct Case {
		const char *what;
		uint64_t size, offset;
		bool ok;
	};
	const Case cases[] = {
		{"at the start", 13, 0, true},
		{"at an odd offset", 13, 1, true},
		{"ending exactly at the end", 13, 5, true},
		{"one byte past the end", 13, 6, false},
		{"starting at the end", 13, 13, false},
		{"starting past the end", 13, 14, false},
		{"a buffer smaller than the record", 7, 0, false},
		{"an offset whose sum with the size wraps", 13, MAX64 - 3, false},
		{"the largest offset", 13, MAX64, false},
	};
	for (const Case &c : cases) {
		record r{0x5a5a5a5a, 0x5a5a, 0x5a5a};
		EXPECT_EQ(vorn::load_record(buf.data(), c.size, c.offset, &r), c.ok) << c.what;
		if (c.ok) {
			const uint8_t *p = buf.data() + c.offset;
			EXPECT_EQ(r.first, vorn::load_le32(p)) << c.what;
			EXPECT_EQ(r.second, vorn::load_le16(p + 4)) << c.what;
			EXPECT_EQ(r.third, vorn::load_le16(p + 6)) << c.what;
		} else {
			EXPECT_EQ(r.first, 0x5a5a5a5au) << c.what;
			EXPECT_EQ(r.second, 0x5a5a) << c.what;
			EXPECT_EQ(r.third, 0x5a5a) << c.what;
		}
	}

	record r{};
	EXPECT_FALSE(vorn::load_record(nullptr, 64, 0, &r));
}

TEST(SafeMath, LoadRecordAtRefusesAnAddressOutsideTheBuffer)
{
	std::vector<uint8_t> storage(32, 0);
	for (size_t i = 0; i < storage.size(); i++)
		storage[i] = static_cast<uint8_t>(0x40 + i);
	const uint8_t *buf = storage.data() + 8; // 16 bytes of buffer, with bytes on both sides
	const uint64_t size = 16;

	record r{};
	EXPECT_TRUE(vorn::load_record_at(buf, size, buf, &r));
	EXPECT_EQ(r.first, vorn::load_le32(buf));
	EXPECT_TRUE(vorn::load_record_at(buf, size, buf + 8, &r));
	EXPECT_EQ(r.first, vorn::load_le32(buf + 8));

	r = record{1, 2, 3};
	EXPECT_FALSE(vorn::load_record_at(buf, size, buf + 9, &r));  // one byte past the end
	EXPECT_FALSE(vorn::load_record_at(buf, size, buf - 1, &r));  // below the buffer
	EXPECT_FALSE(vorn::load_record_at(buf, size, buf + 16, &r)); // at the end
	EXPECT_EQ(r.first, 1u);
	EXPECT_EQ(r.second, 2);
	EXPECT_EQ(r.third, 3);
}

} // namespace
