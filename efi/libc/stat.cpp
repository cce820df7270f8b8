// SPDX-License-Identifier: BSD-2-Clause
// stat() of the image's C layer. The image reads files through the firmware,
// never through the C library, so every path is absent. OpenSSL's
// file store is the only caller.
#include <errno.h>
#include <sys/stat.h>

extern "C" int stat(const char *, struct stat *)
{
	errno = ENOENT;
	return -1;
}
