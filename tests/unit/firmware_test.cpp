// SPDX-License-Identifier: BSD-2-Clause
// The firmware stand-in against the UEFI behaviour the rest of the tests rely on,
// mostly reached through gnu-efi's own library, as the image's code reaches it.

#include "tests/unit/fixture.h"

#include <cstring>

namespace {

// The services take pointers to non-const GUIDs, so the tests pass local copies of these
// constants. The three differ in every field and cannot be confused by a partial comparison.
constexpr EFI_GUID test_guid = {0x1d3c2b4a, 0x5e6f, 0x4a1b, {0x9c, 0x8d, 0x7e, 0x6f, 0x50, 0x41, 0x32, 0x23}};
constexpr EFI_GUID other_guid = {0x2e4d3c5b, 0x6f70, 0x4b2c, {0xad, 0x9e, 0x8f, 0x70, 0x61, 0x52, 0x43, 0x34}};
constexpr EFI_GUID third_guid = {0x3f5e4d6c, 0x7081, 0x4c3d, {0xbe, 0xaf, 0x90, 0x81, 0x72, 0x63, 0x54, 0x45}};

// Short names for the attribute masks, so that the tables below stay readable. APPEND asks for a
// kind of write and is not expected among the stored attributes.
constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE;
constexpr UINT32 BSA = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 RTA = EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 APPEND = EFI_VARIABLE_APPEND_WRITE;

// Thin wrappers around the firmware calls. They go through the same tables as the code under test,
// while the fw:: functions set up and inspect the state behind those tables.
class StandInTest : public FirmwareTest {
protected:
	// A member and not the constant, because SetVariable needs the address of a modifiable GUID.
	EFI_GUID guid = test_guid;

