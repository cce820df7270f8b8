// SPDX-License-Identifier: BSD-2-Clause
// errno of the image's C layer: one global; the image has one thread.
#include <errno.h>

extern "C" {
int errno = 0;
}
