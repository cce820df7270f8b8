// SPDX-License-Identifier: BSD-2-Clause
// Page protections through the Memory Attribute protocol: the translation between the
// system's read/write/execute bits and the UEFI attributes, the calls update_mem_attrs
// makes for each combination, and its silence without the protocol or on failures.

#include "pe/memory_attributes.h"

#include "lib/errlog.h"
#include "host/firmware/memattr.h"
#include "tests/unit/fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

using fw::memattr::Op;

namespace {

constexpr UINT64 R = MEM_ATTR_R, WR = MEM_ATTR_W, X = MEM_ATTR_X; // W is gnu-efi's string cast
constexpr UINT64 RP = EFI_MEMORY_RP, XP = EFI_MEMORY_XP, RO = EFI_MEMORY_RO;

static_assert(EFI_MEMORY_RP == 0x2000 && EFI_MEMORY_XP == 0x4000 && EFI_MEMORY_RO == 0x20000);

// Four page-aligned pages of host memory for the ranges (the protocol stand-in only
// records attributes; it never touches the memory).
struct Pages {
	void *p = std::aligned_alloc(4096, 4 * 4096);
	~Pages() { std::free(p); }
	UINTN at(UINTN offset = 0) const { return reinterpret_cast<UINTN>(p) + offset; }
};

} // namespace

class MemAttrTest : public FirmwareTest {
protected:
	Pages pages;
};

TEST_F(MemAttrTest, TranslationToUefiAttributes)
{
	struct Case {
		UINT64 bits, uefi;
	};
	const Case cases[] = {
		{R | WR, XP},  {R, RO | XP}, {R | X, RO},  {R | WR | X, 0},
		{WR, RP | XP}, {X, RP | RO}, {WR | X, RP}, {0, RP | XP | RO},
	};
	for (const Case &c : cases)
		EXPECT_EQ(vorn_mem_attrs_to_uefi_mem_attrs(c.bits), c.uefi) << c.bits;
}

TEST_F(MemAttrTest, GetTranslatesTheProtocolsAnswerBack)
{
	struct Case {
		UINT64 uefi, bits;
	};
	const Case cases[] = {
		{0, R | WR | X}, {XP, R | WR}, {RO, R | X}, {RO | XP, R}, {RP, WR | X}, {RP | RO | XP, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.uefi);
		restart();
		fw::memattr::install(c.uefi); // untouched pages have these attributes
		UINT64 bits = 0xff;
		EXPECT_EQ(get_mem_attrs(pages.at(), 2 * 4096, &bits), EFI_SUCCESS);
		EXPECT_EQ(bits, c.bits);
	}
}

TEST_F(MemAttrTest, GetLeavesTheBitsAloneWithoutProtocolOrOnUnalignedRanges)
{
	// Without the protocol the lookup's own status comes back.
	UINT64 bits = 0x55;
	EXPECT_EQ(get_mem_attrs(pages.at(), 4096, &bits), EFI_NOT_FOUND);
	EXPECT_EQ(bits, 0x55u);

	fw::memattr::install();
	EXPECT_EQ(get_mem_attrs(pages.at(0x10), 4096, &bits), EFI_SUCCESS);
	EXPECT_EQ(get_mem_attrs(pages.at(), 0x800, &bits), EFI_SUCCESS);
	EXPECT_EQ(get_mem_attrs(pages.at(), 0, &bits), EFI_SUCCESS);
	EXPECT_EQ(bits, 0x55u);
	EXPECT_TRUE(fw::memattr::calls().empty());

	fw::memattr::fail(Op::get, EFI_DEVICE_ERROR);
	EXPECT_EQ(get_mem_attrs(pages.at(), 4096, &bits), EFI_DEVICE_ERROR);
}

