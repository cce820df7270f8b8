// SPDX-License-Identifier: BSD-2-Clause
// Machine-owner key state: the attribute rules and deletion of bad variables, the
// one-byte globals, the runtime mirrors (also split over continuation variables), the
// added built-in and add-on lists, the configuration table read at its fixed offsets,
// the measurements, the key-change request check, the result rules, and allocation
// failure at every allocation.

#include "tests/unit/fixture.h"
#include "tests/unit/support.h"
#include "tests/unit/host_program.h"

#include "host/firmware/exec_pages.h"
#include "host/firmware/tcg.h"

#include "lib/errlog.h"
#include "mok/mok.h"
#include "tpm/tcg_protocols.h"
#include "base/safe_math.h"
#include "base/siglist.h"
#include "vorn/second_stage.h"
#include "vorn/trust.h"
#include "base/vorn_lock.h"

#include <cstring>
#include <map>
#include <string>

using fw::tcg::Service;

namespace {

constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 NV_BS_RT = NV_BS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// One signature list of `type` with entries of `entry_data` bytes each (owner + data).
std::vector<uint8_t> esl(const EFI_GUID &type, const std::vector<std::vector<uint8_t>> &entries, UINT32 header_size = 0)
{
	UINT32 sig_size = static_cast<UINT32>(16 + (entries.empty() ? 0 : entries[0].size()));
	std::vector<uint8_t> body(header_size, 0xee);
	const EFI_GUID owner = {0x11223344, 0x5566, 0x7788, {1, 2, 3, 4, 5, 6, 7, 8}};
	for (auto &e : entries) {
		auto o = guid_bytes(owner);
		body.insert(body.end(), o.begin(), o.end());
		body.insert(body.end(), e.begin(), e.end());
	}
	std::vector<uint8_t> out = guid_bytes(type);
	UINT32 fields[3] = {static_cast<UINT32>(28 + body.size()), header_size, sig_size};
	const auto *f = reinterpret_cast<const uint8_t *>(fields);
	out.insert(out.end(), f, f + sizeof(fields));
	out.insert(out.end(), body.begin(), body.end());
	return out;
}

std::vector<uint8_t> digest(uint32_t n)
{
	std::vector<uint8_t> d(32);
	for (size_t i = 0; i < d.size(); i++)
		d[i] = static_cast<uint8_t>(n * 7 + i + (n >> 8));
	std::memcpy(d.data(), &n, sizeof(n));
	return d;
}

std::vector<uint8_t> sha256_list(uint32_t first, uint32_t count)
{
	std::vector<std::vector<uint8_t>> entries;
	for (uint32_t i = 0; i < count; i++)
		entries.push_back(digest(first + i));
	return esl(EFI_CERT_SHA256_GUID, entries);
}

// The 76-byte list a key-list mirror holds when there is nothing to mirror.
std::vector<uint8_t> placeholder()
{
	std::vector<uint8_t> out = guid_bytes(EFI_CERT_SHA256_GUID);
	UINT32 fields[3] = {76, 0, 48};
	const auto *f = reinterpret_cast<const uint8_t *>(fields);
	out.insert(out.end(), f, f + sizeof(fields));
	auto owner = guid_bytes(VORN_LOCK_GUID);
	out.insert(out.end(), owner.begin(), owner.end());
	out.insert(out.end(), 32, 0);
	return out;
}

struct ConfigEntry {
	std::string name;
	std::vector<uint8_t> data;
};

// The configuration table read at its fixed offsets: 256-byte name, u64 LE size, data;
// the closing header is checked to be all zero.
std::vector<ConfigEntry> read_config_table()
{
	const auto *p = static_cast<const uint8_t *>(fw::configuration_table(MOK_VARIABLE_STORE));
	std::vector<ConfigEntry> out;
	if (!p)
		return out;
	const size_t limit = fw::page_count(p) * 4096;
	size_t at = 0;
	for (;;) {
		EXPECT_LE(at + 264, limit) << "table runs past its pages";
		if (at + 264 > limit)
			return out;
		EXPECT_EQ(p[at + 255], 0) << "name byte 255";
		UINT64 size = vorn::load_le64(p + at + 256);
		if (size == 0) {
			for (size_t i = 0; i < 264; i++)
				EXPECT_EQ(p[at + i], 0) << "closing header byte " << i;
			return out;
		}
		ConfigEntry e;
		e.name.assign(reinterpret_cast<const char *>(p + at));
		for (size_t i = e.name.size(); i < 256; i++)
			EXPECT_EQ(p[at + i], 0) << e.name << " name padding";
		EXPECT_LE(at + 264 + size, limit);
		e.data.assign(p + at + 264, p + at + 264 + size);
		out.push_back(e);
		at += 264 + size;
	}
}

std::vector<uint8_t> var_data(const std::u16string &name)
{
	const fw::Variable *v = fw::find_variable(name, VORN_LOCK_GUID);
	return v ? v->data : std::vector<uint8_t>{};
}

UINT32 var_attrs(const std::u16string &name)
{
	const fw::Variable *v = fw::find_variable(name, VORN_LOCK_GUID);
	return v ? v->attributes : 0;
}

bool has_var(const std::u16string &name) { return fw::find_variable(name, VORN_LOCK_GUID) != nullptr; }

// Entries of the signature lists in `block`, each as owner + data bytes.
std::vector<std::vector<uint8_t>> entries_of(const std::vector<uint8_t> &block)
{
	std::vector<std::vector<uint8_t>> out;
	size_t at = 0;
	while (at + 28 <= block.size()) {
		UINT32 list = vorn::load_le32(&block[at + 16]);
		UINT32 header = vorn::load_le32(&block[at + 20]);
		UINT32 sig = vorn::load_le32(&block[at + 24]);
		if (list < 28 || at + list > block.size() || sig == 0)
			break;
		for (size_t e = at + 28 + header; e + sig <= at + list; e += sig)
			out.emplace_back(block.begin() + e, block.begin() + e + sig);
		at += list;
	}
	return out;
}

EFI_STATUS EFIAPI keywarden_entry(EFI_HANDLE, EFI_SYSTEM_TABLE *);
int keywarden_runs = 0;
EFI_STATUS keywarden_status = EFI_SUCCESS;
EFI_STATUS EFIAPI keywarden_entry(EFI_HANDLE, EFI_SYSTEM_TABLE *)
{
	keywarden_runs++;
	return keywarden_status;
}

class MokTest : public FirmwareTest {
protected:
	EFI_HANDLE volume = nullptr;

