// SPDX-License-Identifier: BSD-2-Clause
/*
 * <sys/stat.h> for the image's C layer. The image has no file system of
 * its own; stat() always fails, so OpenSSL's file store finds nothing.
 */
#ifndef VORN_LIBC_SYS_STAT_H
#define VORN_LIBC_SYS_STAT_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct stat {
	mode_t st_mode;
	off_t st_size;
};

#define S_IFMT 0170000
#define S_IFDIR 0040000
#define S_IFREG 0100000
#define S_ISDIR(mode) (((mode)&S_IFMT) == S_IFDIR)
#define S_ISREG(mode) (((mode)&S_IFMT) == S_IFREG)

int stat(const char *path, struct stat *out);

#ifdef __cplusplus
}
#endif

#endif
