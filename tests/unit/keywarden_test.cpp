// SPDX-License-Identifier: BSD-2-Clause
// KeyWarden against the stand-in, keys typed at its console: a confirmed request
// written with vorn's import attributes, then the reset; every outcome that changes
// nothing (wrong password three times, the countdown, a "no", altered or malformed
// requests) deleting the request and saying why; a power cut during the write; and
// the refused-second-stage path enrolling an image's digest or a certificate file.

#include "tests/unit/fixture.h"
#include "tests/unit/request_fixture.h"
#include "tests/unit/signed_fixtures.h"
#include "tests/unit/support.h"

#include "host/firmware/firmware.h"
#include "host/firmware/testing.h"

#include "keywarden/keywarden.h"
#include "base/vorn_lock.h"

#include <functional>
#include <sstream>
#include <string>

using namespace request_fixture;

namespace {

constexpr UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

void type(const std::string &keys)
{
	for (char c : keys)
		fw::push_key({0, static_cast<CHAR16>(c == '\n' ? '\r' : c)});
}

std::vector<uint8_t> var(const std::u16string &name)
{
	const fw::Variable *v = fw::find_variable(name, VORN_LOCK_GUID);
	return v ? v->data : std::vector<uint8_t>{};
}

bool has(const std::u16string &name) { return fw::find_variable(name, VORN_LOCK_GUID) != nullptr; }

std::string result_text()
{
	std::vector<uint8_t> r = var(KEYWARDEN_RESULT);
	return std::string(r.begin(), r.end());
}

bool request_left()
{
	for (unsigned s = 0; s < REQ_SLOTS; s++)
		if (has(request_slots[s].name))
			return true;
	return has(u"MokAuth") || has(u"MokXAuth");
}

// KeyWarden run to its end: its status, or EFI_SUCCESS once it reset the machine
// (the stand-in's ResetSystem does not return).
EFI_STATUS run_keywarden()
{
	try {
		return keywarden_main(fw::image_handle());
	} catch (const fw::ResetRequested &) {
		return EFI_SUCCESS;
	}
}

class KeyWardenTest : public FirmwareTest {
protected:
	std::vector<uint8_t> cert, old_list;
	void SetUp() override
	{
		FirmwareTest::SetUp();
		cert = builder_list(EFI_CERT_X509_GUID, signed_fixtures::cert_der("signer"));
		old_list = digest_list(0x0d);
	}

