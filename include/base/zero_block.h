// SPDX-License-Identifier: BSD-2-Clause
// Zeroing large blocks (the parts of a second stage's pages no section fills, a large
// uninitialised section): eight bytes per step on x86-64, where the firmware's SetMem
// takes about a step per byte, which under a software CPU is what a step costs;
// elsewhere, and in the host builds (whose sanitizers check the stand-in's fill), the
// firmware's own.
#pragma once

#include "base/efi.h"

namespace vorn {

// Zeros `size` bytes at `to`.
inline void zero_block(void *to, UINTN size)
{
#if defined(VORN_IMAGE) && defined(__x86_64__)
	// The firmware calls its images with the direction flag clear.
	UINTN words = size / 8, rest = size % 8;
	__asm__ __volatile__("rep stosq" : "+D"(to), "+c"(words) : "a"(UINT64{0}) : "memory");
	__asm__ __volatile__("rep stosb" : "+D"(to), "+c"(rest) : "a"(UINT64{0}) : "memory");
#else
	BS->SetMem(to, size, 0);
#endif
}

} // namespace vorn
