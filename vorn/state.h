// SPDX-License-Identifier: BSD-2-Clause
// The boot's state in one record: one part per subsystem, each defined in its own
// subsystem's header with the values the image has when it is loaded. Each subsystem
// reaches its own part through a reference declared beside the part (errlog_st,
// tpm_st, mok_st, ...), bound here, so that no lower layer names this record.
#pragma once

#include "lib/errlog.h"
#include "mok/mok.h"
#include "net/httpboot.h"
#include "net/netboot.h"
#include "sbat/sbat.h"
#include "sbat/sbat_level.h"
#include "sbat/ssp.h"
#include "tpm/tpm.h"
#include "vorn/hooks.h"
#include "vorn/policy.h"
#include "vorn/second_stage.h"
#include "vorn/trust.h"
#include "vorn/vorn.h"

struct vorn_state {
	errlog_state errlog;
	tpm_state tpm;
	sbat_state sbat;
	sbat_level_state sbat_level;
	ssp_state ssp;
	mok_state mok;
	netboot_state netboot;
	httpboot_state httpboot;
	policy_state policy;
	trust_state trust;
	second_stage_state second_stage;
	hooks_state hooks;
	startup_state startup;
};

extern vorn_state vorn_st;

// Puts the whole record back to its load-time values, for the host tests and fuzz
// targets that run the image's code many times in one process. The error log is
// released first; buffers the other parts point to lived in the previous machine's
// pool and are dropped with it, not freed here.
void reset_vorn_state();
