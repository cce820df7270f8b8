// SPDX-License-Identifier: BSD-2-Clause
// The verification policy over images signed by sbsign and osslsigncode: the verdict
// of verify_buffer_authenticode and verify_buffer for signed, unsigned and malformed
// certificate tables, secure_mode and its one-time notice, vorn_verify, and the
// vorn_lock protocol's binary interface as a second stage sees it.

#include "tests/unit/fixture.h"
#include "tests/unit/support.h"
#include "tests/unit/pe_builder.h"
#include "tests/unit/sha1_bytes.h"
#include "tests/unit/signed_fixtures.h"

#include "lib/errlog.h"
#include "lib/variables.h"
#include "vorn/image.h"
#include "pe/pe.h"
#include "sbat/sbat.h"
#include "host/firmware/tcg.h"
#include "vorn/policy.h"
#include "base/siglist.h"
#include "vorn/trust.h"
#include "mok/mok.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>

namespace sf = signed_fixtures;

namespace {

const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;

void put_le32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
	for (int i = 0; i < 4; i++)
		v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
uint32_t get_le32(const std::vector<uint8_t> &v, size_t at)
{
	return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<uint32_t>(v[at + 3]) << 24;
}

std::string scratch_dir() { return signed_fixtures::scratch_dir("vorn-policy"); }

// osslsigncode's Authenticode digest of a file ("sha256" or "sha1"), from the
// SpcIndirectDataContent it builds for the file.
std::vector<uint8_t> ossl_digest(const std::string &path, const std::string &algorithm)
{
	std::string data = path + "." + algorithm + ".data";
	std::string len = algorithm == "sha256" ? "32" : "20";
	std::string hex = command_output("osslsigncode extract-data -h " + algorithm + " -in " + path + " -out " + data +
					 " >/dev/null 2>&1 && openssl asn1parse -inform DER -in " + data + " | awk '/l= *" +
					 len + " prim: OCTET STRING/ { sub(/.*HEX DUMP\\]:/, \"\"); print; exit }'");
	while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' '))
		hex.pop_back();
	return sf::from_hex(hex);
}

// An unsigned image: hello.efi without its symbol table. The loader leaves bytes
// after the last section out of an unsigned file's digest, so the file must end
// with its last section for the independent digest to be comparable.
struct Unsigned {
	std::vector<uint8_t> file, sha256, sha1;
};
const Unsigned &unsigned_hello()
{
	static Unsigned u = [] {
		Unsigned r;
		std::string path = scratch_dir() + "/unsigned.efi";
		EXPECT_TRUE(sf::run_quietly("objcopy --strip-all " + sf::image_path("hello") + " " + path));
		r.file = sf::read_file(path);
		r.sha256 = ossl_digest(path, "sha256");
		r.sha1 = ossl_digest(path, "sha1");
		EXPECT_EQ(r.sha256.size(), 32u);
		EXPECT_EQ(r.sha1.size(), 20u);
		return r;
	}();
	return u;
}

std::vector<uint8_t> x509(const std::string &cert) { return sbsiglist("x509", sf::cert_der(cert)); }

// The firmware's digest of images/NAME.efi as pesign computes it: for an unsigned image
// with data after its last section, those bytes included.
std::vector<uint8_t> pesign_digest(const std::string &name, const std::string &md)
{
	std::string text = command_output("pesign -h -d " + md + " -i " + sf::image_path(name));
	size_t at = text.find("hash: ");
	EXPECT_NE(at, std::string::npos) << text;
	return sf::from_hex(at == std::string::npos ? "" : text.substr(at + 6, md == "sha256" ? 64 : 40));
}
std::vector<uint8_t> x509_builder(const std::string &cert)
{
	return builder_list(EFI_CERT_X509_GUID, sf::cert_der(cert));
}
std::vector<uint8_t> unsigned_sha256() { return sbsiglist("sha256", unsigned_hello().sha256); }
std::vector<uint8_t> unsigned_sha1() { return builder_list(EFI_CERT_SHA1_GUID, unsigned_hello().sha1); }
std::vector<uint8_t> hello_sha256() { return sbsiglist("sha256", sf::file_digest("hello", "sha256")); }

// Offset of the security directory entry (data directory 4) of a PE32+ file.
size_t security_entry(const std::vector<uint8_t> &pe) { return get_le32(pe, 0x3c) + 24 + 112 + 4 * 8; }

// A table entry: dwLength, wRevision 0x0200, wCertificateType, then the data.
std::vector<uint8_t> win_cert(uint16_t type, const std::vector<uint8_t> &data, uint32_t length = 0)
{
	std::vector<uint8_t> e(8);
	put_le32(e, 0, length ? length : static_cast<uint32_t>(8 + data.size()));
	e[4] = 0x00;
	e[5] = 0x02;
	e[6] = static_cast<uint8_t>(type);
	e[7] = static_cast<uint8_t>(type >> 8);
	return e + data;
}
std::vector<uint8_t> signature_of(const std::string &image)
{
	return win_cert(sf::WIN_CERT_TYPE_PKCS_SIGNED_DATA, sf::first_signature(image));
}

// hello.efi as sbsign padded it, with the given entries as its attribute-certificate
// table (each entry padded to 8 bytes). The signed images' digests do not cover the
// table, so their signatures stay valid in any combination.
std::vector<uint8_t> with_table(const std::vector<std::vector<uint8_t>> &entries)
{
	auto pe = sf::image("hello.sbsign");
	size_t dir = security_entry(pe);
	uint32_t table = get_le32(pe, dir);
	pe.resize(table);
	for (auto e : entries) {
		e.resize((e.size() + 7) & ~size_t{7});
		pe = pe + e;
	}
	put_le32(pe, dir + 4, static_cast<uint32_t>(pe.size() - table));
	return pe;
}

// Makes hello.efi with a .sbat section (objcopy) and signs it with sbsign.
std::vector<uint8_t> signed_with_sbat(const std::string &sbat_text)
{
	std::string d = scratch_dir();
	std::string csv = d + "/sbat.csv", plain = d + "/sbat.efi", out = d + "/sbat.signed.efi";
	std::ofstream(csv) << sbat_text;
	std::string certs = sf::dir() + "/certs/";
	EXPECT_TRUE(sf::run_quietly("objcopy --add-section .sbat=" + csv +
				    " --set-section-flags .sbat=contents,alloc,load,readonly,data"
				    " --change-section-vma .sbat=0x100000 " +
				    sf::image_path("hello") + " " + plain));
	EXPECT_TRUE(sf::run_quietly("sbsign --key " + certs + "signer.key --cert " + certs + "signer.pem --addcert " +
				    certs + "intermediate.pem --output " + out + " " + plain));
	EXPECT_TRUE(sf::run_quietly("sbverify --cert " + certs + "intermediate.pem " + out));
	return sf::read_file(out);
}

class PolicyTest : public FirmwareTest {
protected:
	std::vector<uint8_t> file;
	image_context context{};
	UINT8 sha256[32] = {}, sha1[20] = {};

	void SetUp() override
	{
		FirmwareTest::SetUp();
		mok_st.vendor_deauthorized_null = nullptr;
		mok_st.vendor_deauthorized_null_size = 0;
	}
	void TearDown() override
	{
		cleanup_sbat_var(&sbat_st.sbat_var);
		fw::tcg::forget_measurements();
		FirmwareTest::TearDown();
	}
	void fresh()
	{
		cleanup_sbat_var(&sbat_st.sbat_var);
		fw::tcg::forget_measurements();
		restart();
		reset_vorn_globals();
		fw::clear_console_log();
		mok_st.vendor_deauthorized_null = nullptr;
		mok_st.vendor_deauthorized_null_size = 0;
	}
	void db(const std::vector<uint8_t> &l) { fw::put_variable(u"db", EFI_SECURE_BOOT_DB_GUID, 7, l); }
	void dbx(const std::vector<uint8_t> &l) { fw::put_variable(u"dbx", EFI_SECURE_BOOT_DB_GUID, 7, l); }
	// The machine owner's list as the key-state import holds it.
	void moklist(const std::vector<uint8_t> &l) { set_imported_lists(u"MokList", l); }
	void secure_boot(std::optional<uint8_t> sb, std::optional<uint8_t> setup)
	{
		if (sb)
			fw::put_variable(u"SecureBoot", global_guid, 6, {*sb});
		if (setup)
			fw::put_variable(u"SetupMode", global_guid, 6, {*setup});
	}
	EFI_STATUS load(const std::vector<uint8_t> &pe)
	{
		file = pe;
		context = {};
		return read_header(file.data(), static_cast<UINT32>(file.size()), &context);
	}
	EFI_STATUS authenticode(const std::vector<uint8_t> &pe)
	{
		EXPECT_EQ(load(pe), EFI_SUCCESS);
		return verify_buffer_authenticode(reinterpret_cast<char *>(file.data()), static_cast<int>(file.size()),
						  &context, sha256, sha1);
	}
	EFI_STATUS full(const std::vector<uint8_t> &pe)
	{
		EXPECT_EQ(load(pe), EFI_SUCCESS);
		return verify_buffer(reinterpret_cast<char *>(file.data()), static_cast<int>(file.size()), &context,
				     sha256, sha1);
	}
	std::string log() { return error_log_messages(); }
};

