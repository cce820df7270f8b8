// SPDX-License-Identifier: BSD-2-Clause
// Which SbatLevel a boot writes, and when an existing level is kept.

#include "tests/unit/fixture.h"

#include "lib/console.h"
#include "lib/errlog.h"
#include "sbat/sbat.h"
#include "sbat/sbat_level.h"
#include "base/vorn_lock.h"
#include "vorn/policy.h"

#include <cstring>

namespace {

const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;
const std::string automatic = "sbat,1,2023012900\nvorn,2\ngrub,3\ngrub.debian,4\n";
const std::string latest = "sbat,1,2024010900\nvorn,4\ngrub,3\ngrub.debian,4\n";
const std::string base = "sbat,1,2021030218\n";

class SbatLevelTest : public FirmwareTest {
protected:
	void SetUp() override
	{
		FirmwareTest::SetUp();
		sbat_level_st.sbat_policy = POLICY_NOTREAD;
	}
	void TearDown() override
	{
		release_held_level();
		FirmwareTest::TearDown();
	}
	void release_held_level()
	{
		cleanup_sbat_var(&sbat_st.sbat_var);
		if (sbat_level_st.unsaved_level)
			FreePool(sbat_level_st.unsaved_level);
		sbat_level_st.unsaved_level = nullptr;
	}
	void secure_boot(bool on)
	{
		fw::put_variable(u"SecureBoot", global_guid, 6, {static_cast<uint8_t>(on)});
		fw::put_variable(u"SetupMode", global_guid, 6, {0});
	}
	void level(const std::string &text, UINT32 attrs = 3)
	{
		fw::put_variable(u"SbatLevel", VORN_LOCK_GUID, attrs, bytes(text));
	}
	std::string level_now()
	{
		const fw::Variable *v = fw::find_variable(u"SbatLevel", VORN_LOCK_GUID);
		return v ? std::string(v->data.begin(), v->data.end()) : "<absent>";
	}
	UINT32 attributes_now() // 0 when absent
	{
		const fw::Variable *v = fw::find_variable(u"SbatLevel", VORN_LOCK_GUID);
		return v ? v->attributes : 0;
	}
	// Start-up's update with the built-in levels.
	EFI_STATUS apply()
	{
		return set_sbat_uefi_variable(sbat_var_builtin_automatic(), sbat_var_builtin_latest(), secure_mode);
	}
};

TEST_F(SbatLevelTest, BuiltInTextsAreTheSectionsTwoLevels)
{
	EXPECT_EQ(sbat_var_payload_header.previous, 8u);
	EXPECT_EQ(sbat_var_payload_header.latest, 0x37u);
	EXPECT_EQ(std::string(sbat_var_builtin_automatic()), automatic);
	EXPECT_EQ(std::string(sbat_var_builtin_latest()), latest);
}

TEST_F(SbatLevelTest, FirstSecureBootWritesTheAutomaticLevelWithoutTheGuard)
{
	secure_boot(true);
	EXPECT_EQ(apply(), EFI_SUCCESS);
	EXPECT_EQ(level_now(), automatic);
	EXPECT_EQ(fw::find_variable(u"SbatLevel", VORN_LOCK_GUID)->attributes, 3u);
	expect_no_leaks();
}

TEST_F(SbatLevelTest, BaseLevelIsUpgradedThenPreserved)
{
	secure_boot(true);
	level(base);
	EXPECT_EQ(apply(), EFI_SUCCESS);
	EXPECT_EQ(level_now(), automatic);
	cleanup_sbat_var(&sbat_st.sbat_var);
	EXPECT_EQ(apply(), EFI_SUCCESS);
	EXPECT_EQ(level_now(), automatic);
	expect_no_leaks();
}

TEST_F(SbatLevelTest, NewerLevelIsKept)
{
	secure_boot(true);
	level(latest);
	EXPECT_EQ(apply(), EFI_SUCCESS);
	EXPECT_EQ(level_now(), latest) << "the automatic level is older";
	EXPECT_TRUE(list_empty(&sbat_st.sbat_var.entries)) << "a preserved level is not reparsed";
}

TEST_F(SbatLevelTest, WithoutSecureBootEveryStartResetsToTheBaseLevel)
{
	secure_boot(false);
	level(latest);
	EXPECT_EQ(apply(), EFI_SUCCESS);
	EXPECT_EQ(level_now(), base);
}

TEST_F(SbatLevelTest, PolicyLatestIsAppliedOnceAndDeleted)
{
	secure_boot(true);
	level(automatic);
	fw::put_variable(u"SbatPolicy", VORN_LOCK_GUID, 3, {POLICY_LATEST});
	EXPECT_EQ(apply(), EFI_SUCCESS);
	EXPECT_EQ(level_now(), latest);
	EXPECT_EQ(fw::find_variable(u"SbatPolicy", VORN_LOCK_GUID), nullptr);
}

TEST_F(SbatLevelTest, PolicyResetIsRefusedUnderSecureBoot)
{
	secure_boot(true);
	level(latest);
	fw::put_variable(u"SbatPolicy", VORN_LOCK_GUID, 3, {POLICY_RESET});
	EXPECT_EQ(apply(), EFI_SUCCESS);
	EXPECT_NE(fw::console_text().find("Cannot reset SBAT policy: Secure Boot is enabled.\n"), std::string::npos);
	EXPECT_EQ(level_now(), latest) << "behaves as automatic";
}

TEST_F(SbatLevelTest, PolicyResetWithoutSecureBootWritesTheBaseOverANewerLevel)
{
	secure_boot(false);
	level(latest);
	fw::put_variable(u"SbatPolicy", VORN_LOCK_GUID, 3, {POLICY_RESET});
	EXPECT_EQ(apply(), EFI_SUCCESS);
	EXPECT_EQ(level_now(), base);
}

TEST_F(SbatLevelTest, InvalidPolicyShowsTheErrorBoxAndFallsBackToTheDefault)
{
	secure_boot(true);
	fw::put_variable(u"SbatPolicy", VORN_LOCK_GUID, 3, {9});
	fw::push_key({0, u'\r', 0}); // dismiss the error box
	EXPECT_EQ(apply(), EFI_SUCCESS);
	std::string screen;
	for (INT32 row = 0; row < 25; row++)
		screen += fw::utf8(fw::screen_row(row)) + "\n";
	EXPECT_NE(screen.find("SBAT policy state %llu is invalid"), std::string::npos) << screen;
	EXPECT_EQ(level_now(), automatic);
}

// A policy the store will not delete is there at every start: each boot reports it on
// one line and goes on, without a box that waits (an invalid value's box counts down
// and closes by itself).
TEST_F(SbatLevelTest, UndeletablePolicyIsReportedInALineAndTheBootGoesOn)
{
	constexpr UINT32 TIME_AUTH = 0x27; // NV, BS, RT, time-based authenticated writes
	struct Case {
		const char *name;
		UINT32 attributes;
		uint8_t value;
		EFI_STATUS refused; // the store's own answer unless 0
		std::string line;
		std::string level;
		uint64_t waited_us;
	};
	const Case cases[] = {
		{"latest, time-authenticated", TIME_AUTH, POLICY_LATEST, 0,
		 "Could not reset SBAT Policy: Security Policy Violation\n", latest, 0},
		{"latest, delete refused as write-protected", 3, POLICY_LATEST, EFI_WRITE_PROTECTED,
		 "Could not reset SBAT Policy: Write Protected\n", latest, 0},
		{"automatic, time-authenticated", TIME_AUTH, POLICY_AUTOMATIC, 0,
		 "Could not reset SBAT Policy: Security Policy Violation\n", automatic, 0},
		{"an invalid value, time-authenticated", TIME_AUTH, 9, 0,
		 "Could not reset SBAT Policy: Security Policy Violation\n", automatic,
		 uint64_t{CONSOLE_BOX_TIMEOUT} * 1000000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		secure_boot(true);
		level(base);
		fw::put_variable(u"SbatPolicy", VORN_LOCK_GUID, c.attributes, {c.value});
		if (c.refused)
			fw::fail_set_variable(u"SbatPolicy", VORN_LOCK_GUID, c.refused);
		for (int boot = 0; boot < 2; boot++) {
			SCOPED_TRACE("boot " + std::to_string(boot));
			sbat_level_st.sbat_policy = POLICY_NOTREAD;
			cleanup_sbat_var(&sbat_st.sbat_var);
			fw::clear_console_log();
			const uint64_t t0 = fw::clock_us();
			EXPECT_EQ(apply(), EFI_SUCCESS); // nobody presses a key
			EXPECT_EQ(fw::clock_us() - t0, c.waited_us);
			EXPECT_NE(fw::console_text().find(c.line), std::string::npos) << fw::console_text();
			EXPECT_NE(fw::find_variable(u"SbatPolicy", VORN_LOCK_GUID), nullptr);
			EXPECT_EQ(level_now(), c.level);
		}
		release_held_level();
	}
}

TEST_F(SbatLevelTest, RuntimeAccessibleLevelIsReplaced)
{
	secure_boot(true);
	level(latest, 7);
	EXPECT_EQ(apply(), EFI_SUCCESS);
	EXPECT_EQ(level_now(), automatic);
	EXPECT_EQ(fw::find_variable(u"SbatLevel", VORN_LOCK_GUID)->attributes, 3u);
}

TEST_F(SbatLevelTest, SelfRevokingCandidateIsNotWritten)
{
	secure_boot(true);
	level(base);
	fw::push_key({0, u' ', 0}); // cut the 10-second notice short
	const std::string revoking = "sbat,1,2030010100\nvorn,5\n";
	EXPECT_EQ(set_sbat_uefi_variable(revoking.c_str(), revoking.c_str(), secure_mode), EFI_SECURITY_VIOLATION);
	EXPECT_EQ(level_now(), base);
}

// The level in force is replaced only by a candidate that is applied: one that does
// not parse, that would revoke vorn itself, or that is older than the stored level
// leaves the old level in force whole, so an image it revokes stays refused.
TEST_F(SbatLevelTest, FailedUpdateLeavesTheLevelInForceWhole)
{
	const std::string in_force = "sbat,1,2023012900\nvorn,2\ngrub,3\n";
	char grub2[] = "grub,2,v,grub,2,u\n";
	auto section_passes = [&] { return verify_sbat_section(grub2, sizeof(grub2) - 1) == EFI_SUCCESS; };
	struct Case {
		const char *what;
		std::string candidate;
		EFI_STATUS status;
		bool stored_in_force; // else the base level is stored
	};
	const Case cases[] = {
		{"a line without a comma", "sbat,1,2024010100\nvorn,2\nnocomma\n", EFI_INVALID_PARAMETER, false},
		{"self-revoking, no grub record", "sbat,1,2030010100\nvorn,5\n", EFI_SECURITY_VIOLATION, false},
		// A newer candidate whose write fails is in force itself (RefusedWrite... below);
		// an older one is not applied at all.
		{"older than the stored level", "sbat,1,2020010100\nvorn,2\n", EFI_SUCCESS, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		cleanup_sbat_var(&sbat_st.sbat_var);
		secure_boot(true);
		level(c.stored_in_force ? in_force : base);
		ASSERT_EQ(parse_sbat_var(&sbat_st.sbat_var, in_force.c_str()), EFI_SUCCESS);
		ASSERT_FALSE(section_passes()) << "grub,2 is revoked by the level in force";
		// Nothing of these may reach the store.
		fw::fail_set_variable(u"SbatLevel", VORN_LOCK_GUID, EFI_WRITE_PROTECTED);
		fw::push_key({0, u' ', 0}); // cut the self-revocation notice short
		EXPECT_EQ(set_sbat_uefi_variable(c.candidate.c_str(), c.candidate.c_str(), secure_mode), c.status);
		fw::fail_set_variable(u"SbatLevel", VORN_LOCK_GUID, EFI_SUCCESS);
		EXPECT_FALSE(section_passes()) << "the level in force was lost";
		size_t entries = 0;
		list_for_each_safe(pos, next, &sbat_st.sbat_var.entries) entries++;
		EXPECT_EQ(entries, 3u);
	}

	// A successful update puts the written level in force at once.
	cleanup_sbat_var(&sbat_st.sbat_var);
	level(base);
	ASSERT_EQ(parse_sbat_var(&sbat_st.sbat_var, in_force.c_str()), EFI_SUCCESS);
	const std::string lower = "sbat,1,2024010100\nvorn,2\ngrub,2\n";
	EXPECT_EQ(set_sbat_uefi_variable(lower.c_str(), lower.c_str(), secure_mode), EFI_SUCCESS);
	EXPECT_EQ(level_now(), lower);
	EXPECT_TRUE(section_passes());
	cleanup_sbat_var(&sbat_st.sbat_var);
	ClearErrors(); // the refusals above went to the error log
	expect_no_leaks();
}

// The stored level is replaced by one SetVariable, which the firmware's store carries
// out whole or not at all; only a level stored with other attributes (which the
// firmware would not overwrite) is deleted first. A power cut before any of the writes
// leaves the old level or the new one, never none.
TEST_F(SbatLevelTest, PowerCutAtAnyWriteLeavesTheOldOrTheNewLevel)
{
	struct Case {
		const char *what;
		std::string stored;
		UINT32 attributes;
		uint64_t writes; // SetVariable calls of an uncut update
		bool old_may_vanish;
	};
	const Case cases[] = {
		{"attributes as written", base, 3, 1, false},
		// The firmware refuses a write with other attributes: this level goes first.
		{"runtime access", latest, 7, 2, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		reset_vorn_globals();
		secure_boot(true);
		level(c.stored, c.attributes);
		uint64_t before = fw::set_variable_calls();
		ASSERT_EQ(apply(), EFI_SUCCESS);
		EXPECT_EQ(fw::set_variable_calls() - before, c.writes);
		EXPECT_EQ(level_now(), automatic);
		for (uint64_t cut = 1; cut <= c.writes; cut++) {
			SCOPED_TRACE("cut before write " + std::to_string(cut));
			restart();
			reset_vorn_globals();
			secure_boot(true);
			level(c.stored, c.attributes);
			fw::fail_set_variables_from(cut, EFI_DEVICE_ERROR);
			EXPECT_EQ(apply(), EFI_DEVICE_ERROR);
			fw::fail_set_variables_from(0, EFI_SUCCESS);
			std::string now = level_now();
			if (!c.old_may_vanish || cut == 1) {
				EXPECT_EQ(now, c.stored);
			}
			// The level this boot applies is in force whatever the store kept.
			ASSERT_NE(sbat_level_st.unsaved_level, nullptr);
			EXPECT_EQ(std::string(sbat_level_st.unsaved_level), automatic);
			// The next boot, with the same built-in level, completes the update.
			release_held_level();
			reset_vorn_globals();
			secure_boot(true);
			EXPECT_EQ(apply(), EFI_SUCCESS);
			EXPECT_EQ(level_now(), automatic);
			EXPECT_EQ(attributes_now(), 3u);
			EXPECT_EQ(sbat_level_st.unsaved_level, nullptr);
		}
	}
}

// A store that refuses the higher level (full, write-protected, failing) keeps the old
// level as it was, and the higher level is in force for this boot anyway: the checks
// use it, and a later update in the same boot is compared with it, not with the
// stored one.
TEST_F(SbatLevelTest, RefusedWriteKeepsTheStoredLevelAndTheHigherOneInForce)
{
	char grub2[] = "grub,2,v,grub,2,u\n"; // revoked by the automatic level (grub,3), not by the base
	struct Case {
		const char *what;
		EFI_STATUS status;
		bool full_store;
		bool stored;
	};
	const Case cases[] = {
		{"store too full for the longer text", EFI_OUT_OF_RESOURCES, true, true},
		{"store full, no level stored yet", EFI_OUT_OF_RESOURCES, true, false},
		{"write-protected", EFI_WRITE_PROTECTED, false, true},
		{"device error", EFI_DEVICE_ERROR, false, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		reset_vorn_globals();
		secure_boot(true);
		if (c.stored)
			level(base);
		if (c.full_store) // room for the name and the base level's 18 bytes, not for 47
			fw::set_variable_limits(sizeof(u"SbatLevel") + base.size() + 4, 1024);
		else
			fw::fail_set_variable(u"SbatLevel", VORN_LOCK_GUID, c.status);
		EXPECT_EQ(apply(), c.status);
		EXPECT_EQ(level_now(), c.stored ? base : "<absent>");
		EXPECT_EQ(attributes_now(), c.stored ? 3u : 0u);
		ASSERT_NE(sbat_level_st.unsaved_level, nullptr);
		EXPECT_EQ(std::string(sbat_level_st.unsaved_level), automatic);
		EXPECT_EQ(verify_sbat_section(grub2, sizeof(grub2) - 1), EFI_SECURITY_VIOLATION);

		// An add-on's level between the stored one and the one in force lowers nothing.
		const std::string between = "sbat,1,2022010100\nvorn,2\n";
		EXPECT_EQ(set_sbat_uefi_variable(between.c_str(), between.c_str(), secure_mode), EFI_SUCCESS);
		EXPECT_EQ(level_now(), c.stored ? base : "<absent>");
		EXPECT_EQ(std::string(sbat_level_st.unsaved_level), automatic);
		EXPECT_EQ(verify_sbat_section(grub2, sizeof(grub2) - 1), EFI_SECURITY_VIOLATION);

		// A still newer one that the store takes is stored and in force, and the held
		// level is dropped.
		fw::fail_set_variable(u"SbatLevel", VORN_LOCK_GUID, EFI_SUCCESS);
		fw::set_variable_limits(64 * 1024, 32 * 1024);
		EXPECT_EQ(set_sbat_uefi_variable(latest.c_str(), latest.c_str(), secure_mode), EFI_SUCCESS);
		EXPECT_EQ(level_now(), latest);
		EXPECT_EQ(sbat_level_st.unsaved_level, nullptr);
		EXPECT_EQ(verify_sbat_section(grub2, sizeof(grub2) - 1), EFI_SECURITY_VIOLATION);
		release_held_level();
		ClearErrors();
		expect_no_leaks();
	}
}

// Allocation failures on the way of a refused write release what they took, and the
// level in force is then the one it was (never a half-built one).
TEST_F(SbatLevelTest, RefusedWriteUnderAllocationFailuresLeaksNothing)
{
	uint64_t allocations = 0;
	for (uint64_t nth = 0; nth <= allocations; nth++) {
		SCOPED_TRACE("allocation " + std::to_string(nth));
		restart();
		reset_vorn_globals();
		secure_boot(true);
		level(base);
		fw::fail_set_variable(u"SbatLevel", VORN_LOCK_GUID, EFI_WRITE_PROTECTED);
		uint64_t before = fw::allocation_count();
		if (nth) // the first round counts the allocations of the path
			fw::fail_allocation(nth);
		EFI_STATUS status = apply();
		fw::stop_failing_allocations();
		if (!nth)
			allocations = fw::allocation_count() - before;
		EXPECT_TRUE(EFI_ERROR(status));
		EXPECT_EQ(level_now(), base);
		if (sbat_level_st.unsaved_level) {
			EXPECT_EQ(std::string(sbat_level_st.unsaved_level), automatic);
			EXPECT_FALSE(list_empty(&sbat_st.sbat_var.entries));
		} else {
			EXPECT_TRUE(list_empty(&sbat_st.sbat_var.entries));
		}
		release_held_level();
		ClearErrors();
		expect_no_leaks();
	}
}

// Our own memory shortage while reading the stored level says nothing about it: a
// newer stored level is never overwritten because it could not be read, whichever
// allocation fails.
TEST_F(SbatLevelTest, AllocationFailureNeverLowersTheStoredLevel)
{
	uint64_t allocations = 0;
	for (uint64_t nth = 0; nth <= allocations; nth++) {
		SCOPED_TRACE("allocation " + std::to_string(nth));
		restart();
		reset_vorn_globals();
		secure_boot(true);
		level(latest);
		uint64_t before = fw::allocation_count();
		if (nth)
			fw::fail_allocation(nth);
		(void)apply();
		fw::stop_failing_allocations();
		if (!nth)
			allocations = fw::allocation_count() - before;
		EXPECT_EQ(level_now(), latest);
		release_held_level();
		ClearErrors();
		expect_no_leaks();
	}
}

TEST_F(SbatLevelTest, FailedWriteIsReported)
{
	secure_boot(true);
	fw::fail_set_variable(u"SbatLevel", VORN_LOCK_GUID, EFI_WRITE_PROTECTED);
	EXPECT_EQ(apply(), EFI_WRITE_PROTECTED);
	// The level is held for the boot (its text and its list); nothing else is left.
	ASSERT_NE(sbat_level_st.unsaved_level, nullptr);
	release_held_level();
	expect_no_leaks();
}

struct PreserveCase {
	const char *what;
	std::string current;
	UINT32 attributes;
	std::string candidate;
	bool preserved;
};

TEST_F(SbatLevelTest, PreserveRules)
{
	const PreserveCase cases[] = {
		{"same text", latest, 3, latest, true},
		{"older candidate", latest, 3, automatic, true},
		{"newer candidate", automatic, 3, latest, false},
		{"authenticated-write bit ignored", latest, 0x23, automatic, true},
		{"runtime access", latest, 7, automatic, false},
		{"too short", "sbat,1,20\n", 3, automatic, false},
		{"not sbat", "xbat,1,2099010100\n", 3, automatic, false},
		{"longer generation wins", "sbat,10,2000010100\n", 3, "sbat,9,2024010900\n", true},
		{"higher generation wins", "sbat,3,2000010100\n", 3, "sbat,2,2024010900\n", true},
		{"lower generation, later date", "sbat,1,2025010100\n", 3, "sbat,2,2024010900\n", true},
		{"lower generation, earlier date", "sbat,1,2020010100\n", 3, "sbat,2,2024010900\n", false},
		{"no second comma", "sbat,1_____________\n", 3, automatic, true},
	};
	for (const auto &c : cases) {
		// Exactly sized, so that an over-read shows under the address sanitizer.
		std::vector<UINT8> data(c.current.begin(), c.current.end());
		EXPECT_EQ(preserve_sbat_uefi_variable(data.data(), data.size(), c.attributes, c.candidate.c_str()), c.preserved)
			<< c.what;
	}
}

TEST_F(SbatLevelTest, NthField)
{
	const char text[] = "a,bb,ccc";
	EXPECT_EQ(nth_sbat_field(text, sizeof(text), 0), text);
	EXPECT_EQ(nth_sbat_field(text, sizeof(text), 1), text + 2);
	EXPECT_EQ(nth_sbat_field(text, sizeof(text), 2), text + 5);
	EXPECT_EQ(nth_sbat_field(text, sizeof(text), 3), text + 8) << "stops at the NUL";
	EXPECT_EQ(nth_sbat_field(text, 3, 2), text + 3) << "stops at the limit";
}

} // namespace
