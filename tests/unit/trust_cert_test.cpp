// SPDX-License-Identifier: BSD-2-Clause
// Trust lists by certificate, over images signed by sbsign and osslsigncode: every
// certificate row of the deny and allow orders, ignore_db, X.509 lists with two
// entries, the excluded module-signing usage, lists of other types, malformed
// certificate entries, and lists encoded both by the project's own builder and by
// sbsiglist.

#include "tests/unit/fixture.h"
#include "tests/unit/support.h"
#include "tests/unit/signed_fixtures.h"
#include "tests/unit/x509_decodes.h"

#include "crypto/x509.h"
#include "lib/errlog.h"
#include "lib/variables.h"
#include "host/firmware/tcg.h"
#include "base/siglist.h"
#include "vorn/trust.h"
#include "base/vorn_lock.h"
#include "mok/mok.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

namespace sf = signed_fixtures;

namespace {

// The owner of every entry the tests make.
const EFI_GUID owner = TEST_OWNER;
// EFI_CERT_RSA2048_GUID, a list type the lookups do not know.
const EFI_GUID rsa2048_type = {0x3c5766e8, 0x269c, 0x4e34, {0xaa, 0x14, 0xed, 0x77, 0x6e, 0x85, 0xb3, 0xb6}};

// Names who encodes a list. The tables mix both, and SbsiglistAndTheBuilderEncodeListsAlike shows
// that the bytes are the same, so a verdict does not depend on the choice.
enum class Encoder { builder, sbsiglist };

std::string scratch_dir() { return signed_fixtures::scratch_dir("vorn-trust-cert"); }

std::vector<uint8_t> cert_list(const std::string &cert, Encoder encoder)
{
	auto der = sf::cert_der(cert);
	return encoder == Encoder::builder ? builder_list(EFI_CERT_X509_GUID, der) : sbsiglist("x509", der);
}

// An X.509 list of several entries of one size.
std::vector<uint8_t> multi_cert_list(const std::vector<std::vector<uint8_t>> &certs)
{
	// Each entry is the 16-byte owner followed by the certificate. A signature list has a single
	// entry size, taken from certs[0], so all the certificates must be equally long and there must
	// be at least one.
	std::vector<uint8_t> entries;
	for (const auto &c : certs) {
		EXPECT_EQ(c.size(), certs[0].size());
		entries.insert(entries.end(), reinterpret_cast<const uint8_t *>(&owner),
			       reinterpret_cast<const uint8_t *>(&owner) + sizeof owner);
		entries.insert(entries.end(), c.begin(), c.end());
	}
	vorn::pool_ptr<UINT8> list;
	size_t size = 0;
	EXPECT_EQ(variable_create_esl(entries.data(), certs.size(), &EFI_CERT_X509_GUID,
				      static_cast<UINT32>(16 + certs[0].size()), &list, &size),
		  EFI_SUCCESS);
	// The bytes are copied out of the pool so that the caller can keep them after the list is
	// released. If the builder failed, the pointer is null and the size 0, and the result is
	// empty.
	std::vector<uint8_t> out(list.get(), list.get() + size);
	list.reset();
	return out;
}

// The first attribute certificate of a file, as the table holds it (header included).
std::vector<uint8_t> table_entry(const std::vector<uint8_t> &pe)
{
	// The parsed signature is turned back into table form: length (4 bytes), revision (2) and type
	// (2) make the 8-byte header, and the signature data follows. A file without a signature fails
	// the test and yields an empty vector.
	auto sigs = sf::signatures(pe);
	EXPECT_TRUE(sigs && !sigs->empty());
	if (!sigs || sigs->empty())
		return {};
	const auto &s = sigs->front();
	std::vector<uint8_t> e(8);
	std::memcpy(&e[0], &s.length, 4);
	std::memcpy(&e[4], &s.revision, 2);
	std::memcpy(&e[6], &s.type, 2);
	return e + s.data;
}

// Names where put() stores a list. The first three are deny sources and the last two allow
// sources.
enum class Source { vendor, dbx, mokx, db, moklist };

class TrustCertTest : public FirmwareTest {
protected:
	// These members must outlive the calls: sig() points into entry, and mok_st points into
	// vendor_dbx while a vendor list is set.
	std::vector<uint8_t> entry, sha256, sha1, vendor_dbx;

