// SPDX-License-Identifier: BSD-2-Clause
// The one instance of the boot's state record, and the references through which each
// subsystem reaches its part. All of it is constant-initialised: the image runs no
// constructor before efi_main.

#include "vorn/state.h"

constinit vorn_state vorn_st;

constinit errlog_state &errlog_st = vorn_st.errlog;
constinit tpm_state &tpm_st = vorn_st.tpm;
constinit sbat_state &sbat_st = vorn_st.sbat;
constinit sbat_level_state &sbat_level_st = vorn_st.sbat_level;
constinit ssp_state &ssp_st = vorn_st.ssp;
constinit mok_state &mok_st = vorn_st.mok;
constinit netboot_state &netboot_st = vorn_st.netboot;
constinit httpboot_state &httpboot_st = vorn_st.httpboot;
constinit policy_state &policy_st = vorn_st.policy;
constinit trust_state &trust_st = vorn_st.trust;
constinit second_stage_state &second_stage_st = vorn_st.second_stage;
constinit hooks_state &hooks_st = vorn_st.hooks;
constinit startup_state &startup_st = vorn_st.startup;

void reset_vorn_state()
{
	ClearErrors();
	vorn_st = vorn_state{};
	// The copy's empty list pointed at the temporary's head.
	INIT_LIST_HEAD(&vorn_st.sbat.sbat_var.entries);
}
