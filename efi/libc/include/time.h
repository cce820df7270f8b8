/*
 * <time.h> for the image's C layer. The image has no clock of its own:
 * time() returns 0 (certificate times are not checked, Part 2.2).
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

time_t time(time_t *out);
struct tm *gmtime(const time_t *when);
struct tm *gmtime_r(const time_t *when, struct tm *out);

#ifdef __cplusplus
}
#endif

#endif
