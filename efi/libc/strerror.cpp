// SPDX-License-Identifier: BSD-2-Clause
// strerror() of the image's C layer: texts for the codes the layer sets.
#include <errno.h>
#include <string.h>

extern "C" char *strerror(int errnum)
{
	switch (errnum) {
	case ENOENT:
		return const_cast<char *>("No such file or directory");
	case ENOMEM:
		return const_cast<char *>("Out of memory");
	case EINVAL:
		return const_cast<char *>("Invalid argument");
	case ERANGE:
		return const_cast<char *>("Result out of range");
	default:
		return const_cast<char *>("Unknown error");
	}
}