	void SetUp() override
	{
		FirmwareTest::SetUp();
		mok_st.vendor_deauthorized_null = nullptr;
		mok_st.vendor_deauthorized_null_size = 0;
	}
	void TearDown() override
	{
		mok_st.vendor_deauthorized_null = nullptr;
		mok_st.vendor_deauthorized_null_size = 0;
		fw::tcg::forget_measurements();
		FirmwareTest::TearDown();
	}
	void fresh()
	{
		fw::tcg::forget_measurements();
		restart();
		reset_vorn_globals();
		mok_st.vendor_deauthorized_null = nullptr;
		mok_st.vendor_deauthorized_null_size = 0;
	}
	// The image's first signature and its digests as osslsigncode computes them.
	void image(const std::string &name)
	{
		entry = table_entry(sf::image(name));
		sha256 = sf::file_digest(name, "sha256");
		sha1 = sf::file_digest(name, "sha1");
		ASSERT_EQ(sha256.size(), 32u) << name;
		ASSERT_EQ(sha1.size(), 20u) << name;
	}
	void image(const std::vector<uint8_t> &pe, const std::vector<uint8_t> &d256, const std::vector<uint8_t> &d1)
	{
		entry = table_entry(pe);
		sha256 = d256;
		sha1 = d1;
	}
	void put(Source s, const std::vector<uint8_t> &lists)
	{
		switch (s) {
		case Source::vendor:
			vendor_dbx = lists;
			mok_st.vendor_deauthorized_null = vendor_dbx.data();
			mok_st.vendor_deauthorized_null_size = static_cast<UINT32>(vendor_dbx.size());
			break;
		case Source::dbx:
			fw::put_variable(u"dbx", EFI_SECURE_BOOT_DB_GUID, 7, lists);
			break;
		case Source::mokx:
			set_imported_lists(u"MokListX", lists);
			break;
		case Source::db:
			fw::put_variable(u"db", EFI_SECURE_BOOT_DB_GUID, 7, lists);
			break;
		case Source::moklist:
			set_imported_lists(u"MokList", lists);
			break;
		}
	}
	const WIN_CERTIFICATE_EFI_PKCS *sig() const
	{
		return reinterpret_cast<const WIN_CERTIFICATE_EFI_PKCS *>(entry.data());
	}
	EFI_STATUS deny() { return check_denylist(sig(), sha256.data(), sha1.data()); }
	EFI_STATUS allow() { return check_allowlist(sig(), sha256.data(), sha1.data()); }
	std::string log() { return error_log_messages(); }
};

TEST_F(TrustCertTest, SbsiglistAndTheBuilderEncodeListsAlike)
{
	auto der = sf::cert_der("intermediate");
	EXPECT_EQ(builder_list(EFI_CERT_X509_GUID, der), sbsiglist("x509", der));
	auto digest = sf::file_digest("hello", "sha256");
	EXPECT_EQ(builder_list(EFI_CERT_SHA256_GUID, digest), sbsiglist("sha256", digest));
}

TEST_F(TrustCertTest, DenyListsByCertificate)
{
	struct Case {
		const char *image;
		Source source;
		const char *cert;
		Encoder encoder;
		const char *message; // null: not forbidden
	};
	// The signer, the intermediate and the root each forbid an image whose chain they belong to,
	// whichever of the three deny sources holds them. The message tells which source matched.
	const Case cases[] = {
		{"hello.sbsign", Source::vendor, "intermediate", Encoder::builder, "cert sha256hash found in vendor dbx"},
		{"hello.ossl", Source::vendor, "signer", Encoder::sbsiglist, "cert sha256hash found in vendor dbx"},
		{"hello.sbsign", Source::dbx, "signer", Encoder::sbsiglist, "cert sha256hash found in system dbx"},
		{"hello.ossl", Source::dbx, "root", Encoder::builder, "cert sha256hash found in system dbx"},
		{"hello.sbsign", Source::mokx, "intermediate", Encoder::sbsiglist, "cert sha256hash found in Mok dbx"},
		{"hello.expired", Source::mokx, "signer-expired", Encoder::builder, "cert sha256hash found in Mok dbx"},
		{"hello.sbsign", Source::dbx, "other-root", Encoder::builder, nullptr},
		// A certificate with the module-signing usage never forbids, even its own signature.
		{"hello.module", Source::dbx, "eku-module", Encoder::sbsiglist, nullptr},
		{"hello.module", Source::mokx, "eku-module", Encoder::builder, nullptr},
		{"hello.codesign", Source::dbx, "eku-codesign", Encoder::builder, "cert sha256hash found in system dbx"},
		// The signature carries a SHA-1 image digest: certificates compare SHA-256 only.
		{"hello.sha1", Source::dbx, "intermediate", Encoder::builder, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.image) + " " + c.cert);
		fresh();
		image(c.image);
		put(c.source, cert_list(c.cert, c.encoder));
		EXPECT_EQ(deny(), c.message ? EFI_SECURITY_VIOLATION : EFI_SUCCESS);
		std::string l = log();
		if (c.message) {
			EXPECT_NE(l.find(c.message), std::string::npos) << l;
		} else {
			// "found in" is common to the three deny messages, so its absence rules out a match in
			// any of them.
			EXPECT_EQ(l.find("found in"), std::string::npos) << l;
		}
		// Without the signature, a certificate forbids nothing.
		EXPECT_EQ(check_denylist(nullptr, sha256.data(), sha1.data()), EFI_SUCCESS);
	}
}