	EFI_STATUS set(const char16_t *name, UINT32 attributes, std::vector<uint8_t> data)
	{
		// Empty data goes out as size 0 with a null pointer, since data() of an empty vector may
		// or may not be null.
		return RT->SetVariable(W(name), &guid, attributes, data.size(), data.empty() ? nullptr : data.data());
	}
	// The caller has to close the returned root. The check is not fatal because the fatal kind
	// cannot be used in a function that returns a value.
	EFI_FILE_HANDLE root_of(EFI_HANDLE volume)
	{
		EFI_FILE_HANDLE root = LibOpenRoot(volume);
		EXPECT_NE(root, nullptr);
		return root;
	}
	// The path is resolved from `dir` unless it starts with a backslash. On success the caller
	// owns *out and closes it.
	EFI_STATUS open(EFI_FILE_HANDLE dir, const char16_t *path, EFI_FILE_HANDLE *out,
			UINT64 mode = EFI_FILE_MODE_READ, UINT64 attributes = 0)
	{
		return dir->Open(dir, out, W(path), mode, attributes);
	}
	// Copies the name up to its terminator, so the result outlives the info record.
	std::u16string name_of(const EFI_FILE_INFO *info) { return reinterpret_cast<const char16_t *>(info->FileName); }
	// Reads from the current position to the end and leaves the handle there. The 21 bytes of
	// "second stage contents" arrive as 7, 7, 7 and then 0.
	std::string read_all(EFI_FILE_HANDLE f)
	{
		std::string out;
		char buffer[7]; // an odd size, so that reads end in the middle of the data
		for (;;) {
			// Read takes the capacity and returns the count in the same variable, so it is set
			// again for each round.
			UINTN size = sizeof(buffer);
			EXPECT_EQ(f->Read(f, &size, buffer), EFI_SUCCESS);
			if (size == 0)
				return out;
			out.append(buffer, size);
		}
	}
};

// ---- Variables ------------------------------------------------------------------------------

TEST_F(StandInTest, GetVariableReportsTheNeededSizeAndTheAttributes)
{
	fw::put_variable(u"Thing", guid, NV | BSA, {1, 2, 3, 4, 5});
	UINT32 attributes = 0;
	UINTN size = 0;
	// Size 0 with a null buffer is the usual way to ask for the length. The attributes are
	// delivered too, although the call reports an error.
	EXPECT_EQ(RT->GetVariable(W(u"Thing"), &guid, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(size, 5u);
	EXPECT_EQ(attributes, NV | BSA);

	uint8_t buffer[8] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
	size = 4;
	EXPECT_EQ(RT->GetVariable(W(u"Thing"), &guid, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(size, 5u);
	EXPECT_EQ(buffer[0], 0xee) << "nothing is copied into a too small buffer";

	size = sizeof(buffer);
	EXPECT_EQ(RT->GetVariable(W(u"Thing"), &guid, nullptr, &size, buffer), EFI_SUCCESS);
	EXPECT_EQ(size, 5u);
	// Six bytes are compared although five were asked for: the 0xee at the end shows that the copy
	// stopped at the size of the variable.
	EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 0xee}));

	size = 4;
	// A null buffer is accepted only together with size 0. With size 4 it is an invalid parameter,
	// even though the buffer would be too small anyway.
	EXPECT_EQ(RT->GetVariable(W(u"Thing"), &guid, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
	// A variable is identified by name and GUID together, so the same name under another GUID is
	// not found.
	EFI_GUID other = other_guid;
	size = sizeof(buffer);
	EXPECT_EQ(RT->GetVariable(W(u"Thing"), &other, nullptr, &size, buffer), EFI_NOT_FOUND);
}

// One SetVariable call with the state before and after it. The attributes are kept as int so that
// -1 can stand for an absent variable, which 0 could not do clearly.
struct SetCase {
	const char *what;
	int existing;      // attributes of the variable before, -1: absent
	UINT32 attributes; // of the SetVariable call
	std::vector<uint8_t> data;
	EFI_STATUS status;
	int after; // attributes afterwards, -1: absent
	std::vector<uint8_t> after_data;
};

TEST_F(StandInTest, SetVariableDeletesReplacesAndRefusesAsUefiSays)
{
	const std::vector<uint8_t> old = {0xaa, 0xbb};
	// Deletion has two forms: attributes without any access bit, or size 0 with exactly the stored
	// attributes. An append differs in both respects: with no data it succeeds and changes
	// nothing, and the append bit is not stored. In the append row, aa bb and 07 become aa bb 07.
	const SetCase cases[] = {
		{"size 0 with the same attributes deletes", NV | BSA | RTA, NV | BSA | RTA, {}, EFI_SUCCESS, -1, {}},
		{"attributes 0 delete whatever the variable has", BSA | RTA, 0, {}, EFI_SUCCESS, -1, {}},
		{"dropping the access attributes is a mismatch", NV | BSA, NV, {1}, EFI_INVALID_PARAMETER, NV | BSA, old},
		{"attributes 0 with data delete", NV | BSA, 0, {1}, EFI_SUCCESS, -1, {}},
		{"size 0 with other attributes is refused", BSA | RTA, NV | BSA | RTA, {}, EFI_INVALID_PARAMETER, BSA | RTA, old},
		{"deleting what is absent", -1, NV | BSA, {}, EFI_NOT_FOUND, -1, {}},
		{"rewriting with other attributes is refused", NV | BSA, NV | BSA | RTA, {7}, EFI_INVALID_PARAMETER, NV | BSA, old},
		{"rewriting replaces the data", NV | BSA, NV | BSA, {7, 8, 9}, EFI_SUCCESS, NV | BSA, {7, 8, 9}},
		{"append adds at the end", NV | BSA, NV | BSA | APPEND, {7}, EFI_SUCCESS, NV | BSA, {0xaa, 0xbb, 7}},
		{"append of nothing changes nothing", NV | BSA, NV | BSA | APPEND, {}, EFI_SUCCESS, NV | BSA, old},
		{"append creates a missing variable", -1, BSA | APPEND, {5}, EFI_SUCCESS, BSA, {5}},
		{"append of nothing creates nothing", -1, BSA | APPEND, {}, EFI_SUCCESS, -1, {}},
		{"runtime access needs boot-service access", -1, NV | RTA, {1}, EFI_INVALID_PARAMETER, -1, {}},
		{"new variable", -1, BSA | RTA, {3}, EFI_SUCCESS, BSA | RTA, {3}},
	};
	for (const SetCase &c : cases) {
		SCOPED_TRACE(c.what);
		// Each row starts from an empty store; otherwise the variable of one row would still be
		// there in a row that expects it absent.
		fw::reset();
		if (c.existing >= 0)
			fw::put_variable(u"V", guid, static_cast<UINT32>(c.existing), old);
		EXPECT_EQ(set(u"V", c.attributes, c.data), c.status);
		const fw::Variable *v = fw::find_variable(u"V", guid);
		// For an absent variable there is nothing more to compare, and `v` must not be
		// dereferenced below.
		if (c.after < 0) {
			EXPECT_EQ(v, nullptr);
			continue;
		}
		ASSERT_NE(v, nullptr);
		EXPECT_EQ(v->attributes, static_cast<UINT32>(c.after));
		EXPECT_EQ(v->data, c.after_data);
	}
}

TEST_F(StandInTest, GnuEfiDeleteVariableWorksOnlyOnItsOwnAttributes)
{
	// LibDeleteVariable writes size 0 with NV|BS|RT: firmware refuses that for a
	// variable that carries other attributes.
	fw::put_variable(u"Full", guid, NV | BSA | RTA, {1});
	// Differs from Full only by the missing non-volatile bit, which is enough for the firmware to
	// see a mismatch.
	fw::put_variable(u"Mirror", guid, BSA | RTA, {1});
	EXPECT_EQ(LibDeleteVariable(W(u"Full"), &guid), EFI_SUCCESS);
	EXPECT_EQ(fw::find_variable(u"Full", guid), nullptr);
	EXPECT_EQ(LibDeleteVariable(W(u"Mirror"), &guid), EFI_INVALID_PARAMETER);
	EXPECT_NE(fw::find_variable(u"Mirror", guid), nullptr);
	EXPECT_EQ(LibDeleteVariable(W(u"Absent"), &guid), EFI_NOT_FOUND);
	expect_no_leaks();
}

TEST_F(StandInTest, VariableLimitsCountNameAndDataPerStore)
{
	// The first number is the size of each store, the second the most that one variable may take,
	// name included.
	fw::set_variable_limits(1000, 100);
	UINT64 storage = 0, remaining = 0, largest = 0;
	ASSERT_EQ(RT->QueryVariableInfo(BSA | RTA, &storage, &remaining, &largest), EFI_SUCCESS);
	EXPECT_EQ(storage, 1000u);
	EXPECT_EQ(remaining, 1000u);
	EXPECT_EQ(largest, 100u);

	// "Ab" takes 6 bytes of name: 94 bytes of data fit, 95 do not.
	EXPECT_EQ(set(u"Ab", BSA | RTA, std::vector<uint8_t>(95)), EFI_OUT_OF_RESOURCES);
	// 6 bytes of name and 94 of data make exactly 100, so the limit itself is still allowed.
	EXPECT_EQ(set(u"Ab", BSA | RTA, std::vector<uint8_t>(94)), EFI_SUCCESS);
	EXPECT_EQ(set(u"Nv", NV | BSA, std::vector<uint8_t>(50)), EFI_SUCCESS);
	ASSERT_EQ(RT->QueryVariableInfo(BSA | RTA, &storage, &remaining, &largest), EFI_SUCCESS);
	EXPECT_EQ(remaining, 900u) << "the volatile store holds only Ab";
	ASSERT_EQ(RT->QueryVariableInfo(NV | BSA, &storage, &remaining, &largest), EFI_SUCCESS);
	// Nv takes 6 + 50 = 56 of the 1000 bytes. The non-volatile store has its own account, which
	// the 100 bytes of Ab do not touch.
	EXPECT_EQ(remaining, 944u);

	// Appending counts the whole result.
	EXPECT_EQ(set(u"Ab", BSA | RTA | APPEND, {1}), EFI_OUT_OF_RESOURCES);

	// The store fills up: nine more volatile variables of 100 bytes do not fit.
	int written = 0;
	// Ten names are tried. Each takes 6 + 94 = 100 bytes and 900 are left, so nine fit and the
	// tenth is refused. The missing runtime bit does not matter: what has no NV bit shares the
	// volatile store.
	for (char16_t i = u'0'; i <= u'9'; i++) {
		std::u16string name = {u'x', i};
		if (set(name.c_str(), BSA, std::vector<uint8_t>(94)) == EFI_SUCCESS)
			written++;
	}
	EXPECT_EQ(written, 9);

	// Attributes of 0 name no store, so there is nothing to report on.
	EXPECT_EQ(RT->QueryVariableInfo(0, &storage, &remaining, &largest), EFI_INVALID_PARAMETER);
	fw::fail_query_variable_info(EFI_UNSUPPORTED);
	EXPECT_EQ(RT->QueryVariableInfo(BSA | RTA, &storage, &remaining, &largest), EFI_UNSUPPORTED);
}

TEST_F(StandInTest, GetNextVariableNameWalksTheStore)
{
	fw::put_variable(u"First", guid, BSA, {1});
	fw::put_variable(u"SecondLonger", other_guid, BSA, {1});
	// An empty name starts the walk. After that each call needs the name and GUID that the
	// previous one returned, so the loop must not touch either.
	CHAR16 name[64] = {0};
	EFI_GUID g{};
	std::vector<std::u16string> seen;
	for (;;) {
		// The call overwrites the size with the length of the name it found. Without this reset a
		// short name would leave too little room for the next, longer one.
		UINTN size = sizeof(name);
		EFI_STATUS s = RT->GetNextVariableName(&size, name, &g);
		if (s == EFI_NOT_FOUND)
			break;
		ASSERT_EQ(s, EFI_SUCCESS);
		seen.push_back(reinterpret_cast<char16_t *>(name));
	}
	// Both vendors appear in one walk, in the order in which the variables were put in.
	EXPECT_EQ(seen, (std::vector<std::u16string>{u"First", u"SecondLonger"}));

	UINTN size = 4;
	// 12 bytes are the five letters of "First" and the terminator. This sets the walk back to the
	// first variable, so the call has to deliver the second.
	std::memcpy(name, u"First", 12);
	g = guid;
	EXPECT_EQ(RT->GetNextVariableName(&size, name, &g), EFI_BUFFER_TOO_SMALL);
	// The needed size is in bytes and counts the terminator: 13 units, or 26 bytes.
	EXPECT_EQ(size, sizeof(u"SecondLonger"));
}

// ---- Allocation -------------------------------------------------------------------------------

TEST_F(StandInTest, AllocationFailureHitsTheNthOrEveryAllocationFromTheNth)
{
	// Frees at once what it got, so the tests below count allocation calls and not blocks still
	// held.
	auto try_pool = []() {
		void *p = AllocatePool(16);
		if (p)
			FreePool(p);
		return p != nullptr;
	};
	// The count starts with the next allocation. Only the second one fails, and the third succeeds
	// again without a reset.
	fw::fail_allocation(2);
	EXPECT_TRUE(try_pool());
	EXPECT_FALSE(try_pool());
	EXPECT_TRUE(try_pool());

	// Unlike the switch above, this one stays on: the second call and all later ones fail until it
	// is lifted. The page request is the third call and fails as well.
	fw::fail_allocations_from(2);
	EXPECT_TRUE(try_pool());
	EXPECT_FALSE(try_pool());
	EFI_PHYSICAL_ADDRESS pages = 0;
	EXPECT_EQ(BS->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, &pages), EFI_OUT_OF_RESOURCES)
		<< "pages count with the pool";
	EXPECT_FALSE(try_pool());
	fw::stop_failing_allocations();
	EXPECT_TRUE(try_pool());

	ASSERT_EQ(BS->AllocatePages(AllocateAnyPages, EfiLoaderData, 2, &pages), EFI_SUCCESS);
	// A range counts as one allocation, however many pages it has.
	EXPECT_EQ(fw::live_page_allocations(), 1u);
	// The refused call must leave the range in place, because the full free after it is expected
	// to succeed.
	EXPECT_EQ(BS->FreePages(pages, 1), EFI_NOT_FOUND) << "a range is freed whole";
	EXPECT_EQ(BS->FreePages(pages, 2), EFI_SUCCESS);
	void *p = AllocatePool(3);
	EXPECT_EQ(fw::live_pool_allocations(), baseline_pool + 1);
	FreePool(p);
	expect_no_leaks();
}

TEST_F(StandInTest, HighWaterMarkIsTheMostPoolAndPageBytesHeldAtOnce)
{
	// Brings the mark down to what is held now, so that earlier peaks do not hide the ones made
	// here.
	fw::reset_allocation_high_water();
	const uint64_t base = fw::allocation_high_water();
	void *a = AllocatePool(1000);
	EFI_PHYSICAL_ADDRESS pages = 0;
	ASSERT_EQ(BS->AllocatePages(AllocateAnyPages, EfiLoaderData, 3, &pages), EFI_SUCCESS);
	EXPECT_EQ(fw::allocation_high_water(), base + 1000 + 3 * 4096) << "pool and pages count together";
	FreePool(a);
	void *b = AllocatePool(500);
	// At this point 500 + 12288 = 12788 bytes are held, which is below the earlier peak of 1000 +
	// 12288 = 13288, so the mark does not move.
	EXPECT_EQ(fw::allocation_high_water(), base + 1000 + 3 * 4096) << "a free lowers only what is held";
	ASSERT_EQ(BS->FreePages(pages, 3), EFI_SUCCESS);
	fw::reset_allocation_high_water();
	EXPECT_EQ(fw::allocation_high_water(), base + 500) << "a reset starts from what is held";
	// Makes the next allocation fail. The request for 1 MiB would raise the mark at once if it
	// were counted before it succeeds.
	fw::fail_allocation(1);
	EXPECT_EQ(AllocatePool(1 << 20), nullptr);
	EXPECT_EQ(fw::allocation_high_water(), base + 500) << "a failed allocation holds nothing";
	FreePool(b);
	expect_no_leaks();
}

// ---- Protocols ----------------------------------------------------------------------------------

TEST_F(StandInTest, ProtocolsAreInstalledFoundAndRemovedWithTheirHandle)
{
	// Only the addresses of these integers matter: an interface is compared by pointer and never
	// used through it.
	int iface = 0, other_iface = 0;
	EFI_GUID g = test_guid;
	// A null handle asks the firmware to create one. If it is not null, the protocol is added to
	// that handle.
	EFI_HANDLE h = nullptr;
	ASSERT_EQ(BS->InstallProtocolInterface(&h, &g, EFI_NATIVE_INTERFACE, &iface), EFI_SUCCESS);
	ASSERT_NE(h, nullptr);
	// A handle carries a protocol at most once, even if the second interface is a different one.
	EXPECT_EQ(BS->InstallProtocolInterface(&h, &g, EFI_NATIVE_INTERFACE, &other_iface), EFI_INVALID_PARAMETER);

	void *found = nullptr;
	EXPECT_EQ(LibLocateProtocol(&g, &found), EFI_SUCCESS);
	EXPECT_EQ(found, &iface);
	UINTN count = 0;
	EFI_HANDLE *handles = nullptr;
	ASSERT_EQ(BS->LocateHandleBuffer(ByProtocol, &g, nullptr, &count, &handles), EFI_SUCCESS);
	ASSERT_EQ(count, 1u);
	EXPECT_EQ(handles[0], h);
	// The handle list is a pool buffer that belongs to the caller, and the leak check at the end
	// would count it.
	FreePool(handles);

	// Removal needs the interface that was installed; the GUID alone does not select it.
	EXPECT_EQ(BS->UninstallProtocolInterface(h, &g, &other_iface), EFI_NOT_FOUND);
	EXPECT_EQ(BS->UninstallProtocolInterface(h, &g, &iface), EFI_SUCCESS);
	// The handle went with its last protocol.
	EXPECT_EQ(fw::protocol_count(h), 0u);
	// `h` still holds the old value, but the handle is gone. The answer is an invalid parameter
	// and not EFI_NOT_FOUND, which would mean a live handle without this protocol.
	EXPECT_EQ(BS->HandleProtocol(h, &g, &found), EFI_INVALID_PARAMETER);
	EXPECT_EQ(BS->UninstallProtocolInterface(h, &g, &iface), EFI_INVALID_PARAMETER);
	EXPECT_EQ(BS->InstallProtocolInterface(&h, &g, EFI_NATIVE_INTERFACE, &iface), EFI_INVALID_PARAMETER)
		<< "a stale handle cannot take protocols";
	EXPECT_EQ(LibLocateProtocol(&g, &found), EFI_NOT_FOUND);
	EXPECT_EQ(BS->LocateHandleBuffer(ByProtocol, &g, nullptr, &count, &handles), EFI_NOT_FOUND);
	expect_no_leaks();
}

TEST_F(StandInTest, MultipleInterfacesAreInstalledAndRemovedAllOrNothing)
{
	int a = 0, b = 0, c = 0, wrong = 0;
	EFI_GUID ga = test_guid, gb = other_guid, gc = third_guid;
	EFI_HANDLE h = nullptr;
	// GUIDs and interfaces alternate, and the null pointer ends the list; without it the call
	// would read arguments that were never passed.
	ASSERT_EQ(BS->InstallMultipleProtocolInterfaces(&h, &ga, &a, &gb, &b, nullptr), EFI_SUCCESS);
	EXPECT_EQ(fw::protocol_count(h), 2u);
	EXPECT_EQ(fw::current_tpl(), static_cast<EFI_TPL>(TPL_APPLICATION));

	// The second pair fails (A is already there), so C is taken away again.
	EXPECT_EQ(BS->InstallMultipleProtocolInterfaces(&h, &gc, &c, &ga, &wrong, nullptr), EFI_INVALID_PARAMETER);
	// The failed call must leave the handle as it was, so C, which had gone in before the failure,
	// is looked for directly.
	EXPECT_EQ(fw::protocol_on(h, gc), nullptr);
	EXPECT_EQ(fw::protocol_count(h), 2u);

	// A matches and comes off first, then B fails on the wrong interface, so A has to be put back.
	// The two checks below expect both original pointers.
	EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(h, &ga, &a, &gb, &wrong, nullptr), EFI_INVALID_PARAMETER);
	EXPECT_EQ(fw::protocol_on(h, ga), &a);
	EXPECT_EQ(fw::protocol_on(h, gb), &b);

	EFI_GUID **guids = nullptr;
	UINTN count = 0;
	ASSERT_EQ(BS->ProtocolsPerHandle(h, &guids, &count), EFI_SUCCESS);
	ASSERT_EQ(count, 2u);
	EXPECT_TRUE(fw::guid_equal(*guids[0], ga));
	EXPECT_TRUE(fw::guid_equal(*guids[1], gb));
	// Only the array is a pool buffer for the caller to free. The GUIDs it points to belong to the
	// firmware.
	FreePool(guids);

	EXPECT_EQ(BS->ReinstallProtocolInterface(h, &gb, &wrong, &c), EFI_NOT_FOUND);
	// The old interface has to be named for the exchange. From here on B's protocol has &c as its
	// interface, which is why the removal below passes &c and not &b.
	EXPECT_EQ(BS->ReinstallProtocolInterface(h, &gb, &b, &c), EFI_SUCCESS);
	EXPECT_EQ(fw::protocol_on(h, gb), &c);

	EXPECT_EQ(BS->UninstallMultipleProtocolInterfaces(h, &ga, &a, &gb, &c, nullptr), EFI_SUCCESS);
	EXPECT_EQ(fw::protocol_count(h), 0u);

	// gnu-efi's own variant raises the task priority around its installs.
	EFI_HANDLE h2 = nullptr;
	ASSERT_EQ(LibInstallProtocolInterfaces(&h2, &ga, &a, &gb, &b, nullptr), EFI_SUCCESS);
	EXPECT_EQ(fw::protocol_count(h2), 2u);
	// The priority has to be back at its former level, or later calls would run at the raised one.
	EXPECT_EQ(fw::current_tpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
	expect_no_leaks();
}

TEST_F(StandInTest, SecondHandleWithTheSameDevicePathIsRefused)
{
	EFI_HANDLE volume = fw::add_volume();
	auto *dp = DevicePathFromHandle(volume);
	ASSERT_NE(dp, nullptr);
	// A copy with equal contents at another address, so the refusal must come from comparing the
	// paths and not the pointers.
	auto copy = fw::device_path_bytes(dp);
	EFI_HANDLE h = nullptr;
	EFI_GUID g = test_guid;
	int iface = 0;
	EXPECT_EQ(BS->InstallMultipleProtocolInterfaces(&h, &g, &iface, &DevicePathProtocol, copy.data(), nullptr),
		  EFI_ALREADY_STARTED);
	// The other protocol comes first in the list, so a handle may already exist when the path is
	// refused. It must not remain or be handed out.
	EXPECT_EQ(h, nullptr);
}

TEST_F(StandInTest, LocateDevicePathFindsTheVolumeAndLeavesTheFilePart)
{
	// Two volumes, with the path on the second, so that returning the first match for the protocol
	// would fail.
	EFI_HANDLE first = fw::add_volume();
	EFI_HANDLE second = fw::add_volume();
	EFI_DEVICE_PATH *path = FileDevicePath(second, W(u"\\EFI\\vorn\\grubx64.efi"));
	ASSERT_NE(path, nullptr);
	// LocateDevicePath moves this pointer forward to the part it did not match. `path` keeps the
	// start, which is the address to free.
	EFI_DEVICE_PATH *rest = path;
	EFI_HANDLE device = nullptr;
	ASSERT_EQ(BS->LocateDevicePath(&FileSystemProtocol, &rest, &device), EFI_SUCCESS);
	EXPECT_EQ(device, second);
	EXPECT_NE(device, first);
	EXPECT_EQ(fw::device_path_text(rest), "\\EFI\\vorn\\grubx64.efi");
	// A 4-byte node header, 22 UTF-16 units with the terminator and a 4-byte end node: 4 + 44 + 4
	// = 52.
	EXPECT_EQ(DevicePathSize(rest), 4 + sizeof(u"\\EFI\\vorn\\grubx64.efi") + 4);
	FreePool(path);

	// A path of no volume: only the file node.
	EFI_DEVICE_PATH *bare = FileDevicePath(nullptr, W(u"\\x.efi"));
	rest = bare;
	EXPECT_EQ(BS->LocateDevicePath(&FileSystemProtocol, &rest, &device), EFI_NOT_FOUND);
	// On failure the pointer stays where it was.
	EXPECT_EQ(rest, bare);
	FreePool(bare);
	expect_no_leaks();
}

// ---- File systems ---------------------------------------------------------------------------

TEST_F(StandInTest, GnuEfiHelpersReadAFileWithoutRegardToCase)
{
	EFI_HANDLE volume = fw::add_volume();
	fw::add_file(volume, u"\\EFI\\vorn\\grubx64.efi", bytes("second stage contents"));
	EFI_FILE_HANDLE root = root_of(volume);
	EFI_FILE_HANDLE f = nullptr;
	// Every part of the path differs in case from the stored one, the directories as well as the
	// file name.
	ASSERT_EQ(open(root, u"\\efi\\VORN\\GrubX64.EFI", &f), EFI_SUCCESS);
	EFI_FILE_INFO *info = LibFileInfo(f);
	ASSERT_NE(info, nullptr);
	EXPECT_EQ(info->FileSize, 21u);
	EXPECT_EQ(info->Attribute & EFI_FILE_DIRECTORY, 0u);
	EXPECT_EQ(name_of(info), u"grubx64.efi") << "the stored name, not the one asked for";
	// The record is the fixed part and the name with its terminator, here 12 units or 24 bytes.
	EXPECT_EQ(info->Size, SIZE_OF_EFI_FILE_INFO + sizeof(u"grubx64.efi"));
	FreePool(info);
	EXPECT_EQ(read_all(f), "second stage contents");
	// The root and the file are separate handles, and closing one does not close the other.
	EXPECT_EQ(fw::open_file_handles(), 2u);
	EXPECT_EQ(f->Close(f), EFI_SUCCESS);
	EXPECT_EQ(root->Close(root), EFI_SUCCESS);
	EXPECT_EQ(fw::open_file_handles(), 0u);
	expect_no_leaks();
}

TEST_F(StandInTest, OpenResolvesPathsAsFatDoes)
{
	EFI_HANDLE volume = fw::add_volume();
	fw::add_file(volume, u"\\EFI\\vorn\\grubx64.efi", bytes("grub"));
	fw::add_file(volume, u"\\EFI\\BOOT\\BOOTX64.EFI", bytes("boot"));
	fw::add_file(volume, u"\\top.txt", bytes("top"));
	EFI_FILE_HANDLE root = root_of(volume);
	EFI_FILE_HANDLE dir = nullptr;
	// A directory may be opened with a trailing backslash. The table below shows that a file may
	// not.
	ASSERT_EQ(open(root, u"\\EFI\\vorn\\", &dir), EFI_SUCCESS);

	struct OpenCase {
		const char16_t *path;
		bool from_root;
		UINT64 mode;
		EFI_STATUS status;
		const char *contents; // null: a directory, or a failure
	};
	// The relative paths start in \EFI\vorn, so two ".." reach the root and a third has nowhere to
	// go. Repeated backslashes count as one. Of the modes, write without read and create without
	// write are refused even for a file that exists, and creating a file does not create its
	// missing directory.
	const OpenCase cases[] = {
		{u"grubx64.efi", false, EFI_FILE_MODE_READ, EFI_SUCCESS, "grub"},
		{u".\\grubx64.efi", false, EFI_FILE_MODE_READ, EFI_SUCCESS, "grub"},
		{u"..\\BOOT\\bootx64.efi", false, EFI_FILE_MODE_READ, EFI_SUCCESS, "boot"},
		{u"..\\..\\top.txt", false, EFI_FILE_MODE_READ, EFI_SUCCESS, "top"},
		{u"\\top.txt", false, EFI_FILE_MODE_READ, EFI_SUCCESS, "top"},
		{u"\\\\EFI\\\\vorn\\\\grubx64.efi", true, EFI_FILE_MODE_READ, EFI_SUCCESS, "grub"},
		{u"EFI\\vorn\\grubx64.efi", true, EFI_FILE_MODE_READ, EFI_SUCCESS, "grub"},
		{u"\\", false, EFI_FILE_MODE_READ, EFI_SUCCESS, nullptr},
		{u"..\\..\\..", false, EFI_FILE_MODE_READ, EFI_INVALID_PARAMETER, nullptr},
		{u"grubx64.efi\\", false, EFI_FILE_MODE_READ, EFI_NOT_FOUND, nullptr},
		{u"grubx64.efi\\x", false, EFI_FILE_MODE_READ, EFI_NOT_FOUND, nullptr},
		{u"missing.efi", false, EFI_FILE_MODE_READ, EFI_NOT_FOUND, nullptr},
		{u"", false, EFI_FILE_MODE_READ, EFI_NOT_FOUND, nullptr},
		{u"grubx64.efi", false, EFI_FILE_MODE_WRITE, EFI_INVALID_PARAMETER, nullptr},
		{u"grubx64.efi", false, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ, EFI_INVALID_PARAMETER, nullptr},
		{u"missing\\new.efi", false, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
		 EFI_NOT_FOUND, nullptr},
	};
	for (const OpenCase &c : cases) {
		SCOPED_TRACE(fw::utf8(c.path));
		EFI_FILE_HANDLE f = nullptr;
		EFI_FILE_HANDLE from = c.from_root ? root : dir;
		// Fatal, because a wrong status would leave `f` unusable for the lines below.
		ASSERT_EQ(open(from, c.path, &f, c.mode), c.status);
		if (c.status != EFI_SUCCESS)
			continue;
		if (c.contents) {
			EXPECT_EQ(read_all(f), c.contents);
		}
		f->Close(f);
	}
	dir->Close(dir);
	root->Close(root);
	EXPECT_EQ(fw::open_file_handles(), 0u);
}

TEST_F(StandInTest, DirectoryReadsGiveOneFileInfoPerEntry)
{
	EFI_HANDLE volume = fw::add_volume();
	fw::add_file(volume, u"\\EFI\\vorn\\vornx64.efi", bytes("loader"));
	fw::add_file(volume, u"\\EFI\\vorn\\Revocations.EFI", bytes("r"));
	fw::add_directory(volume, u"\\EFI\\vorn\\sub");
	EFI_FILE_HANDLE root = root_of(volume);
	EFI_FILE_HANDLE dir = nullptr;
	ASSERT_EQ(open(root, u"\\EFI\\vorn", &dir), EFI_SUCCESS);

	// A buffer too small for the next entry: the size it needs, and the entry is
	// still the next one.
	alignas(8) uint8_t buffer[256];
	// Room for the fixed part only, so not even the shortest name fits.
	UINTN size = SIZE_OF_EFI_FILE_INFO;
	EXPECT_EQ(dir->Read(dir, &size, buffer), EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + sizeof(u"."));

	std::vector<std::u16string> names;
	std::vector<UINT64> sizes;
	for (;;) {
		size = sizeof(buffer);
		ASSERT_EQ(dir->Read(dir, &size, buffer), EFI_SUCCESS);
		// A size of 0 with EFI_SUCCESS marks the end of the directory; there is no error code for
		// it.
		if (size == 0)
			break;
		auto *info = reinterpret_cast<EFI_FILE_INFO *>(buffer);
		EXPECT_EQ(size, info->Size);
		names.push_back(name_of(info));
		// Directories are recorded as UINT64_MAX, so that they cannot be taken for files of some
		// real size.
		sizes.push_back(info->Attribute & EFI_FILE_DIRECTORY ? UINT64_MAX : info->FileSize);
	}
	// The list starts with ".", which shows that the read with the small buffer did not use up the
	// entry. The rest follows in the order of creation, with names as stored.
	EXPECT_EQ(names, (std::vector<std::u16string>{u".", u"..", u"vornx64.efi", u"Revocations.EFI", u"sub"}));
	EXPECT_EQ(sizes, (std::vector<UINT64>{UINT64_MAX, UINT64_MAX, 6, 1, UINT64_MAX}));

	// Only a rewind is a valid position on a directory.
	UINT64 position = 0;
	EXPECT_EQ(dir->GetPosition(dir, &position), EFI_UNSUPPORTED);
	EXPECT_EQ(dir->SetPosition(dir, 1), EFI_UNSUPPORTED);
	EXPECT_EQ(dir->SetPosition(dir, 0), EFI_SUCCESS);
	size = sizeof(buffer);
	ASSERT_EQ(dir->Read(dir, &size, buffer), EFI_SUCCESS);
	EXPECT_EQ(name_of(reinterpret_cast<EFI_FILE_INFO *>(buffer)), u".");

	// The root has no dot entries. A non-compliant driver leaves the size alone.
	fw::directory_reads_keep_size(volume, true);
	// A value the firmware would not produce itself, so that it can be seen to stay unchanged
	// while the switch is on.
	size = 10;
	EXPECT_EQ(root->Read(root, &size, buffer), EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(size, 10u);
	fw::directory_reads_keep_size(volume, false);
	size = sizeof(buffer);
	ASSERT_EQ(root->Read(root, &size, buffer), EFI_SUCCESS);
	// EFI is the first entry, as the refused read above did not move the position.
	EXPECT_EQ(name_of(reinterpret_cast<EFI_FILE_INFO *>(buffer)), u"EFI");
	dir->Close(dir);
	root->Close(root);
}

TEST_F(StandInTest, GetInfoAnswersTooSmallWithTheSizeItNeeds)
{
	EFI_HANDLE volume = fw::add_volume({.label = u"ESP"});
	fw::add_file(volume, u"\\a-long-file-name.efi", bytes("x"));
	EFI_FILE_HANDLE root = root_of(volume);
	EFI_FILE_HANDLE f = nullptr;
	ASSERT_EQ(open(root, u"a-long-file-name.efi", &f), EFI_SUCCESS);

	// The 88 bytes a loader tries first: enough for a one-character name only.
	alignas(8) uint8_t buffer[512];
	UINTN size = 88;
	EXPECT_EQ(f->GetInfo(f, &GenericFileInfo, &size, buffer), EFI_BUFFER_TOO_SMALL);
	// The 21 units of the name with its terminator take 42 bytes on top of the fixed part.
	EXPECT_EQ(size, SIZE_OF_EFI_FILE_INFO + sizeof(u"a-long-file-name.efi"));
	// Kept apart because the next call writes `size` again. That call also shows that exactly the
	// reported size is enough.
	UINTN exact = size;
	EXPECT_EQ(f->GetInfo(f, &GenericFileInfo, &size, buffer), EFI_SUCCESS);
	EXPECT_EQ(size, exact);
	EXPECT_EQ(reinterpret_cast<EFI_FILE_INFO *>(buffer)->FileSize, 1u);

	size = sizeof(buffer);
	// The volume's record can be asked for through any open file, not just the root. The GUID
	// decides what kind of record fills the buffer.
	ASSERT_EQ(f->GetInfo(f, &FileSystemInfo, &size, buffer), EFI_SUCCESS);
	auto *fs = reinterpret_cast<EFI_FILE_SYSTEM_INFO *>(buffer);
	EXPECT_EQ(size, SIZE_OF_EFI_FILE_SYSTEM_INFO + sizeof(u"ESP"));
	EXPECT_EQ(fs->Size, size);
	EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(fs->VolumeLabel)), u"ESP");
	EFI_GUID unknown = test_guid;
	EXPECT_EQ(f->GetInfo(f, &unknown, &size, buffer), EFI_UNSUPPORTED);

	// The root's own record: a directory with an empty name.
	EFI_FILE_INFO *info = LibFileInfo(root);
	ASSERT_NE(info, nullptr);
	EXPECT_NE(info->Attribute & EFI_FILE_DIRECTORY, 0u);
	EXPECT_EQ(name_of(info), u"");
	FreePool(info);
	f->Close(f);
	root->Close(root);
	expect_no_leaks();
}

TEST_F(StandInTest, WritesReachTheVolumeAndFollowTheOpenMode)
{
	EFI_HANDLE volume = fw::add_volume();
	fw::add_directory(volume, u"\\EFI\\vorn");
	EFI_FILE_HANDLE root = root_of(volume);
	const UINT64 rw = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
	EFI_FILE_HANDLE f = nullptr;
	ASSERT_EQ(open(root, u"\\EFI\\vorn\\log.txt", &f, rw | EFI_FILE_MODE_CREATE), EFI_SUCCESS);
	std::string text = "hello";
	UINTN size = text.size();
	EXPECT_EQ(f->Write(f, &size, text.data()), EFI_SUCCESS);
	// The next write replaces bytes 1 and 2 and does not insert, so "hello" becomes "hELlo" and
	// keeps its length of 5.
	EXPECT_EQ(f->SetPosition(f, 1), EFI_SUCCESS);
	size = 2;
	EXPECT_EQ(f->Write(f, &size, const_cast<char *>("EL")), EFI_SUCCESS);
	// UINT64_MAX is not a real offset but means the end of the file, as the position read back
	// below shows.
	EXPECT_EQ(f->SetPosition(f, UINT64_MAX), EFI_SUCCESS);
	UINT64 position = 0;
	EXPECT_EQ(f->GetPosition(f, &position), EFI_SUCCESS);
	EXPECT_EQ(position, 5u);
	size = 1;
	EXPECT_EQ(f->Write(f, &size, const_cast<char *>("!")), EFI_SUCCESS);
	EXPECT_EQ(f->Flush(f), EFI_SUCCESS);
	// The contents are taken from the volume while the handle is still open, so a write must reach
	// it without waiting for the close.
	EXPECT_EQ(fw::volume_file(volume, u"\\efi\\vorn\\LOG.TXT"), bytes("hELlo!"));

	// Reading past the end is a device error; at the end it reads nothing.
	EXPECT_EQ(f->SetPosition(f, 7), EFI_SUCCESS);
	char c;
	size = 1;
	EXPECT_EQ(f->Read(f, &size, &c), EFI_DEVICE_ERROR);
	EXPECT_EQ(f->SetPosition(f, 6), EFI_SUCCESS);
	EXPECT_EQ(f->Read(f, &size, &c), EFI_SUCCESS);
	EXPECT_EQ(size, 0u);

	// SetInfo cuts the file.
	EFI_FILE_INFO *info = LibFileInfo(f);
	ASSERT_NE(info, nullptr);
	// The record was read from the file, so only the size differs from what is stored and SetInfo
	// has nothing else to change.
	info->FileSize = 2;
	EXPECT_EQ(f->SetInfo(f, &GenericFileInfo, info->Size, info), EFI_SUCCESS);
	FreePool(info);
	EXPECT_EQ(fw::volume_file(volume, u"\\EFI\\vorn\\log.txt"), bytes("hE"));
	f->Close(f);

	// A handle opened for reading cannot write, flush or delete.
	ASSERT_EQ(open(root, u"\\EFI\\vorn\\log.txt", &f), EFI_SUCCESS);
	size = 1;
	EXPECT_EQ(f->Write(f, &size, &c), EFI_ACCESS_DENIED);
	EXPECT_EQ(f->Flush(f), EFI_ACCESS_DENIED);
	// The result is a warning and not an error, so a test for errors alone would take the file for
	// deleted.
	EXPECT_EQ(f->Delete(f), EFI_WARN_DELETE_FAILURE);
	EXPECT_TRUE(fw::volume_file(volume, u"\\EFI\\vorn\\log.txt").has_value());
	EXPECT_EQ(fw::open_file_handles(), 1u) << "Delete closes the handle even when it fails";

	// Delete closed the earlier handle, so the file has to be opened again, this time with write
	// access.
	ASSERT_EQ(open(root, u"\\EFI\\vorn\\log.txt", &f, rw), EFI_SUCCESS);
	EXPECT_EQ(f->Delete(f), EFI_SUCCESS);
	EXPECT_FALSE(fw::volume_file(volume, u"\\EFI\\vorn\\log.txt").has_value());
	EXPECT_EQ(fw::directory_entries(volume, u"\\EFI\\vorn"), std::vector<std::u16string>{});

	// A directory that is not empty stays.
	EFI_FILE_HANDLE d = nullptr;
	ASSERT_EQ(open(root, u"\\EFI", &d, rw), EFI_SUCCESS);
	// This failed delete closes `d` as well. The count of open handles at the end would show it
	// otherwise.
	EXPECT_EQ(d->Delete(d), EFI_WARN_DELETE_FAILURE);
	EXPECT_TRUE(fw::volume_has_directory(volume, u"\\EFI\\vorn"));

	// New directories come from the directory attribute.
	ASSERT_EQ(open(root, u"\\EFI\\new", &d, rw | EFI_FILE_MODE_CREATE, EFI_FILE_DIRECTORY), EFI_SUCCESS);
	d->Close(d);
	EXPECT_TRUE(fw::volume_has_directory(volume, u"\\EFI\\NEW"));
	root->Close(root);
	EXPECT_EQ(fw::open_file_handles(), 0u);
	expect_no_leaks();
}

TEST_F(StandInTest, ReadOnlyVolumesAndFilesRefuseWriting)
{
	EFI_HANDLE volume = fw::add_volume({.read_only = true});
	// The setup function works on the volume directly and is not bound by its read-only state.
	fw::add_file(volume, u"\\a.efi", bytes("a"));
	EFI_FILE_HANDLE root = root_of(volume);
	EFI_FILE_HANDLE f = nullptr;
	const UINT64 rw = EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
	// The volume answers EFI_WRITE_PROTECTED, while a read-only file on a writable volume answers
	// EFI_ACCESS_DENIED below. Callers can tell the two apart.
	EXPECT_EQ(open(root, u"a.efi", &f, rw), EFI_WRITE_PROTECTED);
	EXPECT_EQ(open(root, u"b.efi", &f, rw | EFI_FILE_MODE_CREATE), EFI_WRITE_PROTECTED);
	EXPECT_FALSE(fw::volume_file(volume, u"\\b.efi").has_value());
	root->Close(root);

	EFI_HANDLE writable = fw::add_volume();
	fw::add_file(writable, u"\\ro.efi", bytes("r"));
	fw::set_file_attribute(writable, u"\\ro.efi", EFI_FILE_READ_ONLY);
	root = root_of(writable);
	EXPECT_EQ(open(root, u"ro.efi", &f, rw), EFI_ACCESS_DENIED);
	ASSERT_EQ(open(root, u"ro.efi", &f), EFI_SUCCESS);
	f->Close(f);
	root->Close(root);
}

TEST_F(StandInTest, FailureSwitchesHitTheirPathOnly)
{
	EFI_HANDLE volume = fw::add_volume();
	fw::add_file(volume, u"\\EFI\\vorn\\grubx64.efi", bytes("grub"));
	fw::add_file(volume, u"\\EFI\\vorn\\other.efi", bytes("other"));
	fw::fail_open(volume, u"\\EFI\\VORN\\grubx64.efi", EFI_ACCESS_DENIED);
	// The file does not exist, so without the switch the open would give EFI_NOT_FOUND. The chosen
	// error has to win over the lookup.
	fw::fail_open(volume, u"\\EFI\\vorn\\absent.efi", EFI_DEVICE_ERROR);
	fw::fail_read(volume, u"\\EFI\\vorn\\other.efi", EFI_VOLUME_CORRUPTED);
	fw::fail_get_info(volume, u"\\EFI\\vorn\\other.efi", EFI_NO_MEDIA);

	EFI_FILE_HANDLE root = root_of(volume);
	EFI_FILE_HANDLE f = nullptr;
	EXPECT_EQ(open(root, u"\\efi\\vorn\\GRUBX64.efi", &f), EFI_ACCESS_DENIED);
	EXPECT_EQ(open(root, u"\\EFI\\vorn\\absent.efi", &f), EFI_DEVICE_ERROR);
	// The switches for reading and for GetInfo do not affect opening, so each failure can be
	// placed at the step a test needs.
	ASSERT_EQ(open(root, u"\\EFI\\vorn\\other.efi", &f), EFI_SUCCESS);
	char buffer[16];
	UINTN size = sizeof(buffer);
	EXPECT_EQ(f->Read(f, &size, buffer), EFI_VOLUME_CORRUPTED);
	size = sizeof(buffer);
	EXPECT_EQ(f->GetInfo(f, &GenericFileInfo, &size, buffer), EFI_NO_MEDIA);
	f->Close(f);

	// EFI_SUCCESS as the status takes the switch away again.
	fw::fail_open(volume, u"\\EFI\\vorn\\grubx64.efi", EFI_SUCCESS);
	ASSERT_EQ(open(root, u"\\EFI\\vorn\\grubx64.efi", &f), EFI_SUCCESS);
	EXPECT_EQ(read_all(f), "grub");
	f->Close(f);
	root->Close(root);

	fw::fail_open_volume(volume, EFI_MEDIA_CHANGED);
	EXPECT_EQ(LibOpenRoot(volume), nullptr);
	EXPECT_EQ(fw::open_file_handles(), 0u);
}

TEST_F(StandInTest, LargeFileReportsItsSizeAndReadsZerosPastItsData)
{
	EFI_HANDLE volume = fw::add_volume();
	// 2^31, one more than a signed 32-bit integer can hold, so a size cut to that type would show.
	const uint64_t two_gib = 2ull << 30;
	fw::add_large_file(volume, u"\\big.efi", two_gib, bytes("MZ"));
	EFI_FILE_HANDLE root = root_of(volume);
	EFI_FILE_HANDLE f = nullptr;
	ASSERT_EQ(open(root, u"big.efi", &f), EFI_SUCCESS);
	EFI_FILE_INFO *info = LibFileInfo(f);
	ASSERT_NE(info, nullptr);
	EXPECT_EQ(info->FileSize, two_gib);
	FreePool(info);
	// Filled with ones, so that the zeros expected below must come from the read.
	char buffer[4] = {1, 1, 1, 1};
	UINTN size = sizeof(buffer);
	ASSERT_EQ(f->Read(f, &size, buffer), EFI_SUCCESS);
	// The length is given on both sides because a string built from a plain literal would stop at
	// the first zero.
	EXPECT_EQ(std::string(buffer, 4), std::string("MZ\0\0", 4));
	ASSERT_EQ(f->SetPosition(f, two_gib - 1), EFI_SUCCESS);
	size = sizeof(buffer);
	// One byte is left before the end. The read asks for four, succeeds and reports one.
	ASSERT_EQ(f->Read(f, &size, buffer), EFI_SUCCESS);
	EXPECT_EQ(size, 1u);
	f->Close(f);
	root->Close(root);
}

// ---- Loaded images ------------------------------------------------------------------------------

TEST_F(StandInTest, ImagePathIsAFileDevicePathOnTheVolume)
{
	EFI_HANDLE volume = fw::add_volume();
	fw::set_image_path(u"\\EFI\\vorn\\vornx64.efi", volume);
	EFI_LOADED_IMAGE *li = nullptr;
	ASSERT_EQ(BS->HandleProtocol(fw::image_handle(), &LoadedImageProtocol, reinterpret_cast<void **>(&li)),
		  EFI_SUCCESS);
	EXPECT_EQ(li, fw::loaded_image());
	EXPECT_EQ(li->DeviceHandle, volume);
	EXPECT_EQ(fw::device_path_text(li->FilePath), "\\EFI\\vorn\\vornx64.efi");
	EXPECT_EQ(DevicePathSize(li->FilePath), 4 + sizeof(u"\\EFI\\vorn\\vornx64.efi") + 4);

	// The whole path of the image, device included, leads back to the volume.
	EFI_GUID lidp = {0xbc62157e, 0x3e33, 0x4fec, {0x99, 0x20, 0x2d, 0x3b, 0x36, 0xd7, 0x50, 0xdf}};
	auto *whole = static_cast<EFI_DEVICE_PATH *>(fw::protocol_on(fw::image_handle(), lidp));
	ASSERT_NE(whole, nullptr);
	EFI_HANDLE device = nullptr;
	// A second pointer, since LocateDevicePath moves the one it is given past the part that
	// belongs to the volume.
	EFI_DEVICE_PATH *rest = whole;
	ASSERT_EQ(BS->LocateDevicePath(&FileSystemProtocol, &rest, &device), EFI_SUCCESS);
	EXPECT_EQ(device, volume);
	// What remains after the device part must equal the FilePath of the record byte for byte.
	EXPECT_EQ(fw::device_path_bytes(rest), fw::device_path_bytes(li->FilePath));

	// Some firmware splits the path into a directory node and a file node.
	fw::set_image_path(u"\\EFI\\BOOT\\BOOTX64.EFI", volume, fw::FilePathStyle::directory_and_file);
	// The slash marks the border between two nodes in this text form. `li` is not fetched again,
	// so the record has to be updated in place.
	EXPECT_EQ(fw::device_path_text(li->FilePath), "\\EFI\\BOOT/BOOTX64.EFI");
	expect_no_leaks();
}

TEST_F(StandInTest, LoadOptionsAreTheRecordsOwnBuffer)
{
	fw::set_load_options(u"grubx64.efi -v");
	EFI_LOADED_IMAGE *li = fw::loaded_image();
	// 14 characters and the terminator make 30 bytes.
	ASSERT_EQ(li->LoadOptionsSize, sizeof(u"grubx64.efi -v"));
	EXPECT_EQ(std::u16string(static_cast<char16_t *>(li->LoadOptions)), u"grubx64.efi -v");
	// Unit 11 is the space after "grubx64.efi". It lies at byte offset 22, where the next line
	// looks for the zero in the firmware's own bytes.
	static_cast<char16_t *>(li->LoadOptions)[11] = 0; // code under test may cut it
	EXPECT_EQ(fw::load_options_bytes()[22], 0);
	EXPECT_EQ(fw::live_pool_allocations(), baseline_pool) << "not a pool buffer";

	// With `false` the terminator is left out: three characters give 6 bytes, and a reader has to
	// rely on the size.
	fw::set_load_options(u"abc", false);
	EXPECT_EQ(li->LoadOptionsSize, 6u);
	fw::set_load_options(std::vector<uint8_t>{});
	// Empty options give a null pointer as well as size 0, so code must not read them without a
	// check.
	EXPECT_EQ(li->LoadOptions, nullptr);
	EXPECT_EQ(li->LoadOptionsSize, 0u);
}

TEST_F(StandInTest, FurtherImagesHaveRecordsOfTheirOwn)
{
	EFI_HANDLE volume = fw::add_volume();
	EFI_HANDLE other = fw::add_image(u"\\EFI\\vorn\\kwx64.efi", volume);
	EFI_LOADED_IMAGE *li = nullptr;
	ASSERT_EQ(BS->HandleProtocol(other, &LoadedImageProtocol, reinterpret_cast<void **>(&li)), EFI_SUCCESS);
	EXPECT_EQ(li, fw::loaded_image_of(other));
	EXPECT_NE(li, fw::loaded_image());
	EXPECT_EQ(li->ParentHandle, fw::image_handle());
	EXPECT_EQ(li->DeviceHandle, volume);
	EXPECT_EQ(fw::device_path_text(li->FilePath), "\\EFI\\vorn\\kwx64.efi");
	// The main image has had no path set in this test, so a value here would mean that the new
	// image had written to the wrong record.
	EXPECT_EQ(fw::loaded_image()->FilePath, nullptr);
}

// ---- Image services ---------------------------------------------------------------------------

TEST_F(StandInTest, LoadImageReadsTheFileAndStartImageRunsItUntilExit)
{
	EFI_HANDLE volume = fw::add_volume();
	fw::add_file(volume, u"\\EFI\\vorn\\payload.efi", bytes("payload"));
	EFI_DEVICE_PATH *path = FileDevicePath(volume, W(u"\\EFI\\vorn\\payload.efi"));
	EFI_HANDLE image = nullptr;
	// No source buffer is passed, so the contents have to be found through the device path, which
	// names both the volume and the file.
	ASSERT_EQ(BS->LoadImage(FALSE, fw::image_handle(), path, nullptr, 0, &image), EFI_SUCCESS);
	ASSERT_EQ(fw::load_image_calls().size(), 1u);
	EXPECT_EQ(fw::load_image_calls()[0].source, bytes("payload"));
	EXPECT_EQ(fw::load_image_calls()[0].device_path, fw::device_path_bytes(path));
	EFI_LOADED_IMAGE *li = fw::loaded_image_of(image);
	ASSERT_NE(li, nullptr);
	EXPECT_EQ(li->DeviceHandle, volume);
	EXPECT_EQ(fw::device_path_text(li->FilePath), "\\EFI\\vorn\\payload.efi");
	EXPECT_EQ(std::string(static_cast<char *>(li->ImageBase), li->ImageSize), "payload");

	bool after_exit = false;
	// Stands in for the code of the started image. It captures by reference, so its effects can be
	// checked after StartImage returns.
	fw::on_start_image([&](EFI_HANDLE running) {
		EXPECT_EQ(running, image);
		BS->Exit(running, EFI_ABORTED, 0, nullptr);
		after_exit = true; // never reached: Exit does not return
		return EFI_SUCCESS;
	});
	// The status given to Exit becomes the result of StartImage, not the EFI_SUCCESS at the end of
	// the callback.
	EXPECT_EQ(BS->StartImage(image, nullptr, nullptr), EFI_ABORTED);
	EXPECT_FALSE(after_exit);
	ASSERT_EQ(fw::start_image_calls().size(), 1u);
	EXPECT_EQ(fw::start_image_calls()[0].status, EFI_ABORTED);
	ASSERT_EQ(fw::exit_calls().size(), 1u);
	EXPECT_EQ(fw::exit_calls()[0].image, image);
	EXPECT_EQ(BS->StartImage(image, nullptr, nullptr), EFI_INVALID_PARAMETER) << "started once";

	EFI_DEVICE_PATH *missing = FileDevicePath(volume, W(u"\\absent.efi"));
	EFI_HANDLE none = nullptr;
	EXPECT_EQ(BS->LoadImage(FALSE, fw::image_handle(), missing, nullptr, 0, &none), EFI_NOT_FOUND);
	EXPECT_EQ(none, nullptr);
	FreePool(missing);
	FreePool(path);
}

TEST_F(StandInTest, ImageRefusedByThePlatformGetsAHandleThatCannotStart)
{
	std::vector<uint8_t> buffer = bytes("MZ unsigned");
	fw::set_load_image_status(EFI_SECURITY_VIOLATION);
	EFI_HANDLE image = nullptr;
	// With a source buffer the device path may be null; the recorded call notes which of the two
	// ways was used.
	EXPECT_EQ(BS->LoadImage(FALSE, fw::image_handle(), nullptr, buffer.data(), buffer.size(), &image),
		  EFI_SECURITY_VIOLATION);
	// A security violation is the one failure here that still hands out a handle. The caller has
	// to unload it, whereas after EFI_LOAD_ERROR below there is nothing to unload.
	ASSERT_NE(image, nullptr);
	EXPECT_TRUE(fw::load_image_calls()[0].had_source_buffer);
	EXPECT_EQ(BS->StartImage(image, nullptr, nullptr), EFI_SECURITY_VIOLATION);
	EXPECT_EQ(BS->UnloadImage(image), EFI_SUCCESS);
	EXPECT_EQ(fw::protocol_count(image), 0u);

	fw::set_load_image_status(EFI_LOAD_ERROR);
	EFI_HANDLE none = nullptr;
	EXPECT_EQ(BS->LoadImage(FALSE, fw::image_handle(), nullptr, buffer.data(), buffer.size(), &none), EFI_LOAD_ERROR);
	EXPECT_EQ(none, nullptr);
	EXPECT_EQ(BS->LoadImage(FALSE, nullptr, nullptr, buffer.data(), buffer.size(), &none), EFI_INVALID_PARAMETER)
		<< "the parent must be an image";
}

TEST_F(StandInTest, ExitOutsideStartImageEndsTheScenario)
{
	// With no StartImage to return to, Exit leaves by an exception, which keeps the call from
	// returning as on real firmware.
	try {
		BS->Exit(fw::image_handle(), EFI_NOT_FOUND, 0, nullptr);
		ADD_FAILURE() << "Exit returned";
	} catch (const fw::ImageExited &e) {
		EXPECT_EQ(e.image, fw::image_handle());
		EXPECT_EQ(e.status, EFI_NOT_FOUND);
	}
	fw::set_exit_status(EFI_INVALID_PARAMETER);
	// With a status set beforehand, Exit fails and returns, so code that goes on after a refused
	// exit can be tested. Both calls are recorded.
	EXPECT_EQ(BS->Exit(fw::image_handle(), EFI_SUCCESS, 0, nullptr), EFI_INVALID_PARAMETER);
	EXPECT_EQ(fw::exit_calls().size(), 2u);
}

TEST_F(StandInTest, ExitBootServicesNeedsTheLatestMapKey)
{
	UINTN map_size = 0, key = 0, desc_size = 0;
	UINT32 version = 0;
	EXPECT_EQ(BS->GetMemoryMap(&map_size, nullptr, &key, &desc_size, &version), EFI_BUFFER_TOO_SMALL);
	ASSERT_GT(map_size, 0u);
	EXPECT_GE(desc_size, sizeof(EFI_MEMORY_DESCRIPTOR));
	EXPECT_EQ(map_size % desc_size, 0u);
	// Two spare descriptors, because allocating memory for the map can itself add entries to it.
	std::vector<uint8_t> map(map_size + 2 * desc_size);
	map_size = map.size();
	ASSERT_EQ(BS->GetMemoryMap(&map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &desc_size,
				   &version),
		  EFI_SUCCESS);
	EXPECT_EQ(version, static_cast<UINT32>(EFI_MEMORY_DESCRIPTOR_VERSION));
	bool conventional = false;
	// The step is the reported descriptor size, which may be larger than the structure known here.
	// Stepping by sizeof would then land inside a descriptor.
	for (UINTN off = 0; off < map_size; off += desc_size) {
		EFI_MEMORY_DESCRIPTOR d;
		// Copied out, since the byte buffer gives no promise about alignment at each step.
		std::memcpy(&d, map.data() + off, sizeof(d));
		conventional |= d.Type == EfiConventionalMemory && d.NumberOfPages > 0;
	}
	EXPECT_TRUE(conventional);

	// Memory changes between the map and the exit: the key is stale.
	FreePool(AllocatePool(8));
	EXPECT_EQ(BS->ExitBootServices(fw::image_handle(), key), EFI_INVALID_PARAMETER);
	EXPECT_FALSE(fw::boot_services_exited());
	// The earlier call lowered this to the bytes it used, so the full capacity is given again.
	map_size = map.size();
	ASSERT_EQ(BS->GetMemoryMap(&map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &key, &desc_size,
				   &version),
		  EFI_SUCCESS);
	EXPECT_EQ(BS->ExitBootServices(fw::image_handle(), key), EFI_SUCCESS);
	EXPECT_TRUE(fw::boot_services_exited());
	// The refused attempt is recorded too, so the successful one is at index 1.
	ASSERT_EQ(fw::exit_boot_services_calls().size(), 2u);
	EXPECT_EQ(fw::exit_boot_services_calls()[1].map_key, key);
}

TEST_F(StandInTest, ResetKeepsTheTablesAndRestoresReplacedEntries)
{
	EFI_SYSTEM_TABLE *st = fw::system_table();
	auto original = fw::original_boot_services().LoadImage;
	EXPECT_EQ(BS->LoadImage, original);
	BS->LoadImage = nullptr; // as a hook would
	fw::reset();
	// The tables keep their addresses across a reset, so pointers such as ST and BS that were
	// stored earlier stay usable.
	EXPECT_EQ(fw::system_table(), st);
	EXPECT_EQ(st->BootServices, BS);
	EXPECT_EQ(BS->LoadImage, original);
}

// ---- Configuration tables, time, keys, reset -------------------------------------------------------

TEST_F(StandInTest, ConfigurationTablesAreAddedReplacedAndRemoved)
{
	EFI_GUID g = test_guid;
	int first = 0, second = 0;
	UINTN before = ST->NumberOfTableEntries;
	ASSERT_EQ(BS->InstallConfigurationTable(&g, &first), EFI_SUCCESS);
	EXPECT_EQ(ST->NumberOfTableEntries, before + 1);
	ASSERT_EQ(BS->InstallConfigurationTable(&g, &second), EFI_SUCCESS);
	// The same GUID replaces the pointer in its entry. The number of entries must not grow, and
	// the loop below looks for the new pointer.
	EXPECT_EQ(ST->NumberOfTableEntries, before + 1);
	bool seen = false;
	for (UINTN i = 0; i < ST->NumberOfTableEntries; i++)
		if (fw::guid_equal(ST->ConfigurationTable[i].VendorGuid, g)) {
			EXPECT_EQ(ST->ConfigurationTable[i].VendorTable, &second);
			seen = true;
		}
	EXPECT_TRUE(seen);
	EXPECT_EQ(BS->InstallConfigurationTable(&g, nullptr), EFI_SUCCESS);
	EXPECT_EQ(fw::configuration_table(g), nullptr);
	EXPECT_EQ(ST->NumberOfTableEntries, before);
	// The entry went with the first removal, so a second one finds nothing.
	EXPECT_EQ(BS->InstallConfigurationTable(&g, nullptr), EFI_NOT_FOUND);
}

TEST_F(StandInTest, StallTimersAndKeysShareTheVirtualClock)
{
	uint64_t start = fw::clock_us();
	// Moves the virtual clock by 1500 us; the tests wait for nothing in real time.
	EXPECT_EQ(BS->Stall(1500), EFI_SUCCESS);
	EXPECT_EQ(fw::clock_us(), start + 1500);

	EFI_EVENT timer = nullptr;
	ASSERT_EQ(BS->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &timer), EFI_SUCCESS);
	// The timer counts in units of 100 ns: 100000 of them are 10 ms, or 10000 us on the virtual
	// clock.
	ASSERT_EQ(BS->SetTimer(timer, TimerRelative, 10 * 1000 * 10), EFI_SUCCESS); // 10 ms in 100 ns
	fw::push_key({0, u'y', start + 5'000'000});

	EFI_INPUT_KEY key{};
	EXPECT_EQ(ST->ConIn->ReadKeyStroke(ST->ConIn, &key), EFI_NOT_READY) << "the key comes at 5 s";
	EFI_EVENT events[2] = {ST->ConIn->WaitForKey, timer};
	// Neither event has index 9, so the value shows whether the call wrote its result.
	UINTN index = 9;
	// Waiting moves the clock straight to the first event that is due. The timer comes at 11500 us
	// after the start and the key at 5 s, so the timer wins although it stands second in the list.
	ASSERT_EQ(BS->WaitForEvent(2, events, &index), EFI_SUCCESS);
	EXPECT_EQ(index, 1u) << "the timer is due first";
	EXPECT_EQ(fw::clock_us(), start + 1500 + 10000);
	// The count of 1 leaves the timer out, so the wait goes on to the key.
	ASSERT_EQ(BS->WaitForEvent(1, events, &index), EFI_SUCCESS);
	EXPECT_EQ(index, 0u);
	EXPECT_EQ(fw::clock_us(), start + 5'000'000);
	ASSERT_EQ(ST->ConIn->ReadKeyStroke(ST->ConIn, &key), EFI_SUCCESS);
	EXPECT_EQ(key.UnicodeChar, u'y');
	EXPECT_EQ(fw::pending_keys(), 0u);
	EXPECT_EQ(BS->CloseEvent(timer), EFI_SUCCESS);

	// The wall clock runs with it: a day and an hour later.
	BS->Stall((25ull * 3600 - 5) * 1'000'000);
	EFI_TIME t{};
	ASSERT_EQ(RT->GetTime(&t, nullptr), EFI_SUCCESS);
	// The 5 s already passed and the stall of 25 h less 5 s add up to 25 h, which is 01:00 on the
	// second day.
	EXPECT_EQ(t.Day, 2);
	EXPECT_EQ(t.Hour, 1);
	EXPECT_EQ(t.Minute, 0);

	UINT64 a = 0, b = 0;
	BS->GetNextMonotonicCount(&a);
	BS->GetNextMonotonicCount(&b);
	EXPECT_EQ(b, a + 1);
	EXPECT_EQ(BS->SetWatchdogTimer(0, 0, 0, nullptr), EFI_SUCCESS);
	EXPECT_EQ(fw::watchdog_timeout(), 0u);
}

TEST_F(StandInTest, ResetSystemEndsTheScenario)
{
	EXPECT_FALSE(fw::reset_requested());
	// ResetSystem cannot return either. The exception carries its arguments to the test, and the
	// recorded request is still there afterwards.
	try {
		RT->ResetSystem(EfiResetShutdown, EFI_SECURITY_VIOLATION, 0, nullptr);
		ADD_FAILURE() << "ResetSystem returned";
	} catch (const fw::ResetRequested &r) {
		EXPECT_EQ(r.type, EfiResetShutdown);
		EXPECT_EQ(r.status, EFI_SECURITY_VIOLATION);
	}
	EXPECT_TRUE(fw::reset_requested());
	EXPECT_EQ(fw::last_reset().type, EfiResetShutdown);
}

} // namespace
