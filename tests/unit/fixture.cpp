// SPDX-License-Identifier: BSD-2-Clause
// Shared fixture of the unit tests.

#include "tests/unit/fixture.h"

#include "lib/errlog.h"
#include "mok/mok.h"
#include "tpm/tpm.h"

void FirmwareTest::SetUp()
{
	fw::reset();
	InitializeLib(fw::image_handle(), fw::system_table());
	// The order matters: the firmware state is renewed first, and the pool is counted last, so
	// expect_no_leaks() sees only what the test itself adds.
	reset_vorn_globals();
	fw::clear_console_log();
	baseline_pool = fw::live_pool_allocations();
}

void FirmwareTest::restart()
{
	ClearErrors();
	fw::reset();
	tpm_st.measureddata = nullptr;
	tpm_st.measuredcount = 0;
	baseline_pool = fw::live_pool_allocations();
}

void FirmwareTest::TearDown()
{
	// A test that stops at a failed ASSERT may leave a failure armed, so it is disarmed here.
	fw::stop_failing_allocations();
	ClearErrors();
}

void FirmwareTest::expect_no_leaks()
{
	EXPECT_EQ(fw::live_pool_allocations(), baseline_pool) << "pool buffers left behind";
	EXPECT_EQ(fw::live_page_allocations(), 0u) << "pages left behind";
}

std::vector<uint8_t> bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

size_t kept_key_state_buffers()
{
	size_t n = 0;
	// The comparison yields 0 or 1, so entries without data add nothing.
	for (size_t i = 0; i < n_mok_state_variables; i++)
		n += mok_st.mok_state_variables[i].data != nullptr;
	return n;
}