// ---- verify_buffer_authenticode -------------------------------------------------------------

TEST_F(PolicyTest, VerdictsOverRealSignatures)
{
	// Digest lists hold the digest of the case's image: the unsigned one, or the one
	// every signature over hello.efi carries.
	enum Lists {
		NONE = 0,
		DB_SHA256 = 1,
		DB_SHA1 = 2,
		DBX_SHA256 = 4,
		DB_INTERMEDIATE = 8,
		DBX_SIGNER = 16,
		DB_SELF = 32,
		MOK_ROOT = 64,
		DBX_INTERMEDIATE = 128
	};
	struct Case {
		const char *name;
		std::vector<uint8_t> image;
		unsigned lists;
		EFI_STATUS status;
		const char *shown; // on the console (verbose), or null
		bool cleared;      // the error log is empty after (printed and cleared, or never written)
		bool trail;        // what was printed includes the allow check's miss trail
	};
	auto sbsign = signature_of("hello.sbsign");
	auto self = signature_of("hello.self");
	const auto &u = unsigned_hello();
	auto past_end = with_table({sbsign});
	put_le32(past_end, security_entry(past_end) + 4, get_le32(past_end, security_entry(past_end) + 4) + 1);
	const Case cases[] = {
		{"unsigned, digest in db", u.file, DB_SHA256, EFI_SUCCESS, nullptr, true, false},
		{"unsigned, SHA-1 digest in db", u.file, DB_SHA1, EFI_SUCCESS, nullptr, false, false},
		{"unsigned, digest in db and dbx", u.file, DB_SHA256 | DBX_SHA256, EFI_SECURITY_VIOLATION,
		 "binary sha256hash found in system dbx", true, false},
		{"unsigned, nothing listed", u.file, DB_INTERMEDIATE, EFI_SECURITY_VIOLATION, "No signatures found",
		 false, false},
		{"signed, digest in db", sf::image("hello.sbsign"), DB_SHA256, EFI_SUCCESS, nullptr, true, false},
		{"signed, chains to db", sf::image("hello.sbsign"), DB_INTERMEDIATE, EFI_SUCCESS, nullptr, false, false},
		{"signed, chains to MokListRT", sf::image("hello.ossl"), MOK_ROOT, EFI_SUCCESS, nullptr, false, false},
		{"signed, nothing vouches", sf::image("hello.sbsign"), DB_SELF, EFI_SECURITY_VIOLATION,
		 "Binary is not authorized", true, true},
		{"signed, digest in dbx beats db certificate", sf::image("hello.sbsign"), DB_INTERMEDIATE | DBX_SHA256,
		 EFI_SECURITY_VIOLATION, "binary sha256hash found in system dbx", true, false},
		{"signed, signer in dbx beats db certificate", sf::image("hello.sbsign"), DB_INTERMEDIATE | DBX_SIGNER,
		 EFI_SECURITY_VIOLATION, "Binary is forbidden: Security Policy Violation", true, true},
		{"signed, digest in db wins over signer in dbx", sf::image("hello.sbsign"), DB_SHA256 | DBX_SIGNER,
		 EFI_SUCCESS, nullptr, true, false},
		{"first signature denied, second allowed", with_table({sbsign, self}), DB_SELF | DBX_SIGNER,
		 EFI_SUCCESS, "Attempting to verify signature 1:", false, true},
		{"first signature allowed, second denied", with_table({self, sbsign}), DB_SELF | DBX_SIGNER,
		 EFI_SUCCESS, "cert sha256hash found in system dbx", true, true},
		{"both signatures denied", with_table({sbsign, sbsign}), DB_INTERMEDIATE | DBX_INTERMEDIATE,
		 EFI_SECURITY_VIOLATION, "Binary is not authorized", true, true},
		// The digest computation already refuses a table that runs past the buffer.
		{"table past the buffer", past_end, DB_INTERMEDIATE, EFI_INVALID_PARAMETER,
		 "Malformed binary after Attribute Certificate Table", true, false},
		{"dwLength 7", with_table({win_cert(2, std::vector<uint8_t>(8), 7)}), DB_INTERMEDIATE,
		 EFI_INVALID_PARAMETER, "Certificate size is too small for certificate data", false, false},
		{"dwLength beyond the table", with_table({win_cert(2, std::vector<uint8_t>(8), 17)}), DB_INTERMEDIATE,
		 EFI_INVALID_PARAMETER, "Certificate size is too large for secruity database", false, false},
		{"one entry of type 1", with_table({win_cert(1, sf::first_signature("hello.sbsign"))}), DB_INTERMEDIATE,
		 EFI_SECURITY_VIOLATION, "Unsupported certificate type 1", true, true},
		{"type 1 before a good signature", with_table({win_cert(1, std::vector<uint8_t>(8)), sbsign}),
		 DB_INTERMEDIATE, EFI_SUCCESS, "Unsupported certificate type 1", false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fresh();
		errlog_st.verbose = 1;
		bool is_unsigned = c.image == u.file;
		auto d256 = is_unsigned ? u.sha256 : sf::file_digest("hello", "sha256");
		auto d1 = is_unsigned ? u.sha1 : sf::file_digest("hello", "sha1");
		std::vector<uint8_t> db_lists;
		if (c.lists & DB_SHA256)
			db_lists = db_lists + sbsiglist("sha256", d256);
		if (c.lists & DB_SHA1)
			db_lists = db_lists + builder_list(EFI_CERT_SHA1_GUID, d1);
		if (c.lists & DB_INTERMEDIATE)
			db_lists = db_lists + x509("intermediate");
		if (c.lists & DB_SELF)
			db_lists = db_lists + x509_builder("self-signer");
		if (!db_lists.empty())
			db(db_lists);
		std::vector<uint8_t> dbx_lists;
		if (c.lists & DBX_SHA256)
			dbx_lists = dbx_lists + builder_list(EFI_CERT_SHA256_GUID, d256);
		if (c.lists & DBX_SIGNER)
			dbx_lists = dbx_lists + x509("signer");
		if (c.lists & DBX_INTERMEDIATE)
			dbx_lists = dbx_lists + x509_builder("intermediate");
		if (!dbx_lists.empty())
			dbx(dbx_lists);
		if (c.lists & MOK_ROOT)
			moklist(x509("root"));

		EXPECT_EQ(authenticode(c.image), c.status);
		std::string console = fw::console_text();
		if (c.shown) {
			EXPECT_NE(console.find(c.shown), std::string::npos) << console;
		}
		EXPECT_EQ(errlog_st.nerrs == 0, c.cleared) << errlog_st.nerrs;
		EXPECT_EQ(console.find("check_db_hash(db, sha256hash) != DATA_FOUND") != std::string::npos, c.trail)
			<< console;
		if (c.status != EFI_INVALID_PARAMETER || !c.cleared) {
			// The digests are handed back whatever the verdict.
			EXPECT_EQ(std::vector<uint8_t>(sha256, sha256 + 32), d256);
			EXPECT_EQ(std::vector<uint8_t>(sha1, sha1 + 20), d1);
		}
	}
}

// hello.efi as built, unsigned and ending with its COFF symbol table: the firmware's
// digest (pesign's) takes in those bytes, the loader's own digest does not. An entry
// made with either allows it, and one made with either in a deny list forbids it; the
// digests handed back (and measured) stay the loader's own.
TEST_F(PolicyTest, UnsignedImageWithTrailingDataIsJudgedByBothDigests)
{
	const std::vector<uint8_t> image = sf::image("hello");
	const std::vector<uint8_t> tail256 = pesign_digest("hello", "sha256"), tail1 = pesign_digest("hello", "sha1");
	ASSERT_EQ(tail256.size(), 32u);
	ASSERT_EQ(tail1.size(), 20u);
	ASSERT_EQ(load(image), EFI_SUCCESS);
	UINT8 own256[32], own1[20];
	ASSERT_EQ(generate_hash(reinterpret_cast<char *>(file.data()), static_cast<UINT32>(file.size()), &context,
				own256, own1),
		  EFI_SUCCESS);
	const std::vector<uint8_t> own(own256, own256 + 32);
	ASSERT_NE(own, tail256);

	enum Lists {
		DB_TAIL = 1,
		DB_TAIL_SHA1 = 2,
		DB_OWN = 4,
		MOK_TAIL = 8,
		DBX_TAIL = 16,
		DBX_OWN = 32,
		MOKX_TAIL = 64,
		VENDOR_DBX_TAIL = 128
	};
	struct Case {
		const char *name;
		unsigned lists;
		EFI_STATUS status;
		const char *reason; // in the error log as printed, or null
	};
	const Case cases[] = {
		{"firmware digest in db", DB_TAIL, EFI_SUCCESS, nullptr},
		{"firmware SHA-1 digest in db", DB_TAIL_SHA1, EFI_SUCCESS, nullptr},
		{"firmware digest in MokListRT", MOK_TAIL, EFI_SUCCESS, nullptr},
		{"own digest in db", DB_OWN, EFI_SUCCESS, nullptr},
		{"own digest in db, firmware digest in dbx", DB_OWN | DBX_TAIL, EFI_SECURITY_VIOLATION,
		 "binary sha256hash found in system dbx"},
		{"firmware digest in db, own digest in dbx", DB_TAIL | DBX_OWN, EFI_SECURITY_VIOLATION,
		 "binary sha256hash found in system dbx"},
		{"firmware digest in db and MokListX", DB_TAIL | MOKX_TAIL, EFI_SECURITY_VIOLATION,
		 "binary sha256hash found in Mok dbx"},
		{"firmware digest in db and the vendor deny list", DB_TAIL | VENDOR_DBX_TAIL, EFI_SECURITY_VIOLATION,
		 "binary sha256hash found in vendor dbx"},
		{"nothing listed", 0, EFI_SECURITY_VIOLATION, "No signatures found"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fresh();
		errlog_st.verbose = 1;
		std::vector<uint8_t> db_lists, dbx_lists;
		if (c.lists & DB_TAIL)
			db_lists = db_lists + sbsiglist("sha256", tail256);
		if (c.lists & DB_TAIL_SHA1)
			db_lists = db_lists + builder_list(EFI_CERT_SHA1_GUID, tail1);
		if (c.lists & DB_OWN)
			db_lists = db_lists + sbsiglist("sha256", own);
		if (c.lists & DBX_TAIL)
			dbx_lists = dbx_lists + sbsiglist("sha256", tail256);
		if (c.lists & DBX_OWN)
			dbx_lists = dbx_lists + sbsiglist("sha256", own);
		if (!db_lists.empty())
			db(db_lists);
		if (!dbx_lists.empty())
			dbx(dbx_lists);
		if (c.lists & MOK_TAIL)
			moklist(sbsiglist("sha256", tail256));
		if (c.lists & MOKX_TAIL)
			set_imported_lists(u"MokListX", sbsiglist("sha256", tail256));
		std::vector<uint8_t> vendor = sbsiglist("sha256", tail256);
		if (c.lists & VENDOR_DBX_TAIL) {
			mok_st.vendor_deauthorized_null = vendor.data();
			mok_st.vendor_deauthorized_null_size = static_cast<UINT32>(vendor.size());
		}

		EXPECT_EQ(authenticode(image), c.status);
		if (c.reason) {
			EXPECT_NE(fw::console_text().find(c.reason), std::string::npos) << fw::console_text();
		}
		if (c.status == EFI_SUCCESS) {
			EXPECT_EQ(trust_st.verification_method, METHOD_HASH);
		}
		EXPECT_EQ(std::vector<uint8_t>(sha256, sha256 + 32), own);
		EXPECT_EQ(std::vector<uint8_t>(sha1, sha1 + 20), std::vector<uint8_t>(own1, own1 + 20));
		mok_st.vendor_deauthorized_null = nullptr;
		mok_st.vendor_deauthorized_null_size = 0;
	}
}

// With fewer than five data directories there is no security directory, so nothing in
// the section table is left out of the digest: three images that differ only in the
// first section's name (where entry 4 would be) are three images, and one digest in db
// allows one of them. Each is unsigned.
TEST_F(PolicyTest, WithFewerThanFiveDirectoriesOneDigestAllowsOneImage)
{
	std::vector<std::vector<uint8_t>> images;
	for (const char *name : {"\0\0\0\0\0\0\0\0", "\0\0\0\0\1\0\0\0", "\1\0\0\0\0\0\0\0"}) {
		pe_builder::Image img = pe_builder::simple_image();
		img.number_of_rva_and_sizes = 4;
		img.sections[0].name = std::string(name, 8);
		images.push_back(img.build());
	}
	ASSERT_EQ(load(images[0]), EFI_SUCCESS);
	UINT8 allowed[32], allowed1[20];
	ASSERT_EQ(generate_hash(reinterpret_cast<char *>(file.data()), static_cast<UINT32>(file.size()), &context,
				allowed, allowed1),
		  EFI_SUCCESS);
	secure_boot(1, 0);
	db(builder_list(EFI_CERT_SHA256_GUID, std::vector<uint8_t>(allowed, allowed + 32)));
	EXPECT_EQ(full(images[0]), EFI_SUCCESS) << fw::console_text();
	for (size_t i = 1; i < images.size(); i++) {
		SCOPED_TRACE(i);
		fw::clear_console_log();
		EXPECT_EQ(full(images[i]), EFI_SECURITY_VIOLATION);
		EXPECT_NE(error_log_messages().find("check_allowlist(): Not Found"), std::string::npos)
			<< error_log_messages();
		ClearErrors();
	}
}

// The attribute certificate table need only keep its entries 8-byte aligned relative to
// its own start, so it may begin at an odd file offset. A 529-byte file of headers only,
// its security directory at 0x201 holding one 16-byte PKCS#7 entry: with an X.509 list
// in db the entry's fields are read there, and the signature (junk) is refused.
TEST_F(PolicyTest, ACertificateTableAtAnOddOffsetIsReadSafely)
{
	pe_builder::Image img;
	img.sections.clear();
	img.trailing = {0};
	std::vector<uint8_t> entry(16, 0xa5);
	put_le32(entry, 0, 16);
	entry[4] = 0;
	entry[5] = 2;
	entry[6] = 2; // WIN_CERT_TYPE_PKCS_SIGNED_DATA
	entry[7] = 0;
	img.certificate_table = entry;
	pe_builder::Layout layout;
	auto pe = img.build(&layout);
	ASSERT_EQ(pe.size(), 529u);
	ASSERT_EQ(layout.certificate_table, 0x201u);
	// Place the file at an even address, so that the table is truly misaligned.
	ASSERT_EQ(reinterpret_cast<uintptr_t>(pe.data()) % 2, 0u);

	secure_boot(1, 0);
	db(x509("intermediate"));
	errlog_st.verbose = 1;
	EXPECT_EQ(authenticode(pe), EFI_SECURITY_VIOLATION);
	EXPECT_NE(fw::console_text().find("check_db_cert(db, sha256hash) != DATA_FOUND"), std::string::npos)
		<< fw::console_text();
}

TEST_F(PolicyTest, NegativeSizeIsRefused)
{
	ASSERT_EQ(load(sf::image("hello")), EFI_SUCCESS);
	EXPECT_EQ(verify_buffer_authenticode(reinterpret_cast<char *>(file.data()), -1, &context, sha256, sha1),
		  EFI_INVALID_PARAMETER);
	EXPECT_EQ(vorn_hash(reinterpret_cast<char *>(file.data()), -1, &context, sha256, sha1), EFI_INVALID_PARAMETER);
}

TEST_F(PolicyTest, ReportsStayOffTheConsoleDuringProtocolCalls)
{
	auto short_entry = with_table({win_cert(2, std::vector<uint8_t>(8), 7)});
	for (bool protocol : {false, true}) {
		SCOPED_TRACE(protocol);
		fresh();
		set_in_protocol(protocol);
		EXPECT_EQ(authenticode(short_entry), EFI_INVALID_PARAMETER);
		const char *report = "Certificate size is too small for certificate data";
		EXPECT_EQ(fw::console_text().find(report) != std::string::npos, !protocol) << fw::console_text();
		EXPECT_NE(log().find(report), std::string::npos);
		set_in_protocol(false);
	}
}

TEST_F(PolicyTest, QuietRejectionStillClearsTheLog)
{
	// With verbose off, nothing is printed, but the trail is still dropped.
	db(x509("self-signer"));
	EXPECT_EQ(authenticode(sf::image("hello.sbsign")), EFI_SECURITY_VIOLATION);
	EXPECT_EQ(errlog_st.nerrs, 0u);
	EXPECT_EQ(fw::console_text().find("check_db_hash"), std::string::npos);
}

TEST_F(PolicyTest, VerificationMethodAcrossVerifications)
{
	db(x509("intermediate") + hello_sha256());
	ASSERT_EQ(authenticode(sf::image("hello.sbsign")), EFI_SUCCESS);
	// The digest is in db, so the signature is never looked at.
	EXPECT_EQ(trust_st.verification_method, METHOD_HASH);

	fresh();
	db(x509("intermediate"));
	ASSERT_EQ(authenticode(sf::image("hello.sbsign")), EFI_SUCCESS);
	EXPECT_EQ(trust_st.verification_method, METHOD_CERT);
	db(unsigned_sha256());
	ASSERT_EQ(authenticode(unsigned_hello().file), EFI_SUCCESS);
	EXPECT_EQ(trust_st.verification_method, METHOD_CERT) << "a db SHA-256 match keeps an earlier method";
	db(unsigned_sha1());
	ASSERT_EQ(authenticode(unsigned_hello().file), EFI_SUCCESS);
	EXPECT_EQ(trust_st.verification_method, METHOD_HASH) << "a db SHA-1 match overwrites it";

	fresh();
	db(x509("intermediate"));
	ASSERT_EQ(authenticode(sf::image("hello.sbsign")), EFI_SUCCESS);
	db({});
	moklist(unsigned_sha256());
	ASSERT_EQ(authenticode(unsigned_hello().file), EFI_SUCCESS);
	EXPECT_EQ(trust_st.verification_method, METHOD_HASH) << "a MokListRT digest match overwrites it";

	// A rejection leaves the method as it was.
	fresh();
	db(x509("intermediate"));
	ASSERT_EQ(authenticode(sf::image("hello.sbsign")), EFI_SUCCESS);
	EXPECT_EQ(authenticode(sf::image("hello.self")), EFI_SECURITY_VIOLATION);
	EXPECT_EQ(trust_st.verification_method, METHOD_CERT);
}

TEST_F(PolicyTest, IgnoreDbInVerification)
{
	db(x509("intermediate") + hello_sha256());
	moklist(x509("self-signer"));
	mok_st.ignore_db = 1;
	EXPECT_EQ(authenticode(sf::image("hello.sbsign")), EFI_SECURITY_VIOLATION);
	EXPECT_EQ(authenticode(sf::image("hello.self")), EFI_SUCCESS);
	dbx(hello_sha256());
	EXPECT_EQ(authenticode(sf::image("hello.self")), EFI_SECURITY_VIOLATION) << "dbx still forbids";
}

// The built-in vendor certificate vouches for what chains to it, but only once every
// deny list and both allow lists have missed; a vouching certificate is measured into
// PCR 7 as "vorn".
TEST_F(PolicyTest, VendorCertificateTrustsAfterEveryOtherList)
{
	enum Lists { NONE = 0, DB_INTERMEDIATE = 1, DBX_SIGNER = 2, DBX_SHA256 = 4, MOK_ROOT = 8 };
	struct Case {
		const char *name;
		const char *image;
		const char *vendor; // certificate built in, or null for a build without one
		unsigned lists;
		EFI_STATUS status;
		UINT32 method;
		const char16_t *measured_as; // PCR 7 name of the last event, or null
	};
	const Case cases[] = {
		{"no vendor data: refused", "hello.sbsign", nullptr, NONE, EFI_SECURITY_VIOLATION, METHOD_NONE, nullptr},
		{"chains to the vendor certificate", "hello.sbsign", "intermediate", NONE, EFI_SUCCESS, METHOD_CERT, u"vorn"},
		{"vendor root, osslsigncode signature", "hello.ossl", "root", NONE, EFI_SUCCESS, METHOD_CERT, u"vorn"},
		{"unrelated vendor certificate", "hello.sbsign", "other-root", NONE, EFI_SECURITY_VIOLATION,
		 METHOD_NONE, nullptr},
		{"signer in dbx beats the vendor certificate", "hello.sbsign", "intermediate", DBX_SIGNER,
		 EFI_SECURITY_VIOLATION, METHOD_NONE, nullptr},
		{"digest in dbx beats the vendor certificate", "hello.sbsign", "intermediate", DBX_SHA256,
		 EFI_SECURITY_VIOLATION, METHOD_NONE, nullptr},
		{"db vouches first", "hello.sbsign", "intermediate", DB_INTERMEDIATE, EFI_SUCCESS, METHOD_CERT, u"db"},
		{"MokListRT vouches first", "hello.sbsign", "intermediate", MOK_ROOT, EFI_SUCCESS, METHOD_CERT, u"MokListRT"},
		{"module-signing vendor certificate never vouches", "hello.module", "eku-module", NONE,
		 EFI_SECURITY_VIOLATION, METHOD_NONE, nullptr},
		{"changed image", "hello.tampered", "intermediate", NONE, EFI_SECURITY_VIOLATION, METHOD_NONE, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fresh();
		fw::tcg::install(fw::tcg::Service::tcg2);
		std::vector<uint8_t> vendor = c.vendor ? sf::cert_der(c.vendor) : std::vector<uint8_t>{};
		mok_st.vendor_null = vendor.empty() ? nullptr : vendor.data();
		mok_st.vendor_null_size = static_cast<UINT32>(vendor.size());
		if (c.lists & DB_INTERMEDIATE)
			db(x509("intermediate"));
		std::vector<uint8_t> dbx_lists;
		if (c.lists & DBX_SIGNER)
			dbx_lists = dbx_lists + x509("signer");
		if (c.lists & DBX_SHA256)
			dbx_lists = dbx_lists + hello_sha256();
		if (!dbx_lists.empty())
			dbx(dbx_lists);
		if (c.lists & MOK_ROOT)
			moklist(x509("root"));

		EXPECT_EQ(authenticode(sf::image(c.image)), c.status);
		EXPECT_EQ(trust_st.verification_method, c.method);
		// Independent check: the vendor verdicts agree with osslsigncode on full chains.
		if (c.vendor && c.lists == NONE && std::string(c.vendor) != "eku-module" &&
		    std::string(c.vendor) != "intermediate") {
			EXPECT_EQ(sf::osslsigncode_accepts(c.vendor, c.image), c.status == EFI_SUCCESS);
		}
		auto events = fw::tcg::logged(fw::tcg::Service::tcg2);
		if (c.measured_as) {
			ASSERT_FALSE(events.empty());
			const auto &e = events.back();
			EXPECT_EQ(e.index, 7u);
			std::u16string name(c.measured_as);
			std::string wanted(reinterpret_cast<const char *>(name.data()), name.size() * 2);
			std::string hashed(e.event.begin(), e.event.end());
			EXPECT_NE(hashed.find(wanted), std::string::npos) << "measured under another name";
			if (std::u16string(c.measured_as) == u"vorn") {
				EXPECT_NE(hashed.find(std::string(vendor.begin(), vendor.end())), std::string::npos)
					<< "the certificate itself is the measured data";
				EFI_GUID lock = VORN_LOCK_GUID;
				EXPECT_EQ(std::memcmp(e.event.data(), &lock, sizeof lock), 0);
			}
		} else {
			for (const auto &e : events) {
				std::string hashed(e.event.begin(), e.event.end());
				EXPECT_EQ(hashed.find(std::string("v\0o\0r\0n\0", 8)), std::string::npos)
					<< "vendor measured";
			}
		}
		mok_st.vendor_null = nullptr;
		mok_st.vendor_null_size = 0;
	}
}

TEST_F(PolicyTest, RevokedSbatFailsOnlyTheFullVerdict)
{
	auto pe = signed_with_sbat("sbat,1,SBAT Version,sbat,1,https://example.org/sbat\n"
				   "hello,2,Vorn tests,hello,1,https://example.org/hello\n");
	db(x509("intermediate"));
	struct Case {
		const char *level;
		EFI_STATUS verdict;
	};
	const Case cases[] = {
		{"sbat,1,2021030218\nhello,3\n", EFI_SECURITY_VIOLATION},
		{"sbat,1,2021030218\nhello,2\n", EFI_SUCCESS},
		{"sbat,1,2021030218\nhello.other,9\n", EFI_SUCCESS},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.level);
		cleanup_sbat_var(&sbat_st.sbat_var);
		ASSERT_EQ(parse_sbat_var(&sbat_st.sbat_var, c.level), EFI_SUCCESS);
		EXPECT_EQ(authenticode(pe), EFI_SUCCESS);
		EXPECT_EQ(full(pe), c.verdict);
	}
	// A signature failure is reported alone: SBAT is not looked at.
	cleanup_sbat_var(&sbat_st.sbat_var);
	ASSERT_EQ(parse_sbat_var(&sbat_st.sbat_var, cases[0].level), EFI_SUCCESS);
	db(x509("self-signer"));
	errlog_st.verbose = 1;
	ClearErrors();
	fw::clear_console_log();
	EXPECT_EQ(full(pe), EFI_SECURITY_VIOLATION);
	EXPECT_NE(fw::console_text().find("Binary is not authorized"), std::string::npos);
	EXPECT_EQ(fw::console_text().find("SBAT"), std::string::npos) << fw::console_text();
}

// ---- secure_mode -----------------------------------------------------------------------------

TEST_F(PolicyTest, SecureModeFromTheVariables)
{
	struct Case {
		std::optional<std::vector<uint8_t>> secure_boot, setup_mode;
		bool insecure;
		bool secure;
	};
	using V = std::vector<uint8_t>;
	const Case cases[] = {
		{V{1}, V{0}, false, true},          {V{1}, std::nullopt, false, true}, {V{1}, V{1}, false, false},
		{std::nullopt, V{0}, false, false}, {V{0}, V{0}, false, false},        {V{2}, V{0}, false, false},
		{V{1, 0}, V{0}, false, false}, // longer than a byte reads as 0
		{V{1}, V{2}, false, true},          {V{1}, V{0}, true, false},
	};
	for (const auto &c : cases) {
		fresh();
		if (c.secure_boot)
			fw::put_variable(u"SecureBoot", global_guid, 6, *c.secure_boot);
		if (c.setup_mode)
			fw::put_variable(u"SetupMode", global_guid, 6, *c.setup_mode);
		mok_st.user_insecure_mode = c.insecure;
		EXPECT_EQ(secure_mode(), c.secure ? TRUE : FALSE)
			<< (c.secure_boot ? int((*c.secure_boot)[0]) : -1) << " "
			<< (c.setup_mode ? int((*c.setup_mode)[0]) : -1) << " " << c.insecure;
	}
}

TEST_F(PolicyTest, NoticeShownOnceAtTheFirstEvaluation)
{
	struct Case {
		const char *name;
		std::optional<uint8_t> secure_boot, setup_mode;
		bool verbose_first, protocol_first, insecure_first;
		bool shown_first, shown_second;
		const char *title;
	};
	const Case cases[] = {
		{"secure boot off", std::nullopt, std::nullopt, true, false, false, true, false, "Secure boot not enabled"},
		{"setup mode", 1, 1, true, false, false, true, false, "Platform is in setup mode"},
		{"first evaluation in a protocol call", 0, std::nullopt, true, true, false, false, false, nullptr},
		{"first evaluation with verbose off", 0, std::nullopt, false, false, false, false, false, nullptr},
		{"insecure mode leaves the notice for later", 0, std::nullopt, true, false, true, false, true,
		 "Secure boot not enabled"},
		{"secure", 1, 0, true, false, false, false, false, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fresh();
		secure_boot(c.secure_boot, c.setup_mode);
		errlog_st.verbose = c.verbose_first;
		policy_st.in_protocol = c.protocol_first;
		mok_st.user_insecure_mode = c.insecure_first;
		// The notice waits its 5 seconds on the virtual clock.
		uint64_t t0 = fw::clock_us();
		secure_mode();
		EXPECT_EQ(fw::clock_us() - t0, c.shown_first ? 5000000u : 0u) << "first evaluation";
		EXPECT_EQ(policy_st.first, c.insecure_first ? 1 : 0);

		errlog_st.verbose = 1;
		policy_st.in_protocol = 0;
		mok_st.user_insecure_mode = 0;
		t0 = fw::clock_us();
		secure_mode();
		EXPECT_EQ(fw::clock_us() - t0, c.shown_second ? 5000000u : 0u) << "second evaluation";
		t0 = fw::clock_us();
		secure_mode();
		secure_mode();
		EXPECT_EQ(fw::clock_us(), t0) << "never again";

		std::string text = fw::console_text();
		for (const char *t : {"Secure boot not enabled", "Platform is in setup mode"}) {
			bool expected = c.title && !std::strcmp(c.title, t);
			EXPECT_EQ(text.find(t) != std::string::npos, expected) << t << ": " << text;
		}
	}
}

TEST_F(PolicyTest, NoticeIsACountdownBox)
{
	errlog_st.verbose = 1;
	uint64_t t0 = fw::clock_us();
	EXPECT_FALSE(secure_mode());
	EXPECT_EQ(fw::clock_us() - t0, 5000000u);
	std::string screen;
	for (INT32 row = 0; row < 25; row++)
		screen += fw::utf8(fw::screen_row(row)) + "\n";
	EXPECT_NE(screen.find("Secure boot not enabled"), std::string::npos) << screen;
	EXPECT_NE(screen.find("Press any key to continue"), std::string::npos) << screen;
	EXPECT_NE(fw::console_text().find("Booting in 5 seconds"), std::string::npos);

	fw::clear_console_log();
	t0 = fw::clock_us();
	EXPECT_FALSE(secure_mode());
	EXPECT_EQ(fw::clock_us(), t0);
	EXPECT_EQ(fw::console_text(), "");
}

// ---- vorn_verify -----------------------------------------------------------------------------

TEST_F(PolicyTest, VornVerifyMeasuresEvenWithSecureBootOff)
{
	fw::tcg::install(fw::tcg::Service::tcg2);
	file = sf::image("hello.self"); // signed, but nothing vouches for it
	EXPECT_EQ(vorn_verify(file.data(), static_cast<UINT32>(file.size())), EFI_SUCCESS);
	EXPECT_EQ(policy_st.loader_is_participating, 1u);
	EXPECT_EQ(policy_st.in_protocol, 0);
	auto events = fw::tcg::logged(fw::tcg::Service::tcg2);
	ASSERT_EQ(events.size(), 1u);
	EXPECT_EQ(events[0].index, 4u);
	EXPECT_EQ(events[0].data_address, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(file.data()));
	EXPECT_EQ(events[0].data_length, file.size());

	// With secure boot on, the same image is refused, silently.
	fresh();
	fw::tcg::install(fw::tcg::Service::tcg2);
	secure_boot(1, 0);
	errlog_st.verbose = 1;
	db(x509("intermediate"));
	file = sf::image("hello.self");
	EXPECT_EQ(vorn_verify(file.data(), static_cast<UINT32>(file.size())), EFI_SECURITY_VIOLATION);
	EXPECT_EQ(fw::tcg::logged(fw::tcg::Service::tcg2).size(), 1u) << "measured before the verdict";
	EXPECT_EQ(policy_st.in_protocol, 0);
	file = sf::image("hello.sbsign");
	EXPECT_EQ(vorn_verify(file.data(), static_cast<UINT32>(file.size())), EFI_SUCCESS);
}

TEST_F(PolicyTest, VornVerifyRefusals)
{
	auto junk = std::vector<uint8_t>(512, 0x41);
	EXPECT_NE(vorn_verify(junk.data(), static_cast<UINT32>(junk.size())), EFI_SUCCESS);
	EXPECT_EQ(policy_st.loader_is_participating, 1u) << "set once past the size check";
	EXPECT_EQ(policy_st.in_protocol, 0);

	fresh();
	EXPECT_EQ(vorn_verify(junk.data(), 0x80000000u), EFI_INVALID_PARAMETER);
	EXPECT_EQ(vorn_verify(junk.data(), 0xffffffffu), EFI_INVALID_PARAMETER);
	EXPECT_EQ(policy_st.loader_is_participating, 0u);
	EXPECT_EQ(policy_st.in_protocol, 0);
}

TEST_F(PolicyTest, VornVerifyLetsAnImageWithoutSbatPass)
{
	// On behalf of the protocol an image without .sbat data passes a loaded level.
	secure_boot(1, 0);
	db(x509("intermediate"));
	ASSERT_EQ(parse_sbat_var(&sbat_st.sbat_var, "sbat,1,2021030218\n"), EFI_SUCCESS);
	file = sf::image("hello.sbsign");
	EXPECT_EQ(vorn_verify(file.data(), static_cast<UINT32>(file.size())), EFI_SUCCESS);
	EXPECT_EQ(full(file), EFI_SECURITY_VIOLATION) << "outside the protocol it fails";
}

// Each pass of generate_hash over an image ends with its debug line: one per check means
// each byte was read once, and the verdicts (by signature, by either digest of an
// unsigned image with a tail) and the measurement are those of the checks that hashed
// twice.
TEST_F(PolicyTest, EachCheckHashesTheImageOnce)
{
	const std::vector<uint8_t> tail256 = pesign_digest("hello", "sha256");
	ASSERT_EQ(tail256.size(), 32u);
	enum Entry { VORN_VERIFY, VERIFY_IMAGE };
	struct Case {
		const char *name;
		Entry entry;
		bool secure;
		const char *image;
		bool db_cert, db_tail, dbx_tail;
		EFI_STATUS status;
	};
	const Case cases[] = {
		{"vorn_verify, signed", VORN_VERIFY, true, "hello.sbsign", true, false, false, EFI_SUCCESS},
		{"vorn_verify, firmware digest in db", VORN_VERIFY, true, "hello", false, true, false, EFI_SUCCESS},
		{"vorn_verify, firmware digest in db and dbx", VORN_VERIFY, true, "hello", false, true, true,
		 EFI_SECURITY_VIOLATION},
		{"vorn_verify, nothing vouches", VORN_VERIFY, true, "hello.self", true, false, false, EFI_SECURITY_VIOLATION},
		{"vorn_verify, secure boot off", VORN_VERIFY, false, "hello.self", false, false, false, EFI_SUCCESS},
		{"verify_image, signed", VERIFY_IMAGE, true, "hello.sbsign", true, false, false, EFI_SUCCESS},
		{"verify_image, firmware digest in db", VERIFY_IMAGE, true, "hello", false, true, false, EFI_SUCCESS},
		{"verify_image, firmware digest in db and dbx", VERIFY_IMAGE, true, "hello", false, true, true,
		 EFI_SECURITY_VIOLATION},
		{"verify_image, secure boot off", VERIFY_IMAGE, false, "hello", false, false, false, EFI_SUCCESS},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fresh();
		fw::tcg::install(fw::tcg::Service::tcg2);
		secure_boot(c.secure ? 1 : 0, 0);
		if (c.db_cert)
			db(x509("intermediate"));
		if (c.db_tail)
			db(sbsiglist("sha256", tail256));
		if (c.dbx_tail)
			dbx(sbsiglist("sha256", tail256));
		errlog_st.verbose = 1;
		file = sf::image(c.image);
		EFI_STATUS status;
		if (c.entry == VORN_VERIFY) {
			status = vorn_verify(file.data(), static_cast<UINT32>(file.size()));
		} else {
			status = verify_image(file.data(), static_cast<UINT32>(file.size()), fw::loaded_image(), &context);
		}
		EXPECT_EQ(status, c.status);
		const std::string text = fw::console_text();
		size_t passes = 0;
		for (size_t at = text.find("() sha256 authenticode hash:\n"); at != std::string::npos;
		     at = text.find("() sha256 authenticode hash:\n", at + 1))
			passes++;
		EXPECT_EQ(passes, 1u) << text;
		// vorn_verify measures the image before its verdict, verify_image after.
		bool measured = c.entry == VORN_VERIFY || c.status == EFI_SUCCESS;
		size_t pcr4 = 0;
		for (const auto &event : fw::tcg::logged(fw::tcg::Service::tcg2))
			pcr4 += event.index == 4;
		EXPECT_EQ(pcr4, measured ? 1u : 0u);
	}
}

// SHA-1 goes into the digest pass only where something reads it: a SHA-1 entry in a list
// the policy looks digests up in ("db" unless ignored, "dbx", the vendor deny list; the
// machine-owner lists are looked up by SHA-256 only), a TPM 1.2, which is handed the
// digest, and the debug output, which prints it. TPM 2.0 hashes the image itself. The
// verdict and the measurement are the same either way.
TEST_F(PolicyTest, Sha1IsComputedOnlyWhereItIsRead)
{
	using fw::tcg::Service;
	const std::vector<uint8_t> unrelated(20, 0x5a); // the SHA-1 digest of no image here
	const std::vector<uint8_t> sha1_of_file = sf::file_digest("hello.sbsign", "sha1");
	ASSERT_EQ(sha1_of_file.size(), 20u);
	constexpr UINT64 PE_COFF_IMAGE = 0x10; // the TCG2 flag for an image hashed by its PE layout
	enum Entry { VORN_VERIFY, VERIFY_IMAGE };
	enum Lists { NONE = 0, DB_SHA1 = 1, DBX_SHA1 = 2, VENDOR_DBX_SHA1 = 4, MOK_SHA1 = 8 };
	enum Tpm { NO_TPM, TPM2, TPM12, TPM2_AND_TPM12 };
	struct Case {
		const char *name;
		Entry entry;
		bool secure;
		unsigned lists;
		bool ignore;
		Tpm tpm;
		bool verbose;
		bool sha1;
	};
	const Case cases[] = {
		{"verify_image, SHA-256 and certificate lists only", VERIFY_IMAGE, true, NONE, false, NO_TPM, false, false},
		{"vorn_verify, SHA-256 and certificate lists only", VORN_VERIFY, true, NONE, false, NO_TPM, false, false},
		{"verify_image, SHA-1 entry in dbx", VERIFY_IMAGE, true, DBX_SHA1, false, NO_TPM, false, true},
		{"vorn_verify, SHA-1 entry in dbx", VORN_VERIFY, true, DBX_SHA1, false, NO_TPM, false, true},
		{"verify_image, SHA-1 entry in db", VERIFY_IMAGE, true, DB_SHA1, false, NO_TPM, false, true},
		{"vorn_verify, SHA-1 entry in db", VORN_VERIFY, true, DB_SHA1, false, NO_TPM, false, true},
		{"verify_image, SHA-1 entry in an ignored db", VERIFY_IMAGE, true, DB_SHA1, true, NO_TPM, false, false},
		{"verify_image, SHA-1 entry in the vendor deny list", VERIFY_IMAGE, true, VENDOR_DBX_SHA1, false,
		 NO_TPM, false, true},
		{"vorn_verify, SHA-1 entry in the vendor deny list", VORN_VERIFY, true, VENDOR_DBX_SHA1, false, NO_TPM,
		 false, true},
		{"verify_image, SHA-1 entry in MokListRT", VERIFY_IMAGE, true, MOK_SHA1, false, NO_TPM, false, false},
		{"verify_image, TPM 2.0", VERIFY_IMAGE, true, NONE, false, TPM2, false, false},
		{"vorn_verify, TPM 2.0 beside a TPM 1.2", VORN_VERIFY, true, NONE, false, TPM2_AND_TPM12, false, false},
		{"verify_image, TPM 1.2", VERIFY_IMAGE, true, NONE, false, TPM12, false, true},
		{"vorn_verify, TPM 1.2", VORN_VERIFY, true, NONE, false, TPM12, false, true},
		{"verify_image, TPM 1.2, secure boot off", VERIFY_IMAGE, false, NONE, false, TPM12, false, true},
		{"verify_image, secure boot off", VERIFY_IMAGE, false, NONE, false, NO_TPM, false, false},
		{"vorn_verify, secure boot off", VORN_VERIFY, false, NONE, false, NO_TPM, false, false},
		{"verify_image, debug output", VERIFY_IMAGE, true, NONE, false, NO_TPM, true, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fresh();
		secure_boot(c.secure ? 1 : 0, 0);
		if (c.tpm == TPM2 || c.tpm == TPM2_AND_TPM12)
			fw::tcg::install(Service::tcg2);
		if (c.tpm == TPM12 || c.tpm == TPM2_AND_TPM12)
			fw::tcg::install(Service::tpm12);
		std::vector<uint8_t> db_lists = x509("intermediate");
		if (c.lists & DB_SHA1)
			db_lists = db_lists + builder_list(EFI_CERT_SHA1_GUID, unrelated);
		db(db_lists);
		if (c.lists & DBX_SHA1)
			dbx(builder_list(EFI_CERT_SHA1_GUID, unrelated));
		if (c.lists & MOK_SHA1)
			moklist(builder_list(EFI_CERT_SHA1_GUID, unrelated));
		std::vector<uint8_t> vendor = builder_list(EFI_CERT_SHA1_GUID, unrelated);
		if (c.lists & VENDOR_DBX_SHA1) {
			mok_st.vendor_deauthorized_null = vendor.data();
			mok_st.vendor_deauthorized_null_size = static_cast<UINT32>(vendor.size());
		}
		mok_st.ignore_db = c.ignore ? 1 : 0;
		errlog_st.verbose = c.verbose ? 1 : 0;
		file = sf::image("hello.sbsign");
		EFI_STATUS expected = c.ignore ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;

		fw::push_key({0, u'\r'}); // dismisses the error box of a refusal
		uint64_t before = sha1_bytes_fed();
		EFI_STATUS status;
		if (c.entry == VORN_VERIFY)
			status = vorn_verify(file.data(), static_cast<UINT32>(file.size()));
		else
			status = verify_image(file.data(), static_cast<UINT32>(file.size()), fw::loaded_image(), &context);
		uint64_t fed = sha1_bytes_fed() - before;

		EXPECT_EQ(status, expected);
		if (c.sha1)
			EXPECT_GT(fed, file.size() / 2) << "SHA-1 over the image";
		else
			EXPECT_EQ(fed, 0u);
		// The measurement is the same: TPM 2.0 is told it is a PE image, TPM 1.2 gets
		// the SHA-1 digest osslsigncode computes for the file.
		bool measured = c.entry == VORN_VERIFY || status == EFI_SUCCESS;
		auto image_events = [](Service s) {
			std::vector<fw::tcg::Call> pcr4;
			for (const auto &event : fw::tcg::logged(s))
				if (event.index == 4)
					pcr4.push_back(event);
			return pcr4;
		};
		if (c.tpm == TPM2 || c.tpm == TPM2_AND_TPM12) {
			auto events = image_events(Service::tcg2);
			ASSERT_EQ(events.size(), measured ? 1u : 0u);
			if (measured) {
				EXPECT_EQ(events[0].flags, PE_COFF_IMAGE);
			}
			EXPECT_TRUE(fw::tcg::calls(Service::tpm12).empty());
		}
		if (c.tpm == TPM12) {
			auto events = image_events(Service::tpm12);
			ASSERT_EQ(events.size(), measured ? 1u : 0u);
			if (measured) {
				EXPECT_EQ(std::vector<uint8_t>(events[0].digest.begin(), events[0].digest.end()),
					  sha1_of_file);
			}
		}
		mok_st.vendor_deauthorized_null = nullptr;
		mok_st.vendor_deauthorized_null_size = 0;
	}
}

// The fault to guard against: SHA-1 left out and a SHA-1-denied image let through. An
// unsigned image allowed by its SHA-256 digest in "db" and denied by its SHA-1 digest is
// refused through both entry points, without debug output or a TPM 1.2 to force SHA-1;
// the matched deny entry is what is measured into PCR 7. A SHA-1 allow entry still
// allows.
TEST_F(PolicyTest, Sha1EntriesDecideWhereNothingElseNeedsSha1)
{
	using fw::tcg::Service;
	const Unsigned &u = unsigned_hello();
	enum Entry { VORN_VERIFY, VERIFY_IMAGE };
	enum Where { DBX, VENDOR_DBX, DB };
	struct Case {
		const char *name;
		Entry entry;
		Where where;
		EFI_STATUS status;
	};
	const Case cases[] = {
		{"vorn_verify, SHA-1 digest in dbx", VORN_VERIFY, DBX, EFI_SECURITY_VIOLATION},
		{"verify_image, SHA-1 digest in dbx", VERIFY_IMAGE, DBX, EFI_SECURITY_VIOLATION},
		{"vorn_verify, SHA-1 digest in the vendor deny list", VORN_VERIFY, VENDOR_DBX, EFI_SECURITY_VIOLATION},
		{"verify_image, SHA-1 digest in the vendor deny list", VERIFY_IMAGE, VENDOR_DBX, EFI_SECURITY_VIOLATION},
		{"vorn_verify, SHA-1 digest in db", VORN_VERIFY, DB, EFI_SUCCESS},
		{"verify_image, SHA-1 digest in db", VERIFY_IMAGE, DB, EFI_SUCCESS},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fresh();
		fw::tcg::install(Service::tcg2);
		secure_boot(1, 0);
		const std::vector<uint8_t> sha1_list = builder_list(EFI_CERT_SHA1_GUID, u.sha1);
		if (c.where == DB)
			db(sha1_list);
		else
			db(unsigned_sha256());
		if (c.where == DBX)
			dbx(sha1_list);
		if (c.where == VENDOR_DBX) {
			mok_st.vendor_deauthorized_null = const_cast<UINT8 *>(sha1_list.data());
			mok_st.vendor_deauthorized_null_size = static_cast<UINT32>(sha1_list.size());
		}
		file = u.file;
		fw::push_key({0, u'\r'}); // dismisses the error box of a refusal
		EFI_STATUS status;
		if (c.entry == VORN_VERIFY)
			status = vorn_verify(file.data(), static_cast<UINT32>(file.size()));
		else
			status = verify_image(file.data(), static_cast<UINT32>(file.size()), fw::loaded_image(), &context);
		EXPECT_EQ(status, c.status);

		// The entry that decided is in PCR 7: the SHA-1 one (owner, then the digest).
		bool sha1_entry_measured = false;
		for (const auto &event : fw::tcg::logged(Service::tcg2)) {
			if (event.index != 7 || event.event.size() < 20)
				continue;
			sha1_entry_measured |= std::equal(u.sha1.begin(), u.sha1.end(), event.event.end() - 20);
		}
		EXPECT_TRUE(sha1_entry_measured);
		mok_st.vendor_deauthorized_null = nullptr;
		mok_st.vendor_deauthorized_null_size = 0;
	}
}

// A caller that passes no SHA-1 digest to the list lookups cannot have a SHA-1 entry
// ruled out: any SHA-1 entry in a deny list refuses, and no SHA-1 entry allows.
TEST_F(PolicyTest, ListLookupsWithoutSha1FailClosed)
{
	const Unsigned &u = unsigned_hello();
	const std::vector<uint8_t> unrelated(20, 0x5a);
	const std::vector<uint8_t> unrelated_list = builder_list(EFI_CERT_SHA1_GUID, unrelated);

	EXPECT_EQ(check_denylist(nullptr, u.sha256.data(), nullptr), EFI_SUCCESS) << "no lists";
	const std::vector<uint8_t> other256(32, 0x5a);
	dbx(builder_list(EFI_CERT_SHA256_GUID, other256));
	EXPECT_EQ(check_denylist(nullptr, u.sha256.data(), nullptr), EFI_SUCCESS) << "SHA-256 lists only";
	EXPECT_FALSE(lists_hold_sha1_entries());

	dbx(unrelated_list);
	EXPECT_TRUE(lists_hold_sha1_entries());
	EXPECT_EQ(check_denylist(nullptr, u.sha256.data(), nullptr), EFI_SECURITY_VIOLATION) << "SHA-1 entry in dbx";
	EXPECT_EQ(check_denylist(nullptr, u.sha256.data(), u.sha1.data()), EFI_SUCCESS) << "ruled out by the digest";

	fresh();
	mok_st.vendor_deauthorized_null = const_cast<UINT8 *>(unrelated_list.data());
	mok_st.vendor_deauthorized_null_size = static_cast<UINT32>(unrelated_list.size());
	EXPECT_TRUE(lists_hold_sha1_entries());
	EXPECT_EQ(check_denylist(nullptr, u.sha256.data(), nullptr), EFI_SECURITY_VIOLATION)
		<< "SHA-1 entry in the vendor deny list";
	mok_st.vendor_deauthorized_null = nullptr;
	mok_st.vendor_deauthorized_null_size = 0;

	fresh();
	db(builder_list(EFI_CERT_SHA1_GUID, u.sha1));
	EXPECT_TRUE(lists_hold_sha1_entries());
	EXPECT_EQ(check_allowlist(nullptr, u.sha256.data(), nullptr), EFI_NOT_FOUND);
	EXPECT_EQ(check_allowlist(nullptr, u.sha256.data(), u.sha1.data()), EFI_SUCCESS);
	mok_st.ignore_db = 1;
	EXPECT_FALSE(lists_hold_sha1_entries());

	// A list too short for an owner and a SHA-1 digest is never compared, a malformed
	// list ends the walk there: neither makes SHA-1 needed.
	fresh();
	std::vector<uint8_t> short_entries = unrelated_list;
	put_le32(short_entries, 16, 28 + 16 + 19); // SignatureListSize
	put_le32(short_entries, 24, 16 + 19);      // SignatureSize
	short_entries.resize(28 + 16 + 19);
	dbx(short_entries);
	EXPECT_FALSE(lists_hold_sha1_entries());
	std::vector<uint8_t> cut = unrelated_list;
	put_le32(cut, 16, 27); // SignatureListSize below the header's own size
	dbx(cut + unrelated_list);
	EXPECT_FALSE(lists_hold_sha1_entries());
	EXPECT_EQ(check_denylist(nullptr, u.sha256.data(), nullptr), EFI_SUCCESS);

	// A dbx that cannot be read before the pass may still be read by the lookups after
	// it: SHA-1 is then computed.
	fresh();
	dbx(builder_list(EFI_CERT_SHA256_GUID, other256));
	fw::fail_allocation(1);
	EXPECT_TRUE(lists_hold_sha1_entries());
	fw::stop_failing_allocations();
	EXPECT_FALSE(lists_hold_sha1_entries());
}

// ---- The protocol's binary interface -------------------------------------------------------

using sysv_verify = EFI_STATUS __attribute__((sysv_abi)) (*)(void *buffer, UINT32 size);
using sysv_hash = EFI_STATUS
	__attribute__((sysv_abi)) (*)(char *data, int size, void *context, UINT8 *sha256, UINT8 *sha1);
using sysv_read_header = EFI_STATUS __attribute__((sysv_abi)) (*)(void *data, unsigned int size, void *context);

template <typename T>
T read_at(const uint8_t *p)
{
	T v;
	std::memcpy(&v, p, sizeof v);
	return v;
}

// The "Name  value" lines of objdump -p, values in hex.
std::map<std::string, uint64_t> objdump_fields(const std::string &path)
{
	std::map<std::string, uint64_t> fields;
	std::string text = command_output("objdump -p " + path);
	std::regex line(R"(^([A-Za-z]+)\s+([0-9a-fA-F]+)\b)");
	std::regex entry(R"(^Entry ([0-9a-f]) ([0-9a-f]+) ([0-9a-f]+) )");
	size_t pos = 0;
	while (pos < text.size()) {
		size_t end = text.find('\n', pos);
		if (end == std::string::npos)
			end = text.size();
		std::string l = text.substr(pos, end - pos);
		std::smatch m;
		if (std::regex_search(l, m, entry)) {
			fields["Entry" + m[1].str() + "Address"] = std::stoull(m[2].str(), nullptr, 16);
			fields["Entry" + m[1].str() + "Size"] = std::stoull(m[3].str(), nullptr, 16);
		} else if (std::regex_search(l, m, line) && !fields.count(m[1].str())) {
			fields[m[1].str()] = std::stoull(m[2].str(), nullptr, 16);
		}
		pos = end + 1;
	}
	std::string sections = command_output("objdump -h " + path + " | grep -cE '^ +[0-9]+ '");
	fields["NumberOfSections"] = std::stoull(sections);
	return fields;
}

TEST_F(PolicyTest, ProtocolBinaryInterface)
{
	policy_st.vorn_lock_interface.verify = vorn_verify;
	policy_st.vorn_lock_interface.hash = vorn_hash;
	policy_st.vorn_lock_interface.read_header = vorn_read_header;
	ASSERT_EQ(install_vorn_protocols(), EFI_SUCCESS);

	EFI_GUID guid = VORN_LOCK_GUID;
	void *found = nullptr;
	ASSERT_EQ(BS->LocateProtocol(&guid, nullptr, &found), EFI_SUCCESS);
	ASSERT_NE(found, nullptr);
	// What a second stage sees: three pointers, in this order.
	const auto *iface = static_cast<const uint8_t *>(found);
	auto verify = read_at<sysv_verify>(iface + 0);
	auto hash = read_at<sysv_hash>(iface + 8);
	auto header = read_at<sysv_read_header>(iface + 16);

	const std::string path = sf::image_path("hello.sbsign");
	file = sf::read_file(path);
	alignas(8) uint8_t ctx[80];
	std::memset(ctx, 0xa5, sizeof ctx);
	ASSERT_EQ(header(file.data(), static_cast<unsigned>(file.size()), ctx), EFI_SUCCESS);
	EXPECT_EQ(policy_st.in_protocol, 0);

	auto od = objdump_fields(path);
	EXPECT_EQ(read_at<UINT64>(ctx + 0), od.at("ImageBase"));
	EXPECT_EQ(read_at<UINT64>(ctx + 8), od.at("SizeOfImage"));
	EXPECT_EQ(read_at<UINT64>(ctx + 16), od.at("AddressOfEntryPoint"));
	EXPECT_EQ(read_at<UINT64>(ctx + 24), od.at("SizeOfHeaders"));
	EXPECT_EQ(read_at<UINT16>(ctx + 34), od.at("NumberOfSections"));
	EXPECT_EQ(read_at<UINT32>(ctx + 36), od.at("SectionAlignment"));
	EXPECT_EQ(read_at<UINT64>(ctx + 64), od.at("NumberOfRvaAndSizes"));
	// Pointers into the caller's buffer: the PE signature, the section table and the
	// security and relocation directory entries.
	const uint8_t *pe = read_at<const uint8_t *>(ctx + 72);
	ASSERT_EQ(pe, file.data() + get_le32(file, 0x3c));
	EXPECT_EQ(std::memcmp(pe, "PE\0\0", 4), 0);
	uint16_t optional_size = static_cast<uint16_t>(pe[20] | pe[21] << 8);
	EXPECT_EQ(read_at<const uint8_t *>(ctx + 40), pe + 24 + optional_size);
	const uint8_t *reloc = read_at<const uint8_t *>(ctx + 48);
	const uint8_t *security = read_at<const uint8_t *>(ctx + 56);
	EXPECT_EQ(read_at<UINT32>(security), od.at("Entry4Address"));
	EXPECT_EQ(read_at<UINT32>(security + 4), od.at("Entry4Size"));
	EXPECT_EQ(read_at<UINT32>(reloc), od.at("Entry5Address"));
	EXPECT_EQ(read_at<UINT32>(reloc + 4), od.at("Entry5Size"));

	UINT8 d256[32], d1[20];
	ASSERT_EQ(hash(reinterpret_cast<char *>(file.data()), static_cast<int>(file.size()), ctx, d256, d1), EFI_SUCCESS);
	EXPECT_EQ(std::vector<uint8_t>(d256, d256 + 32), sf::file_digest("hello.sbsign", "sha256"));
	EXPECT_EQ(std::vector<uint8_t>(d1, d1 + 20), sf::file_digest("hello.sbsign", "sha1"));
	EXPECT_EQ(policy_st.in_protocol, 0);

	secure_boot(1, 0);
	db(x509("intermediate"));
	EXPECT_EQ(verify(file.data(), static_cast<UINT32>(file.size())), EFI_SUCCESS);
	auto self = sf::image("hello.self");
	EXPECT_EQ(verify(self.data(), static_cast<UINT32>(self.size())), EFI_SECURITY_VIOLATION);
	EXPECT_EQ(policy_st.loader_is_participating, 1u);
	uninstall_vorn_protocols();
}

TEST_F(PolicyTest, InstallBesideAnotherProgramsInstance)
{
	vorn_lock other = {};
	EFI_HANDLE other_handle = nullptr;
	ASSERT_EQ(fw::install_protocol(&other_handle, VORN_LOCK_GUID, &other), EFI_SUCCESS);

	ASSERT_EQ(install_vorn_protocols(), EFI_SUCCESS);
	auto handles = fw::handles_with(VORN_LOCK_GUID);
	ASSERT_EQ(handles.size(), 2u);
	EXPECT_NE(policy_st.vorn_lock_handle, other_handle);
	EXPECT_EQ(fw::protocol_on(policy_st.vorn_lock_handle, VORN_LOCK_GUID), &policy_st.vorn_lock_interface);
	EXPECT_EQ(fw::protocol_on(other_handle, VORN_LOCK_GUID), &other);

	// Installing again (as after a failed start of the second stage) still leaves one
	// instance of ours beside the other.
	ASSERT_EQ(install_vorn_protocols(), EFI_SUCCESS);
	EXPECT_EQ(fw::handles_with(VORN_LOCK_GUID).size(), 2u);

	uninstall_vorn_protocols();
	handles = fw::handles_with(VORN_LOCK_GUID);
	ASSERT_EQ(handles.size(), 1u);
	EXPECT_EQ(handles[0], other_handle);
	EXPECT_EQ(fw::protocol_on(other_handle, VORN_LOCK_GUID), &other);

	ASSERT_EQ(install_vorn_protocols(), EFI_SUCCESS);
	EXPECT_EQ(fw::handles_with(VORN_LOCK_GUID).size(), 2u);
	uninstall_vorn_protocols();
}

} // namespace
