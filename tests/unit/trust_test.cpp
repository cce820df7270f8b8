// SPDX-License-Identifier: BSD-2-Clause
// Trust lists by digest: the fixed deny-before-allow orders, ignore_db, the
// verification_method rules, and walks over malformed lists.

#include "tests/unit/fixture.h"
#include "tests/unit/support.h"

#include "crypto/x509.h"
#include "lib/errlog.h"
#include "lib/variables.h"
#include "base/siglist.h"
#include "vorn/trust.h"
#include "base/vorn_lock.h"
#include "mok/mok.h"

#include <cstring>

namespace {

const EFI_GUID owner = {0xabcdef01, 0x2345, 0x6789, {1, 1, 2, 3, 5, 8, 13, 21}};

// Byte i is seed * 31 + i, cut to 8 bits, so digest(1, 32) runs 31 to 62 and digest(9, 32) starts
// at 279 - 256 = 23. The seeds used here give different first bytes, so two digests of one size do
// not compare equal by accident.
std::vector<uint8_t> digest(uint8_t seed, size_t size)
{
	std::vector<uint8_t> d(size);
	for (size_t i = 0; i < size; i++)
		d[i] = static_cast<uint8_t>(seed * 31 + i);
	return d;
}

// One signature list holding the given digests, encoded by the project's own builder.
std::vector<uint8_t> hash_list(const EFI_GUID &type, const std::vector<std::vector<uint8_t>> &digests)
{
	std::vector<uint8_t> entries;
	for (const auto &d : digests) {
		entries.insert(entries.end(), reinterpret_cast<const uint8_t *>(&owner),
			       reinterpret_cast<const uint8_t *>(&owner) + 16);
		entries.insert(entries.end(), d.begin(), d.end());
	}
	vorn::pool_ptr<UINT8> list;
	size_t size = 0;
	// The list has one entry size, taken from the first digest, so the caller must pass at least
	// one digest and give them equal lengths. SHA-256 makes 16 + 32 = 48, SHA-1 makes 16 + 20 =
	// 36.
	UINT32 entry_size = static_cast<UINT32>(16 + digests[0].size());
	// EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
	// returns a value.
	EXPECT_EQ(variable_create_esl(entries.data(), digests.size(), &type, entry_size, &list, &size), EFI_SUCCESS);
	std::vector<uint8_t> out(list.get(), list.get() + size);
	list.reset();
	return out;
}

// Fixture with one SHA-256 and one SHA-1 digest that stand for the image under test. A test plants
// lists with var() and vendor(), asks deny() or allow(), then reads the log and the decision
// records in trust_st.
class TrustTest : public FirmwareTest {
protected:
	std::vector<uint8_t> sha256 = digest(1, 32);
	std::vector<uint8_t> sha1 = digest(2, 20);
	// Owns the bytes mok_st points to after vendor(), so it has to live as long as the test does.
	std::vector<uint8_t> vendor_dbx;