TEST_F(TrustCertTest, AllowListsByCertificate)
{
	struct Case {
		const char *image;
		Source source;
		const char *cert;
		Encoder encoder;
		bool ignore;
		bool allowed;
		const char *trail; // a miss message that must be in the log (allowed: none)
	};
	// Any certificate of the chain vouches for the image, from "db" as well as from MokListRT. The
	// rows that fail use a certificate outside the chain, the module-signing usage, a SHA-1
	// signature, a changed image or ignore_db, and their trail shows how far the lookup got.
	const Case cases[] = {
		{"hello.sbsign", Source::db, "intermediate", Encoder::builder, false, true, nullptr},
		{"hello.ossl", Source::db, "signer", Encoder::sbsiglist, false, true, nullptr},
		{"hello.sbsign", Source::db, "root", Encoder::sbsiglist, false, true, nullptr},
		{"hello.sbsign", Source::moklist, "root", Encoder::builder, false, true, nullptr},
		{"hello.ossl", Source::moklist, "intermediate", Encoder::sbsiglist, true, true, nullptr},
		{"hello.expired", Source::db, "intermediate", Encoder::builder, false, true, nullptr},
		{"hello.self", Source::db, "self-signer", Encoder::sbsiglist, false, true, nullptr},
		{"hello.codesign", Source::db, "eku-codesign", Encoder::builder, false, true, nullptr},
		// ignore_db: a "db" certificate is never tried.
		{"hello.sbsign", Source::db, "intermediate", Encoder::builder, true, false,
		 "check_db_cert(MokListRT, sha256hash) != DATA_FOUND"},
		{"hello.sbsign", Source::db, "other-root", Encoder::builder, false, false,
		 "check_db_cert(db, sha256hash) != DATA_FOUND"},
		{"hello.sbsign", Source::moklist, "other-root", Encoder::sbsiglist, false, false, "AuthenticodeVerify(): 0"},
		{"hello.module", Source::db, "eku-module", Encoder::builder, false, false,
		 "check_db_cert(db, sha256hash) != DATA_FOUND"},
		{"hello.module", Source::moklist, "eku-module", Encoder::sbsiglist, false, false,
		 "check_db_cert(MokListRT, sha256hash) != DATA_FOUND"},
		{"hello.sha1", Source::db, "intermediate", Encoder::builder, false, false, "AuthenticodeVerify(): 0"},
		{"hello.tampered", Source::db, "intermediate", Encoder::builder, false, false, "AuthenticodeVerify(): 0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.image) + " " + c.cert + (c.ignore ? " ignore_db" : ""));
		fresh();
		image(c.image);
		put(c.source, cert_list(c.cert, c.encoder));
		// The flag is written on every pass and after fresh(), so a true from one row cannot carry
		// over to the next.
		mok_st.ignore_db = c.ignore;
		EXPECT_EQ(allow(), c.allowed ? EFI_SUCCESS : EFI_NOT_FOUND);
		EXPECT_EQ(trust_st.verification_method, c.allowed ? METHOD_CERT : METHOD_NONE);
		std::string l = log();
		if (c.trail) {
			EXPECT_NE(l.find(c.trail), std::string::npos) << l;
		}
		// Lookup messages name their list first, as in "check_db_cert(db, sha256hash)". No "(db,"
		// in the log means that the list was skipped, not merely searched without a match.
		if (c.ignore) {
			EXPECT_EQ(l.find("(db,"), std::string::npos) << "db consulted: " << l;
		}
	}
}

// The independent verifiers agree with the allow verdicts on full chains: a root
// that issued the chain vouches, an unrelated root does not, and a changed image
// verifies with nothing.
TEST_F(TrustCertTest, AllowVerdictsMatchTheIndependentVerifiers)
{
	struct Case {
		const char *image, *cert;
		bool allowed;
	};
	const Case cases[] = {
		{"hello.sbsign", "root", true},
		{"hello.ossl", "root", true},
		{"hello.sbsign", "other-root", false},
		{"hello.tampered", "root", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.image) + " " + c.cert);
		fresh();
		image(c.image);
		put(Source::db, cert_list(c.cert, Encoder::sbsiglist));
		// The same expected value is held against the project's verdict and then against
		// osslsigncode, so the two cannot disagree without a failure.
		EXPECT_EQ(allow() == EFI_SUCCESS, c.allowed);
		EXPECT_EQ(sf::osslsigncode_accepts(c.cert, c.image), c.allowed);
	}
	EXPECT_TRUE(sf::sbverify_accepts("self-signer", "hello.self"));
	EXPECT_FALSE(sf::sbverify_accepts("signer", "hello.tampered"));
}

