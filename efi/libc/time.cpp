// SPDX-License-Identifier: BSD-2-Clause
// The <time.h> and <sys/time.h> functions of the image's C layer. The image
// reads no clock: time() is always 0, the epoch (certificate validity
// times are never checked). gmtime converts whatever it is given, for OpenSSL's
// ASN.1 times.
#include <limits.h>
#include <sys/time.h>
#include <time.h>

namespace {

struct tm gmtime_result;

// The fake clock of gettimeofday, in microseconds since the epoch.
unsigned long fake_clock_us = 0;

constexpr long SECONDS_PER_DAY = 86400;

} // namespace

extern "C" {

time_t time(time_t *out)
{
	if (out != nullptr)
		*out = 0;
	return 0;
}

// Days since 1970-01-01 to a proleptic Gregorian date, after Howard
// Hinnant's civil_from_days (eras of 400 years, March-based years).
struct tm *gmtime_r(const time_t *when, struct tm *out)
{
	long days = *when / SECONDS_PER_DAY;
	long rest = *when % SECONDS_PER_DAY;
	if (rest < 0) {
		rest += SECONDS_PER_DAY;
		--days;
	}
	out->tm_hour = static_cast<int>(rest / 3600);
	out->tm_min = static_cast<int>(rest / 60 % 60);
	out->tm_sec = static_cast<int>(rest % 60);
	out->tm_wday = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
	const long z = days + 719468;
	const long era = (z >= 0 ? z : z - 146096) / 146097;
	const long doe = z - era * 146097;
	const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	const long mp = (5 * doy + 2) / 153;
	const long mday = doy - (153 * mp + 2) / 5 + 1;
	const long month = mp < 10 ? mp + 3 : mp - 9;
	const long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
	// The year must fit tm_year (int, counted from 1900). No step above
	// overflows a long for any time_t: |days| < 2^47.
	if (year - 1900 > INT_MAX || year - 1900 < INT_MIN)
		return nullptr;
	const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
	// Day of the year counted from 1 January: March-based doy shifted back.
	const long jan1_offset = 31 + 28 + (leap ? 1 : 0);
	out->tm_yday = static_cast<int>(doy >= 306 ? doy - 306 : doy + jan1_offset);
	out->tm_mday = static_cast<int>(mday);
	out->tm_mon = static_cast<int>(month - 1);
	out->tm_year = static_cast<int>(year - 1900);
	out->tm_isdst = 0;
	return out;
}

// Its only caller in the image is OpenSSL's busy-wait ossl_sleep (e_os.h,
// reached from BIO_wait, which the image never uses). With a clock standing
// at 0 that loop would never end, so each call moves a fake clock on by one
// millisecond, starting at the epoch like time().
int gettimeofday(struct timeval *out, void *)
{
	if (out != nullptr) {
		out->tv_sec = static_cast<time_t>(fake_clock_us / 1000000);
		out->tv_usec = static_cast<long>(fake_clock_us % 1000000);
	}
	fake_clock_us += 1000;
	return 0;
}

struct tm *gmtime(const time_t *when) { return gmtime_r(when, &gmtime_result); }

} // extern "C"
