// SPDX-License-Identifier: BSD-2-Clause
// Start-up: the order of efi_main's steps, the debugger pause, the vendor table, the
// stop of the machine, and the identification text.

#include "tests/unit/fixture.h"
#include "tests/unit/host_program.h"
#include "tests/unit/support.h"

#include "host/firmware/exec_pages.h"
#include "host/firmware/network.h"
#include "host/firmware/rng.h"
#include "host/firmware/tcg.h"

#include "lib/errlog.h"
#include "lib/variables.h"
#include "pe/pe.h"
#include "sbat/sbat.h"
#include "base/safe_math.h"
#include "base/siglist.h"
#include "vorn/stack_guard.h"
#include "vorn/vendor.h"
#include "vorn/vorn.h"
#include "base/build_config.h"
#include "base/vorn_lock.h"
#include "vorn/trust.h"
#include "mok/mok.h"
#include "vorn/policy.h"

#include <cstring>
#include <optional>
#include <regex>

namespace {

const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;

// What the second stage of a test returns, and whether it ran.
EFI_STATUS second_stage_status = EFI_SUCCESS;
int second_stage_runs = 0;

// When asked, the second stage checks an image with generation 2 of "grub" against the
// level in force (the automatic level revokes it, the base level does not).
bool check_grub2_in_stage2 = false;
EFI_STATUS grub2_check_in_stage2 = EFI_NOT_STARTED;

// "VornVersion" as the second stage found it, when it ran.
std::optional<fw::Variable> version_in_stage2;

EFI_STATUS EFIAPI second_stage_entry(EFI_HANDLE, EFI_SYSTEM_TABLE *)
{
	second_stage_runs++;
	if (const fw::Variable *v = fw::find_variable(u"VornVersion", VORN_LOCK_GUID))
		version_in_stage2 = *v;
	if (check_grub2_in_stage2) {
		char grub2[] = "grub,2,v,grub,2,u\n";
		grub2_check_in_stage2 = verify_sbat_section(grub2, sizeof(grub2) - 1);
	}
	return second_stage_status;
}

// The data of one entry of the key-state configuration table, or nothing.
std::optional<std::string> config_table_entry(const std::string &name)
{
	const auto *p = static_cast<const uint8_t *>(fw::configuration_table(MOK_VARIABLE_STORE));
	if (!p)
		return std::nullopt;
	const size_t limit = fw::page_count(p) * 4096;
	for (size_t at = 0; at + MOK_CONFIG_HEADER_SIZE <= limit;) {
		UINT64 size = vorn::load_le64(p + at + MOK_CONFIG_NAME_SIZE);
		if (size == 0 || size > limit - at - MOK_CONFIG_HEADER_SIZE)
			return std::nullopt;
		const char *entry = reinterpret_cast<const char *>(p + at);
		at += MOK_CONFIG_HEADER_SIZE;
		if (name == std::string(entry, strnlen(entry, MOK_CONFIG_NAME_SIZE)))
			return std::string(reinterpret_cast<const char *>(p + at), size);
		at += size;
	}
	return std::nullopt;
}

class StartupTest : public FirmwareTest {
protected:
	// vorn as \EFI\vorn\vornx64.efi, with its default second stage beside it.
	void SetUp() override
	{
		FirmwareTest::SetUp();
		fw::use_executable_pages();
		EFI_HANDLE volume = fw::add_volume();
		fw::set_image_path(u"\\EFI\\vorn\\vornx64.efi", volume);
		fw::add_file(volume, u"\\EFI\\vorn\\grubx64.efi", host_program::image(second_stage_entry));
		second_stage_status = EFI_SUCCESS;
		second_stage_runs = 0;
		check_grub2_in_stage2 = false;
		grub2_check_in_stage2 = EFI_NOT_STARTED;
		version_in_stage2.reset();
	}
	// The second stage's pages stay allocated by design once it was started.
	// The record of the db entry that allowed it is kept for the whole boot, too, and
	// so are the imported key state and its configuration table.
	void expect_only_the_second_stage_pages()
	{
		fw::tcg::forget_measurements();
		EXPECT_EQ(fw::live_pool_allocations(), baseline_pool + kept_key_state_buffers());
		EXPECT_EQ(fw::live_page_allocations(EfiRuntimeServicesData), 1u);
		EXPECT_EQ(fw::live_page_allocations() - fw::live_page_allocations(EfiRuntimeServicesData),
			  static_cast<size_t>(second_stage_runs));
	}
	// Under Secure Boot the unsigned test second stage is allowed by its digest in db.
	void secure_boot(bool on)
	{
		fw::put_variable(u"SecureBoot", global_guid, 6, {static_cast<uint8_t>(on ? 1 : 0)});
		fw::put_variable(u"SetupMode", global_guid, 6, {0});
		if (!on)
			return;
		fw::put_variable(u"db", EFI_SECURE_BOOT_DB_GUID, 0x27,
				 image_digest_list(host_program::image(second_stage_entry)));
	}
	EFI_STATUS run() { return efi_main(fw::image_handle(), fw::system_table()); }
};

TEST_F(StartupTest, QuietStartWithoutDebugVariables)
{
	secure_boot(true);
	EXPECT_EQ(run(), EFI_SUCCESS);
	EXPECT_EQ(fw::console_text(), "");
	EXPECT_EQ(fw::debug_spin_iterations(), 0u);
	EXPECT_EQ(startup_st.systab, fw::system_table());
	EXPECT_EQ(startup_st.global_image_handle, fw::image_handle());
	EXPECT_FALSE(fw::reset_requested());
	EXPECT_EQ(second_stage_runs, 1);
	expect_only_the_second_stage_pages();
}

TEST_F(StartupTest, TheSecondStagesStatusReachesTheFirmwareAfterTearDown)
{
	secure_boot(false);
	// A status that neither counts as a refusal nor sends the loader to the default.
	second_stage_status = EFI_DEVICE_ERROR;
	EXPECT_EQ(run(), EFI_DEVICE_ERROR);
	EXPECT_EQ(second_stage_runs, 1);
	// vorn_fini removed the protocol again.
	EXPECT_TRUE(fw::handles_with(VORN_LOCK_GUID).empty());
}

// The stack protector's guard is chosen first thing, from the firmware's RNG, and
// asked for only once.
TEST_F(StartupTest, TheStackGuardIsSeededFromTheRngAtEntry)
{
	fw::rng::install({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11});
	__stack_chk_guard = 0;
	EXPECT_EQ(run(), EFI_SUCCESS);
	EXPECT_EQ(__stack_chk_guard, 0x1122334455667788u);
	EXPECT_EQ(fw::rng::calls().size(), 1u);
	EXPECT_EQ(second_stage_runs, 1);
}

TEST_F(StartupTest, FillsTheProtocolInterfaceInOrder)
{
	run();
	// The slots hold the three protocol functions; they answer (fail closed) until the
	// verification policy is built, but they are never empty.
	ASSERT_NE(policy_st.vorn_lock_interface.verify, nullptr);
	ASSERT_NE(policy_st.vorn_lock_interface.hash, nullptr);
	ASSERT_NE(policy_st.vorn_lock_interface.read_header, nullptr);
	EXPECT_NE(reinterpret_cast<void *>(policy_st.vorn_lock_interface.verify),
		  reinterpret_cast<void *>(policy_st.vorn_lock_interface.hash));
	EXPECT_EQ(trust_st.verification_method, static_cast<UINT32>(METHOD_NONE));
}

TEST_F(StartupTest, VerboseStartShowsTheDebugLinesInOrder)
{
	secure_boot(true);
	fw::put_variable(u"VORN_VERBOSE", VORN_LOCK_GUID, 3, {1});
	EXPECT_EQ(run(), EFI_SUCCESS);
	std::string text = fw::console_text();

	const char *in_order[] = {
		"vorn/vorn.cpp:",
		":efi_main() vendor_authorized:0x",
		" vendor_authorized_size:0\n",
		":efi_main() vendor_deauthorized:0x",
		" vendor_deauthorized_size:0\n",
		":vorn_start_up() SkuSiPolicyVersion variable initialization done\n",
		":vorn_start_up() SBAT self-check succeeded\n",
		":vorn_init() UEFI VORN\n$Version: ",
	};
	size_t at = 0;
	for (const char *piece : in_order) {
		size_t found = text.find(piece, at);
		ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << piece << "\nin:\n" << text;
		at = found + 1;
	}
	EXPECT_EQ(text.find("initialization failed"), std::string::npos);
	EXPECT_EQ(text.find("add-symbol-file"), std::string::npos);
}

TEST_F(StartupTest, NoSbatSelfCheckOutsideSecureMode)
{
	secure_boot(false);
	fw::put_variable(u"VORN_VERBOSE", VORN_LOCK_GUID, 3, {1});
	EXPECT_EQ(run(), EFI_SUCCESS);
	EXPECT_EQ(fw::console_text().find("SBAT self-check"), std::string::npos);
	EXPECT_TRUE(list_empty(&sbat_st.sbat_var.entries));
}

// A store that refuses the built-in level (full, write-protected, failing) stops no
// boot, this one or the next: the level is enforced from memory, published as
// SbatLevelRT and in the configuration table, and the stored level stays as it was.
TEST_F(StartupTest, RefusedBuiltInLevelIsEnforcedFromMemoryAndTheBootGoesOn)
{
	const std::string base = "sbat,1,2021030218\n";
	const std::string automatic = "sbat,1,2023012900\nvorn,2\ngrub,3\ngrub.debian,4\n";
	for (EFI_STATUS refusal : {EFI_OUT_OF_RESOURCES, EFI_WRITE_PROTECTED, EFI_DEVICE_ERROR}) {
		for (bool stored : {true, false}) {
			SCOPED_TRACE(std::to_string(refusal & 0xff) + (stored ? ", base level stored" : ", none stored"));
			restart();
			SetUp();
			secure_boot(true);
			if (stored)
				fw::put_variable(u"SbatLevel", VORN_LOCK_GUID, 3, bytes(base));
			fw::fail_set_variable(u"SbatLevel", VORN_LOCK_GUID, refusal);
			check_grub2_in_stage2 = true;
			EXPECT_EQ(run(), EFI_SUCCESS);
			EXPECT_FALSE(fw::reset_requested());
			EXPECT_EQ(second_stage_runs, 1);
			EXPECT_EQ(grub2_check_in_stage2, EFI_SECURITY_VIOLATION) << "the built-in level was not in force";
			const fw::Variable *level = fw::find_variable(u"SbatLevel", VORN_LOCK_GUID);
			if (stored) {
				ASSERT_NE(level, nullptr);
				EXPECT_EQ(std::string(level->data.begin(), level->data.end()), base);
			} else {
				EXPECT_EQ(level, nullptr);
			}
			const fw::Variable *mirror = fw::find_variable(u"SbatLevelRT", VORN_LOCK_GUID);
			ASSERT_NE(mirror, nullptr);
			EXPECT_EQ(std::string(mirror->data.begin(), mirror->data.end()), automatic);
			EXPECT_EQ(config_table_entry("SbatLevelRT"), automatic);
			EXPECT_NE(fw::console_text().find("SbatLevel variable could not be stored"), std::string::npos)
				<< fw::console_text();
			ClearErrors(); // the report and the refusal in the second stage
			expect_only_the_second_stage_pages();
		}
	}
}

TEST_F(StartupTest, LeftoverRetainProtocolVariableIsDeleted)
{
	fw::put_variable(u"VornRetainProtocol", VORN_LOCK_GUID, 7, {1});
	fw::put_variable(u"Unrelated", VORN_LOCK_GUID, 7, {1});
	run();
	EXPECT_EQ(fw::find_variable(u"VornRetainProtocol", VORN_LOCK_GUID), nullptr);
	EXPECT_NE(fw::find_variable(u"Unrelated", VORN_LOCK_GUID), nullptr);
}

TEST_F(StartupTest, DebugVariableOfAnyContentPausesThenStartUpGoesOn)
{
	for (const std::vector<uint8_t> &content :
	     {std::vector<uint8_t>{0}, std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
		restart();
		SetUp();
		fw::put_variable(u"VORN_DEBUG", VORN_LOCK_GUID, 3, content);
		EXPECT_EQ(run(), EFI_SUCCESS);
		std::string text = fw::console_text();
		std::regex first("^add-symbol-file /usr/lib/debug/x64-[^/ ]+/vornx64\\.efi\\.debug "
				 "0x[0-9A-F]{8} -s \\.data 0x[0-9A-F]{8}\n");
		EXPECT_TRUE(std::regex_search(text, first)) << text;
		EXPECT_NE(text.find("Pausing for debugger attachment.\n"), std::string::npos);
		EXPECT_NE(text.find("To disable this, remove the EFI variable "
				    "VORN_DEBUG-605DAB50-E046-4300-ABB6-3DD810DD8B23 .\n"),
			  std::string::npos)
			<< text;
		EXPECT_GE(fw::debug_spin_iterations(), 1u);
		expect_only_the_second_stage_pages();
	}
}

// The running system can create variables with the runtime-access bit: such a switch
// never pauses a boot.
TEST_F(StartupTest, DebugVariableWithTheRuntimeBitIsIgnored)
{
	for (UINT32 attrs : {7u, 6u}) {
		SCOPED_TRACE(attrs);
		restart();
		SetUp();
		fw::put_variable(u"VORN_DEBUG", VORN_LOCK_GUID, attrs, {1});
		EXPECT_EQ(run(), EFI_SUCCESS);
		EXPECT_EQ(fw::debug_spin_iterations(), 0u);
		EXPECT_EQ(fw::console_text().find("Pausing for debugger attachment."), std::string::npos);
		EXPECT_EQ(second_stage_runs, 1);
	}
	// Boot-service access alone (volatile, set by a boot component) still pauses.
	restart();
	SetUp();
	fw::put_variable(u"VORN_DEBUG", VORN_LOCK_GUID, 2, {1});
	EXPECT_EQ(run(), EFI_SUCCESS);
	EXPECT_GE(fw::debug_spin_iterations(), 1u);
}

TEST_F(StartupTest, ADebuggerClearingTheCounterEndsThePause)
{
	fw::put_variable(u"VORN_DEBUG", VORN_LOCK_GUID, 3, {1});
	fw::clear_debug_counter_after(7);
	EXPECT_EQ(run(), EFI_SUCCESS);
	EXPECT_EQ(fw::debug_spin_iterations(), 7u);
}

TEST_F(StartupTest, StoppingTheMachineShowsTheReasonWaitsAndShutsDown)
{
	struct Case {
		UINTN reason;
		EFI_STATUS status;
		const char *text;
	} cases[] = {
		// The status texts are gnu-efi's %r.
		{IMPORT_MOK_STATE, EFI_SECURITY_VIOLATION,
		 "Something has gone seriously wrong: import_mok_state() failed: Security Policy Violation\n"},
		{VORN_INIT, EFI_OUT_OF_RESOURCES,
		 "Something has gone seriously wrong: vorn_init() failed: Out of Resources\n"},
		{SBAT_IMPORT, EFI_INVALID_PARAMETER,
		 "Something has gone seriously wrong: import of SBAT data failed: Invalid Parameter\n"},
		{SBAT_SELF_CHECK, EFI_SECURITY_VIOLATION,
		 "Something has gone seriously wrong: SBAT self-check failed: Security Policy Violation\n"},
		{SET_SBAT, EFI_WRITE_PROTECTED,
		 "Something has gone seriously wrong: SbatLevel UEFI variable setting failed: Write Protected\n"},
	};
	for (const auto &c : cases) {
		restart();
		uint64_t before = fw::clock_us();
		bool shut_down = false;
		try {
			stop_machine(c.reason, c.status);
		} catch (const fw::ResetRequested &r) {
			shut_down = true;
			EXPECT_EQ(r.type, EfiResetShutdown);
			EXPECT_EQ(r.status, EFI_SECURITY_VIOLATION);
		}
		EXPECT_TRUE(shut_down);
		EXPECT_EQ(fw::console_text(), c.text);
		EXPECT_EQ(fw::clock_us() - before, 5000000u);
	}
}

// A bad key-state variable the store will not delete is reported and left: its data is
// not in force, and the boot goes on (stopping would stop every later boot too).
TEST_F(StartupTest, BadKeyStateThatCannotBeDeletedIsReportedAndTheBootGoesOn)
{
	secure_boot(true);
	// An unreadable "MokList" that the store refuses to delete.
	fw::put_variable(u"MokList", VORN_LOCK_GUID, 3, {});
	fw::fail_set_variable(u"MokList", VORN_LOCK_GUID, EFI_WRITE_PROTECTED);
	EXPECT_EQ(run(), EFI_SUCCESS);
	EXPECT_FALSE(fw::reset_requested());
	EXPECT_NE(fw::console_text().find("Failed to erase MokList\n"), std::string::npos) << fw::console_text();
	EXPECT_EQ(fw::console_text().find("Something has gone seriously wrong"), std::string::npos);
	EXPECT_EQ(second_stage_runs, 1);
}

TEST_F(StartupTest, OwnerSwitchedVerificationOffBootsInInsecureMode)
{
	fw::put_variable(u"SecureBoot", global_guid, 6, {1});
	fw::put_variable(u"SetupMode", global_guid, 6, {0});
	// No db entry allows the second stage; the machine owner's MokSBState turns
	// verification off.
	fw::put_variable(u"MokSBState", VORN_LOCK_GUID, 3, {1});
	uint64_t before = fw::clock_us();
	EXPECT_EQ(run(), EFI_SUCCESS);
	EXPECT_NE(fw::console_text().find("Booting in insecure mode\n"), std::string::npos) << fw::console_text();
	EXPECT_GE(fw::clock_us() - before, 2000000u);
	EXPECT_EQ(second_stage_runs, 1);
	EXPECT_EQ(mok_st.user_insecure_mode, 1);
}

TEST_F(StartupTest, VendorTableGivesTheTwoStretches)
{
	struct {
		cert_table_t table;
		uint8_t data[24];
	} section = {{8, 12, 16, 24}, {}};
	read_vendor_cert_table(&section.table, sizeof(section));
	auto *base = reinterpret_cast<UINT8 *>(&section);
	EXPECT_EQ(mok_st.vendor_null, base + 16);
	EXPECT_EQ(mok_st.vendor_null_size, 8u);
	EXPECT_EQ(mok_st.vendor_deauthorized_null, base + 24);
	EXPECT_EQ(mok_st.vendor_deauthorized_null_size, 12u);
}

TEST_F(StartupTest, VendorStretchOutsideItsSectionIsTakenAsEmpty)
{
	struct {
		cert_table_t table;
		uint8_t data[8];
	} section = {{9, 0xffffffff, 16, 0xfffffff0}, {}};
	read_vendor_cert_table(&section.table, sizeof(section));
	EXPECT_EQ(mok_st.vendor_null_size, 0u);
	EXPECT_EQ(mok_st.vendor_deauthorized_null_size, 0u);
}

TEST_F(StartupTest, BuiltInVendorTableIsEmptyByDefault)
{
	EXPECT_EQ(cert_table.authorized_size, 0u);
	EXPECT_EQ(cert_table.deauthorized_size, 0u);
	EXPECT_EQ(cert_table.authorized_offset, 16u);
	EXPECT_EQ(cert_table.deauthorized_offset, 16u);
	read_vendor_cert_table();
	EXPECT_EQ(mok_st.vendor_null, reinterpret_cast<const UINT8 *>(&cert_table) + 16);
}

// The line "VornVersion" must hold, from sources of their own: the version of the build
// settings, the revision in the identification text and the generation in the image's
// .sbat text.
std::string expected_boot_record()
{
	const std::string ident = vorn_version;
	const size_t commit = ident.find("$Commit: ") + 9;
	const builtin_data own = own_builtin_data();
	const std::string sbat(own.sbat, own.sbat_size);
	const size_t line = sbat.find("\nvorn,") + 6;
	const std::string generation = sbat.substr(line, sbat.find(',', line) - line);
	return std::string("vorn ") + VORN_VERSION_STRING + " " + ident.substr(commit, 40) + " sbat=" + generation +
	       "\n";
}

// Before the second stage runs, with Secure Boot on or off, vorn says which vorn it is
// in a volatile variable the running system can read; it is left for the running system.
TEST_F(StartupTest, PublishesWhichVornBootedBeforeTheSecondStage)
{
	const std::string want = expected_boot_record();
	ASSERT_TRUE(std::regex_match(want, std::regex("vorn [^ \n]+ [0-9a-f]{40} sbat=[1-9][0-9]*\n"))) << want;
	for (bool on : {true, false}) {
		SCOPED_TRACE(on ? "Secure Boot on" : "Secure Boot off");
		restart();
		SetUp();
		secure_boot(on);
		EXPECT_EQ(run(), EFI_SUCCESS);
		EXPECT_EQ(second_stage_runs, 1);
		ASSERT_TRUE(version_in_stage2.has_value()) << "not written before the second stage ran";
		EXPECT_EQ(version_in_stage2->attributes, 6u);
		EXPECT_EQ(std::string(version_in_stage2->data.begin(), version_in_stage2->data.end()), want);
		const fw::Variable *after = fw::find_variable(u"VornVersion", VORN_LOCK_GUID);
		ASSERT_NE(after, nullptr);
		EXPECT_EQ(after->attributes, 6u);
		EXPECT_EQ(fw::console_text(), "");
		expect_only_the_second_stage_pages();
	}
}

// Booted by PXE, vorn fetches its second stage from the boot server; the line is there
// before that one runs too.
TEST_F(StartupTest, PublishesWhichVornBootedBeforeAFetchedSecondStage)
{
	fw::net::PathBuilder path;
	path.pci(3, 0).mac({0x52, 0x54, 0, 0x12, 0x34, 0x56}).end();
	EFI_HANDLE nic = fw::net::add_device(path.bytes);
	fw::net::install_pxe(nic)->DhcpAck = fw::net::dhcpv4_packet({10, 0, 2, 2}, "efi/boot/vornx64.efi");
	fw::set_image_path(u"\\vornx64.efi", nic);
	fw::net::add_tftp_file("efi/boot/grubx64.efi", host_program::image(second_stage_entry));
	secure_boot(true);
	EXPECT_EQ(run(), EFI_SUCCESS);
	ASSERT_EQ(second_stage_runs, 1);
	bool fetched = false;
	for (const auto &call : fw::net::mtftp_calls())
		fetched |= call.filename == "efi/boot/grubx64.efi";
	EXPECT_TRUE(fetched) << "the second stage was not fetched by TFTP";
	ASSERT_TRUE(version_in_stage2.has_value());
	EXPECT_EQ(version_in_stage2->attributes, 6u);
	EXPECT_EQ(std::string(version_in_stage2->data.begin(), version_in_stage2->data.end()), expected_boot_record());
}

// A "VornVersion" that something before vorn left is never what the running system
// reads as vorn's: it is replaced, whatever its attributes, unless it cannot be deleted
// (an authenticated one), and then it is left and the boot goes on.
TEST_F(StartupTest, APlantedVersionVariableIsReplacedOrLeftWhenItCannotBe)
{
	const std::string want = expected_boot_record();
	struct Case {
		const char *what;
		UINT32 attributes;
		bool replaced;
	} cases[] = {
		{"volatile, runtime access", 6, true},
		{"non-volatile", 7, true},
		{"boot-service access only", 2, true},
		{"time-authenticated", 0x27, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		SetUp();
		secure_boot(true);
		const std::vector<uint8_t> planted = bytes("vorn 9.9 0000000000000000000000000000000000000000 sbat=99\n");
		fw::put_variable(u"VornVersion", VORN_LOCK_GUID, c.attributes, planted);
		EXPECT_EQ(run(), EFI_SUCCESS);
		EXPECT_EQ(second_stage_runs, 1);
		EXPECT_FALSE(fw::reset_requested());
		ASSERT_TRUE(version_in_stage2.has_value());
		EXPECT_EQ(version_in_stage2->attributes, c.replaced ? 6u : c.attributes);
		EXPECT_EQ(version_in_stage2->data, c.replaced ? bytes(want) : planted);
		EXPECT_EQ(fw::console_text(), "");
	}
}

// A store that refuses the write costs the running system the line, never the boot;
// with debug output on, the refusal is shown.
TEST_F(StartupTest, AVersionVariableTheStoreRefusesDoesNotStopTheBoot)
{
	for (EFI_STATUS refusal : {EFI_OUT_OF_RESOURCES, EFI_WRITE_PROTECTED, EFI_DEVICE_ERROR}) {
		SCOPED_TRACE(std::to_string(refusal & 0xff));
		restart();
		SetUp();
		secure_boot(true);
		fw::put_variable(u"VORN_VERBOSE", VORN_LOCK_GUID, 3, {1});
		fw::fail_set_variable(u"VornVersion", VORN_LOCK_GUID, refusal);
		EXPECT_EQ(run(), EFI_SUCCESS);
		EXPECT_EQ(second_stage_runs, 1);
		EXPECT_FALSE(fw::reset_requested());
		EXPECT_FALSE(version_in_stage2.has_value());
		EXPECT_NE(fw::console_text().find(":publish_vorn_version() could not publish VornVersion: "),
			  std::string::npos)
			<< fw::console_text();
		expect_only_the_second_stage_pages();
	}
}

TEST_F(StartupTest, IdentificationTextHasItsFourLines)
{
	std::regex ident("UEFI VORN\n"
			 "\\$Version: [^\n]+ \\$\n"
			 "\\$BuildMachine: [^\n]+ \\$\n"
			 "\\$Commit: [0-9a-f]{40} \\$\n");
	EXPECT_TRUE(std::regex_match(std::string(vorn_version), ident)) << vorn_version;
}

} // namespace
