// SPDX-License-Identifier: BSD-2-Clause
// Trust add-ons beside the boot loader: add-on images made by the PE builder and signed
// by osslsigncode, the directory scan (revocations first, every certificate add-on,
// a driver that never says what size it needs), sections below their minimum sizes,
// a .db list that does not fit its section, unsigned add-ons and Secure Boot off.

#include "tests/unit/fixture.h"
#include "tests/unit/support.h"
#include "tests/unit/pe_builder.h"

#include "lib/errlog.h"
#include "lib/variables.h"
#include "pe/pe.h"
#include "sbat/sbat.h"
#include "sbat/sbat_level.h"
#include "sbat/ssp.h"
#include "vorn/addons.h"
#include "base/siglist.h"
#include "host/firmware/network.h"
#include "host/firmware/tcg.h"
#include "base/vorn_lock.h"
#include "mok/mok.h"

#include <cstring>
#include <map>

namespace pb = pe_builder;

namespace {

const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;

std::vector<uint8_t> text(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct AddonSection {
	std::string name;
	std::vector<uint8_t> data;
};

enum class Trust { signed_, unsigned_, digest_in_db };

// An add-on image carrying `sections`: signed with the snakeoil key (each section's raw
// data padded to the file alignment), unsigned, or unsigned with its SHA-256 digest
// added to "db" (so that a section may keep a raw size below the file alignment).
std::vector<uint8_t> addon(const std::vector<AddonSection> &sections, Trust trust = Trust::signed_)
{
	static int serial = 0;
	pb::Image image = pb::simple_image(0x200, 7);
	// Every add-on carries SBAT data: once a revocation add-on raised the level, an
	// image without it is refused.
	std::vector<AddonSection> all = {{".sbat", text("sbat,1,SBAT Version,sbat,1,https://example.org/sbat\n"
							"vorn.addon,1,Vorn tests,addon,1,https://example.org/addon\n")}};
	all.insert(all.end(), sections.begin(), sections.end());
	for (const auto &s : all) {
		pb::Section sec;
		sec.name = s.name;
		sec.data = s.data;
		if (trust == Trust::signed_)
			sec.data.resize((s.data.size() + 0x1ff) & ~size_t{0x1ff});
		image.sections.push_back(sec);
	}
	auto file = image.build();
	if (trust == Trust::digest_in_db) {
		image_context context{};
		UINT8 sha256[32], sha1[20];
		EXPECT_EQ(read_header(file.data(), static_cast<UINT32>(file.size()), &context), EFI_SUCCESS);
		EXPECT_EQ(generate_hash(reinterpret_cast<char *>(file.data()), static_cast<UINT32>(file.size()),
					&context, sha256, sha1),
			  EFI_SUCCESS);
		const fw::Variable *db = fw::find_variable(u"db", EFI_SECURE_BOOT_DB_GUID);
		std::vector<uint8_t> lists = db ? db->data : std::vector<uint8_t>{};
		auto digest = builder_list(EFI_CERT_SHA256_GUID, std::vector<uint8_t>(sha256, sha256 + 32));
		lists.insert(lists.end(), digest.begin(), digest.end());
		fw::put_variable(u"db", EFI_SECURE_BOOT_DB_GUID, 7, lists);
	}
	if (trust != Trust::signed_)
		return file;
	std::string in = pb::fixture_dir() + "/addon" + std::to_string(serial) + ".efi";
	std::string out = pb::fixture_dir() + "/addon" + std::to_string(serial++) + ".signed.efi";
	pb::write_file(in, file);
	EXPECT_TRUE(pb::osslsign(in, out, "sha256"));
	return pb::read_file(out);
}

std::vector<uint8_t> snakeoil_der()
{
	std::string der = pb::fixture_dir() + "/snakeoil.der";
	EXPECT_EQ(pb::run("openssl x509 -in " + pb::signing_cert() + " -outform DER -out " + der), 0);
	return pb::read_file(der);
}

class AddonsTest : public FirmwareTest {
protected:
	EFI_HANDLE volume = nullptr;
	const std::u16string dir = u"\\EFI\\vorn\\";

	void SetUp() override
	{
		FirmwareTest::SetUp();
		machine(true);
	}
	void TearDown() override
	{
		if (mok_st.user_cert)
			FreePool(mok_st.user_cert);
		mok_st.user_cert = nullptr;
		mok_st.user_cert_size = 0;
		cleanup_sbat_var(&sbat_st.sbat_var);
		FirmwareTest::TearDown();
	}
	void machine(bool secure)
	{
		if (mok_st.user_cert)
			FreePool(mok_st.user_cert);
		restart();
		reset_vorn_globals();
		volume = fw::add_volume();
		fw::set_image_path(dir + u"vornx64.efi", volume);
		fw::put_variable(u"SecureBoot", global_guid, 6, {static_cast<uint8_t>(secure)});
		fw::put_variable(u"SetupMode", global_guid, 6, {0});
		fw::put_variable(u"db", EFI_SECURE_BOOT_DB_GUID, 7, builder_list(EFI_CERT_X509_GUID, snakeoil_der()));
		fw::put_variable(u"SbatLevel", VORN_LOCK_GUID, 3, text("sbat,1,2021030218\n"));
		sbat_level_st.sbat_policy = 0xff;
	}
	void file(const std::u16string &name, const std::vector<uint8_t> &data)
	{
		fw::add_file(volume, dir + name, data);
	}
	std::vector<uint8_t> user_lists() const
	{
		return mok_st.user_cert ? std::vector<uint8_t>(mok_st.user_cert, mok_st.user_cert + mok_st.user_cert_size)
					: std::vector<uint8_t>{};
	}
	// What the certificate add-on `image` contributes while the owner's variable `name`
	// holds `value` with `attrs`. The variable is left in the store for the import to
	// judge.
	std::vector<uint8_t> contribution_beside(const char16_t *name, UINT32 attrs, const std::vector<uint8_t> &value,
						 const std::vector<uint8_t> &image)
	{
		fw::put_variable(name, VORN_LOCK_GUID, attrs, value);
		file(u"vorn_certificate.efi", image);
		fw::push_key({0, u'\r', 0});
		load_unbundled_trust(fw::image_handle());
		EXPECT_NE(fw::find_variable(name, VORN_LOCK_GUID), nullptr) << fw::utf8(name) << " was deleted";
		return user_lists();
	}
	std::string level_now()
	{
		const fw::Variable *v = fw::find_variable(u"SbatLevel", VORN_LOCK_GUID);
		return v ? std::string(v->data.begin(), v->data.end()) : "<absent>";
	}
	std::string log() { return error_log_messages(); }
};

const std::string new_level = "sbat,1,2030010100\nvorn,2\nhello,3\n";

TEST_F(AddonsTest, RevocationsFirstThenEveryCertificateAddOn)
{
	auto list_a = builder_list(EFI_CERT_SHA256_GUID, std::vector<uint8_t>(32, 0xaa));
	// Directory order: the certificate add-on before the revocation add-on.
	file(u"vorn_certificate.efi", addon({{".db", list_a}}));
	file(u"revocations.efi", addon({{".sbata", text(new_level + '\0')}, {".sbatl", text(new_level + '\0')}}));
	errlog_st.verbose = 1;
	EXPECT_EQ(load_unbundled_trust(fw::image_handle()), EFI_SUCCESS);
	errlog_st.verbose = 0;
	EXPECT_EQ(user_lists(), list_a);
	EXPECT_EQ(level_now(), new_level);
	std::string console = fw::console_text();
	size_t revocations = console.find("attempting to load \\EFI\\vorn\\revocations.efi");
	size_t certificate = console.find("attempting to load \\EFI\\vorn\\vorn_certificate.efi");
	ASSERT_NE(revocations, std::string::npos) << console;
	ASSERT_NE(certificate, std::string::npos) << console;
	EXPECT_LT(revocations, certificate) << "the revocation add-on comes first";
	EXPECT_NE(console.find("verified revocations"), std::string::npos) << console;
	EXPECT_NE(console.find("attempting to update SBAT_LEVEL"), std::string::npos);
	EXPECT_NE(console.find("no data for SkuSiPolicy"), std::string::npos);
	// The new level is in force for the rest of the boot.
	char hello2[] = "hello,2,v,hello,2,u\n";
	EXPECT_EQ(verify_sbat_section(hello2, sizeof(hello2) - 1), EFI_SECURITY_VIOLATION);
	EXPECT_EQ(fw::open_file_handles(), 0u);
}

TEST_F(AddonsTest, WhatAnAddOnContributes)
{
	auto list = builder_list(EFI_CERT_SHA256_GUID, std::vector<uint8_t>(32, 0x11));
	auto second = builder_list(EFI_CERT_SHA1_GUID, std::vector<uint8_t>(20, 0x22));
	auto oversized = list;
	pb::put32(oversized, 16, static_cast<uint32_t>(list.size() + 1)); // SignatureListSize past the section
	struct Case {
		const char *what;
		bool secure;
		std::vector<AddonSection> sections;
		Trust trust;
		std::vector<uint8_t> taken;
	};
	const Case cases[] = {
		{"signed, one list", true, {{".db", list}}, Trust::signed_, list},
		{"two .db sections, one list each", true, {{".db", list}, {".db", second}}, Trust::signed_, list + second},
		{"only the first list of a section", true, {{".db", list + second}}, Trust::signed_, list},
		{"allowed by its digest", true, {{".db", list}}, Trust::digest_in_db, list},
		{"unsigned", true, {{".db", list}}, Trust::unsigned_, {}},
		{"Secure Boot off", false, {{".db", list}}, Trust::signed_, {}},
		{"list larger than its section", true, {{".db", oversized}}, Trust::digest_in_db, {}},
		{"section below 28 bytes",
		 true,
		 {{".db", std::vector<uint8_t>(list.begin(), list.begin() + 27)}},
		 Trust::digest_in_db,
		 {}},
		{"a .dbx section is no .db", true, {{".dbx", list}}, Trust::signed_, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		machine(c.secure);
		file(u"vorn_certificate.efi", addon(c.sections, c.trust));
		// A refused add-on shows the loader's "Verification failed" box: dismiss it.
		fw::push_key({0, u'\r', 0});
		size_t opened_before = fw::open_file_handles();
		load_unbundled_trust(fw::image_handle());
		EXPECT_EQ(user_lists(), c.taken);
		EXPECT_EQ(level_now(), "sbat,1,2021030218\n");
		EXPECT_EQ(fw::open_file_handles(), opened_before);
	}
}

// The owner's "ignore db" setting holds for the add-ons too: one that only db vouches
// for adds nothing while it is set. A setting the key-state import would delete (the
// runtime bit, no storage bit) or one of another size is not in force.
TEST_F(AddonsTest, IgnoringDbHoldsForAddOnsThatOnlyDbVouchesFor)
{
	auto list = builder_list(EFI_CERT_SHA256_GUID, std::vector<uint8_t>(32, 0x33));
	struct Case {
		const char *what;
		UINT32 attrs;
		std::vector<uint8_t> value;
		Trust trust;
		bool taken;
	};
	const Case cases[] = {
		{"db ignored, signed for db", 3, {1}, Trust::signed_, false},
		{"db ignored, digest in db", 3, {1}, Trust::digest_in_db, false},
		{"db ignored, boot-service only", 2, {1}, Trust::signed_, false},
		{"setting 0", 3, {0}, Trust::signed_, true},
		{"runtime bit: planted", 7, {1}, Trust::signed_, true},
		{"volatile runtime: planted", 6, {1}, Trust::signed_, true},
		{"two bytes", 3, {1, 1}, Trust::signed_, true},
		{"empty", 3, {}, Trust::signed_, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		machine(true);
		EXPECT_EQ(contribution_beside(u"MokDBState", c.attrs, c.value, addon({{".db", list}}, c.trust)),
			  c.taken ? list : std::vector<uint8_t>{});
	}
}

// The owner's revocations hold for the add-ons too, although the key state is imported
// after them: an add-on whose digest the owner's "MokListX" lists adds nothing. A
// "MokListX" the import would delete (the runtime bit, time-authenticated by the
// running system included) revokes nothing.
TEST_F(AddonsTest, TheOwnersRevocationsHoldForAddOns)
{
	auto list = builder_list(EFI_CERT_SHA256_GUID, std::vector<uint8_t>(32, 0x44));
	struct Case {
		const char *what;
		UINT32 attrs;
		bool taken;
	};
	const Case cases[] = {
		{"the owner's", 3, false},
		{"boot-service only", 2, false},
		{"runtime bit: planted", 7, true},
		{"time-authenticated: planted", TIME_AUTH, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		machine(true);
		std::vector<uint8_t> image = addon({{".db", list}});
		EXPECT_EQ(contribution_beside(u"MokListX", c.attrs, image_digest_list(image), image),
			  c.taken ? list : std::vector<uint8_t>{});
	}
}

// Should the owner's revocations not be read for our own shortage, no add-on is taken:
// one of them might be revoked.
TEST_F(AddonsTest, OwnersRevocationsThatCannotBeReadTakeNoAddOn)
{
	auto list = builder_list(EFI_CERT_SHA256_GUID, std::vector<uint8_t>(32, 0x45));
	fw::put_variable(u"MokListX", VORN_LOCK_GUID, 3, builder_list(EFI_CERT_SHA256_GUID, std::vector<uint8_t>(32, 1)));
	file(u"vorn_certificate.efi", addon({{".db", list}}));
	// The first allocation of the add-on step is the buffer "MokListX" is read into.
	fw::fail_allocation(1);
	EXPECT_EQ(load_unbundled_trust(fw::image_handle()), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(user_lists(), std::vector<uint8_t>{});
	EXPECT_TRUE(contains(fw::console_text(), "Could not read MokListX: Out of Resources")) << fw::console_text();
	ASSERT_NE(fw::find_variable(u"MokListX", VORN_LOCK_GUID), nullptr);
}

TEST_F(AddonsTest, SectionsBelowTheirMinimumSizesAreIgnored)
{
	fw::put_variable(u"SSPPolicy", VORN_LOCK_GUID, 7, {1});
	std::vector<uint8_t> v = {2, 0, 0, 0, 0, 0, 9, 0};
	std::vector<uint8_t> sig(SSPSIG_SIZE, 0x42);
	file(u"revocations.efi", addon(
					 {
						 {".sbata", text("sbat,1,20300101\n")}, // 16 bytes: below 19
						 {".sbatl", text(new_level + '\0')},
						 {".sspva", v},
						 {".sspsa", std::vector<uint8_t>(130, 1)}, // below 131
						 {".sspvl", v},
						 {".sspsl", sig},
					 },
					 Trust::digest_in_db));
	errlog_st.verbose = 1;
	load_unbundled_trust(fw::image_handle());
	errlog_st.verbose = 0;
	std::string console = fw::console_text();
	// gnu-efi pads the 8-byte name to a width of 8.
	EXPECT_NE(console.find("found and rejected   .sbata bad size\n"), std::string::npos) << console;
	EXPECT_NE(console.find("minsize: 19\n"), std::string::npos);
	EXPECT_NE(console.find("rawsize: 16\n"), std::string::npos);
	EXPECT_NE(console.find("found and rejected   .sspsa bad size\n"), std::string::npos);
	EXPECT_NE(console.find("no data for SBAT_LEVEL"), std::string::npos);
	EXPECT_EQ(level_now(), "sbat,1,2021030218\n");
	// The latest pair is whole, the automatic one counts as missing.
	EXPECT_NE(console.find("attempting to update SkuSiPolicy"), std::string::npos);
	const fw::Variable *version = fw::find_variable(u"SkuSiPolicyVersion", SECUREBOOT_EFI_NAMESPACE_GUID);
	const fw::Variable *signers = fw::find_variable(u"SkuSiPolicyUpdateSigners", SECUREBOOT_EFI_NAMESPACE_GUID);
	ASSERT_NE(version, nullptr);
	ASSERT_NE(signers, nullptr);
	EXPECT_EQ(version->data, v);
	EXPECT_EQ(signers->data, sig);
}

// A revocation add-on's writes refused by the firmware (store full, write-protected,
// device error): the stored SbatLevel and SkuSiPolicy pair stay as they were, the
// add-on's level is in force for the rest of the boot anyway, the add-on loader goes on
// (the revocation add-on's status is not its result), and the next boot with the add-on
// still there stores both.
TEST_F(AddonsTest, RefusedWritesLowerNothingAndTheNextBootStoresThem)
{
	const std::vector<uint8_t> old_ver = {2, 0, 0, 0, 0, 0, 1, 0}, new_ver = {2, 0, 0, 0, 0, 0, 9, 0};
	const std::vector<uint8_t> old_sig(SSPSIG_SIZE, 0x11), new_sig(SSPSIG_SIZE, 0x42);
	const std::vector<uint8_t> revocations = addon({
		{".sbata", text(new_level + '\0')},
		{".sbatl", text(new_level + '\0')},
		{".sspva", new_ver},
		{".sspsa", new_sig},
	});
	char hello2[] = "hello,2,v,hello,2,u\n"; // revoked by the add-on's level only
	struct Refused {
		const char16_t *name;
		const EFI_GUID *guid;
	};
	const Refused refused[] = {
		{u"SbatLevel", &VORN_LOCK_GUID},
		{u"SkuSiPolicyUpdateSigners", &SECUREBOOT_EFI_NAMESPACE_GUID},
		{u"SkuSiPolicyVersion", &SECUREBOOT_EFI_NAMESPACE_GUID},
	};
	for (const Refused &r : refused) {
		for (EFI_STATUS status : {EFI_OUT_OF_RESOURCES, EFI_WRITE_PROTECTED, EFI_DEVICE_ERROR}) {
			SCOPED_TRACE(fw::utf8(r.name) + " refused with " + std::to_string(status & 0xff));
			machine(true);
			fw::put_variable(u"SkuSiPolicyVersion", SECUREBOOT_EFI_NAMESPACE_GUID, 3, old_ver);
			fw::put_variable(u"SkuSiPolicyUpdateSigners", SECUREBOOT_EFI_NAMESPACE_GUID, 3, old_sig);
			file(u"revocations.efi", revocations);
			fw::fail_set_variable(r.name, *r.guid, status);
			EXPECT_EQ(load_unbundled_trust(fw::image_handle()), EFI_SUCCESS);
			fw::fail_set_variable(r.name, *r.guid, EFI_SUCCESS);

			const bool level_refused = std::u16string(r.name) == u"SbatLevel";
			EXPECT_EQ(level_now(), level_refused ? "sbat,1,2021030218\n" : new_level);
			EXPECT_EQ(fw::find_variable(u"SbatLevel", VORN_LOCK_GUID)->attributes, 3u);
			EXPECT_EQ(verify_sbat_section(hello2, sizeof(hello2) - 1), EFI_SECURITY_VIOLATION)
				<< "the add-on's level is not in force";
			const fw::Variable *version =
				fw::find_variable(u"SkuSiPolicyVersion", SECUREBOOT_EFI_NAMESPACE_GUID);
			const fw::Variable *signers =
				fw::find_variable(u"SkuSiPolicyUpdateSigners", SECUREBOOT_EFI_NAMESPACE_GUID);
			ASSERT_NE(version, nullptr);
			ASSERT_NE(signers, nullptr);
			EXPECT_EQ(version->data, level_refused ? new_ver : old_ver);
			EXPECT_EQ(signers->data, level_refused ? new_sig : old_sig);

			// The next boot on the same store, the add-on still in place.
			cleanup_sbat_var(&sbat_st.sbat_var);
			reset_vorn_globals();
			EXPECT_EQ(load_unbundled_trust(fw::image_handle()), EFI_SUCCESS);
			EXPECT_EQ(level_now(), new_level);
			version = fw::find_variable(u"SkuSiPolicyVersion", SECUREBOOT_EFI_NAMESPACE_GUID);
			signers = fw::find_variable(u"SkuSiPolicyUpdateSigners", SECUREBOOT_EFI_NAMESPACE_GUID);
			ASSERT_NE(version, nullptr);
			ASSERT_NE(signers, nullptr);
			EXPECT_EQ(version->data, new_ver);
			EXPECT_EQ(signers->data, new_sig);
			ClearErrors();
		}
	}
}

TEST_F(AddonsTest, NonCompliantDriverIsGuessedUpTo1024Bytes)
{
	auto list = builder_list(EFI_CERT_SHA256_GUID, std::vector<uint8_t>(32, 0x33));
	file(u"vorn_certificate.efi", addon({{".db", list}}));
	fw::directory_reads_keep_size(volume, true);
	EXPECT_EQ(load_unbundled_trust(fw::image_handle()), EFI_SUCCESS);
	EXPECT_EQ(user_lists(), list) << "the entry fits a guessed buffer";
	EXPECT_NE(log().find("non-compliant UEFI driver or firmware!"), std::string::npos);
	ClearErrors();

	// An entry whose record needs more than 1024 bytes: 4, 8, ... 1024 are tried, then
	// the scan ends.
	machine(true);
	fw::add_file(volume, dir + std::u16string(500, u'x') + u".efi", {1});
	fw::directory_reads_keep_size(volume, true);
	EXPECT_EQ(load_unbundled_trust(fw::image_handle()), EFI_BUFFER_TOO_SMALL);
	std::string l = log();
	size_t guesses = 0;
	for (size_t at = l.find("non-compliant"); at != std::string::npos; at = l.find("non-compliant", at + 1))
		guesses++;
	EXPECT_EQ(guesses, 10u) << "one report per guess: 4 to 1024, and the refused 2048";
	EXPECT_EQ(fw::open_file_handles(), 0u);
	ClearErrors();
	expect_no_leaks();
}

TEST_F(AddonsTest, UserCertThatCannotGrowStopsTheAddOn)
{
	auto list = builder_list(EFI_CERT_SHA256_GUID, std::vector<uint8_t>(32, 0x44));
	file(u"vorn_certificate.efi", addon({{".db", list}, {".db", list}}));
	// Count the allocations of a clean run, then fail the last one (the second growth).
	load_unbundled_trust(fw::image_handle());
	ASSERT_EQ(user_lists(), list + list);
	machine(true);
	file(u"vorn_certificate.efi", addon({{".db", list}, {".db", list}}));
	uint64_t start = fw::allocation_count();
	load_unbundled_trust(fw::image_handle());
	uint64_t used = fw::allocation_count() - start;
	for (uint64_t nth = 1; nth <= used; nth++) {
		SCOPED_TRACE(nth);
		machine(true);
		file(u"vorn_certificate.efi", addon({{".db", list}, {".db", list}}));
		size_t before = fw::live_pool_allocations();
		// A failed allocation inside verification shows the "Verification failed" box.
		fw::push_key({0, u'\r', 0});
		fw::fail_allocation(nth);
		load_unbundled_trust(fw::image_handle());
		fw::stop_failing_allocations();
		auto taken = user_lists();
		// Whatever failed, what was taken is whole lists, and nothing else stays.
		EXPECT_TRUE(taken.empty() || taken == list || taken == list + list) << taken.size();
		ClearErrors();
		fw::tcg::forget_measurements(); // the measured-variable records live for the whole boot
		EXPECT_EQ(fw::live_pool_allocations(), before + (mok_st.user_cert ? 1 : 0));
		EXPECT_EQ(fw::open_file_handles(), 0u);
	}
}

} // namespace

namespace {

// Booted from a device without a file system (a network boot): the debug line, then
// "revocations.efi" is tried through the second stage's reader as a certificate add-on;
// the file-system lookup's failure is what start-up sees.
TEST_F(AddonsTest, WithoutAFileSystemRevocationsIsTriedAsACertificateAddOn)
{
	fw::set_image_path(dir + u"vornx64.efi", fw::new_handle());
	errlog_st.verbose = 1;
	EXPECT_EQ(load_unbundled_trust(fw::image_handle()), EFI_UNSUPPORTED);
	errlog_st.verbose = 0;
	std::string console = fw::console_text();
	EXPECT_NE(console.find("Failed to find fs on local drive (netboot?): Unsupported \n"), std::string::npos)
		<< console;
	EXPECT_NE(console.find("revocations.efi"), std::string::npos) << "revocations.efi was not tried";
	EXPECT_EQ(mok_st.user_cert, nullptr);
	ClearErrors();
	expect_no_leaks();
}

// Booted by PXE: "revocations.efi" comes from the boot server, where anyone on the
// network may have put it. It is fetched and its .db list taken only in secure mode,
// where it must verify like any add-on; outside secure mode nothing is fetched at all.
TEST_F(AddonsTest, OnANetworkBootTheAddOnIsFetchedOnlyInSecureMode)
{
	auto list = builder_list(EFI_CERT_SHA256_GUID, std::vector<uint8_t>(32, 0x33));
	struct Case {
		const char *what;
		bool secure;
		Trust trust;
		bool fetched;
		std::vector<uint8_t> taken;
	};
	const Case cases[] = {
		{"secure, signed", true, Trust::signed_, true, list},
		{"secure, unsigned", true, Trust::unsigned_, true, {}},
		{"Secure Boot off, unsigned", false, Trust::unsigned_, false, {}},
		{"Secure Boot off, signed", false, Trust::signed_, false, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		machine(c.secure);
		fw::net::PathBuilder path;
		path.pci(3, 0).mac({0x52, 0x54, 0, 0x12, 0x34, 0x56}).end();
		EFI_HANDLE nic = fw::net::add_device(path.bytes);
		fw::net::install_pxe(nic)->DhcpAck = fw::net::dhcpv4_packet({10, 0, 2, 2}, "efi/boot/vornx64.efi");
		fw::set_image_path(u"\\vornx64.efi", nic);
		fw::net::add_tftp_file("efi/boot/revocations.efi", addon({{".db", list}}, c.trust));
		fw::push_key({0, u'\r', 0}); // the refused add-on's "Verification failed" box
		EXPECT_EQ(load_unbundled_trust(fw::image_handle()), EFI_UNSUPPORTED);
		bool fetched = false;
		for (const auto &call : fw::net::mtftp_calls())
			fetched |= call.filename == "efi/boot/revocations.efi";
		EXPECT_EQ(fetched, c.fetched);
		EXPECT_EQ(user_lists(), c.taken);
		ClearErrors();
	}
}

} // namespace

namespace {

// On a network boot the add-on comes from the boot server. An add-on holds a few KiB;
// one that claims more than 1 MiB is refused on its announced size, before a byte of
// it is read, so a server cannot hold the boot with a long add-on.
TEST_F(AddonsTest, OnANetworkBootAnAddOnAbove1MiBIsRefusedBeforeItIsRead)
{
	constexpr uint64_t claimed = 25165824;
	const std::vector<uint8_t> mac = {0x52, 0x54, 0, 0x12, 0x34, 0x56};
	auto list = builder_list(EFI_CERT_SHA256_GUID, std::vector<uint8_t>(32, 0x33));
	for (bool http : {false, true}) {
		SCOPED_TRACE(http ? "HTTP" : "TFTP");
		machine(true);
		const auto file = addon({{".db", list}}, Trust::signed_);
		fw::net::PathBuilder path;
		if (http) {
			fw::net::add_nic(mac);
			path.pci(3, 0).mac(mac).ipv4({10, 0, 2, 15}, {10, 0, 2, 2}, {255, 255, 255, 0});
			path.uri("http://10.0.2.100:8080/boot/vornx64.efi").end();
			fw::net::Script s = fw::net::ok_response(file);
			s.headers = {{"Content-Length", std::to_string(claimed)}};
			fw::net::set_http_script(s);
			fw::set_image_path(u"\\vornx64.efi", fw::net::add_device(path.bytes));
		} else {
			path.pci(3, 0).mac(mac).end();
			EFI_HANDLE nic = fw::net::add_device(path.bytes);
			fw::net::install_pxe(nic)->DhcpAck = fw::net::dhcpv4_packet({10, 0, 2, 2}, "efi/boot/vornx64.efi");
			fw::set_image_path(u"\\vornx64.efi", nic);
			fw::net::add_sparse_tftp_file("efi/boot/revocations.efi", file, claimed);
		}
		const uint64_t began = fw::clock_us();
		EXPECT_EQ(load_unbundled_trust(fw::image_handle()), EFI_UNSUPPORTED);
		const std::string console = fw::console_text();
		EXPECT_TRUE(contains(console, std::string(http ? "HTTP body of " : "TFTP file of ") +
						      std::to_string(claimed) + " bytes is more than the 1048576 allowed\n"))
			<< console;
		if (http) {
			EXPECT_EQ(fw::net::http_response_calls(), 1u) << "the body was asked for";
		} else {
			EXPECT_EQ(fw::net::tftp_bytes_sent(), 0u) << "the add-on was read";
		}
		EXPECT_LT(fw::clock_us() - began, 1000u * 1000);
		EXPECT_EQ(user_lists(), std::vector<uint8_t>{});
		EXPECT_LE(fw::largest_pool_request(), size_t{1} << 20);
		ClearErrors();
	}
}

} // namespace
