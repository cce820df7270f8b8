// SPDX-License-Identifier: BSD-2-Clause
/* <strings.h> for the image's C layer: the case-blind comparisons. */
#ifndef VORN_LIBC_STRINGS_H
#define VORN_LIBC_STRINGS_H

#include <string.h>

#endif
