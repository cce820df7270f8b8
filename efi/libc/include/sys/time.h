// SPDX-License-Identifier: BSD-2-Clause
/*
 * <sys/time.h> for the image's C layer. gettimeofday serves the busy-wait
 * ossl_sleep() in OpenSSL's e_os.h with a fake clock (time.cpp).
 */
#ifndef VORN_LIBC_SYS_TIME_H
#define VORN_LIBC_SYS_TIME_H

#include <sys/types.h>

struct timeval {
	time_t tv_sec;
	long tv_usec;
};

#ifdef __cplusplus
extern "C" {
#endif

int gettimeofday(struct timeval *out, void *zone);

#ifdef __cplusplus
}
#endif

#endif