TEST_F(MemAttrTest, UpdateCallsSetThenClearWithTheTranslatedSets)
{
	struct Case {
		const char *name;
		UINT64 set, clear;
		UINT64 set_call, clear_call; // 0: that call is not made
		UINT64 final;
	};
	const Case cases[] = {
		{"set R, clear WR+X", R, WR | X, RO | XP, RP, RO | XP},
		{"set R+WR, clear X", R | WR, X, XP, RP | RO, XP},
		{"set R+X, clear WR", R | X, WR, RO, RP | XP, RO},
		{"set R+WR+X, clear nothing", R | WR | X, 0, 0, RP | XP | RO, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Pages start fully protected, so the result shows both calls took effect.
		restart();
		fw::memattr::install(RP | XP | RO);
		update_mem_attrs(pages.at(), 2 * 4096, c.set, c.clear);
		auto sets = fw::memattr::calls_of(Op::set);
		auto clears = fw::memattr::calls_of(Op::clear);
		ASSERT_EQ(sets.size(), c.set_call ? 1u : 0u);
		ASSERT_EQ(clears.size(), c.clear_call ? 1u : 0u);
		if (c.set_call) {
			EXPECT_EQ(sets[0].attributes, c.set_call);
			EXPECT_EQ(sets[0].base, pages.at());
			EXPECT_EQ(sets[0].length, 2 * 4096u);
		}
		if (c.clear_call) {
			EXPECT_EQ(clears[0].attributes, c.clear_call);
		}
		// Set comes before clear, with a read of the range before and after.
		std::vector<Op> order;
		for (auto &call : fw::memattr::calls())
			order.push_back(call.op);
		std::vector<Op> expected{Op::get};
		if (c.set_call)
			expected.push_back(Op::set);
		if (c.clear_call)
			expected.push_back(Op::clear);
		expected.push_back(Op::get);
		EXPECT_EQ(order, expected);
		EXPECT_EQ(fw::memattr::page_attributes(pages.at()), c.final);
		EXPECT_EQ(fw::memattr::page_attributes(pages.at(4096)), c.final);
		EXPECT_EQ(fw::memattr::page_attributes(pages.at(2 * 4096)), RP | XP | RO) << "past the range";
	}
}

TEST_F(MemAttrTest, AFailedSetSkipsTheClear)
{
	fw::memattr::install();
	fw::memattr::fail(Op::set, EFI_ACCESS_DENIED);
	EXPECT_EQ(update_mem_attrs(pages.at(), 4096, R, WR | X), EFI_ACCESS_DENIED) << "the refusal is handed back";
	EXPECT_EQ(fw::memattr::calls_of(Op::set).size(), 1u);
	EXPECT_TRUE(fw::memattr::calls_of(Op::clear).empty());
	EXPECT_EQ(fw::memattr::page_attributes(pages.at()), 0u);

	// Another range still gets both.
	fw::memattr::fail(Op::set, EFI_SUCCESS);
	EXPECT_EQ(update_mem_attrs(pages.at(4096), 4096, R, WR | X), EFI_SUCCESS);
	EXPECT_EQ(fw::memattr::page_attributes(pages.at(4096)), RO | XP);
}

TEST_F(MemAttrTest, UnalignedOrEmptyRangesAreLeftUnchanged)
{
	fw::memattr::install();
	errlog_st.verbose = 1;
	// Nothing refused them: a best-effort skip is no failure.
	EXPECT_EQ(update_mem_attrs(pages.at(0x200), 4096, R, WR | X), EFI_SUCCESS);
	EXPECT_EQ(update_mem_attrs(pages.at(), 0x1200, R, WR | X), EFI_SUCCESS);
	EXPECT_EQ(update_mem_attrs(pages.at(), 0, R, WR | X), EFI_SUCCESS);
	EXPECT_TRUE(fw::memattr::calls_of(Op::set).empty());
	EXPECT_TRUE(fw::memattr::calls_of(Op::clear).empty());
	EXPECT_NE(fw::console_text().find("update_mem_attrs called on 0x"), std::string::npos);
	EXPECT_NE(fw::console_text().find(" +r -wx\n"), std::string::npos);
}

TEST_F(MemAttrTest, WithoutTheProtocolNothingHappens)
{
	errlog_st.verbose = 1;
	EXPECT_EQ(update_mem_attrs(pages.at(), 4096, R, WR | X), EFI_SUCCESS);
	EXPECT_EQ(fw::console_text(), "");
	EXPECT_TRUE(fw::memattr::calls().empty());
}

TEST_F(MemAttrTest, VerboseLineShowsTheProtectionBeforeAndAfter)
{
	fw::memattr::install();
	errlog_st.verbose = 1;
	update_mem_attrs(pages.at(), 4096, R, WR | X);
	std::string text = fw::console_text();
	EXPECT_NE(text.find("translating set_attrs from 0x4 to 0x24000\n"), std::string::npos) << text;
	EXPECT_NE(text.find("translating clear_attrs from 0x3 to 0x2000\n"), std::string::npos) << text;
	EXPECT_NE(text.find("set +r -wx on 0x"), std::string::npos) << text;
	EXPECT_NE(text.find(" before:rwx after:r--\n"), std::string::npos) << text;
}

TEST_F(MemAttrTest, FailingCallsLeaveDebugLinesAndRefusalsAreHandedBack)
{
	fw::memattr::install();
	fw::memattr::fail(Op::get, EFI_NO_MAPPING);
	fw::memattr::fail(Op::clear, EFI_DEVICE_ERROR);
	errlog_st.verbose = 0;
	// A failing Get is only a debug line; a refused Clear is handed back.
	EXPECT_EQ(update_mem_attrs(pages.at(), 4096, R, WR | X), EFI_DEVICE_ERROR);
	EXPECT_EQ(fw::console_text(), "");
	EXPECT_EQ(fw::memattr::calls_of(Op::clear).size(), 1u);

	errlog_st.verbose = 1;
	update_mem_attrs(pages.at(), 4096, R, WR | X);
	std::string text = fw::console_text();
	EXPECT_NE(text.find("Failed to clear memory attrs:0x2000 physaddr:0x"), std::string::npos) << text;
	EXPECT_NE(text.find("get_mem_attrs(0x"), std::string::npos) << text;
	EXPECT_EQ(errlog_st.nerrs, 0u) << "nothing goes to the error log";
}