	void SetUp() override
	{
		// The base set-up runs first; the vendor list is then cleared so that a test begins
		// without one unless it calls vendor().
		FirmwareTest::SetUp();
		mok_st.vendor_deauthorized_null = nullptr;
		mok_st.vendor_deauthorized_null_size = 0;
	}
	// The firmware's lists are variables; the machine owner's are what the key-state
	// import holds ("MokListRT" is searched in the data of "MokList").
	void var(const char16_t *name, const EFI_GUID &guid, const std::vector<uint8_t> &data)
	{
		// Made a string so that == compares characters; with the bare pointers it would compare
		// addresses.
		const std::u16string n = name;
		if (n == u"MokListRT")
			set_imported_lists(u"MokList", data);
		else if (n == u"MokListX")
			set_imported_lists(u"MokListX", data);
		else
			fw::put_variable(name, guid, 7, data);
	}
	void vendor(const std::vector<uint8_t> &data)
	{
		// The copy is stored before its address is taken. Pointing mok_st at the parameter would
		// leave it dangling when a temporary list is passed, as in vendor(hash_list(...)).
		vendor_dbx = data;
		mok_st.vendor_deauthorized_null = vendor_dbx.data();
		mok_st.vendor_deauthorized_null_size = static_cast<UINT32>(vendor_dbx.size());
	}
	// Both digests go in on every call, so which one matches depends on the list a test has
	// planted. The first argument stays null here and in allow(), which leaves the digests to
	// decide.
	EFI_STATUS deny() { return check_denylist(nullptr, sha256.data(), sha1.data()); }
	EFI_STATUS allow() { return check_allowlist(nullptr, sha256.data(), sha1.data()); }
	std::string log() { return error_log_messages(); }
};

// One row of the deny table: where a list is planted, which digest it holds, and what the check
// must return, log and record.
struct DenyCase {
	const char *where;
	enum { VENDOR, DBX, MOKX } source;
	bool use_sha1;
	const char *message; // null: not forbidden
	const char16_t *list; // the deciding list the record names
	// Compared only when `list` is set, since expect_decision returns early for a null list.
	UINT8 match;
};

// The record check_denylist or check_allowlist left: `list` null for none.
void expect_decision(const trust_decision &d, const char16_t *list, UINT8 match, const char *where)
{
	if (!list) {
		EXPECT_EQ(d.list, nullptr) << where;
		return;
	}
	// Fatal, because building a string from a null pointer on the next line is undefined. It
	// leaves this helper only; the calling test goes on.
	ASSERT_NE(d.list, nullptr) << where;
	EXPECT_EQ(std::u16string(d.list), std::u16string(list)) << where;
	EXPECT_EQ(d.match, match) << where;
}

// Plants a single one-entry list per case, so just one source and one digest can explain the
// result. The last case shows a limit of the search: a SHA-1 entry in MokListX gives EFI_SUCCESS,
// an empty log and no record.
TEST_F(TrustTest, DenyListsByDigest)
{
	const DenyCase cases[] = {
		{"vendor sha256", DenyCase::VENDOR, false, "binary sha256hash found in vendor dbx\r\n", u"vendor dbx",
		 MATCH_SHA256},
		{"vendor sha1", DenyCase::VENDOR, true, "binary sha1hash found in vendor dbx\r\n", u"vendor dbx",
		 MATCH_SHA1},
		{"dbx sha256", DenyCase::DBX, false, "binary sha256hash found in system dbx\r\n", u"dbx", MATCH_SHA256},
		{"dbx sha1", DenyCase::DBX, true, "binary sha1hash found in system dbx\r\n", u"dbx", MATCH_SHA1},
		{"MokListX sha256", DenyCase::MOKX, false, "binary sha256hash found in Mok dbx\r\n", u"MokListX",
		 MATCH_SHA256},
		{"MokListX sha1 is not searched", DenyCase::MOKX, true, nullptr, nullptr, MATCH_NONE},
	};
	for (const auto &c : cases) {
		restart();
		// A vendor list left by an earlier case would decide a later one, as vendor matches come
		// before dbx matches. Size 0 is enough to switch it off; the pointer may stay.
		mok_st.vendor_deauthorized_null_size = 0;
		auto list = c.use_sha1 ? hash_list(EFI_CERT_SHA1_GUID, {sha1}) : hash_list(EFI_CERT_SHA256_GUID, {sha256});
		if (c.source == DenyCase::VENDOR)
			vendor(list);
		else if (c.source == DenyCase::DBX)
			var(u"dbx", EFI_SECURE_BOOT_DB_GUID, list);
		else
			var(u"MokListX", VORN_LOCK_GUID, list);
		// Emptied right before the call, so the records checked below can come from this case
		// alone.
		clear_trust_decisions();
		EXPECT_EQ(deny(), c.message ? EFI_SECURITY_VIOLATION : EFI_SUCCESS) << c.where;
		EXPECT_EQ(log(), c.message ? c.message : "") << c.where;
		expect_decision(trust_st.denied_by, c.list, c.match, c.where);
		// A deny check must leave the allow record empty, whether it found something or not.
		expect_decision(trust_st.allowed_by, nullptr, MATCH_NONE, c.where);
	}
}

// A SHA-1 deny entry that an image without a SHA-1 digest cannot be checked against is
// recorded as such.
TEST_F(TrustTest, UnhashedSha1DenialIsRecorded)
{
	var(u"dbx", EFI_SECURE_BOOT_DB_GUID, hash_list(EFI_CERT_SHA1_GUID, {sha1}));
	clear_trust_decisions();
	// With no SHA-1 digest to compare, the entry is taken as a denial and the record says
	// MATCH_SHA1_UNHASHED. The same list with the digest given yields MATCH_SHA1, as in the table
	// above.
	EXPECT_EQ(check_denylist(nullptr, sha256.data(), nullptr), EFI_SECURITY_VIOLATION);
	expect_decision(trust_st.denied_by, u"dbx", MATCH_SHA1_UNHASHED, "unhashed");
}

// Both lists would deny, but one line is logged, so the search stops at the first match. The order
// of the sources outranks the kind of digest: the vendor's SHA-1 entry is reported ahead of the
// SHA-256 entry in dbx.
TEST_F(TrustTest, FirstDenyMatchWins)
{
	vendor(hash_list(EFI_CERT_SHA1_GUID, {sha1}));
	var(u"dbx", EFI_SECURE_BOOT_DB_GUID, hash_list(EFI_CERT_SHA256_GUID, {sha256}));
	EXPECT_EQ(deny(), EFI_SECURITY_VIOLATION);
	EXPECT_EQ(log(), "binary sha1hash found in vendor dbx\r\n");
}

TEST_F(TrustTest, EmptyOrMissingDenyListsForbidNothing)
{
	vendor({});
	EXPECT_EQ(deny(), EFI_SUCCESS);
	// A miss in a deny list is silent, unlike a miss in an allow list, which the next test finds
	// in the log.
	EXPECT_EQ(errlog_st.nerrs, 0u);
}

// With no lists at all the log shows the full search order: db by SHA-256, db by SHA-1, then
// MokListRT by SHA-256. There is no SHA-1 line for MokListRT.
TEST_F(TrustTest, AllowListsInOrderWithTheirMissTrail)
{
	EXPECT_EQ(allow(), EFI_NOT_FOUND);
	EXPECT_EQ(log(), "check_db_hash(db, sha256hash) != DATA_FOUND\r\n"
			 "check_db_hash(db, sha1hash) != DATA_FOUND\r\n"
			 "check_db_hash(MokListRT, sha256hash) != DATA_FOUND\r\n");
	EXPECT_EQ(trust_st.verification_method, static_cast<UINT32>(METHOD_NONE));
	expect_decision(trust_st.allowed_by, nullptr, MATCH_NONE, "no allow list");

	// Without this the three misses above would be counted in nerrs at the end.
	ClearErrors();
	// The matching digest is the second entry, so the walk has to step over one that does not
	// match.
	var(u"MokListRT", VORN_LOCK_GUID, hash_list(EFI_CERT_SHA256_GUID, {digest(9, 32), sha256}));
	EXPECT_EQ(allow(), EFI_SUCCESS);
	EXPECT_EQ(trust_st.verification_method, static_cast<UINT32>(METHOD_HASH));
	expect_decision(trust_st.allowed_by, u"MokListRT", MATCH_SHA256, "MokListRT");
	// Two misses give 4, so one logged miss accounts for two entries in nerrs.
	EXPECT_EQ(errlog_st.nerrs, 4u) << "the two db misses were logged before the match";
}

TEST_F(TrustTest, IgnoreDbSkipsDbButNotDbx)
{
	var(u"db", EFI_SECURE_BOOT_DB_GUID, hash_list(EFI_CERT_SHA256_GUID, {sha256}));
	// db holds the right digest, yet the lookup fails and the log has no db lines: the list is
	// skipped, not searched and rejected. The flag stays set for the dbx check below.
	mok_st.ignore_db = 1;
	EXPECT_EQ(allow(), EFI_NOT_FOUND);
	EXPECT_EQ(log(), "check_db_hash(MokListRT, sha256hash) != DATA_FOUND\r\n");
	var(u"dbx", EFI_SECURE_BOOT_DB_GUID, hash_list(EFI_CERT_SHA256_GUID, {sha256}));
	EXPECT_EQ(deny(), EFI_SECURITY_VIOLATION);
}

// A SHA-256 match in db acts like update_verification_method: it turns METHOD_NONE into
// METHOD_HASH and leaves METHOD_CERT alone. A MokListRT match writes METHOD_HASH over METHOD_CERT.
TEST_F(TrustTest, VerificationMethodAcrossSeveralImages)
{
	// An image allowed by certificate earlier: a SHA-256 match in db keeps that.
	trust_st.verification_method = METHOD_CERT;
	var(u"db", EFI_SECURE_BOOT_DB_GUID, hash_list(EFI_CERT_SHA256_GUID, {sha256}));
	EXPECT_EQ(allow(), EFI_SUCCESS);
	EXPECT_EQ(trust_st.verification_method, static_cast<UINT32>(METHOD_CERT));

	// A SHA-1 match in db overwrites it.
	restart();
	var(u"db", EFI_SECURE_BOOT_DB_GUID, hash_list(EFI_CERT_SHA1_GUID, {sha1}));
	EXPECT_EQ(allow(), EFI_SUCCESS);
	EXPECT_EQ(trust_st.verification_method, static_cast<UINT32>(METHOD_HASH));

	// So does a MokListRT match.
	restart();
	trust_st.verification_method = METHOD_CERT;
	var(u"MokListRT", VORN_LOCK_GUID, hash_list(EFI_CERT_SHA256_GUID, {sha256}));
	EXPECT_EQ(allow(), EFI_SUCCESS);
	EXPECT_EQ(trust_st.verification_method, static_cast<UINT32>(METHOD_HASH));

	// From METHOD_NONE, the SHA-256 db match sets METHOD_HASH.
	restart();
	trust_st.verification_method = METHOD_NONE;
	var(u"db", EFI_SECURE_BOOT_DB_GUID, hash_list(EFI_CERT_SHA256_GUID, {sha256}));
	EXPECT_EQ(allow(), EFI_SUCCESS);
	EXPECT_EQ(trust_st.verification_method, static_cast<UINT32>(METHOD_HASH));
}

TEST_F(TrustTest, OtherListTypesAreSkippedNeverMatched)
{
	const EFI_GUID sha384_type = {0xff3e5307, 0x9fd0, 0x48c9, {0x85, 0xf1, 0x8a, 0xd5, 0x6c, 0x70, 0x1e, 0x01}};
	// The entry's 48 data bytes begin with the wanted digest and end in 16 zeros, so a walk that
	// ignored the list type would match it. The list takes 28 + 16 + 48 = 92 bytes.
	auto unknown = hash_list(sha384_type, {sha256 + std::vector<uint8_t>(16)});
	// Neither list can match: the first is of another type, the second is SHA-1 with a different
	// digest.
	var(u"db", EFI_SECURE_BOOT_DB_GUID, unknown + hash_list(EFI_CERT_SHA1_GUID, {digest(7, 20)}));
	EXPECT_EQ(allow(), EFI_NOT_FOUND);
	var(u"db", EFI_SECURE_BOOT_DB_GUID, unknown + hash_list(EFI_CERT_SHA256_GUID, {sha256}));
	EXPECT_EQ(allow(), EFI_SUCCESS) << "a list after an unknown one is still walked";
}

// Lists from variables may be malformed in any way; a walk must stay inside the block
// and end. Each block is an exactly sized heap copy so the sanitizer sees an over-read.
TEST_F(TrustTest, MalformedListsNeverLeaveTheBlock)
{
	// 76 bytes: a 28-byte header and one 48-byte entry. The fields patched below are the list size
	// at offset 16, the header size at 20 and the entry size at 24.
	auto good = hash_list(EFI_CERT_SHA256_GUID, {sha256});
	auto patched = [&](size_t offset, UINT32 value) {
		auto l = good;
		std::memcpy(l.data() + offset, &value, 4);
		return l;
	};
	// Each block breaks one bound. For instance, entry size 20 cannot hold a 16-byte owner and a
	// 32-byte digest, and the truncated entry leaves 75 bytes under a list size of 76.
	struct Case {
		const char *what;
		std::vector<uint8_t> block;
		CHECK_STATUS expected;
	} cases[] = {
		{"well formed", good, DATA_FOUND},
		{"list size 0", patched(16, 0), DATA_ABSENT},
		{"list size below header", patched(16, 20), DATA_ABSENT},
		{"list size past block", patched(16, 1000), DATA_ABSENT},
		{"header size huge", patched(20, 0xfffffff0), DATA_ABSENT},
		{"entry size 0", patched(24, 0), DATA_ABSENT},
		{"entry smaller than a digest", patched(24, 20), DATA_ABSENT},
		{"entry size larger than list", patched(24, 4096), DATA_ABSENT},
		{"truncated header", std::vector<uint8_t>(good.begin(), good.begin() + 27), DATA_ABSENT},
		{"truncated entry", std::vector<uint8_t>(good.begin(), good.end() - 1), DATA_ABSENT},
		{"empty", {}, DATA_ABSENT},
	};
	for (const auto &c : cases) {
		// An empty block still gets one byte of heap so that there is a real address to pass; the
		// length handed over stays 0.
		auto heap = std::make_unique<uint8_t[]>(c.block.size() + (c.block.empty() ? 1 : 0));
		// The data() of an empty vector may be null, which memcpy must not be given even for
		// length 0.
		if (!c.block.empty())
			std::memcpy(heap.get(), c.block.data(), c.block.size());
		EXPECT_EQ(check_db_hash_in_ram(heap.get(), c.block.size(), sha256.data(), 32, EFI_CERT_SHA256_GUID,
					       W(u"db"), EFI_SECURE_BOOT_DB_GUID),
			  c.expected)
			<< c.what;
	}
}

// A list is stepped over by its SignatureListSize whenever that is at least the
// 28-byte header and within the block, whatever its inner fields: a malformed list in
// front must not hide a deny entry behind it. Only a list size out of bounds ends
// the walk.
TEST_F(TrustTest, MalformedListsAreSteppedOverToTheListsBehind)
{
	auto good = hash_list(EFI_CERT_SHA256_GUID, {sha256});
	const EFI_GUID unknown = {0x11223344, 0x5566, 0x7788, {0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0}};
	// `bytes` is the real length of the front block and `list_size` merely what its header claims;
	// the last two rows use 28 bytes claiming 0 and 4096. `bytes` must be at least 28 for the
	// copies below.
	auto list = [](const EFI_GUID &type, UINT32 list_size, UINT32 header_size, UINT32 entry_size, size_t bytes) {
		std::vector<uint8_t> l(bytes);
		std::memcpy(l.data(), &type, 16);
		std::memcpy(l.data() + 16, &list_size, 4);
		std::memcpy(l.data() + 20, &header_size, 4);
		std::memcpy(l.data() + 24, &entry_size, 4);
		return l;
	};
	// The expected result tells whether the walk reached the good list behind. A front list of
	// size 44 with header size 0xfffffff0 must be stepped over to offset 44, although 28 +
	// 0xfffffff0 wraps to 12 in 32 bits.
	struct Case {
		const char *what;
		std::vector<uint8_t> front;
		CHECK_STATUS expected;
	} cases[] = {
		{"unknown type, header larger than the list", list(unknown, 32, 8, 0, 32), DATA_FOUND},
		{"wanted type, header larger than the list", list(EFI_CERT_SHA256_GUID, 32, 8, 48, 32), DATA_FOUND},
		{"wanted type, header size huge", list(EFI_CERT_SHA256_GUID, 44, 0xfffffff0, 48, 44), DATA_FOUND},
		{"wanted type, entry size 0", list(EFI_CERT_SHA256_GUID, 44, 0, 0, 44), DATA_FOUND},
		{"wanted type, entry larger than the list", list(EFI_CERT_SHA256_GUID, 44, 0, 4096, 44), DATA_FOUND},
		{"bare 28-byte header", list(unknown, 28, 0, 0, 28), DATA_FOUND},
		{"list size below the header", list(unknown, 27, 0, 0, 28), DATA_ABSENT},
		{"list size 0", list(unknown, 0, 0, 0, 28), DATA_ABSENT},
		{"list size past the block", list(unknown, 4096, 0, 0, 28), DATA_ABSENT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto block = c.front + good;
		auto heap = std::make_unique<uint8_t[]>(block.size());
		std::memcpy(heap.get(), block.data(), block.size());
		EXPECT_EQ(check_db_hash_in_ram(heap.get(), block.size(), sha256.data(), 32, EFI_CERT_SHA256_GUID,
					       W(u"dbx"), EFI_SECURE_BOOT_DB_GUID),
			  c.expected);
		// The same block as the system's deny list.
		var(u"dbx", EFI_SECURE_BOOT_DB_GUID, block);
		// Runs the same walk through the public check: a digest found in dbx is a violation, and a
		// walk that ended early finds nothing to deny.
		EXPECT_EQ(deny(), c.expected == DATA_FOUND ? EFI_SECURITY_VIOLATION : EFI_SUCCESS);
		ClearErrors();
	}
}

// The six bytes are a DER SEQUENCE whose two-byte length says 2, so 4 + 2 equals the size given.
// Three bytes are too few for that header.
TEST_F(TrustTest, CertificateShapeTest)
{
	std::vector<uint8_t> cert = {0x30, 0x82, 0x00, 0x02, 0xaa, 0xbb};
	EXPECT_TRUE(verify_x509(cert.data(), cert.size()));
	EXPECT_FALSE(verify_x509(cert.data(), 3));
	// 0x81 announces a one-byte length; just the two-byte form 0x82 passes this test.
	cert[1] = 0x81;
	EXPECT_FALSE(verify_x509(cert.data(), cert.size()));
	// Put back first, so that the length is the one thing wrong next: 4 + 3 = 7 does not equal 6.
	cert[1] = 0x82;
	cert[3] = 0x03;
	EXPECT_FALSE(verify_x509(cert.data(), cert.size()));
}

// The first call takes effect because a fresh fixture holds METHOD_NONE; the second finds
// METHOD_CERT and changes nothing.
TEST_F(TrustTest, UpdateVerificationMethodOnlyFromNone)
{
	update_verification_method(METHOD_CERT);
	EXPECT_EQ(trust_st.verification_method, static_cast<UINT32>(METHOD_CERT));
	update_verification_method(METHOD_HASH);
	EXPECT_EQ(trust_st.verification_method, static_cast<UINT32>(METHOD_CERT));
}

} // namespace
