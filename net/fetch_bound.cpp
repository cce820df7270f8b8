// SPDX-License-Identifier: BSD-2-Clause
// The time bound on one network fetch (see fetch_bound.h).

#include "net/fetch_bound.h"

#include "lib/errlog.h"
#include "base/safe_math.h"

#include <initializer_list>

namespace {

constexpr UINT64 US_PER_S = 1000 * 1000;

EFI_STATUS arm(EFI_EVENT timer, UINT64 us)
{
	return BS->SetTimer(timer, TimerRelative, us * 10); // 100 ns units
}

} // namespace

template <typename... Args>
void fetch_bound::report(const char16_t *format, Args... args)
{
	if (logged_)
		report_error(format, what_, args...);
	else
		console_print(W(format), what_, args...);
}

fetch_bound::~fetch_bound()
{
	for (EFI_EVENT e : {limit_, tick_})
		if (e)
			BS->CloseEvent(e);
}

EFI_STATUS fetch_bound::start()
{
	for (EFI_EVENT *e : {&limit_, &tick_}) {
		EFI_STATUS status = BS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, e);
		if (EFI_ERROR(status)) {
			*e = nullptr;
			return status;
		}
	}
	EFI_STATUS status = arm(limit_, FETCH_LIMIT_US);
	if (EFI_ERROR(status))
		return status;
	armed_us_ = FETCH_CHECK_US;
	return arm(tick_, FETCH_CHECK_US);
}

void fetch_bound::body(UINT64 size)
{
	size_ = size;
	body_from_us_ = elapsed_us_;
	has_body_ = true;
}

bool fetch_bound::over(UINT64 received)
{
	if (ended_)
		return true;
	if (BS->CheckEvent(limit_) == EFI_SUCCESS) {
		report(u"%a did not end within %lu s of the request: %lu of %lu bytes\n", FETCH_LIMIT_US / US_PER_S,
		       received, size_);
		ended_ = true;
		return true;
	}
	if (!armed_us_ || BS->CheckEvent(tick_) != EFI_SUCCESS)
		return false;
	elapsed_us_ += armed_us_;
	// A timer that cannot be set again stops the rate rules; the limit still holds.
	armed_us_ = EFI_ERROR(arm(tick_, FETCH_CHECK_US)) ? 0 : FETCH_CHECK_US;
	if (!has_body_)
		return false;
	const UINT64 body_us = elapsed_us_ - body_from_us_;
	if (body_us < FETCH_GRACE_US)
		return false;

	// The counted time stays below a few hundred seconds and a body below 2 GiB, so
	// these products stay far inside 64 bits; one that did not would be refused.
	UINT64 owed_per_ms = 0; // bytes owed, times 1000
	if (!vorn::checked_mul<UINT64>(FETCH_MIN_RATE, body_us / 1000, &owed_per_ms) || received < owed_per_ms / 1000) {
		report(u"%a too slow: %lu of %lu bytes in %lu s, less than %lu bytes/s\n", received, size_,
		       body_us / US_PER_S, FETCH_MIN_RATE);
		ended_ = true;
		return true;
	}
	// The rest at the average rate so far must arrive before the limit:
	// rest / (received / body_us) <= limit - elapsed.
	const UINT64 rest = received < size_ ? size_ - received : 0;
	const UINT64 left_us = elapsed_us_ < FETCH_LIMIT_US ? FETCH_LIMIT_US - elapsed_us_ : 0;
	UINT64 need = 0, have = 0;
	const bool fits = vorn::checked_mul<UINT64>(rest, body_us, &need) &&
			  vorn::checked_mul<UINT64>(received, left_us, &have) && need <= have;
	if (!fits) {
		const UINT64 more_s = received ? need / received / US_PER_S : 0;
		report(u"%a cannot end in time: %lu of %lu bytes in %lu s, the rest needs %lu s more at that rate, past the %lu s limit\n",
		       received, size_, body_us / US_PER_S, more_s, FETCH_LIMIT_US / US_PER_S);
		ended_ = true;
		return true;
	}
	return false;
}