	void SetUp() override
	{
		FirmwareTest::SetUp();
		fw::tcg::reset();
		fw::use_executable_pages();
		volume = fw::add_volume();
		fw::set_image_path(u"\\EFI\\vorn\\vornx64.efi", volume);
		fw::set_variable_limits(64 * 1024 * 1024, 64 * 1024);
		keywarden_runs = 0;
		keywarden_status = EFI_SUCCESS;
	}
	void TearDown() override
	{
		fw::tcg::forget_measurements();
		FirmwareTest::TearDown();
	}
	void put(const std::u16string &name, const std::vector<uint8_t> &data, UINT32 attrs = NV_BS)
	{
		fw::put_variable(name, VORN_LOCK_GUID, attrs, data);
	}
	EFI_STATUS import() { return import_mok_state(fw::image_handle(), start_image); }
	// The allow check for an unsigned image with the SHA-256 digest(n) (and a SHA-1
	// digest of zeros).
	static EFI_STATUS allow_digest(uint32_t n)
	{
		const std::vector<uint8_t> sha1(20, 0);
		return check_allowlist(nullptr, digest(n).data(), sha1.data());
	}
	std::string log() { return without_cr(error_log_text()); }
	// Frees what the import keeps for the whole boot, so that leaks show.
	void forget_key_state()
	{
		for (size_t i = 0; i < n_mok_state_variables; i++) {
			if (mok_st.mok_state_variables[i].data)
				FreePool(mok_st.mok_state_variables[i].data);
			mok_st.mok_state_variables[i].data = nullptr;
			mok_st.mok_state_variables[i].data_size = 0;
		}
	}
	// A fresh boot of a store that takes variables of at most 1 KiB, for one case of a
	// table: a list of a few dozen digests is split into pieces.
	void fresh_boot_with_small_variables()
	{
		forget_key_state();
		restart();
		reset_vorn_globals();
		fw::set_variable_limits(64 * 1024 * 1024, 1024);
	}
	void add_keywarden() { fw::add_file(volume, u"\\EFI\\vorn\\kwx64.efi", host_program::image(keywarden_entry)); }
};

TEST_F(MokTest, NothingStoredGivesPlaceholdersAndTheTrustedByte)
{
	ASSERT_EQ(import(), EFI_SUCCESS);
	EXPECT_EQ(var_data(u"MokListRT"), placeholder());
	EXPECT_EQ(var_attrs(u"MokListRT"), BS_RT);
	EXPECT_EQ(var_data(u"MokListXRT"), placeholder());
	EXPECT_EQ(var_data(u"MokListTrustedRT"), std::vector<uint8_t>{1});
	for (auto name : {u"MokSBStateRT", u"MokIgnoreDB", u"SbatLevelRT", u"MokPolicyRT"})
		EXPECT_FALSE(has_var(name)) << fw::utf8(name);
	EXPECT_EQ(mok_st.trust_mok_list, 1);
	EXPECT_EQ(mok_st.user_insecure_mode, 0);

	auto table = read_config_table();
	ASSERT_EQ(table.size(), 3u);
	EXPECT_EQ(table[0].name, "MokListRT");
	EXPECT_EQ(table[0].data, placeholder());
	EXPECT_EQ(table[1].name, "MokListXRT");
	EXPECT_EQ(table[1].data, placeholder());
	EXPECT_EQ(table[2].name, "MokListTrustedRT");
	EXPECT_EQ(table[2].data, std::vector<uint8_t>{1});
	const void *address = fw::configuration_table(MOK_VARIABLE_STORE);
	EXPECT_EQ(fw::page_memory_type(address), EfiRuntimeServicesData);
	EXPECT_EQ(fw::page_count(address), 1u);
}

TEST_F(MokTest, ConfigurationTableHoldsEveryEntryWithDataInTableOrder)
{
	auto moklist = sha256_list(0, 3);
	put(u"MokList", moklist);
	put(u"MokListX", sha256_list(100, 1));
	put(u"MokSBState", {1});
	put(u"MokDBState", {1});
	put(u"SbatLevel", bytes("sbat,1,2023012900\n"));
	put(u"MokListTrusted", {0});
	put(u"MokPolicy", {1});
	ASSERT_EQ(import(), EFI_SUCCESS);

	auto table = read_config_table();
	std::vector<std::string> names;
	for (auto &e : table)
		names.push_back(e.name);
	EXPECT_EQ(names, (std::vector<std::string>{"MokListRT", "MokListXRT", "MokSBStateRT", "MokIgnoreDB",
						   "SbatLevelRT", "MokPolicyRT"}));
	EXPECT_EQ(table[0].data, moklist);
	EXPECT_EQ(table[2].data, std::vector<uint8_t>{1});
	EXPECT_EQ(table[4].data, bytes("sbat,1,2023012900\n"));
	EXPECT_EQ(mok_st.user_insecure_mode, 1);
	EXPECT_EQ(mok_st.ignore_db, 1);
	EXPECT_EQ(mok_st.mok_policy, 1);
	EXPECT_EQ(mok_st.trust_mok_list, 0);
	EXPECT_FALSE(has_var(u"MokListTrustedRT"));
	EXPECT_EQ(var_data(u"MokIgnoreDB"), std::vector<uint8_t>{1});
	EXPECT_EQ(var_attrs(u"MokSBStateRT"), BS_RT);

	// Pages: the entries' headers and data plus the closing header, rounded up.
	size_t sum = 264;
	for (auto &e : table)
		sum += 264 + e.data.size();
	EXPECT_EQ(fw::page_count(fw::configuration_table(MOK_VARIABLE_STORE)), (sum + 4095) / 4096);
}

TEST_F(MokTest, ConfigurationTableSpansPagesForLargeLists)
{
	auto moklist = sha256_list(0, 200); // 9,628 bytes
	put(u"MokList", moklist);
	ASSERT_EQ(import(), EFI_SUCCESS);
	auto table = read_config_table();
	ASSERT_FALSE(table.empty());
	EXPECT_EQ(table[0].data, moklist);
	// 9,628 + 76 + 1 bytes of data, four headers and the closing one: three pages.
	EXPECT_EQ(fw::page_count(fw::configuration_table(MOK_VARIABLE_STORE)), 3u);
}

TEST_F(MokTest, AttributeRules)
{
	struct Case {
		const char *what;
		UINT32 attrs;
		bool kept;
		const char *message;
	} cases[] = {
		{"non-volatile only", EFI_VARIABLE_NON_VOLATILE, true, nullptr},
		{"boot-service only", EFI_VARIABLE_BOOTSERVICE_ACCESS, true, nullptr},
		{"non-volatile, boot-service", NV_BS, true, nullptr},
		{"runtime access", NV_BS_RT, false,
		 "Variable MokList has incorrect attribute:\n  0x00000007 should not have 0x00000004 set.\n"},
		{"no attributes", 0, false,
		 "Variable MokList is missing attributes:\n  0x00000000 should have 0x00000003 set.\n"},
		{"runtime only", EFI_VARIABLE_RUNTIME_ACCESS, false,
		 "Variable MokList is missing attributes:\n  0x00000004 should have 0x00000003 set.\n"
		 "Variable MokList has incorrect attribute:\n  0x00000004 should not have 0x00000004 set.\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		reset_vorn_globals();
		auto moklist = sha256_list(0, 2);
		put(u"MokList", moklist, c.attrs);
		put(u"MokSBState", {1}, c.attrs);
		ASSERT_EQ(import(), EFI_SUCCESS);
		std::string console = fw::console_text();
		if (c.kept) {
			EXPECT_EQ(var_data(u"MokListRT"), moklist);
			EXPECT_TRUE(has_var(u"MokList"));
			EXPECT_EQ(mok_st.user_insecure_mode, 1);
			EXPECT_EQ(console.find("Deleting bad variable"), std::string::npos);
		} else {
			EXPECT_NE(console.find(c.message), std::string::npos) << console;
			EXPECT_NE(console.find("Deleting bad variable MokList\n"), std::string::npos);
			EXPECT_NE(console.find("Deleting bad variable MokSBState\n"), std::string::npos);
			EXPECT_FALSE(has_var(u"MokList"));
			EXPECT_FALSE(has_var(u"MokSBState"));
			// What an absent variable gives: the placeholder list, no state mirror.
			EXPECT_EQ(var_data(u"MokListRT"), placeholder());
			EXPECT_FALSE(has_var(u"MokSBStateRT"));
			EXPECT_EQ(mok_st.user_insecure_mode, 0);
		}
		forget_key_state();
		fw::tcg::forget_measurements();
	}
}

TEST_F(MokTest, EmptyVariableCannotBeVerifiedAndIsDeleted)
{
	put(u"MokList", {});
	ASSERT_EQ(import(), EFI_SUCCESS);
	EXPECT_NE(fw::console_text().find("Could not verify MokList: Protocol Error\n"), std::string::npos)
		<< fw::console_text();
	EXPECT_FALSE(has_var(u"MokList"));
	EXPECT_EQ(var_data(u"MokListRT"), placeholder());
}

TEST_F(MokTest, TwoByteStateSetsNoGlobalButIsMirroredMeasuredAndLogged)
{
	fw::tcg::install(Service::tcg2);
	put(u"MokSBState", {1, 1});
	ASSERT_EQ(import(), EFI_SUCCESS);
	EXPECT_EQ(mok_st.user_insecure_mode, 0);
	EXPECT_EQ(var_data(u"MokSBStateRT"), (std::vector<uint8_t>{1, 1}));
	bool measured = false, logged = false;
	for (const auto &c : fw::tcg::logged(Service::tcg2)) {
		if (c.index == 7 && c.event_type == EV_EFI_VARIABLE_AUTHORITY && c.hashed.size() > 2)
			measured = true;
		if (c.index == 14 && c.event_type == EV_IPL &&
		    c.event == std::vector<uint8_t>(bytes(std::string("MokSBState", 11))))
			logged = c.hashed == std::vector<uint8_t>{1, 1};
	}
	EXPECT_TRUE(measured);
	EXPECT_TRUE(logged);
}

TEST_F(MokTest, TrustedListIsInverted)
{
	// Absent: the byte 01 (covered in NothingStored...). Present and valid: nothing, and
	// an old mirror goes. Present with a forbidden attribute: deleted, then absent.
	put(u"MokListTrustedRT", {1}, BS_RT);
	put(u"MokListTrusted", {0});
	ASSERT_EQ(import(), EFI_SUCCESS);
	EXPECT_EQ(mok_st.trust_mok_list, 0);
	EXPECT_FALSE(has_var(u"MokListTrustedRT"));
	EXPECT_TRUE(has_var(u"MokListTrusted"));
	forget_key_state();
	fw::tcg::forget_measurements();

	restart();
	reset_vorn_globals();
	put(u"MokListTrusted", {0}, NV_BS_RT);
	ASSERT_EQ(import(), EFI_SUCCESS);
	EXPECT_FALSE(has_var(u"MokListTrusted"));
	EXPECT_FALSE(has_var(u"MokListTrustedRT"));
	EXPECT_EQ(mok_st.trust_mok_list, 1);
}

TEST_F(MokTest, DbStateIsNeverMeasuredAndItsOldMirrorIsDeletedFirst)
{
	fw::tcg::install(Service::tcg2);
	put(u"MokIgnoreDB", {7}, BS_RT); // an old mirror: goes although nothing replaces it
	ASSERT_EQ(import(), EFI_SUCCESS);
	EXPECT_FALSE(has_var(u"MokIgnoreDB"));
	EXPECT_EQ(mok_st.ignore_db, 0);
	for (const auto &c : fw::tcg::logged(Service::tcg2)) {
		std::string event(c.event.begin(), c.event.end());
		EXPECT_EQ(event.find("MokDBState"), std::string::npos);
	}
}

// A planted non-volatile "MokIgnoreDB" (other attributes than the mirror's, so the
// store refuses a write over it) is deleted before the mirror is written.
TEST_F(MokTest, PlantedIgnoreDbMirrorIsReplaced)
{
	put(u"MokDBState", {1});
	put(u"MokIgnoreDB", {0}, NV_BS_RT);
	ASSERT_EQ(import(), EFI_SUCCESS);
	EXPECT_EQ(var_data(u"MokIgnoreDB"), std::vector<uint8_t>{1});
	EXPECT_EQ(var_attrs(u"MokIgnoreDB"), BS_RT);
	EXPECT_EQ(mok_st.ignore_db, 1);
	EXPECT_EQ(log(), "");
}

TEST_F(MokTest, PlantedMirrorsNeverSurviveTheImport)
{
	// An operating system can write non-volatile variables under any name.
	auto attacker = sha256_list(9000, 1);
	put(u"MokListRT", attacker, NV_BS_RT);
	put(u"MokListRT1", attacker, NV_BS_RT);
	put(u"MokListRT2", attacker, NV_BS_RT);
	put(u"MokListXRT", attacker, NV_BS_RT);
	put(u"MokSBStateRT", {1}, NV_BS_RT);
	auto moklist = sha256_list(0, 2);
	put(u"MokList", moklist);
	ASSERT_EQ(import(), EFI_SUCCESS);
	EXPECT_EQ(var_data(u"MokListRT"), moklist);
	EXPECT_EQ(var_attrs(u"MokListRT"), BS_RT);
	EXPECT_FALSE(has_var(u"MokListRT1"));
	EXPECT_FALSE(has_var(u"MokListRT2"));
	EXPECT_EQ(var_data(u"MokListXRT"), placeholder());
	EXPECT_FALSE(has_var(u"MokSBStateRT"));

	// The attacker's digest allows nothing any more; MokList's does.
	EXPECT_EQ(allow_digest(9000), EFI_NOT_FOUND);
	EXPECT_EQ(allow_digest(1), EFI_SUCCESS);
}

TEST_F(MokTest, AddOnAndBuiltInListsGoInFrontOfTheVariablesOwn)
{
	auto addon = sha256_list(500, 2);
	auto vendor_deny = sha256_list(600, 1);
	auto vendor_cert = bytes("a built-in certificate");
	mok_st.user_cert = addon.data();
	mok_st.user_cert_size = static_cast<UINT32>(addon.size());
	mok_st.vendor_deauthorized_null = vendor_deny.data();
	mok_st.vendor_deauthorized_null_size = static_cast<UINT32>(vendor_deny.size());
	mok_st.vendor_null = vendor_cert.data();
	mok_st.vendor_null_size = static_cast<UINT32>(vendor_cert.size());
	auto moklist = sha256_list(0, 2);
	auto mokx = sha256_list(700, 1);
	put(u"MokList", moklist);
	put(u"MokListX", mokx);
	ASSERT_EQ(import(), EFI_SUCCESS);

	// The vendor certificate is never added to the machine-owner allow list.
	std::vector<uint8_t> want = addon;
	want.insert(want.end(), moklist.begin(), moklist.end());
	EXPECT_EQ(var_data(u"MokListRT"), want);
	std::vector<uint8_t> wantx = vendor_deny;
	wantx.insert(wantx.end(), mokx.begin(), mokx.end());
	EXPECT_EQ(var_data(u"MokListXRT"), wantx);
	auto table = read_config_table();
	ASSERT_GE(table.size(), 2u);
	EXPECT_EQ(table[0].data, want);
	EXPECT_EQ(table[1].data, wantx);

	// Without a variable of its own, the add-on lists alone are the mirror.
	forget_key_state();
	fw::tcg::forget_measurements();
	restart();
	reset_vorn_globals();
	mok_st.user_cert = addon.data();
	mok_st.user_cert_size = static_cast<UINT32>(addon.size());
	ASSERT_EQ(import(), EFI_SUCCESS);
	EXPECT_EQ(var_data(u"MokListRT"), addon);
}

// The allow lookup searches what the import holds, never a store record: no variable
// under a mirror's name, volatile or not, whatever its place among the pieces, allows
// anything by itself.
TEST_F(MokTest, RecordsUnderTheMirrorsNamesAllowNothing)
{
	struct Case {
		const char *what;
		std::vector<std::pair<std::u16string, UINT32>> pieces; // the digest is in the last
	} cases[] = {
		{"in the mirror", {{u"MokListRT", BS_RT}}},
		{"in the second piece", {{u"MokListRT", BS_RT}, {u"MokListRT1", BS_RT}}},
		{"in the third piece", {{u"MokListRT", BS_RT}, {u"MokListRT1", BS_RT}, {u"MokListRT2", BS_RT}}},
		{"in a non-volatile mirror", {{u"MokListRT", NV_BS_RT}}},
		{"in a time-authenticated mirror", {{u"MokListRT", TIME_AUTH}}},
		{"behind a time-authenticated piece", {{u"MokListRT", BS_RT}, {u"MokListRT1", TIME_AUTH}, {u"MokListRT2", BS_RT}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		reset_vorn_globals();
		for (size_t i = 0; i < c.pieces.size(); i++)
			put(c.pieces[i].first, sha256_list(i + 1 == c.pieces.size() ? 77 : 10 + i, 1), c.pieces[i].second);
		EXPECT_EQ(allow_digest(77), EFI_NOT_FOUND);
		ClearErrors();
	}
}

// Variables the running system created time-authenticated with a key of its own, which
// vorn can neither delete nor write over, under the names of the key lists and of
// their mirrors and pieces: after the import every key of the owner's "MokList" allows,
// every entry of the owner's "MokListX" refuses, and the planted lists do neither.
TEST_F(MokTest, UndeletablePlantsLeaveTheOwnersKeysAndRevocationsInForce)
{
	const uint32_t planted = 9000;
	struct Case {
		const char *what;
		const char16_t *name;
		bool split; // variables of at most 1 KiB: 20 digests to a piece
	} cases[] = {
		{"the allow mirror", u"MokListRT", false},
		{"the allow mirror of a split list", u"MokListRT", true},
		{"a piece of the split allow mirror", u"MokListRT1", true},
		{"the deny list itself, with the runtime bit", u"MokListX", false},
		{"the deny mirror", u"MokListXRT", false},
		{"a piece of the split deny mirror", u"MokListXRT1", true},
	};
	auto deny_digest = [](uint32_t n) {
		const std::vector<uint8_t> sha1(20, 0);
		return check_denylist(nullptr, digest(n).data(), sha1.data());
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		fresh_boot_with_small_variables();
		if (!c.split)
			fw::set_variable_limits(64 * 1024 * 1024, 64 * 1024);
		const uint32_t keys = c.split ? 60 : 3, revocations = c.split ? 50 : 2;
		put(u"MokList", sha256_list(0, keys));
		put(u"MokListX", sha256_list(100, revocations));
		put(c.name, sha256_list(planted, 1), TIME_AUTH);
		const bool owner_revokes = std::u16string(c.name) != u"MokListX";
		ASSERT_EQ(import(), EFI_SUCCESS);
		ASSERT_NE(fw::find_variable(c.name, VORN_LOCK_GUID), nullptr) << "the plant could be deleted";
		for (uint32_t k = 0; k < keys; k++)
			EXPECT_EQ(allow_digest(k), EFI_SUCCESS) << "key " << k;
		for (uint32_t r = 0; owner_revokes && r < revocations; r++)
			EXPECT_EQ(deny_digest(100 + r), EFI_SECURITY_VIOLATION) << "revocation " << r;
		EXPECT_EQ(allow_digest(planted), EFI_NOT_FOUND);
		EXPECT_EQ(deny_digest(planted), EFI_SUCCESS);
		ClearErrors();
	}
}

// A mirror the store will not take (here one planted time-authenticated, or one whose
// write fails) is named in a warning on the console and gets an event of its own in
// PCR 14, over what the store holds under its name (nothing, when the write simply
// failed); the mirrors that were written get none.
TEST_F(MokTest, UnwrittenMirrorIsWarnedAboutAndLoggedInPcr14)
{
	const std::vector<uint8_t> plant = placeholder();
	struct Case {
		const char *what;
		const char16_t *mirror;
		bool planted;  // else the store fails the write
		bool split;    // a MokListX of 50 digests under variables of at most 1 KiB
		const char *status;
	} cases[] = {
		{"a planted deny mirror", u"MokListXRT", true, false, "Security Policy Violation"},
		{"a planted piece of the deny mirror", u"MokListXRT1", true, true, "Security Policy Violation"},
		{"a planted first piece of the deny mirror", u"MokListXRT", true, true, "Security Policy Violation"},
		{"a planted allow mirror", u"MokListRT", true, false, "Security Policy Violation"},
		{"a planted one-byte mirror", u"MokPolicyRT", true, false, "Security Policy Violation"},
		{"a write the store fails", u"MokSBStateRT", false, false, "Write Protected"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		fresh_boot_with_small_variables();
		if (!c.split)
			fw::set_variable_limits(64 * 1024 * 1024, 64 * 1024);
		fw::tcg::install(Service::tcg2);
		put(u"MokList", sha256_list(0, 3));
		put(u"MokListX", sha256_list(100, c.split ? 50 : 2));
		put(u"MokSBState", {1});
		put(u"MokPolicy", {1});
		if (c.planted)
			put(c.mirror, plant, TIME_AUTH);
		else
			fw::fail_set_variable(c.mirror, VORN_LOCK_GUID, EFI_WRITE_PROTECTED);
		ASSERT_EQ(import(), EFI_SUCCESS);

		const std::string name = fw::utf8(c.mirror);
		const std::string console = fw::console_text();
		EXPECT_NE(console.find("Warning: " + name + " could not be written: " + c.status +
				       "\nThe operating system will not read the key state vorn uses from it\n"),
			  std::string::npos)
			<< console;
		std::vector<std::pair<std::string, std::vector<uint8_t>>> unwritten;
		for (const auto &call : fw::tcg::logged(Service::tcg2)) {
			if (call.event_type != EV_IPL || call.event.empty())
				continue;
			const std::string description(call.event.begin(), call.event.end() - 1);
			if (description.find("could not be written") == std::string::npos)
				continue;
			EXPECT_EQ(call.index, 14u);
			EXPECT_EQ(call.event.back(), 0) << "description ends with its zero byte";
			unwritten.push_back({description, call.hashed});
		}
		const std::vector<std::pair<std::string, std::vector<uint8_t>>> want = {
			{name + " could not be written", c.planted ? plant : std::vector<uint8_t>{}}};
		EXPECT_EQ(unwritten, want);
		fw::tcg::forget_measurements();
		fw::tcg::reset();
		ClearErrors();
	}
}

// Stale or planted pieces are deleted wherever they lie, gaps between them included,
// so the split of this boot can write every piece and the owner's keys are all found.
TEST_F(MokTest, StalePiecesBehindGapsAreDeleted)
{
	auto attacker = sha256_list(9000, 1);
	auto moklist = sha256_list(0, 60);
	struct Case {
		const char *what;
		std::vector<std::u16string> planted;
	} cases[] = {
		{"piece 2 without piece 1", {u"MokListRT2"}},
		{"pieces 3 and 40", {u"MokListRT3", u"MokListRT40"}},
		{"a piece far out", {u"MokListRT1000"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		fresh_boot_with_small_variables();
		for (const auto &name : c.planted)
			put(name, attacker, NV_BS_RT);
		// Names the walk never reads are not pieces and stay.
		put(u"MokListRT01", attacker, NV_BS_RT);
		put(u"MokListRTx", attacker, NV_BS_RT);
		put(u"MokList", moklist);
		ASSERT_EQ(import(), EFI_SUCCESS);
		for (int i = 1; i <= 1000; i++) {
			const fw::Variable *v =
				fw::find_variable(u"MokListRT" + fw::u16(std::to_string(i)), VORN_LOCK_GUID);
			if (v) {
				EXPECT_EQ(v->attributes, BS_RT) << "piece " << i;
			}
		}
		EXPECT_TRUE(has_var(u"MokListRT01"));
		EXPECT_TRUE(has_var(u"MokListRTx"));
		EXPECT_EQ(log(), "");
		// Every one of the owner's keys is found, the last one included.
		EXPECT_EQ(allow_digest(0), EFI_SUCCESS);
		EXPECT_EQ(allow_digest(59), EFI_SUCCESS);
		EXPECT_EQ(allow_digest(9000), EFI_NOT_FOUND);
		ClearErrors();
	}
}

// When the walk of the store fails (here the allocation of its name buffer), stale
// pieces behind a gap stay where the pass from piece 1 up stops. The split then
// replaces a stale piece under a name it writes, and deletes the run after its own last
// piece, so that what is read back is this boot's split alone and holds every key.
TEST_F(MokTest, SplitAfterAFailedWalkReadsBackOnlyItsOwnPieces)
{
	auto attacker = sha256_list(9000, 1);
	struct Case {
		const char *what;
		int entries; // 20 entries to a piece under the limits below
	} cases[] = {
		{"the split ends just before the piece behind the gap", 100},
		{"the split writes a name a stale piece holds", 120},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		fresh_boot_with_small_variables();
		for (const char16_t *name : {u"MokListRT1", u"MokListRT2", u"MokListRT3", u"MokListRT5", u"MokListRT6"})
			put(name, attacker, NV_BS_RT);
		put(u"MokList", sha256_list(0, c.entries));
		fw::fail_allocation(1);
		import();
		EXPECT_TRUE(has_var(u"MokListRT4")) << "the split is long enough";
		const fw::Variable *v = fw::find_variable(u"MokListRT", VORN_LOCK_GUID);
		for (int i = 1; v; i++) {
			EXPECT_EQ(v->attributes, BS_RT) << "piece " << i - 1;
			v = fw::find_variable(u"MokListRT" + fw::u16(std::to_string(i)), VORN_LOCK_GUID);
		}
		EXPECT_EQ(allow_digest(0), EFI_SUCCESS);
		EXPECT_EQ(allow_digest(c.entries - 1), EFI_SUCCESS);
		EXPECT_EQ(allow_digest(9000), EFI_NOT_FOUND);
		ClearErrors();
	}
}

// The stale pieces of both rebuilt key-list mirrors are found by one walk of the store,
// made before any of them is deleted; each mirror's pieces are its own.
TEST_F(MokTest, OneWalkOfTheStoreFindsTheStalePiecesOfEveryMirror)
{
	auto attacker = sha256_list(9000, 1);
	put(u"MokListRT2", attacker, NV_BS_RT);
	put(u"MokListRT7", attacker, NV_BS_RT);
	put(u"MokListXRT3", attacker, NV_BS_RT);
	put(u"MokList", sha256_list(0, 2));
	put(u"MokListX", sha256_list(100, 2));
	size_t names = 0;
	for (const fw::Variable &v : fw::variables())
		names += v.name.empty() ? 0 : 1;
	const uint64_t before = fw::get_next_variable_name_calls();
	ASSERT_EQ(import(), EFI_SUCCESS);
	// One walk: a call per variable and the one that reports the end.
	EXPECT_LE(fw::get_next_variable_name_calls() - before, names + 1);
	for (const char16_t *stale : {u"MokListRT2", u"MokListRT7", u"MokListXRT3"})
		EXPECT_FALSE(has_var(stale)) << fw::utf8(stale);
	EXPECT_EQ(log(), "");
	EXPECT_EQ(allow_digest(1), EFI_SUCCESS);
	EXPECT_EQ(allow_digest(9000), EFI_NOT_FOUND);
}

// ---- Splitting -------------------------------------------------------------------------------

class MokSplitTest : public MokTest {
protected:
	// Every piece of a split mirror, in order: the mirror and then "<name>1", "<name>2", ...
	std::vector<std::vector<uint8_t>> pieces(const std::u16string &name)
	{
		std::vector<std::vector<uint8_t>> out;
		if (!has_var(name))
			return out;
		out.push_back(var_data(name));
		for (int i = 1; has_var(name + fw::u16(std::to_string(i))); i++)
			out.push_back(var_data(name + fw::u16(std::to_string(i))));
		return out;
	}
	std::vector<std::vector<uint8_t>> mirrored_entries(const std::u16string &name)
	{
		std::vector<std::vector<uint8_t>> all;
		for (auto &p : pieces(name)) {
			auto e = entries_of(p);
			all.insert(all.end(), e.begin(), e.end());
		}
		return all;
	}
};

TEST_F(MokSplitTest, LargeListIsSplitIntoPiecesOfOneListEach)
{
	auto moklist = sha256_list(0, 2000);
	put(u"MokList", moklist);
	fw::set_variable_limits(64 * 1024 * 1024, 1024);
	ASSERT_EQ(import(), EFI_SUCCESS);

	auto p = pieces(u"MokListRT");
	ASSERT_EQ(p.size(), 100u);
	for (size_t i = 0; i < p.size(); i++) {
		SCOPED_TRACE(i);
		// "MokListRT" (20 bytes of name) and "MokListRT<i>" take 20 entries each.
		ASSERT_EQ(p[i].size(), 28u + 20 * 48);
		EXPECT_EQ(vorn::load_le32(&p[i][16]), 28u + 20 * 48);
		EXPECT_EQ(vorn::load_le32(&p[i][20]), 0u);
		EXPECT_EQ(vorn::load_le32(&p[i][24]), 48u);
		EXPECT_EQ(entries_of(p[i]).size(), 20u);
	}
	EXPECT_FALSE(has_var(u"MokListRT0"));
	EXPECT_EQ(mirrored_entries(u"MokListRT"), entries_of(moklist));
	// The configuration table and the entry hold the whole list.
	auto table = read_config_table();
	ASSERT_FALSE(table.empty());
	EXPECT_EQ(table[0].data, moklist);
}

TEST_F(MokSplitTest, LastEntriesOfASplitListAreMirroredToo)
{
	struct Case {
		uint32_t entries;
		size_t pieces;
	} cases[] = {{2001, 101}, {2019, 101}, {21, 2}, {41, 3}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.entries);
		restart();
		reset_vorn_globals();
		fw::set_variable_limits(64 * 1024 * 1024, 1024);
		auto moklist = sha256_list(0, c.entries);
		put(u"MokList", moklist);
		ASSERT_EQ(import(), EFI_SUCCESS);
		EXPECT_EQ(pieces(u"MokListRT").size(), c.pieces);
		EXPECT_EQ(mirrored_entries(u"MokListRT"), entries_of(moklist));
		forget_key_state();
		fw::tcg::forget_measurements();
	}
}

// The store's largest size is what a variable's name and data take together: a list
// that fits only without the name is split, not written whole and refused.
TEST_F(MokSplitTest, FitTestCountsTheVariablesName)
{
	struct Case {
		size_t bytes; // of the whole list: 28 + count * (16 + data)
		uint32_t count;
		size_t pieces;
	} cases[] = {
		{1004, 4, 1}, // exactly the room beside "MokListRT" (20 bytes)
		{1010, 2, 2},
		{1024, 4, 2},
		{1100, 4, 2},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.bytes);
		forget_key_state();
		fw::tcg::forget_measurements();
		restart();
		reset_vorn_globals();
		fw::set_variable_limits(64 * 1024 * 1024, 1024);
		const size_t data = (c.bytes - 28) / c.count - 16;
		std::vector<std::vector<uint8_t>> entries;
		for (uint32_t i = 0; i < c.count; i++)
			entries.push_back(std::vector<uint8_t>(data, static_cast<uint8_t>(i + 1)));
		auto moklist = esl(EFI_CERT_X509_GUID, entries);
		ASSERT_EQ(moklist.size(), c.bytes);
		put(u"MokList", moklist);
		ASSERT_EQ(import(), EFI_SUCCESS);
		EXPECT_EQ(log(), "");
		EXPECT_EQ(pieces(u"MokListRT").size(), c.pieces);
		EXPECT_EQ(mirrored_entries(u"MokListRT"), entries_of(moklist));
	}
}

// The full pass writes the pieces from the data the first pass assembled: the add-on
// lists in front of the owner's are not added a second time.
TEST_F(MokSplitTest, EachEntryIsMirroredOnce)
{
	auto addon = sha256_list(500, 2); // 124 bytes
	mok_st.user_cert = addon.data();
	mok_st.user_cert_size = static_cast<UINT32>(addon.size());
	auto moklist = sha256_list(0, 40);
	put(u"MokList", moklist);
	fw::set_variable_limits(64 * 1024 * 1024, 1024);
	ASSERT_EQ(import(), EFI_SUCCESS);
	auto want = entries_of(addon);
	auto own = entries_of(moklist);
	want.insert(want.end(), own.begin(), own.end());
	EXPECT_EQ(mirrored_entries(u"MokListRT"), want);
	auto table = read_config_table();
	ASSERT_FALSE(table.empty());
	EXPECT_EQ(entries_of(table[0].data), want);
	EXPECT_EQ(log(), "");
	forget_key_state();
	mok_st.user_cert = nullptr;
	mok_st.user_cert_size = 0;
}

TEST_F(MokSplitTest, SplitListAllowsByItsLastEntry)
{
	auto moklist = sha256_list(0, 2001);
	put(u"MokList", moklist);
	fw::set_variable_limits(64 * 1024 * 1024, 1024);
	ASSERT_EQ(import(), EFI_SUCCESS);
	EXPECT_EQ(allow_digest(2000), EFI_SUCCESS);
	EXPECT_EQ(allow_digest(2001), EFI_NOT_FOUND);
}

TEST_F(MokSplitTest, SeveralListsAndAHeaderSizeAreCutAtTheListHeader)
{
	// Two lists: the cut takes entries right after each 28-byte header.
	auto a = sha256_list(0, 30);
	auto b = sha256_list(100, 30);
	std::vector<uint8_t> moklist = a;
	moklist.insert(moklist.end(), b.begin(), b.end());
	put(u"MokList", moklist);
	fw::set_variable_limits(64 * 1024 * 1024, 1024);
	ASSERT_EQ(import(), EFI_SUCCESS);
	auto p = pieces(u"MokListRT");
	std::vector<size_t> counts;
	for (auto &x : p)
		counts.push_back(entries_of(x).size());
	EXPECT_EQ(counts, (std::vector<size_t>{20, 10, 20, 10}));
	EXPECT_EQ(mirrored_entries(u"MokListRT"), entries_of(moklist));
}

TEST_F(MokSplitTest, EntriesLargerThanTheRoomAreSkippedWhole)
{
	std::vector<uint8_t> cert(2000, 0x42);
	auto moklist = esl(EFI_CERT_X509_GUID, {cert});
	put(u"MokList", moklist);
	fw::set_variable_limits(64 * 1024 * 1024, 1024);
	ASSERT_EQ(import(), EFI_SUCCESS);
	EXPECT_EQ(var_data(u"MokListRT"), placeholder());
	EXPECT_FALSE(has_var(u"MokListRT1"));
	// The entry still holds the whole list: the configuration table has it.
	auto table = read_config_table();
	ASSERT_FALSE(table.empty());
	EXPECT_EQ(table[0].data, moklist);

	// A small list after the large one is still mirrored.
	forget_key_state();
	fw::tcg::forget_measurements();
	restart();
	reset_vorn_globals();
	fw::set_variable_limits(64 * 1024 * 1024, 1024);
	auto small = sha256_list(0, 3);
	moklist.insert(moklist.end(), small.begin(), small.end());
	put(u"MokList", moklist);
	ASSERT_EQ(import(), EFI_SUCCESS);
	EXPECT_EQ(var_data(u"MokListRT"), small);
}

TEST_F(MokSplitTest, OldRuntimeServicesMeanA1024ByteLimitAndNoQuery)
{
	fw::set_runtime_revision((1u << 16) | 10);
	fw::fail_query_variable_info(EFI_DEVICE_ERROR); // would show if it were asked
	errlog_st.verbose = 1;
	auto moklist = sha256_list(0, 41);
	put(u"MokList", moklist);
	ASSERT_EQ(import(), EFI_SUCCESS);
	EXPECT_EQ(pieces(u"MokListRT").size(), 3u);
	EXPECT_EQ(mirrored_entries(u"MokListRT"), entries_of(moklist));
	EXPECT_NE(fw::console_text().find("EFI 1.10; no RT->QueryVariableInfo().  Using 1024!"), std::string::npos);
	EXPECT_EQ(fw::console_text().find("Could not get variable storage info"), std::string::npos);
}

TEST_F(MokSplitTest, UnsupportedQueryWritesTheWholeListAsOneVariable)
{
	fw::fail_query_variable_info(EFI_UNSUPPORTED);
	auto moklist = sha256_list(0, 300); // 14,428 bytes: more than 1024, less than the store's
	put(u"MokList", moklist);
	ASSERT_EQ(import(), EFI_SUCCESS);
	EXPECT_NE(fw::console_text().find("Could not get variable storage info: Unsupported\n"), std::string::npos);
	EXPECT_EQ(var_data(u"MokListRT"), moklist);
	EXPECT_FALSE(has_var(u"MokListRT1"));
}

TEST_F(MokSplitTest, FailedQueryWritesNoMirrorButKeepsTheDataAndTheBoot)
{
	fw::fail_query_variable_info(EFI_DEVICE_ERROR);
	auto moklist = sha256_list(0, 3);
	put(u"MokList", moklist);
	EXPECT_EQ(import(), EFI_SUCCESS);
	EXPECT_FALSE(has_var(u"MokListRT"));
	std::string l = log();
	EXPECT_NE(l.find("Could not get maximum variable size: Device Error"), std::string::npos) << l;
	EXPECT_NE(l.find("Could not create MokListRT: Device Error\n"), std::string::npos) << l;
	auto table = read_config_table();
	ASSERT_FALSE(table.empty());
	EXPECT_EQ(table[0].data, moklist);
}

// A piece the store refuses is logged and the split goes on past it, so that a piece
// name held by a variable the store will not delete hides none of the later entries.
TEST_F(MokSplitTest, FailedPieceWriteIsLoggedAndTheSplitGoesOn)
{
	auto moklist = sha256_list(0, 100);
	put(u"MokList", moklist);
	fw::set_variable_limits(64 * 1024 * 1024, 1024);
	fw::fail_set_variable(u"MokListRT2", VORN_LOCK_GUID, EFI_WRITE_PROTECTED);
	// The full pass's failures do not count.
	EXPECT_EQ(import(), EFI_SUCCESS);
	EXPECT_TRUE(has_var(u"MokListRT1"));
	EXPECT_FALSE(has_var(u"MokListRT2"));
	EXPECT_TRUE(has_var(u"MokListRT3"));
	EXPECT_TRUE(has_var(u"MokListRT4"));
	std::string l = log();
	EXPECT_NE(l.find("Couldn't create mok variable \"MokListRT2\": Write Protected\n"), std::string::npos) << l;
	EXPECT_NE(l.find("Could not mirror mok variable \"MokListRT2\": Write Protected\n"), std::string::npos);
	EXPECT_NE(l.find("Failed to set MokListRT: Write Protected\n"), std::string::npos);
}

// ---- Results, measurements, requests -----------------------------------------------------------

// The mirrors serve the operating system; vorn decides from what it holds in memory.
// A write the store refuses is reported and the import, and the boot, go on.
TEST_F(MokTest, MirrorWriteFailureIsReportedAndKeepsStateTableAndBoot)
{
	put(u"MokSBState", {1});
	fw::fail_set_variable(u"MokSBStateRT", VORN_LOCK_GUID, EFI_WRITE_PROTECTED);
	EXPECT_EQ(import(), EFI_SUCCESS);
	EXPECT_EQ(mok_st.user_insecure_mode, 1);
	EXPECT_NE(fw::console_text().find("Could not create MokSBStateRT: Write Protected\n"), std::string::npos);
	bool in_table = false;
	for (auto &e : read_config_table())
		in_table = in_table || e.name == "MokSBStateRT";
	EXPECT_TRUE(in_table);
}

TEST_F(MokTest, MeasurementFailureKeepsTheDataAndTheGlobal)
{
	fw::tcg::install(Service::tcg2);
	fw::tcg::fail_calls_from(Service::tcg2, 1, EFI_DEVICE_ERROR);
	put(u"MokSBState", {1});
	put(u"MokPolicy", {1});
	EXPECT_EQ(import(), EFI_DEVICE_ERROR);
	EXPECT_EQ(mok_st.user_insecure_mode, 1);
	EXPECT_EQ(mok_st.mok_policy, 1);
	EXPECT_EQ(var_data(u"MokSBStateRT"), std::vector<uint8_t>{1});
	std::vector<std::string> names;
	for (auto &e : read_config_table())
		names.push_back(e.name);
	EXPECT_EQ(names, (std::vector<std::string>{"MokListRT", "MokListXRT", "MokSBStateRT", "MokListTrustedRT",
						   "MokPolicyRT"}));
}

TEST_F(MokTest, MeasurementsInTheFirstPassOnly)
{
	fw::tcg::install(Service::tcg2);
	auto moklist = sha256_list(0, 3);
	auto mokx = sha256_list(10, 1);
	put(u"MokList", moklist);
	put(u"MokListX", mokx);
	put(u"MokSBState", {1});
	put(u"MokDBState", {1});
	put(u"SbatLevel", bytes("sbat,1,2023012900\n"));
	put(u"MokPolicy", {1});
	ASSERT_EQ(import(), EFI_SUCCESS);

	std::vector<std::pair<std::string, std::vector<uint8_t>>> ipl;
	std::vector<std::vector<uint8_t>> authority;
	for (const auto &c : fw::tcg::logged(Service::tcg2)) {
		if (c.event_type == EV_IPL) {
			EXPECT_EQ(c.index, 14u);
			ASSERT_FALSE(c.event.empty());
			EXPECT_EQ(c.event.back(), 0) << "description ends with its zero byte";
			ipl.push_back({std::string(c.event.begin(), c.event.end() - 1), c.hashed});
		} else if (c.event_type == EV_EFI_VARIABLE_AUTHORITY) {
			EXPECT_EQ(c.index, 7u);
			authority.push_back(c.event);
		}
	}
	std::vector<std::pair<std::string, std::vector<uint8_t>>> want = {
		{"MokList", moklist}, {"MokListX", mokx}, {"MokSBState", {1}}, {"MokListTrusted", {1}}, {"MokPolicy", {1}}};
	EXPECT_EQ(ipl, want);
	// Variable events: MokSBState and SbatLevel, with their names in the record.
	ASSERT_EQ(authority.size(), 2u);
	auto has_name = [](const std::vector<uint8_t> &event, const std::u16string &name) {
		std::string raw(event.begin(), event.end());
		std::string n(reinterpret_cast<const char *>(name.data()), name.size() * 2);
		return raw.find(n) != std::string::npos;
	};
	EXPECT_TRUE(has_name(authority[0], u"MokSBState"));
	EXPECT_TRUE(has_name(authority[1], u"SbatLevel"));
}

TEST_F(MokTest, PendingRequestStartsKeyWardenOnceInTheTestedOrder)
{
	add_keywarden();
	errlog_st.verbose = 1;
	put(u"MokListTrustedNew", {1}, NV_BS_RT);
	put(u"MokNew", std::vector<uint8_t>(100, 0)); // larger than the probe's 4 bytes
	put(u"MokDel", {});
	ASSERT_EQ(import(), EFI_SUCCESS);
	EXPECT_EQ(keywarden_runs, 1);
	// The requests are left as they are.
	EXPECT_TRUE(has_var(u"MokNew"));
	EXPECT_TRUE(has_var(u"MokListTrustedNew"));
	EXPECT_NE(fw::console_text().find("mok returned Success"), std::string::npos);

	for (auto name :
	     {u"MokSB", u"MokPW", u"MokAuth", u"MokDB", u"MokXNew", u"MokXDel", u"MokXAuth", u"MokListTrustedNew"}) {
		SCOPED_TRACE(fw::utf8(name));
		forget_key_state();
		fw::tcg::forget_measurements();
		restart();
		reset_vorn_globals();
		fw::use_executable_pages();
		volume = fw::add_volume();
		fw::set_image_path(u"\\EFI\\vorn\\vornx64.efi", volume);
		add_keywarden();
		keywarden_runs = 0;
		put(name, {1});
		EXPECT_TRUE(check_var(W(name)));
		ASSERT_EQ(import(), EFI_SUCCESS);
		EXPECT_EQ(keywarden_runs, 1);
	}
}

TEST_F(MokTest, NoRequestStartsNothing)
{
	add_keywarden();
	put(u"MokList", sha256_list(0, 1));
	put(u"MokNewX", {1}); // not a request name
	ASSERT_EQ(import(), EFI_SUCCESS);
	EXPECT_EQ(keywarden_runs, 0);
	EXPECT_FALSE(check_var(W(u"MokNew")));
}

// A request KeyWarden cannot act on is reported and kept for a later boot; the import
// and the boot go on with the state imported.
TEST_F(MokTest, KeyWardenThatCannotStartIsReportedAndTheRequestKept)
{
	struct Case {
		const char *what;
		bool present;
		EFI_STATUS returns;
		const char *message;
	} cases[] = {
		{"missing", false, EFI_SUCCESS, "Failed to start KeyWarden: Not Found\n"},
		{"started, and returning an error", true, EFI_ABORTED, "Failed to start KeyWarden: Aborted\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		forget_key_state();
		fw::tcg::forget_measurements();
		restart();
		reset_vorn_globals();
		fw::use_executable_pages();
		volume = fw::add_volume();
		fw::set_image_path(u"\\EFI\\vorn\\vornx64.efi", volume);
		if (c.present)
			add_keywarden();
		keywarden_runs = 0;
		keywarden_status = c.returns;
		put(u"MokNew", {1}, NV_BS_RT); // as an operating system writes it
		put(u"MokSBState", {1});
		EXPECT_EQ(import(), EFI_SUCCESS);
		EXPECT_EQ(keywarden_runs, c.present ? 1 : 0);
		EXPECT_NE(fw::console_text().find(c.message), std::string::npos) << fw::console_text();
		EXPECT_TRUE(has_var(u"MokNew")) << "the request is kept for a later boot";
		EXPECT_EQ(mok_st.user_insecure_mode, 1) << "the state imported before stays";
	}
}

// A bad variable the store will not delete (time-authenticated: only its own key's
// signature can remove it, and an operating system can make one under any name) is
// reported; nothing of it is in force and the import goes on.
TEST_F(MokTest, UndeletableBadVariableIsReportedAndNothingOfItIsInForce)
{
	put(u"MokSBState", {1}, TIME_AUTH);
	put(u"MokList", sha256_list(9000, 1), TIME_AUTH);
	put(u"MokPolicy", {}); // unreadable
	fw::fail_set_variable(u"MokPolicy", VORN_LOCK_GUID, EFI_WRITE_PROTECTED);
	EXPECT_EQ(import(), EFI_SUCCESS);
	std::string console = fw::console_text();
	EXPECT_NE(console.find("Failed to erase MokSBState\n"), std::string::npos) << console;
	EXPECT_NE(console.find("Failed to erase MokList\n"), std::string::npos) << console;
	EXPECT_NE(console.find("Could not verify MokPolicy: Protocol Error\n"), std::string::npos) << console;
	EXPECT_NE(console.find("Failed to erase MokPolicy\n"), std::string::npos) << console;
	EXPECT_EQ(mok_st.user_insecure_mode, 0);
	EXPECT_FALSE(has_var(u"MokSBStateRT"));
	EXPECT_EQ(var_data(u"MokListRT"), placeholder());
	EXPECT_EQ(allow_digest(9000), EFI_NOT_FOUND);
}

// What still fails the import is our own: a shortage, or a measurement that could not
// be made. The last such failure of the first pass is the result.
TEST_F(MokTest, LastFailureOfTheFirstPassIsTheResult)
{
	fw::tcg::install(Service::tcg2);
	put(u"MokSBState", {1});
	put(u"MokPolicy", {1});
	// MokList, MokListX, MokSBState (measured, then logged), MokListTrusted, MokPolicy.
	fw::tcg::fail_call(Service::tcg2, 3, EFI_DEVICE_ERROR);
	fw::tcg::fail_call(Service::tcg2, 6, EFI_WRITE_PROTECTED);
	EXPECT_EQ(import(), EFI_WRITE_PROTECTED);
}

TEST_F(MokTest, ConfigurationTableFailuresArePrintedOnly)
{
	fw::set_install_configuration_table_status(EFI_OUT_OF_RESOURCES);
	ASSERT_EQ(import(), EFI_SUCCESS);
	EXPECT_NE(fw::console_text().find("Couldn't install MoK configuration table\n"), std::string::npos);
	ASSERT_EQ(fw::configuration_table_calls().size(), 1u);
	EXPECT_TRUE(fw::guid_equal(fw::configuration_table_calls()[0].guid, MOK_VARIABLE_STORE));
	EXPECT_EQ(fw::configuration_table(MOK_VARIABLE_STORE), nullptr);
	EXPECT_EQ(log().find("MoK configuration table"), std::string::npos) << "printed, not logged";
}

TEST_F(MokTest, OwnShortageWhileReadingKeepsTheVariable)
{
	auto moklist = sha256_list(0, 3);
	put(u"MokList", moklist);
	// The first allocation of the import is the name buffer of its walk of the store,
	// the second the buffer MokList is read into.
	fw::fail_allocation(2);
	EFI_STATUS status = import();
	EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
	EXPECT_TRUE(has_var(u"MokList")) << "the machine owner's keys were deleted";
	EXPECT_EQ(var_data(u"MokListRT"), placeholder());
	EXPECT_NE(fw::console_text().find("Could not verify MokList: Out of Resources\n"), std::string::npos);
}

TEST_F(MokTest, AnyFailedStoreWriteLeavesTheStateFromTheVariables)
{
	for (uint64_t nth = 1;; nth++) {
		SCOPED_TRACE(nth);
		restart();
		reset_vorn_globals();
		fw::set_variable_limits(64 * 1024 * 1024, 1024);
		auto moklist = sha256_list(0, 45);
		put(u"MokList", moklist);
		put(u"MokSBState", {1});
		put(u"MokPolicy", {1});
		const uint64_t start = fw::set_variable_calls();
		fw::fail_nth_set_variable(nth, EFI_DEVICE_ERROR);
		(void)import();
		const bool failed_one = fw::set_variable_calls() - start >= nth;
		fw::fail_nth_set_variable(0, EFI_SUCCESS);
		// A failed write changes neither the globals nor what the table publishes.
		EXPECT_EQ(mok_st.user_insecure_mode, 1);
		EXPECT_EQ(mok_st.mok_policy, 1);
		auto table = read_config_table();
		ASSERT_FALSE(table.empty());
		EXPECT_EQ(table[0].data, moklist);
		EXPECT_TRUE(has_var(u"MokList"));
		forget_key_state();
		fw::tcg::forget_measurements();
		ClearErrors();
		EXPECT_EQ(fw::live_pool_allocations(), baseline_pool);
		if (!failed_one)
			break;
		ASSERT_LT(nth, 500u);
	}
}

TEST_F(MokTest, AllocationFailureAnywhereLeaksNothing)
{
	// A state that reaches every allocation: a split list, add-on lists in front, an
	// inverted entry, measurements, a configuration table and KeyWarden.
	auto addon = sha256_list(500, 2);
	auto build = [&] {
		fw::set_variable_limits(64 * 1024 * 1024, 1024);
		fw::tcg::install(Service::tcg2);
		fw::use_executable_pages();
		volume = fw::add_volume();
		fw::set_image_path(u"\\EFI\\vorn\\vornx64.efi", volume);
		add_keywarden();
		mok_st.user_cert = addon.data();
		mok_st.user_cert_size = static_cast<UINT32>(addon.size());
		put(u"MokList", sha256_list(0, 45));
		put(u"MokListX", sha256_list(100, 2));
		put(u"MokSBState", {1});
		put(u"SbatLevel", bytes("sbat,1,2023012900\n"));
		put(u"MokNew", {1});
	};
	for (uint64_t nth = 1;; nth++) {
		SCOPED_TRACE(nth);
		restart();
		reset_vorn_globals();
		build();
		const size_t pages_before = fw::live_page_allocations();
		const uint64_t start = fw::allocation_count();
		fw::fail_allocation(nth);
		(void)import();
		const bool failed_one = fw::allocation_count() - start >= nth;
		fw::stop_failing_allocations();
		// The configuration table stays for the operating system, and so do KeyWarden's
		// pages once it was started.
		const size_t table_pages = fw::live_page_allocations(EfiRuntimeServicesData);
		EXPECT_LE(table_pages, 1u);
		EXPECT_EQ(fw::live_page_allocations() - table_pages - pages_before, static_cast<size_t>(keywarden_runs));
		keywarden_runs = 0;
		forget_key_state();
		fw::tcg::forget_measurements();
		ClearErrors();
		EXPECT_EQ(fw::live_pool_allocations(), baseline_pool) << "pool buffers left behind";
		if (!failed_one)
			break;
		ASSERT_LT(nth, 2000u) << "no end to the allocations";
	}
}

} // namespace
