// SPDX-License-Identifier: BSD-2-Clause
/*
 * <time.h> for the image's C layer. The image has no clock of its own:
 * time() returns 0 (certificate times are not checked).
 */
#ifndef VORN_LIBC_TIME_H
#define VORN_LIBC_TIME_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef VORN_LIBC_TIME_T
#define VORN_LIBC_TIME_T
typedef long time_t;
#endif
typedef long clock_t;

struct tm {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	int tm_year;
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};

struct timespec {
	time_t tv_sec;
	long tv_nsec;
};

#define CLOCKS_PER_SEC 1000000L

time_t time(time_t *out);
struct tm *gmtime(const time_t *when);
struct tm *gmtime_r(const time_t *when, struct tm *out);

/* Declared so that C++'s <ctime> compiles; not defined (a use fails to link). */
clock_t clock(void);
double difftime(time_t end, time_t start);
time_t mktime(struct tm *tm);
char *asctime(const struct tm *tm);
char *ctime(const time_t *when);
struct tm *localtime(const time_t *when);
size_t strftime(char *buf, size_t max, const char *format, const struct tm *tm);
int timespec_get(struct timespec *ts, int base);

#ifdef __cplusplus
}
#endif

#endif
