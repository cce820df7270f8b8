// SPDX-License-Identifier: BSD-2-Clause
/* <sys/types.h> for the image's C layer. */
#ifndef VORN_LIBC_SYS_TYPES_H
#define VORN_LIBC_SYS_TYPES_H

#include <stddef.h>

typedef long ssize_t;
typedef long off_t;
typedef int pid_t;
typedef unsigned int mode_t;
#ifndef VORN_LIBC_TIME_T
#define VORN_LIBC_TIME_T
typedef long time_t;
#endif

#endif
