// SPDX-License-Identifier: BSD-2-Clause
// The boot's state record: each subsystem's reference reaches its own part, and the one
// reset puts every part back to the values the image has when it is loaded.

#include "tests/unit/fixture.h"

#include "lib/errlog.h"
#include "vorn/state.h"

#include <string_view>

namespace {

class StateTest : public FirmwareTest {};

TEST_F(StateTest, EachSubsystemReferenceIsItsPartOfTheOneRecord)
{
	struct {
		const void *reference;
		const void *part;
		const char *name;
	} parts[] = {
		{&errlog_st, &vorn_st.errlog, "errlog"},
		{&tpm_st, &vorn_st.tpm, "tpm"},
		{&sbat_st, &vorn_st.sbat, "sbat"},
		{&sbat_level_st, &vorn_st.sbat_level, "sbat_level"},
		{&ssp_st, &vorn_st.ssp, "ssp"},
		{&mok_st, &vorn_st.mok, "mok"},
		{&netboot_st, &vorn_st.netboot, "netboot"},
		{&httpboot_st, &vorn_st.httpboot, "httpboot"},
		{&policy_st, &vorn_st.policy, "policy"},
		{&trust_st, &vorn_st.trust, "trust"},
		{&second_stage_st, &vorn_st.second_stage, "second_stage"},
		{&hooks_st, &vorn_st.hooks, "hooks"},
		{&startup_st, &vorn_st.startup, "startup"},
	};
	for (const auto &p : parts)
		EXPECT_EQ(p.reference, p.part) << p.name;
}

TEST_F(StateTest, ResetPutsEveryPartBackAndReleasesTheErrorLog)
{
	// State a boot leaves behind, in parts the former hand-kept reset did not reach too.
	LogError(u"an error %d\n", 1);
	ASSERT_EQ(errlog_st.nerrs, 2u);
	errlog_st.verbose = 1;
	errlog_st.saved_console_mode = EfiConsoleControlScreenText;
	errlog_st.quiet_reports = true;
	policy_st.in_protocol = 1;
	list_t entry;
	list_add_tail(&entry, &sbat_st.sbat_var.entries);
	sbat_level_st.sbat_policy = POLICY_LATEST;
	ssp_st.ssp_policy = POLICY_RESET;
	tpm_st.tpm_defective = TRUE;
	static UINT8 kept[4];
	mok_st.mok_policy = MOK_POLICY_REQUIRE_NX;
	mok_st.vendor_null = kept;
	mok_st.mok_state_variables[0].data = kept;
	mok_st.mok_state_variables[0].data_size = sizeof(kept);
	httpboot_st.mac_addr[5] = 0x42;
	httpboot_st.is_ip6 = TRUE;
	netboot_st.tftp_addr.v4.Addr[0] = 10;
	policy_st.first = 0;
	trust_st.verification_method = METHOD_HASH;
	second_stage_st.loaded_image_replaced = true;
	second_stage_st.vorn_li_bak.ImageSize = 4096;
	hooks_st.exit_hooked = true;
	startup_st.systab = fw::system_table();

	reset_vorn_state();

	EXPECT_EQ(errlog_st.errs, nullptr);
	EXPECT_EQ(errlog_st.nerrs, 0u);
	EXPECT_EQ(errlog_st.verbose, 0u);
	EXPECT_EQ(errlog_st.saved_console_mode, EfiConsoleControlScreenGraphics);
	EXPECT_FALSE(errlog_st.quiet_reports);
	EXPECT_EQ(policy_st.in_protocol, 0);
	// The empty level list points at the record's own head, not at a copy's.
	EXPECT_EQ(sbat_st.sbat_var.entries.next, &sbat_st.sbat_var.entries);
	EXPECT_EQ(sbat_st.sbat_var.entries.prev, &sbat_st.sbat_var.entries);
	EXPECT_EQ(sbat_st.sbat_var.block, nullptr);
	EXPECT_EQ(sbat_level_st.sbat_policy, POLICY_NOTREAD);
	EXPECT_EQ(ssp_st.ssp_policy, 0xff);
	EXPECT_FALSE(tpm_st.tpm_defective);
	EXPECT_EQ(mok_st.mok_policy, 0);
	EXPECT_EQ(mok_st.vendor_null, nullptr);
	EXPECT_EQ(mok_st.mok_state_variables[0].data, nullptr);
	EXPECT_EQ(mok_st.mok_state_variables[0].data_size, 0u);
	// The table's description survives: it is part of the load-time values.
	EXPECT_EQ(std::u16string_view(mok_st.mok_state_variables[0].name), u"MokList");
	EXPECT_EQ(mok_st.mok_state_variables[0].builtin_list, &mok_state::vendor_null);
	EXPECT_EQ(mok_st.mok_state_variables[n_mok_state_variables - 1].name, nullptr);
	EXPECT_EQ(httpboot_st.mac_addr[5], 0);
	EXPECT_FALSE(httpboot_st.is_ip6);
	EXPECT_EQ(netboot_st.tftp_addr.v4.Addr[0], 0);
	EXPECT_EQ(policy_st.first, 1);
	EXPECT_EQ(trust_st.verification_method, static_cast<UINT32>(METHOD_NONE));
	EXPECT_FALSE(second_stage_st.loaded_image_replaced);
	EXPECT_EQ(second_stage_st.vorn_li_bak.ImageSize, 0u);
	EXPECT_FALSE(hooks_st.exit_hooked);
	EXPECT_EQ(startup_st.systab, nullptr);
	expect_no_leaks();
}

} // namespace
