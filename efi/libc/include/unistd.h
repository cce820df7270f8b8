// SPDX-License-Identifier: BSD-2-Clause
/* <unistd.h> for the image's C layer: included by OpenSSL, nothing used. */
#ifndef VORN_LIBC_UNISTD_H
#define VORN_LIBC_UNISTD_H

#include <sys/types.h>

#endif
