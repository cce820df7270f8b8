// SPDX-License-Identifier: BSD-2-Clause
// The time bound on one network fetch, the same for TFTP and HTTP. The firmware's
// watchdog resets the machine about five minutes after it started the boot option, and
// a reset leads to the same boot again: a fetch that ran into the watchdog would be a
// boot loop that never tries the next boot option. So every fetch ends on its own,
// well inside that time:
// - it ends FETCH_LIMIT_US after it began (the request went out), whatever arrived;
// - from the body's first byte on, after a grace period of FETCH_GRACE_US, the body
//   must average at least FETCH_MIN_RATE bytes a second;
// - after that grace period, once the rest of the body cannot arrive before
//   FETCH_LIMIT_US at the average rate seen so far, the fetch ends at once instead of
//   at the limit.
// A link of 1 MiB/s loads 120 MiB inside the limit; a 16 MiB second stage needs
// 140 KiB/s.
#pragma once

#include "base/efi.h"

inline constexpr UINT64 FETCH_LIMIT_US = 120ull * 1000 * 1000;
inline constexpr UINT64 FETCH_GRACE_US = 10ull * 1000 * 1000;
inline constexpr UINT64 FETCH_CHECK_US = 1000ull * 1000;
inline constexpr UINT64 FETCH_MIN_RATE = 32 * 1024;

// The bound of one fetch, counted on two firmware timers: a one-shot timer for the
// limit, and a check every FETCH_CHECK_US that counts the time passed for the rate
// rules. Time a check comes late is not counted there, which errs towards the server;
// the limit itself does not depend on the checks. `what` names the transfer in the
// reports ("HTTP body", "TFTP read"); they go to the error log as well when `logged`
// (the HTTP fetch reports that way), else only to the console (as the TFTP fetch does).
class fetch_bound {
public:
	fetch_bound(const char *what, bool logged) : what_(what), logged_(logged) {}
	fetch_bound(const fetch_bound &) = delete;
	fetch_bound &operator=(const fetch_bound &) = delete;
	~fetch_bound();

	// Creates and arms the timers: the fetch begins now. A failure is the firmware's
	// status; the fetch must not go on without its bound.
	EFI_STATUS start();
	// The body of `size` bytes begins now (its length is known, none of it counted).
	void body(UINT64 size);
	// Whether the fetch must end now, with `received` body bytes in. Reports the rule
	// that ended it, once; from then on it answers true.
	bool over(UINT64 received);

private:
	template <typename... Args>
	void report(const char16_t *format, Args... args);

	const char *what_;
	bool logged_;
	EFI_EVENT limit_ = nullptr, tick_ = nullptr;
	UINT64 elapsed_us_ = 0;   // time counted by the checks since start()
	UINT64 armed_us_ = 0;     // the tick timer's present interval
	UINT64 body_from_us_ = 0; // elapsed_us_ when the body began
	UINT64 size_ = 0;
	bool has_body_ = false, ended_ = false;
};
