// SPDX-License-Identifier: BSD-2-Clause
// The boot-service replacements against the stand-in's LoadImage, StartImage, Exit and
// ExitBootServices: which entries are hooked after each event, when vorn_lock is
// removed and put back, the halt of an unverified hand-over, and the tear-down and
// re-arming around Exit.

#include "tests/unit/fixture.h"

#include "vorn/hooks.h"
#include "vorn/policy.h"
#include "vorn/vorn.h"
#include "base/vorn_lock.h"
#include "vorn/trust.h"
#include "mok/mok.h"
#include "sbat/sbat.h"

#include <cstring>
#include <functional>

namespace {

const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;
UINT8 vendor_cert_stub[4] = {0x30, 0x82, 0, 0};

enum Hooked : unsigned { NONE = 0, LOAD = 1, START = 2, EBS = 4, EXIT = 8, ALL = 15 };

class HooksTest : public FirmwareTest {
protected:
	void SetUp() override
	{
		FirmwareTest::SetUp();
		startup_st.global_image_handle = fw::image_handle();
		startup_st.systab = fw::system_table();
	}
	void TearDown() override
	{
		vorn_fini();
		mok_st.vendor_null = nullptr;
		mok_st.vendor_null_size = 0;
		FirmwareTest::TearDown();
	}
	void secure_boot(bool on)
	{
		fw::put_variable(u"SecureBoot", global_guid, 6, {static_cast<uint8_t>(on)});
		fw::put_variable(u"SetupMode", global_guid, 6, {0});
	}
	void with_vendor_data(bool on)
	{
		mok_st.vendor_null = on ? vendor_cert_stub : nullptr;
		mok_st.vendor_null_size = on ? sizeof vendor_cert_stub : 0;
	}
	// A new machine for one case: the image's globals reset and bound to it, Secure Boot
	// on or off, the built-in vendor data there or not.
	void fresh_machine(bool secure, bool vendor)
	{
		restart();
		reset_vorn_globals();
		startup_st.global_image_handle = fw::image_handle();
		startup_st.systab = fw::system_table();
		secure_boot(secure);
		with_vendor_data(vendor);
	}
	// Which entries of the live table are ours; every other entry must be the
	// stand-in's own.
	unsigned hooked()
	{
		const EFI_BOOT_SERVICES &orig = fw::original_boot_services();
		EFI_BOOT_SERVICES *bs = fw::system_table()->BootServices;
		unsigned h = NONE;
		if (bs->LoadImage == load_image)
			h |= LOAD;
		else
			EXPECT_EQ(bs->LoadImage, orig.LoadImage);
		if (bs->StartImage == replacement_start_image)
			h |= START;
		else
			EXPECT_EQ(bs->StartImage, orig.StartImage);
		if (bs->ExitBootServices == exit_boot_services)
			h |= EBS;
		else
			EXPECT_EQ(bs->ExitBootServices, orig.ExitBootServices);
		if (bs->Exit == do_exit)
			h |= EXIT;
		EXPECT_EQ(BS, fw::system_table()->BootServices) << "BS not refreshed";
		return h;
	}
	bool protocol_installed() { return !fw::handles_with(VORN_LOCK_GUID).empty(); }
	EFI_HANDLE load()
	{
		EFI_HANDLE image = nullptr;
		static UINT8 source[16];
		EXPECT_EQ(BS->LoadImage(FALSE, fw::image_handle(), nullptr, source, sizeof source, &image), EFI_SUCCESS);
		return image;
	}
};

TEST_F(HooksTest, HookStateAfterEachEvent)
{
	struct Case {
		const char *what;
		bool secure, vendor;
		unsigned armed;
	};
	const Case cases[] = {
		{"secure mode with vendor data", true, true, ALL},
		{"secure mode without vendor data", true, false, EXIT},
		{"no secure mode, vendor data", false, true, EXIT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fresh_machine(c.secure, c.vendor);
		EXPECT_EQ(hooked(), NONE);
		policy_st.loader_is_participating = 1;
		ASSERT_EQ(vorn_init(), EFI_SUCCESS);
		EXPECT_EQ(hooked(), c.armed);
		EXPECT_TRUE(protocol_installed());
		if (c.armed & LOAD) {
			EXPECT_EQ(policy_st.loader_is_participating, 0u) << "cleared when the hooks go in";
			// LoadImage puts its hooks back after every call, failed or not.
			EFI_HANDLE image = load();
			EXPECT_EQ(hooks_st.last_loaded_image, image);
			EXPECT_EQ(hooked(), ALL);
			fw::set_load_image_status(EFI_NOT_FOUND);
			EFI_HANDLE none = nullptr;
			EXPECT_EQ(BS->LoadImage(FALSE, fw::image_handle(), nullptr, nullptr, 0, &none), EFI_NOT_FOUND);
			EXPECT_EQ(hooks_st.last_loaded_image, nullptr);
			EXPECT_EQ(hooked(), ALL);
			fw::set_load_image_status(EFI_SUCCESS);
		}
		vorn_fini();
		EXPECT_EQ(hooked(), NONE);
		EXPECT_FALSE(protocol_installed());
		// Unhooking twice changes nothing.
		unhook_system_services();
		unhook_exit();
		EXPECT_EQ(hooked(), NONE);
	}
}

TEST_F(HooksTest, StartingTheLoadedImageRemovesTheProtocolUnlessRetained)
{
	const UINT32 BS_ONLY = EFI_VARIABLE_BOOTSERVICE_ACCESS;
	const UINT32 BS_RT = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
	const UINT32 NV_BS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
	struct Case {
		const char *what;
		bool present;
		UINT32 attributes;
		std::vector<uint8_t> value;
		bool retained;
	};
	const Case cases[] = {
		{"no variable", false, 0, {}, false},
		{"volatile, boot-service, 01", true, BS_ONLY, {1}, true},
		{"volatile, runtime too, 01", true, BS_RT, {1}, true},
		{"non-volatile", true, NV_BS, {1}, false},
		{"value 0", true, BS_ONLY, {0}, false},
		{"two bytes", true, BS_ONLY, {1, 1}, false},
		{"runtime only", true, EFI_VARIABLE_RUNTIME_ACCESS, {1}, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fresh_machine(true, true);
		if (c.present)
			fw::put_variable(u"VornRetainProtocol", VORN_LOCK_GUID, c.attributes, c.value);
		ASSERT_EQ(vorn_init(), EFI_SUCCESS);
		EFI_HANDLE image = load();

		bool seen_protocol = false;
		unsigned seen_hooks = ALL;
		UINT32 seen_participating = 0;
		fw::on_start_image([&](EFI_HANDLE) {
			seen_protocol = protocol_installed();
			seen_hooks = hooked();
			seen_participating = policy_st.loader_is_participating;
			return EFI_SUCCESS;
		});
		EXPECT_EQ(BS->StartImage(image, nullptr, nullptr), EFI_SUCCESS);
		EXPECT_EQ(seen_protocol, c.retained);
		EXPECT_EQ(seen_hooks, EXIT) << "the payload runs with the firmware's own services";
		EXPECT_EQ(seen_participating, 1u);
		// A successful start leaves the three hooks out for good.
		EXPECT_EQ(hooked(), EXIT);
		EXPECT_EQ(protocol_installed(), c.retained);
		vorn_fini();
	}
}

TEST_F(HooksTest, FailedStartPutsProtocolAndHooksBack)
{
	secure_boot(true);
	with_vendor_data(true);
	ASSERT_EQ(vorn_init(), EFI_SUCCESS);
	EFI_HANDLE image = load();
	bool seen_protocol = true;
	fw::on_start_image([&](EFI_HANDLE) {
		seen_protocol = protocol_installed();
		return EFI_LOAD_ERROR;
	});
	EXPECT_EQ(BS->StartImage(image, nullptr, nullptr), EFI_LOAD_ERROR);
	EXPECT_FALSE(seen_protocol);
	EXPECT_TRUE(protocol_installed());
	EXPECT_EQ(hooked(), ALL);
	EXPECT_EQ(policy_st.loader_is_participating, 0u);
}

TEST_F(HooksTest, StartingAnotherImageChangesNeitherParticipationNorProtocol)
{
	secure_boot(true);
	with_vendor_data(true);
	ASSERT_EQ(vorn_init(), EFI_SUCCESS);
	load();
	EFI_HANDLE other = fw::add_image(u"\\other.efi");
	bool seen_protocol = false;
	fw::on_start_image([&](EFI_HANDLE) {
		seen_protocol = protocol_installed();
		return EFI_SUCCESS;
	});
	EXPECT_EQ(BS->StartImage(other, nullptr, nullptr), EFI_SUCCESS);
	EXPECT_TRUE(seen_protocol);
	EXPECT_EQ(policy_st.loader_is_participating, 0u);
	EXPECT_EQ(hooked(), EXIT) << "a successful start leaves the hooks out";

	ASSERT_EQ(vorn_init(), EFI_SUCCESS);
	EFI_HANDLE third = fw::add_image(u"\\third.efi");
	fw::on_start_image([&](EFI_HANDLE) { return EFI_ABORTED; });
	EXPECT_EQ(BS->StartImage(third, nullptr, nullptr), EFI_ABORTED);
	EXPECT_EQ(hooked(), ALL) << "a failed one puts them back";
	EXPECT_EQ(policy_st.loader_is_participating, 0u);
}

TEST_F(HooksTest, UnverifiedHandOverHaltsTheMachine)
{
	secure_boot(true);
	with_vendor_data(true);
	ASSERT_EQ(vorn_init(), EFI_SUCCESS);
	fw::clear_console_log();
	uint64_t before = fw::clock_us();
	try {
		BS->ExitBootServices(fw::image_handle(), fw::memory_map_key());
		ADD_FAILURE() << "ExitBootServices went on";
	} catch (const fw::ResetRequested &r) {
		EXPECT_EQ(r.type, EfiResetShutdown);
		EXPECT_EQ(r.status, EFI_SECURITY_VIOLATION);
	}
	EXPECT_EQ(fw::console_text(), "Bootloader has not verified loaded image.\nSystem is compromised.  halting.\n");
	EXPECT_GE(fw::clock_us() - before, 5000000u);
	EXPECT_FALSE(fw::boot_services_exited());
	EXPECT_TRUE(fw::exit_boot_services_calls().empty());
}

TEST_F(HooksTest, ExitBootServicesPassesForAParticipatingLoaderAndAfterAFailedKey)
{
	struct Case {
		const char *what;
		UINT32 participating;
		UINT32 method;
	};
	const Case cases[] = {
		{"vorn_verify was called", 1, METHOD_NONE},
		{"second stage allowed by its digest", 0, METHOD_HASH},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fresh_machine(true, true);
		ASSERT_EQ(vorn_init(), EFI_SUCCESS);
		policy_st.loader_is_participating = c.participating;
		trust_st.verification_method = c.method;
		// A stale key fails and leaves the hooks in place for the retry.
		UINTN stale = fw::memory_map_key() + 1;
		EXPECT_EQ(BS->ExitBootServices(fw::image_handle(), stale), EFI_INVALID_PARAMETER);
		EXPECT_EQ(hooked(), ALL);
		EXPECT_FALSE(fw::boot_services_exited());
		EXPECT_EQ(BS->ExitBootServices(fw::image_handle(), fw::memory_map_key()), EFI_SUCCESS);
		EXPECT_TRUE(fw::boot_services_exited());
		EXPECT_EQ(hooked(), EXIT);
		EXPECT_EQ(fw::exit_boot_services_calls().size(), 2u);
		trust_st.verification_method = METHOD_NONE;
	}
}

// What the firmware's Exit finds when the hook hands over: stands in front of the
// stand-in's own Exit, so that hook_exit saves it as the firmware's service.
struct ExitProbe {
	bool protocol = true;
	unsigned hooks = ALL;
	bool called = false;
};
ExitProbe exit_probe;
EFI_EXIT stand_in_exit = nullptr;

EFI_STATUS EFIAPI probing_exit(EFI_HANDLE image, EFI_STATUS status, UINTN size, CHAR16 *data)
{
	exit_probe.called = true;
	exit_probe.protocol = !fw::handles_with(VORN_LOCK_GUID).empty();
	EFI_BOOT_SERVICES *bs = fw::system_table()->BootServices;
	const EFI_BOOT_SERVICES &orig = fw::original_boot_services();
	exit_probe.hooks =
		(bs->LoadImage != orig.LoadImage ? int(LOAD) : 0) | (bs->StartImage != orig.StartImage ? int(START) : 0) |
		(bs->ExitBootServices != orig.ExitBootServices ? int(EBS) : 0) | (bs->Exit == do_exit ? int(EXIT) : 0);
	return stand_in_exit(image, status, size, data);
}

TEST_F(HooksTest, ExitTearsTheEnvironmentDownFirstAndAFailedExitReArmsIt)
{
	for (EFI_STATUS answer : {EFI_STATUS{EFI_SUCCESS}, EFI_STATUS{EFI_INVALID_PARAMETER}}) {
		SCOPED_TRACE(answer);
		fresh_machine(true, true);
		stand_in_exit = fw::system_table()->BootServices->Exit;
		fw::system_table()->BootServices->Exit = probing_exit;
		exit_probe = {};
		ASSERT_EQ(vorn_init(), EFI_SUCCESS);
		fw::set_exit_status(answer);

		EFI_HANDLE image = load();
		EFI_STATUS started = EFI_NOT_STARTED;
		fw::on_start_image([&](EFI_HANDLE h) {
			// The payload gives up: its Exit reaches our replacement first.
			return BS->Exit(h, EFI_ABORTED, 0, nullptr);
		});
		started = BS->StartImage(image, nullptr, nullptr);
		EXPECT_TRUE(exit_probe.called);
		EXPECT_FALSE(exit_probe.protocol) << "vorn_lock still installed when the firmware unwinds";
		EXPECT_EQ(exit_probe.hooks, NONE) << "an entry still hooked when the firmware unwinds";
		if (answer == EFI_SUCCESS) {
			// Exit unwound StartImage with the payload's status: to the StartImage
			// replacement a failed start, after which it puts back what it removed.
			EXPECT_EQ(started, EFI_ABORTED);
			EXPECT_EQ(hooked(), LOAD | START | EBS);
		} else {
			// The failed Exit re-armed everything, Exit hook included.
			EXPECT_EQ(started, answer);
			EXPECT_EQ(hooked(), ALL);
		}
		EXPECT_TRUE(protocol_installed());
		vorn_fini();
		fw::system_table()->BootServices->Exit = stand_in_exit;
	}
}

// A second stage may change the Secure Boot state (delete PK, enter setup mode, have
// the owner's state switch verification off) before it returns or calls Exit: the
// entries hooked are put back all the same, so none points into a vorn about to go.
TEST_F(HooksTest, ChangedSecureBootStateStillUnhooksEverything)
{
	struct Case {
		const char *what;
		std::function<void()> change;
	};
	const Case cases[] = {
		{"Secure Boot off", [] { fw::put_variable(u"SecureBoot", global_guid, 6, {0}); }},
		{"Secure Boot variable gone", [] { fw::put_variable(u"SecureBoot", global_guid, 6, {}); }},
		{"setup mode", [] { fw::put_variable(u"SetupMode", global_guid, 6, {1}); }},
		{"insecure mode", [] { mok_st.user_insecure_mode = 1; }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Returned from the second stage: start-up's vorn_fini.
		fresh_machine(true, true);
		ASSERT_EQ(vorn_init(), EFI_SUCCESS);
		ASSERT_EQ(hooked(), ALL);
		c.change();
		ASSERT_FALSE(secure_mode());
		vorn_fini();
		EXPECT_EQ(hooked(), NONE);
		EXPECT_FALSE(protocol_installed());

		// The second stage's Exit: the firmware's Exit meets no hooked entry.
		fresh_machine(true, true);
		stand_in_exit = fw::system_table()->BootServices->Exit;
		fw::system_table()->BootServices->Exit = probing_exit;
		exit_probe = {};
		ASSERT_EQ(vorn_init(), EFI_SUCCESS);
		c.change();
		try {
			(void)BS->Exit(fw::image_handle(), EFI_SUCCESS, 0, nullptr);
			ADD_FAILURE() << "Exit returned";
		} catch (const fw::ImageExited &) {
			// The firmware unwound vorn itself, as it does on a machine.
		}
		EXPECT_TRUE(exit_probe.called);
		EXPECT_EQ(exit_probe.hooks, NONE) << "an entry still hooked when the firmware unwinds";
		vorn_fini();
		fw::system_table()->BootServices->Exit = stand_in_exit;
	}
}

} // namespace

namespace {

// The level in force outlives every failed Exit: a second stage that provokes one
// (Exit with a null handle, say) must not switch revocation off for what it loads next.
TEST_F(HooksTest, FailedExitKeepsTheSbatLevelInForce)
{
	secure_boot(true);
	with_vendor_data(true);
	std::string level = "sbat,1,2021030218\ncomponent,2\n";
	ASSERT_EQ(parse_sbat_var(&sbat_st.sbat_var, level.c_str()), EFI_SUCCESS);
	auto revoked = [] {
		std::string text = "sbat,1,SBAT Version,sbat,1,-\ncomponent,1,vendor,package,1,-\n";
		return verify_sbat_section(text.data(), text.size());
	};
	ASSERT_EQ(revoked(), EFI_SECURITY_VIOLATION);
	ASSERT_EQ(vorn_init(), EFI_SUCCESS);
	fw::set_exit_status(EFI_INVALID_PARAMETER);
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE(round);
		EXPECT_EQ(BS->Exit(nullptr, EFI_ABORTED, 0, nullptr), EFI_INVALID_PARAMETER);
		EXPECT_EQ(hooked(), ALL);
		EXPECT_EQ(revoked(), EFI_SECURITY_VIOLATION) << "the level was dropped by the failed Exit";
	}
	cleanup_sbat_var(&sbat_st.sbat_var);
}

// A failed Exit whose re-arming fails too stops the machine: nothing may go on with
// the environment half torn down.
TEST_F(HooksTest, ExitThatCannotReArmStopsTheMachine)
{
	secure_boot(true);
	with_vendor_data(true);
	ASSERT_EQ(vorn_init(), EFI_SUCCESS);
	fw::set_exit_status(EFI_INVALID_PARAMETER);
	fw::clear_console_log();
	// A handle without a loaded-image record: vorn_init cannot choose the second stage
	// again.
	startup_st.global_image_handle = fw::new_handle();
	try {
		BS->Exit(fw::image_handle(), EFI_ABORTED, 0, nullptr);
		ADD_FAILURE() << "Exit returned";
	} catch (const fw::ResetRequested &r) {
		EXPECT_EQ(r.type, EfiResetShutdown);
		EXPECT_EQ(r.status, EFI_SECURITY_VIOLATION);
	}
	std::string console = fw::console_text();
	EXPECT_NE(console.find("Something has gone seriously wrong: Unsupported\n"), std::string::npos) << console;
	EXPECT_NE(console.find("vorn cannot continue, sorry.\n"), std::string::npos) << console;
}

} // namespace
