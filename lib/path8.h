// SPDX-License-Identifier: BSD-2-Clause
// 8-bit path text shared by the boot flow and the network fetches.
#pragma once

#include "base/efi.h"
#include "base/pool.h"

// Copies `in` to `out` turning backslashes (a doubled one counts once) into "/", and
// ends it with a zero. `out` needs strlen(in) + 1 bytes. Returns out, or null when
// either pointer is null.
char *translate_slashes(char *out, const char *in);

// The length of a zero-terminated 8-bit text.
UINTN str8_len(const CHAR8 *s);

// A new pool string of a[0..a_len) followed by b[0..b_len) and a zero, owned by the
// result; empty when the sizes overflow or the pool is out of memory.
vorn::pool_ptr<CHAR8> join(const CHAR8 *a, UINTN a_len, const CHAR8 *b, UINTN b_len);
