// SPDX-License-Identifier: BSD-2-Clause
// Firmware variable helpers and signature-list building.

#include "tests/unit/fixture.h"

#include "lib/variables.h"
#include "base/siglist.h"
#include "base/vorn_lock.h"

#include <cstring>

namespace {

// Exercises the helpers that read, write and delete firmware variables, and those that encode
// signature lists, against the fake firmware in fw. Tests plant variables or arm a failure, call a
// helper, and check the status together with what was left in the output arguments. Lists are
// checked byte by byte: a 28-byte header, then entries made of a 16-byte owner and the data. Pool
// buffers are released before expect_no_leaks, which would otherwise count them.
class VariablesTest : public FirmwareTest {};

const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;
// Serves both as a second vendor namespace for variables and as the owner in signature entries.
const EFI_GUID owner_guid = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST_F(VariablesTest, ReadGivesDataFollowedByThreeZeroBytes)
{
	fw::put_variable(u"Thing", VORN_LOCK_GUID, 7, {0xaa, 0xbb, 0xcc, 0xdd, 0xee});
	vorn::pool_ptr<UINT8> data;
	UINTN size = 0;
	UINT32 attrs = 0;
	ASSERT_EQ(get_variable_attr(W(u"Thing"), &data, &size, VORN_LOCK_GUID, &attrs), EFI_SUCCESS);
	// The reported size leaves out the added zero bytes.
	EXPECT_EQ(size, 5u);
	EXPECT_EQ(attrs, 7u);
	// Three zeros suffice to end a 16-bit string even at an odd size: here byte 5 completes a
	// character and bytes 6 and 7 form a zero one.
	const uint8_t expected[8] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0, 0, 0};
	EXPECT_EQ(std::memcmp(data.get(), expected, 8), 0); // ASan catches a buffer shorter than 8
	data.reset();
	expect_no_leaks();
}