// Two self-signed certificates of the same length, so that one list can hold both, or
// one can take the other's place in a variable of the same size; "hello" signed with the
// second one's key (B), checked against both by sbverify.
struct same_size_pair {
	std::vector<uint8_t> a, b, pe;
};

std::optional<same_size_pair> make_same_size_pair()
{
	std::string d = scratch_dir() + "/pair";
	std::filesystem::create_directories(d);
	for (const char *n : {"A", "B"}) {
		if (!sf::run_quietly(
			    "openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -set_serial 0x1122334455667788"
			    " -subj /CN=vorn-pair-" +
			    std::string(n) + " -addext extendedKeyUsage=codeSigning -keyout " + d + "/" + n + ".key -out " +
			    d + "/" + n + ".pem && openssl x509 -in " + d + "/" + n + ".pem -outform DER -out " + d +
			    "/" + n + ".der"))
			return std::nullopt;
	}
	if (!sf::run_quietly("sbsign --key " + d + "/B.key --cert " + d + "/B.pem --output " + d + "/signed.efi " +
			     sf::image_path("hello")))
		return std::nullopt;
	EXPECT_TRUE(sf::run_quietly("sbverify --cert " + d + "/B.pem " + d + "/signed.efi"));
	EXPECT_FALSE(sf::run_quietly("sbverify --cert " + d + "/A.pem " + d + "/signed.efi"));
	same_size_pair p{sf::read_file(d + "/A.der"), sf::read_file(d + "/B.der"), sf::read_file(d + "/signed.efi")};
	EXPECT_EQ(p.a.size(), p.b.size());
	if (p.a.size() != p.b.size())
		return std::nullopt;
	return p;
}

TEST_F(TrustCertTest, OnlyTheFirstCertificateOfAListIsTried)
{
	auto pair = make_same_size_pair();
	ASSERT_TRUE(pair);
	const auto &a = pair->a, &b = pair->b, &pe = pair->pe;
	auto d256 = sf::file_digest("hello", "sha256"), d1 = sf::file_digest("hello", "sha1");
	ASSERT_EQ(sf::carried_digest(sf::signatures(pe)->front().data), d256);

	image(pe, d256, d1);
	put(Source::db, multi_cert_list({b, a}));
	EXPECT_EQ(allow(), EFI_SUCCESS);

	fresh();
	image(pe, d256, d1);
	put(Source::db, multi_cert_list({a, b}));
	EXPECT_EQ(allow(), EFI_NOT_FOUND) << "the second entry was tried";
	put(Source::dbx, multi_cert_list({a, b}));
	EXPECT_EQ(deny(), EFI_SUCCESS) << "the second entry was tried";
	put(Source::dbx, multi_cert_list({b, a}));
	EXPECT_EQ(deny(), EFI_SECURITY_VIOLATION);
}

