// SPDX-License-Identifier: BSD-2-Clause
// Key-change requests: the password derivation against the openssl command line, the
// certificate description against openssl x509, every refusal of the request check as
// a table, the password proof (right, wrong, and each kind of alteration after the
// request was made), and the key state a confirmed request leads to.

#include "tests/unit/fixture.h"
#include "tests/unit/request_fixture.h"
#include "tests/unit/signed_fixtures.h"
#include "tests/unit/support.h"

#include "crypto/password.h"
#include "crypto/x509.h"
#include "mok/request.h"
#include "base/safe_math.h"
#include "base/siglist.h"
#include "base/vorn_lock.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace request_fixture;

// Writes bytes as upper-case pairs joined by colons, the form in which openssl kdf prints a key:
// {0xde, 0xad} becomes "DE:AD". No colon goes before the first pair, and n = 0 gives an empty
// string. The Python script further down needs plain digits and strips the colons itself.
std::string hex(const UINT8 *p, size_t n)
{
	static const char digits[] = "0123456789ABCDEF";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		if (i)
			s += ':';
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

// openssl kdf ends its line with an empty one.
std::string first_line(const std::string &s) { return s.substr(0, s.find('\n')); }

class RequestTest : public FirmwareTest {};

TEST_F(RequestTest, Pbkdf2MatchesTheOpensslCommandLine)
{
	// The same six bytes are spelled out as hexsalt:deadbeef0001 in the command below; change both
	// together. The zero in fifth place matters: a derivation that took the salt for a C string
	// would stop after four bytes and disagree with openssl.
	const UINT8 salt[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
	UINT8 out[32];
	ASSERT_TRUE(Pbkdf2HmacSha256(pw(), PASSWORD.size(), salt, sizeof(salt), 12345, out, sizeof(out)));
	// PASSWORD contains a space, so the pass option stands in single quotes to reach openssl as
	// one argument. A password with a single quote in it would break the command.
	std::string oracle = command_output("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt 'pass:" + PASSWORD +
					    "' -kdfopt hexsalt:deadbeef0001 -kdfopt iter:12345 PBKDF2");
	EXPECT_EQ(hex(out, sizeof(out)), first_line(oracle));
	// Missing or zero arguments are refused rather than derived.
	EXPECT_FALSE(Pbkdf2HmacSha256(pw(), PASSWORD.size(), salt, sizeof(salt), 0, out, sizeof(out)));
	// The iteration count of 1 is not zero, so the refusal has to come from the absent salt.
	EXPECT_FALSE(Pbkdf2HmacSha256(pw(), PASSWORD.size(), nullptr, 0, 1, out, sizeof(out)));
	EXPECT_TRUE(constant_time_equal("abc", "abc", 3));
	// The strings differ in their last byte alone, so a comparison that ended one byte early would
	// call them equal.
	EXPECT_FALSE(constant_time_equal("abc", "abd", 3));
}

TEST_F(RequestTest, CertificateDescriptionMatchesOpensslX509)
{
	std::vector<uint8_t> der = signed_fixtures::cert_der("signer");
	x509_description d;
	ASSERT_TRUE(describe_x509(der.data(), der.size(), &d));
	std::string path = signed_fixtures::cert_pem_path("signer");
	// The expected text ends in a newline because command_output keeps the one openssl prints;
	// first_line is what cuts it off in the key derivation test.
	EXPECT_EQ("subject=" + std::string(d.subject) + "\n",
		  command_output("openssl x509 -noout -nameopt compat -subject -in " + path));
	EXPECT_EQ("issuer=" + std::string(d.issuer) + "\n",
		  command_output("openssl x509 -noout -nameopt compat -issuer -in " + path));
	// openssl prints "notBefore=Jan  5 00:41:16 2027 GMT"; compare through date(1).
	for (auto [field, ours] : {std::pair{"startdate", d.not_before}, std::pair{"enddate", d.not_after}}) {
		// The inner openssl call prints "notBefore=..." or "notAfter=...", cut keeps what follows
		// the equals sign, and date rewrites it in UTC. The example above becomes "2027-01-05
		// 00:41:16 UTC", the layout that describe_x509 has to produce.
		std::string theirs = command_output("date -u -d \"$(openssl x509 -noout -" + std::string(field) + " -in " +
						    path + " | cut -d= -f2)\" '+%Y-%m-%d %H:%M:%S UTC'");
		EXPECT_EQ(std::string(ours) + "\n", theirs) << field;
	}
	// Not exactly one certificate: trailing bytes, a cut one, nothing.
	std::vector<uint8_t> longer = der;
	longer.push_back(0);
	EXPECT_FALSE(describe_x509(longer.data(), longer.size(), &d));
	EXPECT_FALSE(describe_x509(der.data(), der.size() - 1, &d));
	EXPECT_FALSE(describe_x509(der.data(), 0, &d));
}

// Every refusal of the request check, with the variable it names.
TEST_F(RequestTest, ParseRefusesEachMalformedRequest)
{
	std::vector<uint8_t> cert = builder_list(EFI_CERT_X509_GUID, signed_fixtures::cert_der("signer"));
	// Builds a new signed request for each case. Only the MOK group has data, so sign() leaves the
	// MOKX group without a proof, which the "MokXNew without MokXAuth" case depends on.
	auto good = [&] {
		request_bytes r;
		r.set(REQ_MOK_NEW, cert);
		r.set(REQ_MOK_SB, {1});
		r.sign();
		return r;
	};
	// Overwrites one byte of the MOK proof. The cases use these offsets: magic at 0, version at 4,
	// kdf at 6 and the little-endian iteration count at 8.
	auto mutate_auth = [](request_bytes &r, size_t offset, uint8_t value) { r.auth[REQ_GROUP_MOK][offset] = value; };
	// One row of the table: change damages a signed request, fault is the expected answer, and
	// where is the variable that must be named, or null when the fault belongs to no single
	// variable.
	struct refusal {
		const char *name;
		std::function<void(request_bytes &)> change;
		request_fault fault;
		const char16_t *where;
	};
	// The list around these five bytes is well formed, so the check gets as far as the certificate
	// and must answer bad_certificate, not bad_list.
	std::vector<uint8_t> garbage_cert = builder_list(EFI_CERT_X509_GUID, {0x30, 0x82, 0x00, 0x01, 0x00});
	// Twenty bytes is the right length for a SHA-1 digest, which leaves the type of the list as
	// the only reason to refuse it.
	std::vector<uint8_t> sha1_list = builder_list(EFI_CERT_SHA1_GUID, std::vector<uint8_t>(20, 7));
	// The changes come after signing, so many rows leave a proof whose tag no longer fits the
	// data. That does not hide the expected fault, because parse_request is given no password and
	// cannot test the tag. In the list rows, offset 16 is the low byte of the list size and offset
	// 20 that of the header size. An entry is a 16-byte owner plus its data, so a 31-byte digest
	// makes 47 where SHA-256 needs 48.
	const refusal cases[] = {
		{"nothing", [](request_bytes &r) { r = request_bytes{}; }, request_fault::nothing_pending, nullptr},
		{"runtime-only attributes", [](request_bytes &r) { r.slot_attrs[REQ_MOK_NEW] = 6; },
		 request_fault::bad_attributes, u"MokNew"},
		{"authenticated-write bit", [](request_bytes &r) { r.auth_attrs[REQ_GROUP_MOK] = ATTRS | 0x20; },
		 request_fault::bad_attributes, u"MokAuth"},
		{"too large", [](request_bytes &r) { r.slot[REQ_MOK_NEW].resize(REQUEST_MAX_DATA + 1); },
		 request_fault::too_large, u"MokNew"},
		{"empty", [](request_bytes &r) { r.slot[REQ_MOK_SB].clear(); }, request_fault::empty, u"MokSB"},
		{"no MokAuth", [](request_bytes &r) { r.has_auth[REQ_GROUP_MOK] = false; }, request_fault::no_auth,
		 u"MokAuth"},
		{"MokXNew without MokXAuth", [](request_bytes &r) { r.set(REQ_MOKX_NEW, digest_list(9)); },
		 request_fault::no_auth, u"MokXAuth"},
		{"proof without data",
		 [&](request_bytes &r) {
			 // The borrowed MOK proof has the right size and valid fields, so what remains to
			 // refuse is that no MOKX variable accompanies it.
			 r.auth[REQ_GROUP_MOKX] = r.auth[REQ_GROUP_MOK];
			 r.has_auth[REQ_GROUP_MOKX] = true;
		 },
		 request_fault::auth_without_data, u"MokXAuth"},
		{"proof one byte short", [](request_bytes &r) { r.auth[REQ_GROUP_MOK].pop_back(); },
		 request_fault::auth_size, u"MokAuth"},
		{"proof one byte long", [](request_bytes &r) { r.auth[REQ_GROUP_MOK].push_back(0); },
		 request_fault::auth_size, u"MokAuth"},
		{"magic", [&](request_bytes &r) { mutate_auth(r, 0, 'X'); }, request_fault::auth_magic, u"MokAuth"},
		{"version 2", [&](request_bytes &r) { mutate_auth(r, 4, 2); }, request_fault::auth_version, u"MokAuth"},
		{"kdf 2", [&](request_bytes &r) { mutate_auth(r, 6, 2); }, request_fault::auth_kdf, u"MokAuth"},
		{"iterations below the floor",
		 [&](request_bytes &r) { vorn::store_le32(&r.auth[REQ_GROUP_MOK][8], REQUEST_MIN_ITERATIONS - 1); },
		 request_fault::auth_iterations, u"MokAuth"},
		{"iterations above the ceiling",
		 [&](request_bytes &r) { vorn::store_le32(&r.auth[REQ_GROUP_MOK][8], REQUEST_MAX_ITERATIONS + 1); },
		 request_fault::auth_iterations, u"MokAuth"},
		{"variable planted after the proof", [](request_bytes &r) { r.set(REQ_MOK_DB, {1}); },
		 request_fault::auth_coverage, u"MokAuth"},
		{"covered variable removed", [](request_bytes &r) { r.has[REQ_MOK_SB] = false; },
		 request_fault::auth_coverage, u"MokAuth"},
		{"list size beyond the data", [](request_bytes &r) { r.slot[REQ_MOK_NEW][16] += 1; },
		 request_fault::bad_list, u"MokNew"},
		{"list header size", [](request_bytes &r) { r.slot[REQ_MOK_NEW][20] = 1; }, request_fault::bad_list,
		 u"MokNew"},
		{"trailing byte after the lists", [](request_bytes &r) { r.slot[REQ_MOK_NEW].push_back(0); },
		 request_fault::bad_list, u"MokNew"},
		{"SHA-1 entries", [&](request_bytes &r) { r.slot[REQ_MOK_NEW] = sha1_list; },
		 request_fault::bad_list_type, u"MokNew"},
		{"digest entry of 47 bytes",
		 [](request_bytes &r) { r.slot[REQ_MOK_NEW] = builder_list(EFI_CERT_SHA256_GUID, std::vector<uint8_t>(31, 1)); },
		 request_fault::bad_list, u"MokNew"},
		{"certificate that does not parse", [&](request_bytes &r) { r.slot[REQ_MOK_NEW] = garbage_cert; },
		 request_fault::bad_certificate, u"MokNew"},
		{"state byte 2", [](request_bytes &r) { r.slot[REQ_MOK_SB] = {2}; }, request_fault::bad_state, u"MokSB"},
		{"state of two bytes", [](request_bytes &r) { r.slot[REQ_MOK_SB] = {1, 0}; }, request_fault::bad_state,
		 u"MokSB"},
	};
	for (const refusal &c : cases) {
		SCOPED_TRACE(c.name);
		request_bytes r = good();
		c.change(r);
		// The coverage cases keep their mask; the proof's own fields are checked first.
		key_request kr;
		// Starts as a non-null marker so that the "nothing" case proves parse_request writes null
		// here, and does not merely leave the pointer alone.
		const char16_t *where = u"unset";
		EXPECT_EQ(parse_request(r.input(), &kr, &where), c.fault) << c.name;
		if (c.where)
			EXPECT_EQ(std::u16string(where ? where : u""), std::u16string(c.where));
		else
			EXPECT_EQ(where, nullptr);
	}
	key_request kr;
	// The unchanged request must pass, or the refusals above would prove nothing about their
	// changes. The input points into the vectors of the temporary good(), which live until this
	// statement ends, so kr must not be read afterwards.
	EXPECT_EQ(parse_request(good().input(), &kr, nullptr), request_fault::none);
}

TEST_F(RequestTest, PasswordRecordIsCheckedAndMatched)
{
	request_password_record rec;
	ASSERT_TRUE(request_make_password_record(pw(), PASSWORD.size(), SALT, ITER, &rec));
	// The hash is PBKDF2 of the new password and the salt: the openssl command line agrees.
	std::string salt_hex;
	// hexsalt takes digits without colons, so hex() does not serve here; the first two salt bytes
	// give "0102".
	for (UINT8 b : SALT)
		salt_hex += "0123456789abcdef"[b >> 4], salt_hex += "0123456789abcdef"[b & 15];
	EXPECT_EQ(hex(rec.hash, sizeof(rec.hash)),
		  first_line(command_output("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt 'pass:" + PASSWORD +
				 "' -kdfopt hexsalt:" + salt_hex + " -kdfopt iter:" + std::to_string(ITER) + " PBKDF2")));
	const auto *p = reinterpret_cast<const UINT8 *>(&rec);
	EXPECT_TRUE(password_record_matches(p, sizeof(rec), pw(), PASSWORD.size()));
	EXPECT_FALSE(password_record_matches(p, sizeof(rec), pw(), PASSWORD.size() - 1));
	// The password is right, but a record one byte short must be refused on its size.
	EXPECT_FALSE(password_record_matches(p, sizeof(rec) - 1, pw(), PASSWORD.size()));

	request_bytes r;
	r.set(REQ_MOK_PW, std::vector<uint8_t>(p, p + sizeof(rec)));
	r.sign();
	key_request kr;
	EXPECT_EQ(parse_request(r.input(), &kr, nullptr), request_fault::none);
	r.slot[REQ_MOK_PW][12] ^= 1; // salt: still well formed, but the proof no longer holds
	ASSERT_EQ(parse_request(r.input(), &kr, nullptr), request_fault::none);
	// The proof covers the bytes of the password record. Parsing looks only at their form, so the
	// flipped salt bit shows up here, when the password is tried.
	EXPECT_FALSE(request_password_matches(kr, pw(), PASSWORD.size()));
	vorn::store_le32(&r.slot[REQ_MOK_PW][8], 5); // iterations out of range
	EXPECT_EQ(parse_request(r.input(), &kr, nullptr), request_fault::bad_password_record);
	// A clearing record is well formed.
	request_password_record clear;
	ASSERT_TRUE(request_make_password_record(nullptr, 0, SALT, 0, &clear));
	const auto *c = reinterpret_cast<const UINT8 *>(&clear);
	// Starting over drops the damaged record along with its outdated proof.
	r = request_bytes{};
	r.set(REQ_MOK_PW, std::vector<uint8_t>(c, c + sizeof(clear)));
	r.sign();
	EXPECT_EQ(parse_request(r.input(), &kr, nullptr), request_fault::none);
	// A clearing record passes the parse, yet it must not match a password.
	EXPECT_FALSE(password_record_matches(c, sizeof(clear), pw(), PASSWORD.size()));
}

// A proof is confirmed only by its password, and only over the data it was made for.
TEST_F(RequestTest, PasswordConfirmsOnlyTheUnalteredRequest)
{
	std::vector<uint8_t> cert = builder_list(EFI_CERT_X509_GUID, signed_fixtures::cert_der("signer"));
	request_bytes base;
	base.set(REQ_MOK_NEW, cert);
	// Filling a slot in each group makes sign() produce two proofs, and the one password has to
	// confirm both.
	base.set(REQ_MOKX_NEW, digest_list(0x5a));
	base.sign();
	key_request kr;
	ASSERT_EQ(parse_request(base.input(), &kr, nullptr), request_fault::none);
	EXPECT_TRUE(kr.has_group[REQ_GROUP_MOK] && kr.has_group[REQ_GROUP_MOKX]);
	EXPECT_TRUE(request_password_matches(kr, pw(), PASSWORD.size()));

	struct alteration {
		const char *name;
		std::function<void(request_bytes &)> change;
	};
	// Offset 28 is where the first entry of a list starts, after a 16-byte type and three 4-byte
	// sizes, and an entry opens with its owner. In a proof the salt starts at 16 and the tag ends
	// at 63. ITER is the lowest count allowed, so ITER + 1 still parses and only the derived tag
	// changes.
	const alteration cases[] = {
		{"digest byte in MokXNew", [](request_bytes &r) { r.slot[REQ_MOKX_NEW].back() ^= 1; }},
		{"owner of the certificate entry", [](request_bytes &r) { r.slot[REQ_MOK_NEW][28] ^= 1; }},
		{"salt", [](request_bytes &r) { r.auth[REQ_GROUP_MOK][16] ^= 1; }},
		{"tag", [](request_bytes &r) { r.auth[REQ_GROUP_MOKX][63] ^= 1; }},
		{"iteration count", [](request_bytes &r) { vorn::store_le32(&r.auth[REQ_GROUP_MOK][8], ITER + 1); }},
		{"proofs swapped", [](request_bytes &r) { std::swap(r.auth[REQ_GROUP_MOK], r.auth[REQ_GROUP_MOKX]); }},
		{"one proof signed with another password", [](request_bytes &r) {
			 // Signing the copy replaces both of its proofs, but only the MOKX one is taken over.
			 // The MOK proof still fits PASSWORD, so this case fails only if both proofs are
			 // checked.
			 request_bytes other = r;
			 other.sign("another password");
			 r.auth[REQ_GROUP_MOKX] = other.auth[REQ_GROUP_MOKX];
		 }},
	};
	for (const alteration &c : cases) {
		SCOPED_TRACE(c.name);
		// Working on a copy keeps base intact for the next case and for the wrong passwords below.
		// It lives to the end of the iteration, past the password check, which sees the request
		// only through kr.
		request_bytes r = base;
		c.change(r);
		request_fault f = parse_request(r.input(), &kr, nullptr);
		// Swapped proofs fail the coverage check already; every other change parses and
		// fails only at the password.
		if (f == request_fault::none)
			EXPECT_FALSE(request_password_matches(kr, pw(), PASSWORD.size()));
		else
			EXPECT_EQ(f, request_fault::auth_coverage);
	}
	struct wrong_password {
		const char *name;
		std::string text;
	};
	for (const auto &w : {wrong_password{"one character short", PASSWORD.substr(1)},
			      wrong_password{"case", "Correct horse"}, wrong_password{"longer", PASSWORD + " "},
			      wrong_password{"empty", ""}, wrong_password{"beyond the limit", std::string(200, 'a')}}) {
		SCOPED_TRACE(w.name);
		// kr was last filled from an altered request. Parsing base again makes the wrong password
		// the only reason left for a refusal.
		ASSERT_EQ(parse_request(base.input(), &kr, nullptr), request_fault::none);
		EXPECT_FALSE(request_password_matches(kr, reinterpret_cast<const UINT8 *>(w.text.data()), w.text.size()));
	}
	// The tool refuses to make a proof it could not check.
	request_auth a;
	// Each of these calls spoils one argument of a call that worked in base.sign(): an empty
	// password, then a count of 9999, then a request without data.
	EXPECT_FALSE(request_make_auth(REQ_GROUP_MOK, base.input(), pw(), 0, SALT, ITER, &a));
	EXPECT_FALSE(request_make_auth(REQ_GROUP_MOK, base.input(), pw(), PASSWORD.size(), SALT, 9999, &a));
	EXPECT_FALSE(request_make_auth(REQ_GROUP_MOK, request_bytes{}.input(), pw(), PASSWORD.size(), SALT, ITER, &a));
}

// The proof as the format describes it, computed by Python's hashlib from the bytes
// alone: the first 16 bytes of the record, each covered slot's number, size and bytes,
// then PBKDF2 over salt and digest.
TEST_F(RequestTest, ProofMatchesAnIndependentComputation)
{
	request_bytes r;
	r.set(REQ_MOK_NEW, digest_list(0x11));
	r.set(REQ_MOK_SB, {1});
	r.sign();
	std::string slots;
	// The order of the slots here is the order in which they are hashed. Each adds a 4-byte
	// number, a 4-byte size and its bytes, so the one-byte MOK_SB value contributes 9 bytes.
	for (unsigned s : {REQ_MOK_NEW, REQ_MOK_SB})
		slots += "(" + std::to_string(s) + ", bytes.fromhex('" + hex(r.slot[s].data(), r.slot[s].size()) + "'.replace(':', ''))),";
	const std::vector<uint8_t> &a = r.auth[REQ_GROUP_MOK];
	// head covers the magic, version, kdf, iteration count and slot mask, which binds those fields
	// to the tag as well. The PBKDF2 salt is 48 bytes: 16 from the record and 32 of SHA-256.
	// PASSWORD is pasted into a Python literal, so it must hold no quote or backslash.
	std::string script = "import hashlib, struct\n"
			     "head = bytes.fromhex('" + hex(a.data(), 16) + "'.replace(':', ''))\n"
			     "salt = bytes.fromhex('" + hex(a.data() + 16, 16) + "'.replace(':', ''))\n"
			     "bound = head + b''.join(struct.pack('<II', n, len(d)) + d for n, d in [" + slots + "])\n"
			     "tag = hashlib.pbkdf2_hmac('sha256', b'" + PASSWORD + "', salt + hashlib.sha256(bound).digest(), " +
			     std::to_string(ITER) + ", 32)\n"
			     "print(tag.hex())\n";
	std::string dir = signed_fixtures::scratch_dir("request");
	std::string path = dir + "/proof.py";
	FILE *f = fopen(path.c_str(), "w");
	ASSERT_NE(f, nullptr);
	fputs(script.c_str(), f);
	// Closing the file flushes the script to disk, which has to happen before python3 opens it.
	fclose(f);
	std::string ours;
	// The tag is bytes 32 to 63 of the record, written in lower case without colons to match what
	// Python's hex() prints.
	for (size_t i = 32; i < 64; i++)
		ours += "0123456789abcdef"[a[i] >> 4], ours += "0123456789abcdef"[a[i] & 15];
	EXPECT_EQ(ours + "\n", command_output("python3 " + path));
	EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.data()), 4), "VKRA");
	// Bytes 12 to 15 are a little-endian mask with bit s set for each covered slot s; slots 0 and
	// 4 would give 0x11. The auth_coverage cases above rest on this field.
	EXPECT_EQ(vorn::load_le32(a.data() + 12), (1u << REQ_MOK_NEW) | (1u << REQ_MOK_SB));
}