TEST_F(VariablesTest, ReadFailuresLeaveNothingBehind)
{
	// A buffer already held is released before the read.
	vorn::pool_ptr<UINT8> data(static_cast<UINT8 *>(AllocatePool(1)));
	// A nonzero start value shows that a failed read really stores 0.
	UINTN size = 99;
	EXPECT_EQ(get_variable(W(u"Missing"), &data, &size, VORN_LOCK_GUID), EFI_NOT_FOUND);
	EXPECT_EQ(size, 0u);
	EXPECT_FALSE(data);

	// Same name, other vendor: not the same variable.
	fw::put_variable(u"Thing", owner_guid, 3, {1});
	EXPECT_EQ(get_variable(W(u"Thing"), &data, &size, VORN_LOCK_GUID), EFI_NOT_FOUND);

	// A variable with no data is not a usable value.
	fw::put_variable(u"Empty", VORN_LOCK_GUID, 3, {});
	EXPECT_EQ(get_variable(W(u"Empty"), &data, &size, VORN_LOCK_GUID), EFI_PROTOCOL_ERROR);

	// Missing size pointer; missing buffer pointer after the size query.
	EXPECT_EQ(get_variable(W(u"Thing"), &data, nullptr, owner_guid), EFI_INVALID_PARAMETER);
	// Reading takes two steps, a size query and then the data, and the null buffer is only refused
	// after the first.
	EXPECT_EQ(get_variable(W(u"Thing"), nullptr, &size, owner_guid), EFI_INVALID_PARAMETER);
	EXPECT_EQ(size, 1u) << "the size query has already stored the size";

	// Makes the next allocation fail, which is the one for the data buffer.
	fw::fail_allocation(1);
	EXPECT_EQ(get_variable(W(u"Thing"), &data, &size, owner_guid), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(data.get(), nullptr);
	expect_no_leaks();
}

// A variable read before is read again in one GetVariable call into a buffer of the size
// it had; whatever it became since (larger, smaller, empty, gone) the read gives what it
// holds now, with three zero bytes after, or the status a first read would give. The
// names are this test's own: the sizes of earlier reads outlive a test's store.
TEST_F(VariablesTest, ARereadTakesOneCallAndGivesWhatTheVariableHoldsNow)
{
	struct step {
		const char *what;
		std::vector<uint8_t> value; // empty: as it says in `gone`
		bool gone;                  // deleted rather than emptied
		EFI_STATUS status;
		uint64_t calls;
	};
	const std::vector<uint8_t> small = {1, 2, 3, 4, 5};
	const std::vector<uint8_t> large(700, 0x42);
	const std::vector<step> steps = {
		{"first read: a size query and the read", small, false, EFI_SUCCESS, 2},
		{"the same size again", small, false, EFI_SUCCESS, 1},
		{"grown since: the read says too small, then the read at its size", large, false, EFI_SUCCESS, 2},
		{"shrunk since: the larger buffer takes it", small, false, EFI_SUCCESS, 1},
		{"emptied", {}, false, EFI_PROTOCOL_ERROR, 1},
		{"back, after an empty read: a size query again", small, false, EFI_SUCCESS, 2},
		{"deleted", {}, true, EFI_NOT_FOUND, 1},
		{"missing still: the size query alone", {}, true, EFI_NOT_FOUND, 1},
	};
	for (const step &st : steps) {
		SCOPED_TRACE(st.what);
		if (st.gone)
			del_variable(W(u"RereadThing"), owner_guid);
		else
			fw::put_variable(u"RereadThing", owner_guid, 7, st.value);
		vorn::pool_ptr<UINT8> data;
		UINTN size = 99;
		UINT32 attrs = 0;
		const uint64_t before = fw::get_variable_calls();
		EXPECT_EQ(get_variable_attr(W(u"RereadThing"), &data, &size, owner_guid, &attrs), st.status);
		EXPECT_EQ(fw::get_variable_calls() - before, st.calls);
		if (st.status != EFI_SUCCESS) {
			EXPECT_FALSE(data);
			continue;
		}
		ASSERT_EQ(size, st.value.size());
		EXPECT_EQ(attrs, 7u);
		std::vector<uint8_t> want = st.value;
		want.insert(want.end(), 3, 0);
		EXPECT_EQ(std::vector<uint8_t>(data.get(), data.get() + want.size()), want); // ASan: a short buffer
	}
	expect_no_leaks();
}

// A variable that grows between the calls of a read: read again at each size the
// firmware reports, three reads at most; one that keeps growing is given up with the
// firmware's status and nothing held. The buffer's allocation failing on a reread
// leaves nothing behind either.
TEST_F(VariablesTest, AVariableThatGrowsUnderTheReadIsRetriedABoundedNumberOfTimes)
{
	vorn::pool_ptr<UINT8> data;
	UINTN size = 0;
	fw::put_variable(u"Growing", owner_guid, 7, {1, 2});
	fw::grow_variable_on_reads(u"Growing", owner_guid, 100, 2); // the size query and the first read
	uint64_t before = fw::get_variable_calls();
	ASSERT_EQ(get_variable(W(u"Growing"), &data, &size, owner_guid), EFI_SUCCESS);
	EXPECT_EQ(fw::get_variable_calls() - before, 3u);
	EXPECT_EQ(size, 202u);
	EXPECT_EQ(data.get()[0], 1);
	EXPECT_EQ(data.get()[201], 0x5a);

	fw::grow_variable_on_reads(u"Growing", owner_guid, 100, 10);
	before = fw::get_variable_calls();
	EXPECT_EQ(get_variable(W(u"Growing"), &data, &size, owner_guid), EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(fw::get_variable_calls() - before, 3u);
	EXPECT_FALSE(data);

	fw::grow_variable_on_reads(u"Growing", owner_guid, 0, 0);
	fw::fail_allocation(1);
	EXPECT_EQ(get_variable(W(u"Growing"), &data, &size, owner_guid), EFI_OUT_OF_RESOURCES);
	EXPECT_FALSE(data);
	expect_no_leaks();
}

TEST_F(VariablesTest, SetAndDelete)
{
	UINT8 v[2] = {5, 6};
	EXPECT_EQ(set_variable(W(u"X"), VORN_LOCK_GUID, 3, sizeof(v), v), EFI_SUCCESS);
	const fw::Variable *x = fw::find_variable(u"X", VORN_LOCK_GUID);
	ASSERT_NE(x, nullptr);
	EXPECT_EQ(x->data, (std::vector<uint8_t>{5, 6}));
	EXPECT_EQ(x->attributes, 3u);

	EXPECT_EQ(del_variable(W(u"X"), VORN_LOCK_GUID), EFI_SUCCESS);
	EXPECT_EQ(fw::find_variable(u"X", VORN_LOCK_GUID), nullptr);
	// Deleting a variable that is already gone is reported, not treated as success.
	EXPECT_EQ(del_variable(W(u"X"), VORN_LOCK_GUID), EFI_NOT_FOUND);

	// The status of a failing firmware write must reach the caller unchanged.
	fw::fail_set_variable(u"Y", VORN_LOCK_GUID, EFI_WRITE_PROTECTED);
	EXPECT_EQ(set_variable(W(u"Y"), VORN_LOCK_GUID, 3, sizeof(v), v), EFI_WRITE_PROTECTED);
}

TEST_F(VariablesTest, FillEslSizeQueryAndWrite)
{
	// 16 owner bytes plus 32 digest bytes, numbered 0 to 47 so that a shifted copy would show.
	std::vector<uint8_t> entry(48);
	for (size_t i = 0; i < entry.size(); i++)
		entry[i] = static_cast<uint8_t>(i);
	size_t size = 0;
	// A null output buffer asks for the size. The answer arrives with EFI_BUFFER_TOO_SMALL, so
	// callers must expect that status here: 28 + 48 = 76.
	EXPECT_EQ(fill_esl(entry.data(), 1, &EFI_CERT_SHA256_GUID, 48, nullptr, &size), EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(size, 76u);

	// One byte short: the call fails and replaces the given size with the needed one.
	std::vector<uint8_t> out(75);
	size = out.size();
	EXPECT_EQ(fill_esl(entry.data(), 1, &EFI_CERT_SHA256_GUID, 48, out.data(), &size), EFI_BUFFER_TOO_SMALL);
	EXPECT_EQ(size, 76u);

	// The 0xee filling proves that zero fields, such as the header size, are really written.
	out.assign(76, 0xee);
	size = out.size();
	ASSERT_EQ(fill_esl(entry.data(), 1, &EFI_CERT_SHA256_GUID, 48, out.data(), &size), EFI_SUCCESS);
	EFI_SIGNATURE_LIST header;
	std::memcpy(&header, out.data(), sizeof(header));
	EXPECT_TRUE(fw::guid_equal(header.SignatureType, EFI_CERT_SHA256_GUID));
	EXPECT_EQ(header.SignatureListSize, 76u);
	EXPECT_EQ(header.SignatureHeaderSize, 0u);
	EXPECT_EQ(header.SignatureSize, 48u);
	EXPECT_EQ(std::memcmp(out.data() + 28, entry.data(), 48), 0);
}

TEST_F(VariablesTest, FillEslRejectsBadArguments)
{
	uint8_t entry[16] = {};
	uint8_t out[64];
	// In the overflow row the count is 268435455, and 268435455 * 16 + 28 = 4294967308, which is
	// above the 32-bit maximum of 4294967295.
	struct Case {
		const char *what;
		const uint8_t *first;
		size_t count;
		const EFI_GUID *type;
		UINT32 sig_size;
		uint8_t *out;
	} cases[] = {
		{"count 0", entry, 0, &EFI_CERT_SHA256_GUID, 16, nullptr},
		{"entry size 0", entry, 1, &EFI_CERT_SHA256_GUID, 0, nullptr},
		{"no type", entry, 1, nullptr, 16, nullptr},
		{"out without entries", nullptr, 1, &EFI_CERT_SHA256_GUID, 16, out},
		{"list size overflows u32", entry, (UINT32_MAX - 28) / 16 + 1, &EFI_CERT_SHA256_GUID, 16, nullptr},
		{"huge entry size", entry, 2, &EFI_CERT_SHA256_GUID, UINT32_MAX - 10, nullptr},
	};
	for (const auto &c : cases) {
		// An arbitrary marker: a refused call must not store a size, unlike a call that finds the
		// buffer too small.
		size_t size = 1234;
		EXPECT_EQ(fill_esl(c.first, c.count, c.type, c.sig_size, c.out, &size), EFI_INVALID_PARAMETER) << c.what;
		EXPECT_EQ(size, 1234u) << c.what << ": size untouched";
	}
	EXPECT_EQ(fill_esl(entry, 1, &EFI_CERT_SHA256_GUID, 16, nullptr, nullptr), EFI_INVALID_PARAMETER);

	// The largest count that still fits is accepted for a size query.
	size_t size = 0;
	// 268435454 * 16 + 28 = 4294967292 just fits. The entry array has only 16 bytes, which is
	// enough because a size query copies no entries.
	EXPECT_EQ(fill_esl(entry, (UINT32_MAX - 28) / 16, &EFI_CERT_SHA256_GUID, 16, nullptr, &size), EFI_BUFFER_TOO_SMALL);
	EXPECT_LE(size, UINT32_MAX);
}

TEST_F(VariablesTest, OneSignatureListCarriesOwnerAndData)
{
	const uint8_t digest[32] = {0xde, 0xad, 0xbe, 0xef};
	vorn::pool_ptr<UINT8> list;
	size_t size = 0;
	ASSERT_EQ(variable_create_esl_with_one_signature(digest, sizeof(digest), &EFI_CERT_SHA256_GUID, &owner_guid,
							 &list, &size),
		  EFI_SUCCESS);
	ASSERT_EQ(size, 28u + 16 + 32);
	// The owner starts right after the 28-byte header, and the data follows at 28 + 16 = 44.
	EXPECT_EQ(std::memcmp(list.get() + 28, &owner_guid, 16), 0);
	EXPECT_EQ(std::memcmp(list.get() + 44, digest, 32), 0);
	list.reset();

	// Without an owner the owner field is all zero.
	ASSERT_EQ(variable_create_esl_with_one_signature(digest, sizeof(digest), &EFI_CERT_SHA256_GUID, nullptr, &list,
							 &size),
		  EFI_SUCCESS);
	const uint8_t zero[16] = {};
	EXPECT_EQ(std::memcmp(list.get() + 28, zero, 16), 0);
	list.reset();
	expect_no_leaks();
}

TEST_F(VariablesTest, OneSignatureRejectsLengthsThatOverflow)
{
	size_t size = 0;
	// One real byte stands behind lengths of almost 4 GiB, so the refusal has to come from the
	// arithmetic alone.
	uint8_t data = 0;
	// 4294967280 + 16 is exactly 2^32, so a 32-bit entry size would wrap to 0.
	EXPECT_EQ(fill_esl_with_one_signature(&data, 4294967280u, &EFI_CERT_SHA256_GUID, nullptr, nullptr, &size),
		  EFI_INVALID_PARAMETER);
	// 4294967279 + 16 still fits 32 bits, but not the list header: refused by the list check.
	EXPECT_EQ(fill_esl_with_one_signature(&data, 4294967279u, &EFI_CERT_SHA256_GUID, nullptr, nullptr, &size),
		  EFI_INVALID_PARAMETER);
}

TEST_F(VariablesTest, CreateEslWithEntriesAndAllocationFailures)
{
	std::vector<uint8_t> entries(2 * 48, 0x5a);
	// Failing the first allocation fails the call; arming the second changes nothing, so building
	// a list from ready entries needs just one.
	for (uint64_t nth = 1; nth <= 2; nth++) {
		vorn::pool_ptr<UINT8> list;
		size_t size = 0;
		fw::fail_allocation(nth);
		EFI_STATUS status = variable_create_esl(entries.data(), 2, &EFI_CERT_SHA256_GUID, 48, &list, &size);
		// Disarms the failure, since one that was not reached would hit a later allocation.
		fw::stop_failing_allocations();
		if (nth == 1) {
			EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
			EXPECT_EQ(list.get(), nullptr);
		} else {
			ASSERT_EQ(status, EFI_SUCCESS);
			EXPECT_EQ(size, 28u + 96);
			list.reset();
		}
	}
	vorn::pool_ptr<UINT8> list;
	size_t size = 0;
	fw::fail_allocation(1);
	// Only the first 20 bytes of the entries are used, as a SHA-1 digest.
	EXPECT_EQ(variable_create_esl_with_one_signature(entries.data(), 20, &EFI_CERT_SHA1_GUID, nullptr, &list, &size),
		  EFI_OUT_OF_RESOURCES);
	fw::stop_failing_allocations();
	fw::fail_allocation(2); // the list itself is fine, the one-entry copy fails
	EXPECT_EQ(variable_create_esl_with_one_signature(entries.data(), 20, &EFI_CERT_SHA1_GUID, nullptr, &list, &size),
		  EFI_OUT_OF_RESOURCES);
	fw::stop_failing_allocations();
	EXPECT_EQ(list.get(), nullptr) << "no half-built list is handed out";
	expect_no_leaks();
}

TEST_F(VariablesTest, CreateEslWithoutEntriesFailsWithoutLeaking)
{
	vorn::pool_ptr<UINT8> list;
	size_t size = 0;
	// Null entries with a count of 1 are refused. The caller must get no list, and a buffer
	// allocated on the way must be freed.
	EXPECT_EQ(variable_create_esl(nullptr, 1, &EFI_CERT_SHA256_GUID, 48, &list, &size), EFI_INVALID_PARAMETER);
	EXPECT_EQ(list.get(), nullptr);
	expect_no_leaks();
}

struct ByteCase {
	std::vector<uint8_t> secureboot; // empty: absent
	std::vector<uint8_t> setupmode;
	// Setup mode is queried with two fallbacks. Equal results mean the variable was read, while 0
	// and 7 mean the fallback was returned.
	UINT8 sb, sm_fallback_0, sm_fallback_7;
};

TEST_F(VariablesTest, SecureBootAndSetupModeBytes)
{
	// Secure boot has no fallback argument and reads as 0 when absent or unreadable. A value of 2
	// comes back as 2, so the byte is not reduced to 0 or 1.
	const ByteCase cases[] = {
		{{1}, {0}, 1, 0, 0}, {{0}, {1}, 0, 1, 1},
		{{}, {}, 0, 0, 7},   {{1, 0}, {1, 1}, 0, 0, 7}, // longer than a byte: unreadable
		{{2}, {2}, 2, 2, 2},
	};
	for (const auto &c : cases) {
		// Without a restart, a row with absent variables would see those of the row before.
		restart();
		if (!c.secureboot.empty())
			fw::put_variable(u"SecureBoot", global_guid, 6, c.secureboot);
		if (!c.setupmode.empty())
			fw::put_variable(u"SetupMode", global_guid, 6, c.setupmode);
		EXPECT_EQ(variable_is_secureboot(), c.sb);
		EXPECT_EQ(variable_is_setupmode(0), c.sm_fallback_0);
		EXPECT_EQ(variable_is_setupmode(7), c.sm_fallback_7);
	}
}

} // namespace
