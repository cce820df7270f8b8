// The SkuSiPolicy variables: version comparison, the SSPPolicy choices, preserving a
// present higher version, and the reset with and without Secure Boot.

#include "tests/unit/fixture.h"

#include "sbat/ssp.h"
#include "base/vorn_lock.h"
#include "vorn/policy.h"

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

TEST_F(SspTest, FailedWriteIsReturned)
{
	secure_boot(true);
	policy(1);
	fw::fail_set_variable(u"SkuSiPolicyUpdateSigners", SECUREBOOT_EFI_NAMESPACE_GUID, EFI_WRITE_PROTECTED);
	EXPECT_EQ(apply(), EFI_WRITE_PROTECTED);
	EXPECT_EQ(version_var()->data, latest_ver);
	expect_no_leaks();
}

} // namespace