TEST_F(TrustCertTest, OtherListTypesAndMalformedCertificatesAreSkipped)
{
	image("hello.sbsign");
	auto der = sf::cert_der("intermediate");
	// Dropping the last byte leaves the length inside the certificate one larger than what is
	// there. Changing the second byte from 0x82 to 0x81 instead breaks the two leading bytes that
	// the check expects.
	auto truncated = std::vector<uint8_t>(der.begin(), der.end() - 1);
	auto not_der = der;
	not_der[1] = 0x81;

	// A key list holding the certificate never matches.
	put(Source::db, builder_list(rsa2048_type, der));
	EXPECT_EQ(allow(), EFI_NOT_FOUND);

	// Malformed entries are passed over and the walk goes on to the good list.
	fresh();
	image("hello.sbsign");
	// The console checks below need the verbose messages. The flag is set after fresh(), which
	// puts the shared state back.
	errlog_st.verbose = 1;
	// The key list is not numbered, so the four X.509 lists are certificates 0 to 3, and number 3
	// is the good one. Success therefore needs the walk to get past every malformed entry.
	put(Source::db, builder_list(rsa2048_type, der) + builder_list(EFI_CERT_X509_GUID, {0x30, 0x82, 0}) +
				builder_list(EFI_CERT_X509_GUID, truncated) +
				builder_list(EFI_CERT_X509_GUID, not_der) + sbsiglist("x509", der));
	EXPECT_EQ(allow(), EFI_SUCCESS);
	EXPECT_EQ(trust_st.verification_method, METHOD_CERT);
	std::string console = fw::console_text();
	EXPECT_NE(console.find("trying to verify cert 0 (db)"), std::string::npos);
	EXPECT_NE(console.find("trying to verify cert 3 (db)"), std::string::npos);
	// Both figures leave out the 4 leading bytes. For a certificate of 900 bytes the stated length
	// is 896, while the truncated copy has 899 - 4 = 895 left.
	EXPECT_NE(console.find("Cert length is " + std::to_string(der.size() - 4) + ", expecting " +
			       std::to_string(truncated.size() - 4)),
		  std::string::npos)
		<< console;
	EXPECT_NE(console.find("cert[0:1] is [3081], should be [3082]"), std::string::npos);
	EXPECT_NE(console.find("Not a DER encoded x.509 Certificate"), std::string::npos);
	EXPECT_NE(console.find("AuthenticodeVerify() succeeded: 1"), std::string::npos);

	// The same malformed entries in a deny list forbid nothing.
	put(Source::dbx, builder_list(rsa2048_type, der) + builder_list(EFI_CERT_X509_GUID, truncated) +
				 builder_list(EFI_CERT_X509_GUID, not_der));
	// An intact copy of this certificate in a deny list would forbid the image, so EFI_SUCCESS
	// shows that the wrong type and the damaged entries were really passed over.
	EXPECT_EQ(deny(), EFI_SUCCESS);
}

TEST_F(TrustCertTest, CertificateMatchesAreMeasured)
{
	// The service has to be in place before allow() runs, since the match is measured during the
	// lookup.
	fw::tcg::install(fw::tcg::Service::tcg2);
	image("hello.sbsign");
	auto list = cert_list("intermediate", Encoder::sbsiglist);
	put(Source::moklist, list);
	ASSERT_EQ(allow(), EFI_SUCCESS);
	auto events = fw::tcg::logged(fw::tcg::Service::tcg2);
	ASSERT_FALSE(events.empty());
	const auto &e = events.back();
	EXPECT_EQ(e.index, 7u);
	// The measured entry is the whole list entry: owner, then the certificate.
	std::vector<uint8_t> whole(list.begin() + 28, list.end());
	// The 28 bytes skipped above are the list header: a 16-byte type GUID and three 4-byte sizes.
	// Building the strings from ranges keeps zero bytes, so find() can look for the binary entry
	// anywhere in the event, after its GUID, lengths and name.
	std::string hashed(e.event.begin(), e.event.end());
	EXPECT_NE(hashed.find(std::string(whole.begin(), whole.end())), std::string::npos);
}

