// SPDX-License-Identifier: BSD-2-Clause
/* <memory.h> for the image's C layer: the old name of <string.h>. */
#include <string.h>