// Copies the chosen buffer out, so the result does not depend on the life of c. A null buffer and
// an empty one both come back as an empty vector, so a test that cares about the difference must
// look at the fields.
std::vector<uint8_t> bytes_of(const list_change &c, bool appended)
{
	const UINT8 *p = appended ? c.appended.get() : c.whole.get();
	size_t n = appended ? c.appended_size : c.whole_size;
	return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{};
}

// What a request of `slot` holding `data`, signed and checked, changes in `state`.
request_fault apply_one(const key_state_view &state, request_slot slot, std::vector<uint8_t> data, key_change *ch)
{
	request_bytes r;
	r.set(slot, std::move(data));
	r.sign();
	key_request kr;
	if (request_fault f = parse_request(r.input(), &kr, nullptr); f != request_fault::none)
		return f;
	// A fault from here and one from the parse return the same way. The request and kr end with
	// this function, so callers may read only ch.
	return apply_pending(state, kr, ch);
}

TEST_F(RequestTest, ApplyPendingAddsAndRemovesEntriesOnce)
{
	std::vector<uint8_t> cert = builder_list(EFI_CERT_X509_GUID, signed_fixtures::cert_der("signer"));
	std::vector<uint8_t> a = digest_list(0xaa), b = digest_list(0xbb);
	std::vector<uint8_t> old = cat({a, cert});
	// The view borrows the bytes of old, which must stay unchanged while state is in use. For the
	// one-byte states, -1 means that no variable is stored.
	key_state_view state = {.mok_list = old.data(), .mok_list_size = old.size(), .mok_list_x = nullptr,
				.mok_list_x_size = 0, .sb_state = -1, .db_state = 1, .list_trusted = -1,
				.has_password = false};
	{
		SCOPED_TRACE("add one new and one present entry");
		request_bytes r;
		// The new entry comes before the one already present, so the expected result shows that
		// entries are compared one by one: b alone is appended, and a is not stored twice.
		r.set(REQ_MOK_NEW, cat({b, a}));
		r.set(REQ_MOK_SB, {1});
		r.set(REQ_MOK_DB, {0});
		r.set(REQ_MOK_TRUSTED_NEW, {0});
		r.sign();
		key_request kr;
		ASSERT_EQ(parse_request(r.input(), &kr, nullptr), request_fault::none);
		key_change ch;
		ASSERT_EQ(apply_pending(state, kr, &ch), request_fault::none);
		EXPECT_TRUE(ch.mok_list.changed && ch.mok_list.append_only);
		EXPECT_EQ(bytes_of(ch.mok_list, true), b);
		EXPECT_EQ(bytes_of(ch.mok_list, false), cat({a, cert, b}));
		EXPECT_FALSE(ch.mok_list_x.changed);
		EXPECT_EQ(ch.sb_state.action, byte_change::set);
		EXPECT_EQ(ch.sb_state.value, 1);
		// A requested 0 does not mean the same for each state: here it removes the stored
		// variable, while for list_trusted below it is stored as the value 0.
		EXPECT_EQ(ch.db_state.action, byte_change::remove);
		EXPECT_EQ(ch.list_trusted.action, byte_change::set);
		EXPECT_EQ(ch.list_trusted.value, 0);
		// Once applied, the same request changes nothing more.
		std::vector<uint8_t> now = bytes_of(ch.mok_list, false);
		// Copies the view and then enters the outcome of the first run by hand. The list pointer
		// refers to now, which has to outlive the second apply_pending.
		key_state_view after = state;
		after.mok_list = now.data();
		after.mok_list_size = now.size();
		after.sb_state = 1;
		after.db_state = -1;
		after.list_trusted = 0;
		key_change again;
		ASSERT_EQ(apply_pending(after, kr, &again), request_fault::none);
		EXPECT_FALSE(again.mok_list.changed);
		EXPECT_EQ(again.sb_state.action, byte_change::unchanged);
		EXPECT_EQ(again.db_state.action, byte_change::unchanged);
		EXPECT_EQ(again.list_trusted.action, byte_change::unchanged);
	}
	{
		SCOPED_TRACE("remove the certificate and an absent digest");
		key_change ch;
		// b is not in the stored list; asking to remove it is no fault and has no effect, so only
		// the certificate goes.
		ASSERT_EQ(apply_one(state, REQ_MOK_DEL, cat({cert, b}), &ch), request_fault::none);
		EXPECT_TRUE(ch.mok_list.changed);
		// Taking an entry out cannot be expressed as an append, so the whole list has to be
		// written.
		EXPECT_FALSE(ch.mok_list.append_only);
		EXPECT_EQ(bytes_of(ch.mok_list, false), a);
	}
	{
		SCOPED_TRACE("remove everything: the list is deleted");
		key_change ch;
		ASSERT_EQ(apply_one(state, REQ_MOK_DEL, old, &ch), request_fault::none);
		EXPECT_TRUE(ch.mok_list.changed);
		// A changed list of size 0 stands for deletion. The size is read directly because bytes_of
		// would also return an empty vector for a null buffer.
		EXPECT_EQ(ch.mok_list.whole_size, 0u);
	}
	{
		SCOPED_TRACE("a damaged stored list: additions go after it, removals are refused");
		std::vector<uint8_t> damaged = a;
		// Five stray bytes are fewer than the 28 of a list header, so the stored data cannot be
		// read as lists to its end.
		damaged.resize(a.size() + 5, 0xff);
		key_state_view bad = state;
		bad.mok_list = damaged.data();
		bad.mok_list_size = damaged.size();
		key_change ch;
		ASSERT_EQ(apply_one(bad, REQ_MOK_NEW, b, &ch), request_fault::none);
		EXPECT_EQ(bytes_of(ch.mok_list, false), cat({damaged, b}));
		// Adding keeps the old bytes as they are and puts b behind them. Removing depends on
		// knowing where entries begin and end, so it is refused even though a itself is intact.
		EXPECT_EQ(apply_one(bad, REQ_MOK_DEL, a, &ch), request_fault::damaged_key_list);
	}
	{
		SCOPED_TRACE("a revocation goes to MokListX");
		key_change ch;
		ASSERT_EQ(apply_one(state, REQ_MOKX_NEW, b, &ch), request_fault::none);
		EXPECT_FALSE(ch.mok_list.changed);
		// No MOKX list was stored, so the whole new list is just b.
		EXPECT_EQ(bytes_of(ch.mok_list_x, false), b);
	}
	// Comes after the blocks on purpose: each key_change is local to its block, so the buffers it
	// owns have been released by now.
	expect_no_leaks();
}

} // namespace