// A trusted certificate is decoded once while the bytes it is read from stay the same;
// the variable itself is read at every lookup, so a changed "db" is decoded afresh and
// decides the next verdict.
TEST_F(TrustCertTest, ADbCertificateIsDecodedOnceWhileItsBytesStayTheSame)
{
	auto pair = make_same_size_pair();
	ASSERT_TRUE(pair);
	auto d256 = sf::file_digest("hello", "sha256"), d1 = sf::file_digest("hello", "sha1");
	image(pair->pe, d256, d1);
	release_trusted_x509s();

	// The usage test and the signature check of one lookup share one decode.
	put(Source::db, builder_list(EFI_CERT_X509_GUID, pair->b));
	uint64_t before = x509_decodes();
	EXPECT_EQ(allow(), EFI_SUCCESS);
	EXPECT_EQ(x509_decodes() - before, 1u);
	before = x509_decodes();
	EXPECT_EQ(allow(), EFI_SUCCESS);
	EXPECT_EQ(x509_decodes() - before, 0u) << "the same bytes were decoded again";

	// Another certificate of the same size in the same variable: decoded, and it
	// refuses what the first one allowed.
	put(Source::db, builder_list(EFI_CERT_X509_GUID, pair->a));
	before = x509_decodes();
	EXPECT_EQ(allow(), EFI_NOT_FOUND);
	EXPECT_EQ(x509_decodes() - before, 1u);
	// And back: the first one is still kept, and allows again.
	put(Source::db, builder_list(EFI_CERT_X509_GUID, pair->b));
	before = x509_decodes();
	EXPECT_EQ(allow(), EFI_SUCCESS);
	EXPECT_EQ(x509_decodes() - before, 0u);

	// One byte of the kept certificate changed (inside its signature, so that it still
	// decodes): new bytes, a new decode.
	auto changed = pair->b;
	changed.back() ^= 1;
	put(Source::db, builder_list(EFI_CERT_X509_GUID, changed));
	before = x509_decodes();
	allow();
	EXPECT_EQ(x509_decodes() - before, 1u);

	// After the release every certificate is decoded afresh.
	release_trusted_x509s();
	put(Source::db, builder_list(EFI_CERT_X509_GUID, pair->b));
	before = x509_decodes();
	EXPECT_EQ(allow(), EFI_SUCCESS);
	EXPECT_EQ(x509_decodes() - before, 1u);
	release_trusted_x509s();
}

TEST_F(TrustCertTest, KeptCertificatesAreTheDecodedOnesAndMakeWayForNewOnes)
{
	release_trusted_x509s();
	auto der = sf::cert_der("root");
	// Ten certificates that decode, each differing from the others in one signature
	// byte: more than are kept at once.
	std::vector<std::vector<uint8_t>> certs;
	for (uint8_t i = 1; i <= 10; i++) {
		certs.push_back(der);
		certs.back().back() ^= i;
	}
	auto decoded_equal = [](const std::vector<uint8_t> &bytes) {
		X509 *kept = decode_trusted_x509(bytes.data(), bytes.size());
		const unsigned char *p = bytes.data();
		X509 *fresh = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()));
		bool same = kept && fresh && X509_cmp(kept, fresh) == 0;
		X509_free(kept);
		X509_free(fresh);
		return same;
	};
	for (const auto &c : certs)
		EXPECT_TRUE(decoded_equal(c));
	// The oldest ones made way: decoded again, and the object matches its bytes.
	uint64_t before = x509_decodes();
	X509 *first = decode_trusted_x509(certs[0].data(), certs[0].size());
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(x509_decodes() - before, 1u);
	// The newest one is still kept.
	before = x509_decodes();
	X509 *last = decode_trusted_x509(certs[9].data(), certs[9].size());
	ASSERT_NE(last, nullptr);
	EXPECT_EQ(x509_decodes() - before, 0u);
	// A reference handed out outlives the release of the kept ones.
	release_trusted_x509s();
	EXPECT_NE(X509_get_subject_name(first), nullptr);
	EXPECT_TRUE(decoded_equal(certs[9]));
	X509_free(first);
	X509_free(last);

	// Bytes that do not decode are never kept: each call tries them again.
	const std::vector<uint8_t> junk = {0x30, 0x82, 0x00, 0x04, 0x02, 0x01, 0x00, 0x05};
	before = x509_decodes();
	EXPECT_EQ(decode_trusted_x509(junk.data(), junk.size()), nullptr);
	EXPECT_EQ(decode_trusted_x509(junk.data(), junk.size()), nullptr);
	EXPECT_EQ(x509_decodes() - before, 2u);
	drain_openssl_errors();
	release_trusted_x509s();
}

} // namespace
