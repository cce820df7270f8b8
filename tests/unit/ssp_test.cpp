// SPDX-License-Identifier: BSD-2-Clause
// The SkuSiPolicy variables: version comparison, the SSPPolicy choices, preserving a
// present higher version, and the reset with and without Secure Boot.

#include "tests/unit/fixture.h"

#include "lib/console.h"
#include "sbat/ssp.h"
#include "base/vorn_lock.h"
#include "vorn/policy.h"

#include <optional>

namespace {

const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;

std::vector<uint8_t> ver(uint16_t major, uint16_t minor, uint16_t rev, uint16_t build)
{
	std::vector<uint8_t> v;
	for (uint16_t x : {major, minor, rev, build}) {
		v.push_back(static_cast<uint8_t>(x));
		v.push_back(static_cast<uint8_t>(x >> 8));
	}
	return v;
}

std::vector<uint8_t> signers(uint8_t fill) { return std::vector<uint8_t>(SSPSIG_SIZE, fill); }

class SspTest : public FirmwareTest {
protected:
	std::vector<uint8_t> latest_ver = ver(2, 0, 0, 2), latest_sig = signers(0xa5);
	std::vector<uint8_t> auto_ver = ver(1, 0, 0, 0), auto_sig = signers(0x5a);

	void secure_boot(bool on)
	{
		fw::put_variable(u"SecureBoot", global_guid, 6, {static_cast<uint8_t>(on)});
		fw::put_variable(u"SetupMode", global_guid, 6, {0});
	}
	void policy(uint8_t p) { fw::put_variable(u"SSPPolicy", VORN_LOCK_GUID, 7, {p}); }
	const fw::Variable *version_var()
	{
		return fw::find_variable(u"SkuSiPolicyVersion", SECUREBOOT_EFI_NAMESPACE_GUID);
	}
	const fw::Variable *signers_var()
	{
		return fw::find_variable(u"SkuSiPolicyUpdateSigners", SECUREBOOT_EFI_NAMESPACE_GUID);
	}
	void pair(const std::optional<std::vector<uint8_t>> &version, const std::optional<std::vector<uint8_t>> &sig,
		  UINT32 version_attrs = 3, UINT32 sig_attrs = 3)
	{
		if (version)
			fw::put_variable(u"SkuSiPolicyVersion", SECUREBOOT_EFI_NAMESPACE_GUID, version_attrs, *version);
		if (sig)
			fw::put_variable(u"SkuSiPolicyUpdateSigners", SECUREBOOT_EFI_NAMESPACE_GUID, sig_attrs, *sig);
	}
	// The pair as stored: data and attributes of each, nothing for an absent one.
	using stored_pair = std::pair<std::optional<fw::Variable>, std::optional<fw::Variable>>;
	stored_pair pair_now()
	{
		auto copy = [](const fw::Variable *v) { return v ? std::optional<fw::Variable>(*v) : std::nullopt; };
		return {copy(version_var()), copy(signers_var())};
	}
	// Both variables there as vorn writes them, with this data.
	void expect_whole(const std::vector<uint8_t> &version, const std::vector<uint8_t> &sig)
	{
		ASSERT_NE(version_var(), nullptr);
		ASSERT_NE(signers_var(), nullptr);
		EXPECT_EQ(version_var()->data, version);
		EXPECT_EQ(signers_var()->data, sig);
		EXPECT_EQ(version_var()->attributes, 3u);
		EXPECT_EQ(signers_var()->attributes, 3u);
	}
	// A new boot on the same store: the one-shot policy is read afresh.
	void next_boot(std::optional<uint8_t> p)
	{
		ssp_st.ssp_policy = 0xff;
		if (p)
			policy(*p);
	}
	EFI_STATUS apply(bool with_automatic = false)
	{
		return set_ssp_uefi_variable(with_automatic ? auto_ver.data() : nullptr,
					     with_automatic ? auto_sig.data() : nullptr, latest_ver.data(),
					     latest_sig.data(), secure_mode);
	}
};

TEST_F(SspTest, VersionsCompareFieldByFieldFromMajorDown)
{
	struct Case {
		std::vector<uint8_t> a, b;
		int order; // sign of a - b
	};
	const Case cases[] = {
		{ver(3, 0, 0, 0), ver(2, 65535, 65535, 65535), 1},
		{ver(2, 0, 0, 3), ver(2, 0, 0, 2), 1},
		{ver(2, 0, 0, 1), ver(2, 0, 0, 2), -1},
		{ver(2, 1, 0, 0), ver(2, 0, 65535, 65535), 1},
		{ver(2, 0, 1, 0), ver(2, 0, 0, 65535), 1},
		{ver(2, 0, 0, 2), ver(2, 0, 0, 2), 0},
		{ver(0x100, 0, 0, 0), ver(0xff, 0xffff, 0, 0), 1}, // both bytes of each field count
	};
	for (const auto &c : cases) {
		UINT64 a = ssp_ver_to_ull(c.a.data()), b = ssp_ver_to_ull(c.b.data());
		EXPECT_EQ((a > b) - (a < b), c.order);
	}
	EXPECT_EQ(ssp_ver_to_ull(ver(2, 0, 0, 2).data()), 0x0002000000000002ull);
}

TEST_F(SspTest, BuiltInCallWithoutPolicyWritesNothing)
{
	secure_boot(true);
	size_t before = fw::set_variable_calls();
	EXPECT_EQ(set_ssp_uefi_variable_internal(secure_mode), EFI_SUCCESS);
	EXPECT_EQ(fw::set_variable_calls(), before);
	EXPECT_EQ(version_var(), nullptr);
	EXPECT_EQ(ssp_st.ssp_policy, 0xff) << "an absent policy is looked for again";
}

TEST_F(SspTest, PolicyLatestWritesBothVariables)
{
	secure_boot(true);
	policy(1);
	EXPECT_EQ(apply(), EFI_SUCCESS);
	ASSERT_NE(version_var(), nullptr);
	ASSERT_NE(signers_var(), nullptr);
	EXPECT_EQ(version_var()->data, latest_ver);
	EXPECT_EQ(signers_var()->data, latest_sig);
	EXPECT_EQ(version_var()->attributes, 3u);
	EXPECT_EQ(signers_var()->attributes, 3u);
	EXPECT_EQ(fw::find_variable(u"SSPPolicy", VORN_LOCK_GUID), nullptr) << "the policy acts once";
	EXPECT_EQ(ssp_st.ssp_policy, 1);
	expect_no_leaks();
}

TEST_F(SspTest, PresentVersionIsPreservedOnlyWhenItIsNotLower)
{
	struct Case {
		const char *what;
		std::vector<uint8_t> present;
		UINT32 attributes;
		bool preserved;
	};
	const Case cases[] = {
		{"2.0.0.3", ver(2, 0, 0, 3), 3, true},
		{"2.0.0.2, equal", ver(2, 0, 0, 2), 3, true},
		{"2.0.0.3 with the time-based bit", ver(2, 0, 0, 3), 0x23, true},
		{"2.0.0.1", ver(2, 0, 0, 1), 3, false},
		{"10 bytes", {9, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3, false},
		{"runtime access", ver(2, 0, 0, 3), 7, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		reset_vorn_globals();
		secure_boot(true);
		policy(1);
		fw::put_variable(u"SkuSiPolicyVersion", SECUREBOOT_EFI_NAMESPACE_GUID, c.attributes, c.present);
		fw::put_variable(u"SkuSiPolicyUpdateSigners", SECUREBOOT_EFI_NAMESPACE_GUID, 3, signers(1));
		EXPECT_EQ(apply(), EFI_SUCCESS);
		EXPECT_EQ(version_var()->data, c.preserved ? c.present : latest_ver);
		EXPECT_EQ(signers_var()->data, c.preserved ? signers(1) : latest_sig);
	}
}

TEST_F(SspTest, ResetDeletesBothWithoutSecureBootAndIsRefusedWithIt)
{
	secure_boot(false);
	policy(3);
	fw::put_variable(u"SkuSiPolicyVersion", SECUREBOOT_EFI_NAMESPACE_GUID, 3, ver(2, 0, 0, 9));
	fw::put_variable(u"SkuSiPolicyUpdateSigners", SECUREBOOT_EFI_NAMESPACE_GUID, 3, signers(1));
	EXPECT_EQ(apply(), EFI_SUCCESS);
	EXPECT_EQ(version_var(), nullptr);
	EXPECT_EQ(signers_var(), nullptr);

	restart();
	reset_vorn_globals();
	secure_boot(true);
	policy(3);
	fw::put_variable(u"SkuSiPolicyVersion", SECUREBOOT_EFI_NAMESPACE_GUID, 3, ver(1, 0, 0, 0));
	fw::clear_console_log();
	EXPECT_EQ(apply(), EFI_SUCCESS) << "no automatic pair: nothing to write";
	EXPECT_NE(fw::console_text().find("Cannot reset SSP policy: Secure Boot is enabled.\n"), std::string::npos);
	EXPECT_EQ(version_var()->data, ver(1, 0, 0, 0));
	// With an automatic pair the refused reset installs it.
	restart();
	reset_vorn_globals();
	secure_boot(true);
	policy(3);
	EXPECT_EQ(apply(true), EFI_SUCCESS);
	EXPECT_EQ(version_var()->data, auto_ver);
}

TEST_F(SspTest, DefaultAndAutomaticPolicyUseTheAutomaticPair)
{
	secure_boot(true);
	EXPECT_EQ(apply(true), EFI_SUCCESS);
	EXPECT_EQ(version_var()->data, auto_ver);
	EXPECT_EQ(signers_var()->data, auto_sig);
	// A half pair is not written.
	restart();
	reset_vorn_globals();
	secure_boot(true);
	EXPECT_EQ(set_ssp_uefi_variable(auto_ver.data(), nullptr, nullptr, nullptr, secure_mode), EFI_SUCCESS);
	EXPECT_EQ(version_var(), nullptr);
}

TEST_F(SspTest, InvalidPolicyFallsBackToAutomatic)
{
	secure_boot(true);
	policy(9);
	fw::push_key({0, u'\r', 0}); // dismiss the error box
	EXPECT_EQ(apply(true), EFI_SUCCESS);
	std::string screen;
	for (INT32 row = 0; row < 25; row++)
		screen += fw::utf8(fw::screen_row(row)) + "\n";
	EXPECT_NE(screen.find("SSP policy state %llu is invalid"), std::string::npos) << screen;
	EXPECT_EQ(version_var()->data, auto_ver);
}

// A policy the store will not delete is there at every start: each boot reports it on
// one line and goes on, without a box that waits (an invalid value's box counts down
// and closes by itself).
TEST_F(SspTest, UndeletablePolicyIsReportedInALineAndTheBootGoesOn)
{
	constexpr UINT32 TIME_AUTH = 0x27; // NV, BS, RT, time-based authenticated writes
	struct Case {
		const char *name;
		uint8_t value;
		const std::vector<uint8_t> *version; // the version stored after each boot
		uint64_t waited_us;
	};
	const Case cases[] = {
		{"latest", 1, &latest_ver, 0},
		{"automatic", 2, &auto_ver, 0},
		{"an invalid value", 9, &auto_ver, uint64_t{CONSOLE_BOX_TIMEOUT} * 1000000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		reset_vorn_globals();
		secure_boot(true);
		fw::put_variable(u"SSPPolicy", VORN_LOCK_GUID, TIME_AUTH, {c.value});
		for (int boot = 0; boot < 2; boot++) {
			SCOPED_TRACE("boot " + std::to_string(boot));
			ssp_st.ssp_policy = 0xff;
			fw::clear_console_log();
			const uint64_t t0 = fw::clock_us();
			EXPECT_EQ(apply(true), EFI_SUCCESS); // nobody presses a key
			EXPECT_EQ(fw::clock_us() - t0, c.waited_us);
			EXPECT_NE(fw::console_text().find("Could not reset SSP Policy: Security Policy Violation\n"),
				  std::string::npos)
				<< fw::console_text();
			ASSERT_NE(version_var(), nullptr);
			EXPECT_EQ(version_var()->data, *c.version);
		}
	}
}

TEST_F(SspTest, FailedWriteIsReturned)
{
	secure_boot(true);
	policy(1);
	fw::fail_set_variable(u"SkuSiPolicyUpdateSigners", SECUREBOOT_EFI_NAMESPACE_GUID, EFI_WRITE_PROTECTED);
	EXPECT_EQ(apply(), EFI_WRITE_PROTECTED);
	EXPECT_EQ(version_var(), nullptr) << "no version without its signers";
	EXPECT_EQ(signers_var(), nullptr);
	expect_no_leaks();
}

// The pair is kept only when both variables are there as written (sizes 8 and 131,
// attributes 3 apart from the time-based bit) and the version is not below the offered
// one. Anything else is half a pair, left by a power cut or by another writer, and the
// same inputs rewrite it whole.
TEST_F(SspTest, HalfAPairIsRewrittenWholeAndAWholeOneKept)
{
	const auto older = ver(2, 0, 0, 1), higher = ver(2, 0, 0, 3);
	struct Case {
		const char *what;
		std::optional<std::vector<uint8_t>> version, sig;
		UINT32 version_attrs, sig_attrs;
		bool kept;
	};
	const Case cases[] = {
		{"whole, equal version", latest_ver, signers(1), 3, 3, true},
		{"whole, higher version", higher, signers(1), 3, 3, true},
		{"whole, time-based bit on both", higher, signers(1), 0x23, 0x23, true},
		{"new version, no signers", latest_ver, std::nullopt, 3, 3, false},
		{"higher version, no signers", higher, std::nullopt, 3, 3, false},
		{"new version, signers of 130 bytes", latest_ver, std::vector<uint8_t>(130, 1), 3, 3, false},
		{"new version, signers of 132 bytes", latest_ver, std::vector<uint8_t>(132, 1), 3, 3, false},
		{"new version, runtime-accessible signers", latest_ver, signers(1), 3, 7, false},
		{"new signers, no version", std::nullopt, latest_sig, 3, 3, false},
		{"old version, new signers", older, latest_sig, 3, 3, false},
		{"version of 10 bytes", std::vector<uint8_t>(10, 9), signers(1), 3, 3, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		reset_vorn_globals();
		secure_boot(true);
		policy(1);
		pair(c.version, c.sig, c.version_attrs, c.sig_attrs);
		EXPECT_EQ(apply(), EFI_SUCCESS);
		if (c.kept) {
			EXPECT_EQ(version_var()->data, *c.version);
			EXPECT_EQ(signers_var()->data, *c.sig);
		} else {
			expect_whole(latest_ver, latest_sig);
		}
		expect_no_leaks();
	}
}

// A power cut before any of the update's writes leaves a state that is no weaker than
// the old pair (the old version never vanishes nor drops) and that the next boot with
// the same inputs completes: the signers are written first, the version last, so a
// present version of the right size marks a finished pair.
TEST_F(SspTest, PowerCutAtAnyWriteIsRepairedByTheNextBoot)
{
	struct Case {
		const char *what;
		std::optional<std::vector<uint8_t>> version, sig;
		UINT32 version_attrs;
	};
	const Case cases[] = {
		{"no pair yet", std::nullopt, std::nullopt, 3},
		{"an older whole pair", ver(2, 0, 0, 1), signers(1), 3},
		{"an older pair, version with runtime access", ver(2, 0, 0, 1), signers(1), 7},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		reset_vorn_globals();
		secure_boot(true);
		policy(1);
		pair(c.version, c.sig, c.version_attrs);
		uint64_t before = fw::set_variable_calls();
		ASSERT_EQ(apply(), EFI_SUCCESS);
		const uint64_t writes = fw::set_variable_calls() - before - 1; // the policy's delete
		expect_whole(latest_ver, latest_sig);
		for (uint64_t cut = 1; cut <= writes; cut++) {
			SCOPED_TRACE("cut before write " + std::to_string(cut));
			restart();
			reset_vorn_globals();
			secure_boot(true);
			policy(1);
			pair(c.version, c.sig, c.version_attrs);
			fw::fail_set_variables_from(cut + 1, EFI_DEVICE_ERROR); // after the policy's delete
			EXPECT_EQ(apply(), EFI_DEVICE_ERROR);
			fw::fail_set_variables_from(0, EFI_SUCCESS);
			// The old version, if one was stored with the right attributes, is still
			// there; no version stands beside signers other than its own.
			if (c.version && c.version_attrs == 3) {
				ASSERT_NE(version_var(), nullptr);
				EXPECT_EQ(version_var()->data, *c.version);
			}
			if (version_var() && version_var()->data == latest_ver) {
				ASSERT_NE(signers_var(), nullptr);
				EXPECT_EQ(signers_var()->data, latest_sig);
			}
			next_boot(1);
			EXPECT_EQ(apply(), EFI_SUCCESS);
			expect_whole(latest_ver, latest_sig);
		}
	}
}

// A write the firmware refuses (store full, write-protected, device error) at either
// variable of the pair fails the update and leaves the stored pair as it was: nothing is
// lowered or lost. The next boot with the same inputs, on a store that takes writes
// again, writes the new pair.
TEST_F(SspTest, RefusedWriteLeavesTheStoredPairAsItWas)
{
	const auto old_ver = ver(2, 0, 0, 1), old_sig = signers(1);
	for (const char16_t *refused : {u"SkuSiPolicyUpdateSigners", u"SkuSiPolicyVersion"}) {
		for (EFI_STATUS status : {EFI_OUT_OF_RESOURCES, EFI_WRITE_PROTECTED, EFI_DEVICE_ERROR}) {
			for (bool old_pair : {true, false}) {
				SCOPED_TRACE(fw::utf8(refused) + " refused with " + std::to_string(status & 0xff) +
					     (old_pair ? ", old pair stored" : ", nothing stored"));
				restart();
				reset_vorn_globals();
				secure_boot(true);
				policy(1);
				if (old_pair)
					pair(old_ver, old_sig);
				stored_pair before = pair_now();
				fw::fail_set_variable(refused, SECUREBOOT_EFI_NAMESPACE_GUID, status);
				EXPECT_EQ(apply(), status);
				fw::fail_set_variable(refused, SECUREBOOT_EFI_NAMESPACE_GUID, EFI_SUCCESS);
				stored_pair after = pair_now();
				for (auto [was, is] :
				     {std::pair{before.first, after.first}, {before.second, after.second}}) {
					ASSERT_EQ(was.has_value(), is.has_value());
					if (was) {
						EXPECT_EQ(was->data, is->data);
						EXPECT_EQ(was->attributes, is->attributes);
					}
				}
				expect_no_leaks();
				next_boot(1);
				EXPECT_EQ(apply(), EFI_SUCCESS);
				expect_whole(latest_ver, latest_sig);
			}
		}
	}
}

// Allocation failures on the way of an update whose version write is refused release
// what they took, and the stored version is never lowered nor lost.
TEST_F(SspTest, RefusedUpdateUnderAllocationFailuresLeaksNothing)
{
	const auto old_ver = ver(2, 0, 0, 1);
	uint64_t allocations = 0;
	for (uint64_t nth = 0; nth <= allocations; nth++) {
		SCOPED_TRACE("allocation " + std::to_string(nth));
		restart();
		reset_vorn_globals();
		secure_boot(true);
		policy(1);
		pair(old_ver, signers(1));
		fw::fail_set_variable(u"SkuSiPolicyVersion", SECUREBOOT_EFI_NAMESPACE_GUID, EFI_DEVICE_ERROR);
		uint64_t before = fw::allocation_count();
		if (nth) // the first round counts the allocations of the path
			fw::fail_allocation(nth);
		(void)apply(); // the policy itself may be unreadable: then nothing is asked for
		fw::stop_failing_allocations();
		if (!nth)
			allocations = fw::allocation_count() - before;
		ASSERT_NE(version_var(), nullptr);
		EXPECT_EQ(version_var()->data, old_ver);
		EXPECT_NE(signers_var(), nullptr);
		expect_no_leaks();
	}
}

// Our own memory shortage while reading the pair says nothing about it: a stored
// higher pair is never overwritten because it could not be read.
TEST_F(SspTest, AllocationFailureNeverLowersTheStoredPair)
{
	const auto higher = ver(2, 0, 0, 3);
	uint64_t allocations = 0;
	for (uint64_t nth = 0; nth <= allocations; nth++) {
		SCOPED_TRACE("allocation " + std::to_string(nth));
		restart();
		reset_vorn_globals();
		secure_boot(true);
		policy(1);
		pair(higher, signers(1));
		uint64_t before = fw::allocation_count();
		if (nth)
			fw::fail_allocation(nth);
		(void)apply();
		fw::stop_failing_allocations();
		if (!nth)
			allocations = fw::allocation_count() - before;
		ASSERT_NE(version_var(), nullptr);
		ASSERT_NE(signers_var(), nullptr);
		EXPECT_EQ(version_var()->data, higher);
		EXPECT_EQ(signers_var()->data, signers(1));
		expect_no_leaks();
	}
}

// A full store refuses the new signers' record: nothing of the pair changes.
TEST_F(SspTest, FullStoreWritesNoHalfPair)
{
	secure_boot(true);
	policy(1);
	fw::set_variable_limits(sizeof(u"SkuSiPolicyUpdateSigners") + 64, 1024);
	EXPECT_EQ(apply(), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(version_var(), nullptr);
	EXPECT_EQ(signers_var(), nullptr);
	expect_no_leaks();
}

} // namespace
