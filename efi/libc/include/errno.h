// SPDX-License-Identifier: BSD-2-Clause
/* <errno.h> for the image's C layer: one global, the codes libcrypto names. */
#ifndef VORN_LIBC_ERRNO_H
#define VORN_LIBC_ERRNO_H

#ifdef __cplusplus
extern "C" {
#endif

extern int errno;

#define ENOENT 2
#define EINVAL 22
#define ENOMEM 12
#define ERANGE 34
#define EINTR 4
#define EAGAIN 11

#ifdef __cplusplus
}
#endif

#endif
