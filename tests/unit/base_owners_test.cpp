// SPDX-License-Identifier: BSD-2-Clause
// The base owners and lookups: the pool grow helper keeps the old buffer until the copy
// exists, a file handle closes what its scope opened, and the typed protocol lookups
// find the interface the protocol type names.

#include "tests/unit/fixture.h"

#include "base/file_handle.h"
#include "base/pool.h"
#include "base/protocol.h"

#include <cstring>

namespace {

class BaseOwnersTest : public FirmwareTest {};

struct GrowCase {
	const char *what;
	UINTN old_size;
	UINTN new_size;
	std::vector<uint8_t> expected;
};

TEST_F(BaseOwnersTest, GrowCopiesWhatFitsAndZeroFillsTheRest)
{
	const GrowCase cases[] = {
		{"larger", 4, 8, {1, 2, 3, 4, 0, 0, 0, 0}},
		{"same size", 4, 4, {1, 2, 3, 4}},
		{"smaller keeps the start", 4, 2, {1, 2}},
		{"from nothing", 0, 3, {0, 0, 0}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		UINT8 *old = nullptr;
		if (c.old_size) {
			old = static_cast<UINT8 *>(AllocatePool(c.old_size));
			for (UINTN i = 0; i < c.old_size; i++)
				old[i] = static_cast<UINT8>(i + 1);
		}
		UINT8 *grown = vorn::grow_pool(old, c.old_size, c.new_size);
		ASSERT_NE(grown, nullptr);
		EXPECT_EQ(std::vector<uint8_t>(grown, grown + c.new_size), c.expected);
		EXPECT_EQ(fw::live_pool_allocations(), baseline_pool + 1) << "the old buffer is released";
		FreePool(grown);
	}
	expect_no_leaks();
}

TEST_F(BaseOwnersTest, FailedGrowthLeavesTheOldBufferWholeAndHeld)
{
	vorn::pool_ptr<UINT8> buf(static_cast<UINT8 *>(AllocatePool(4)));
	std::memcpy(buf.get(), "abcd", 4);
	UINT8 *before = buf.get();

	fw::fail_allocation(1);
	EXPECT_FALSE(buf.grow(4, 16));
	fw::stop_failing_allocations();
	EXPECT_EQ(buf.get(), before);
	EXPECT_EQ(std::memcmp(buf.get(), "abcd", 4), 0); // AddressSanitizer: still allocated

	fw::fail_allocation(1);
	EXPECT_EQ(vorn::grow_pool(buf.get(), 4, 16), nullptr);
	fw::stop_failing_allocations();
	EXPECT_EQ(std::memcmp(buf.get(), "abcd", 4), 0);

	ASSERT_TRUE(buf.grow(4, 16));
	EXPECT_EQ(std::memcmp(buf.get(), "abcd\0\0\0\0", 8), 0);
	EXPECT_EQ(fw::live_pool_allocations(), baseline_pool + 1);
	buf.reset();
	expect_no_leaks();
}

TEST_F(BaseOwnersTest, FileHandleClosesWhatItsScopeOpened)
{
	EFI_HANDLE volume = fw::add_volume();
	fw::add_file(volume, u"\\a.efi", {'M', 'Z'});
	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
	ASSERT_EQ(vorn::handle_protocol(volume, &fs), EFI_SUCCESS);
	ASSERT_NE(fs, nullptr);

	const size_t open_before = fw::open_file_handles();
	{
		vorn::file_handle root;
		ASSERT_EQ(fs->OpenVolume(fs, root.out()), EFI_SUCCESS);
		vorn::file_handle file;
		ASSERT_EQ(root.get()->Open(root.get(), file.out(), W(u"\\a.efi"), EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
		EXPECT_EQ(fw::open_file_handles(), open_before + 2);

		// Opening again through the same owner closes what it held first.
		ASSERT_EQ(fs->OpenVolume(fs, root.out()), EFI_SUCCESS);
		EXPECT_EQ(fw::open_file_handles(), open_before + 2);
	}
	EXPECT_EQ(fw::open_file_handles(), open_before);

	// What a failed open left behind is dropped without a Close on it.
	vorn::file_handle failed;
	*failed.out() = reinterpret_cast<EFI_FILE_HANDLE>(uintptr_t{0x10});
	failed.forget();
	EXPECT_EQ(failed.get(), nullptr);
}

TEST_F(BaseOwnersTest, TypedLookupsNameTheGuidOfTheirType)
{
	EFI_LOADED_IMAGE *li = nullptr;
	ASSERT_EQ(vorn::handle_protocol(fw::image_handle(), &li), EFI_SUCCESS);
	EXPECT_EQ(li, fw::loaded_image());

	// The image handle carries no file system: the firmware's answer comes back as is.
	EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
	EXPECT_TRUE(EFI_ERROR(vorn::handle_protocol(fw::image_handle(), &fs)));

	static_assert(vorn::protocol_guid<EFI_LOADED_IMAGE>::value.Data1 == 0x5b1b31a1);
	static_assert(vorn::protocol_guid<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL>::value.Data1 == 0x964e5b22);
	static_assert(vorn::protocol_guid<EFI_DEVICE_PATH>::value.Data1 == 0x09576e91);
}

} // namespace