	request_bytes enrol_request()
	{
		request_bytes r;
		r.set(REQ_MOK_NEW, cert);
		r.set(REQ_MOK_SB, {1});
		r.sign();
		return r;
	}
};

TEST_F(KeyWardenTest, ConfirmedRequestIsWrittenWithImportAttributesThenTheMachineResets)
{
	fw::put_variable(u"MokList", VORN_LOCK_GUID, NV_BS, old_list);
	enrol_request().store();
	type(" y" + PASSWORD + "\n");
	EXPECT_EQ(run_keywarden(), EFI_SUCCESS);

	const fw::Variable *list = fw::find_variable(u"MokList", VORN_LOCK_GUID);
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(list->data, cat({old_list, cert}));
	EXPECT_EQ(list->attributes, NV_BS); // no runtime bit: vorn's import keeps it
	const fw::Variable *sb = fw::find_variable(u"MokSBState", VORN_LOCK_GUID);
	ASSERT_NE(sb, nullptr);
	EXPECT_EQ(sb->data, std::vector<uint8_t>{1});
	EXPECT_EQ(sb->attributes, NV_BS);
	EXPECT_FALSE(request_left());
	EXPECT_EQ(result_text(), "applied\n");
	EXPECT_EQ(fw::find_variable(KEYWARDEN_RESULT, VORN_LOCK_GUID)->attributes, REQUEST_ATTRIBUTES);
	EXPECT_TRUE(fw::reset_requested());

	// What the person was shown, against openssl x509's own reading of the certificate.
	std::string shown = fw::console_text();
	std::string pem = signed_fixtures::cert_pem_path("signer");
	std::string subject = command_output("openssl x509 -noout -nameopt compat -subject -in " + pem);
	std::string fingerprint = command_output("openssl x509 -noout -sha256 -fingerprint -in " + pem);
	EXPECT_TRUE(contains(shown, "Subject: " + subject.substr(8, subject.size() - 9))) << shown;
	// Shown over two lines: compared without the line break and indentation.
	std::string joined;
	for (char ch : shown)
		if (ch != '\n' && ch != ' ')
			joined += ch;
	EXPECT_TRUE(contains(joined, fingerprint.substr(fingerprint.find('=') + 1, 95))) << shown;
	EXPECT_TRUE(contains(shown, "Switch image verification OFF")) << shown;
	// The password was never echoed.
	EXPECT_FALSE(contains(shown, PASSWORD)) << shown;
	// Every line of the review fits an 80-column console (a longer one wraps its end
	// onto a line of its own).
	size_t review = shown.find("KeyWarden: the pending key change would");
	ASSERT_NE(review, std::string::npos);
	std::istringstream lines(shown.substr(review));
	for (std::string line; std::getline(lines, line);)
		EXPECT_LE(line.size(), 80u) << line;
	expect_no_leaks();
}

// A key-state variable the running system could have written (the runtime bit) is not
// the owner's: KeyWarden takes it as absent, as vorn's import
// does, so its entries never join the list KeyWarden writes and a planted password
// record is no KeyWarden password.
TEST_F(KeyWardenTest, KeyStateTheRunningSystemCouldHaveWrittenIsTakenAsAbsent)
{
	const std::vector<uint8_t> planted = digest_list(0x5a);
	const std::vector<uint8_t> record(sizeof(request_password_record), 0x11);
	for (UINT32 attrs : {NV_BS | EFI_VARIABLE_RUNTIME_ACCESS, UINT32{EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS}, NV_BS}) {
		SCOPED_TRACE(attrs);
		restart();
		fw::put_variable(u"MokList", VORN_LOCK_GUID, attrs, planted);
		fw::put_variable(u"MokSBState", VORN_LOCK_GUID, attrs, {1});
		fw::put_variable(REQUEST_PASSWORD_STORE, VORN_LOCK_GUID, attrs, record);
		const bool owners = attrs == NV_BS;
		{
			stored_key_state state;
			ASSERT_EQ(read_key_state(&state), EFI_SUCCESS);
			EXPECT_EQ(state.view.mok_list_size, owners ? planted.size() : 0u);
			EXPECT_EQ(state.view.sb_state, owners ? 1 : -1);
			EXPECT_EQ(state.view.has_password, owners);
		}
		enrol_request().store();
		type(" y" + PASSWORD + "\n");
		EXPECT_EQ(run_keywarden(), EFI_SUCCESS);
		// Never the planted entries with the enrolled ones.
		if (!owners)
			EXPECT_NE(var(u"MokList"), cat({planted, cert}));
	}
	expect_no_leaks();
}

// A firmware that refuses the appending write gets the whole new list in one write
// instead; one that takes it gets only the added entries.
TEST_F(KeyWardenTest, ListIsAppendedWhereTheFirmwareAllowsElseWrittenWhole)
{
	for (EFI_STATUS append : std::initializer_list<EFI_STATUS>{EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED}) {
		SCOPED_TRACE(append);
		restart();
		fw::put_variable(u"MokList", VORN_LOCK_GUID, NV_BS, old_list);
		enrol_request().store();
		type(" y" + PASSWORD + "\n");
		uint64_t before = fw::set_variable_calls();
		// The first write is the list's.
		fw::fail_nth_set_variable(1, append);
		EXPECT_EQ(run_keywarden(), EFI_SUCCESS);
		EXPECT_EQ(var(u"MokList"), cat({old_list, cert}));
		EXPECT_EQ(fw::find_variable(u"MokList", VORN_LOCK_GUID)->attributes, NV_BS);
		// Appended: the list, MokSBState, ten deletions and the outcome; written whole:
		// one more.
		uint64_t calls = fw::set_variable_calls() - before;
		EXPECT_EQ(calls, append == EFI_SUCCESS ? 13u : 14u);
		EXPECT_TRUE(fw::reset_requested());
	}
}

// Each way a request fails: nothing is written but the request's deletion, the reason
// is on the console and in VornKeyResult, and the boot goes on (success, no reset).
TEST_F(KeyWardenTest, RequestThatIsNotConfirmedChangesNothingButIsDeleted)
{
	struct outcome {
		const char *name;
		std::function<void(request_bytes &)> change;
		std::string keys;
		std::string result;
		std::string console;
	};
	const outcome cases[] = {
		{"wrong password three times", {}, " ywrong\nwrong\nwrong\n", "wrong-password: Wrong password\n",
		 "Wrong password (3 of 3)"},
		{"right password after the third try", {}, " y1\n2\n3\n" + PASSWORD + "\n", "wrong-password: Wrong password\n",
		 "Wrong password (3 of 3)"},
		{"no key within the countdown", {}, "", "timeout: No key was pressed\n", "Booting in 1 second"},
		{"answered no", {}, " n", "cancelled: Not confirmed at the console\n", "Make these changes? [y/N] no"},
		{"escape at the password", {}, " y\x1b", "cancelled: Cancelled at the password\n", "Password of the request"},
		{"password longer than any allowed", {}, " y" + std::string(300, 'a') + "\n\n\n",
		 "wrong-password: Wrong password\n", "Wrong password (3 of 3)"},
		{"data altered after the request was made", [](request_bytes &r) { r.slot[REQ_MOK_NEW].back() ^= 1; },
		 " y" + PASSWORD + "\n" + PASSWORD + "\n" + PASSWORD + "\n", "wrong-password: Wrong password\n",
		 "Wrong password (3 of 3)"},
		{"no MokAuth", [](request_bytes &r) { r.has_auth[REQ_GROUP_MOK] = false; }, "",
		 "malformed: The request carries no password proof\n", "(MokAuth)"},
		{"certificate that does not parse",
		 [](request_bytes &r) {
			 r.slot[REQ_MOK_NEW] = builder_list(EFI_CERT_X509_GUID, {0x30, 0x82, 0, 2, 5, 0});
			 r.sign();
		 },
		 "", "malformed: A certificate in the request does not parse\n", "(MokNew)"},
		{"runtime-only attributes", [](request_bytes &r) { r.slot_attrs[REQ_MOK_SB] = 6; }, "",
		 "malformed: A request variable has the wrong attributes\n", "(MokSB)"},
		{"a variable planted beside the request", [](request_bytes &r) { r.set(REQ_MOK_DB, {1}); }, "",
		 "malformed: The request's variables do not match its password proof\n", "(MokAuth)"},
		{"empty variable", [](request_bytes &r) { r.slot[REQ_MOK_SB].clear(); }, "",
		 "malformed: A request variable is empty\n", "(MokSB)"},
	};
	for (const outcome &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		fw::put_variable(u"MokList", VORN_LOCK_GUID, NV_BS, old_list);
		request_bytes r = enrol_request();
		if (c.change)
			c.change(r);
		r.store();
		type(c.keys);
		EXPECT_EQ(run_keywarden(), EFI_SUCCESS);
		EXPECT_EQ(var(u"MokList"), old_list);
		EXPECT_FALSE(has(u"MokSBState"));
		EXPECT_FALSE(request_left());
		EXPECT_EQ(result_text(), c.result);
		EXPECT_FALSE(fw::reset_requested());
		std::string shown = fw::console_text();
		EXPECT_TRUE(contains(shown, c.console)) << shown;
		EXPECT_TRUE(contains(shown, "the boot goes on unchanged")) << shown;
		expect_no_leaks();
	}
}

// A power cut at the list's write leaves the old list and the request; confirming the
// request at the next boot then writes the new list once.
TEST_F(KeyWardenTest, PowerCutDuringTheWriteLeavesTheOldListAndTheRequest)
{
	fw::put_variable(u"MokList", VORN_LOCK_GUID, NV_BS, old_list);
	enrol_request().store();
	type(" y" + PASSWORD + "\n");
	fw::fail_set_variables_from(1, EFI_DEVICE_ERROR);
	run_keywarden();
	EXPECT_EQ(var(u"MokList"), old_list);
	EXPECT_TRUE(request_left());
	EXPECT_FALSE(fw::reset_requested());

	fw::fail_set_variables_from(0, EFI_SUCCESS);
	type(" y" + PASSWORD + "\n");
	EXPECT_EQ(run_keywarden(), EFI_SUCCESS);
	EXPECT_EQ(var(u"MokList"), cat({old_list, cert}));
	EXPECT_FALSE(request_left());
	EXPECT_TRUE(fw::reset_requested());
}

// The cut after the list was written and before the request was deleted: the request
// comes back, and confirming it again adds nothing twice.
TEST_F(KeyWardenTest, RequestConfirmedTwiceAfterAPowerCutAddsItsEntriesOnce)
{
	fw::put_variable(u"MokList", VORN_LOCK_GUID, NV_BS, old_list);
	request_bytes r = enrol_request();
	r.store();
	type(" y" + PASSWORD + "\n");
	// MokList, MokSBState, then the first deletion fails.
	fw::fail_set_variables_from(3, EFI_DEVICE_ERROR);
	run_keywarden();
	EXPECT_EQ(var(u"MokList"), cat({old_list, cert}));
	EXPECT_TRUE(request_left());
	fw::fail_set_variables_from(0, EFI_SUCCESS);
	r.store();
	type(" y" + PASSWORD + "\n");
	run_keywarden();
	EXPECT_EQ(var(u"MokList"), cat({old_list, cert}));
	EXPECT_EQ(var(u"MokSBState"), std::vector<uint8_t>{1});
	EXPECT_FALSE(request_left());
}

TEST_F(KeyWardenTest, RefusedSecondStageEnrolsTheChosenImagesDigestOrCertificate)
{
	std::vector<uint8_t> image = signed_fixtures::image("hello.sbsign");
	std::vector<uint8_t> digest = signed_fixtures::file_digest("hello.sbsign", "sha256");
	ASSERT_EQ(digest.size(), 32u);
	std::string pem_path = signed_fixtures::cert_pem_path("signer");
	std::vector<uint8_t> pem = signed_fixtures::read_file(pem_path);
	struct pick {
		const char *name;
		std::string keys;
		std::vector<uint8_t> enrolled;
	};
	const pick cases[] = {
		{"the image's digest", " 1\ny", builder_list(EFI_CERT_SHA256_GUID, digest, VORN_LOCK_GUID)},
		{"a PEM certificate file", " 2\ny",
		 builder_list(EFI_CERT_X509_GUID, signed_fixtures::cert_der("signer"), VORN_LOCK_GUID)},
		{"skipped with Escape", " \x1b", {}},
		{"a number beyond the list", " 9\n", {}},
		{"not confirmed", " 1\nn", {}},
		{"no key within the countdown", "", {}},
	};
	for (const pick &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		EFI_HANDLE volume = fw::add_volume();
		// A name too long to offer, first in the directory and larger than the first
		// buffer for a directory entry: the entries after it are still read.
		fw::add_file(volume, u"\\EFI\\vorn\\" + std::u16string(300, u'n') + u".efi", image);
		fw::add_file(volume, u"\\EFI\\vorn\\grubx64.efi", image);
		fw::add_file(volume, u"\\EFI\\vorn\\signer.pem", pem);
		fw::add_file(volume, u"\\EFI\\vorn\\notes.txt", bytes("not offered"));
		fw::add_file(volume, u"\\EFI\\vorn\\kwx64.efi", image);
		fw::set_image_path(u"\\EFI\\vorn\\kwx64.efi", volume);
		type(c.keys);
		EFI_STATUS status = run_keywarden();
		std::string shown = fw::console_text();
		if (c.enrolled.empty()) {
			EXPECT_EQ(status, EFI_ABORTED);
			EXPECT_FALSE(has(u"MokList"));
			EXPECT_FALSE(fw::reset_requested());
		} else {
			const fw::Variable *list = fw::find_variable(u"MokList", VORN_LOCK_GUID);
			ASSERT_NE(list, nullptr) << shown;
			EXPECT_EQ(list->data, c.enrolled);
			EXPECT_EQ(list->attributes, NV_BS);
			EXPECT_TRUE(fw::reset_requested());
			EXPECT_EQ(result_text(), "applied\n");
		}
		if (!c.keys.empty()) {
			EXPECT_TRUE(contains(shown, "1  grubx64.efi (image digest)")) << shown;
			EXPECT_TRUE(contains(shown, "2  signer.pem (certificate)")) << shown;
			EXPECT_FALSE(contains(shown, "notes.txt")) << shown;
		}
		expect_no_leaks();
	}
}

} // namespace

namespace {

// Every allocation of a confirmed request's run failing in turn: whatever fails, the
// list is the old one or the new one, and nothing KeyWarden took is left behind.
TEST_F(KeyWardenTest, AllocationFailureAnywhereLeavesTheOldOrTheNewListAndNoLeak)
{
	auto prepare = [&] {
		restart();
		fw::put_variable(u"MokList", VORN_LOCK_GUID, NV_BS, old_list);
		enrol_request().store();
		type(" y" + PASSWORD + "\n");
	};
	prepare();
	uint64_t before = fw::allocation_count();
	run_keywarden();
	uint64_t attempts = fw::allocation_count() - before;
	ASSERT_GT(attempts, 0u);
	for (uint64_t nth = 1; nth <= attempts; nth++) {
		SCOPED_TRACE("allocation " + std::to_string(nth));
		prepare();
		fw::fail_allocation(nth);
		run_keywarden();
		fw::stop_failing_allocations();
		std::vector<uint8_t> now = var(u"MokList");
		EXPECT_TRUE(now == old_list || now == cat({old_list, cert}));
		expect_no_leaks();
	}
}

} // namespace
