// SPDX-License-Identifier: BSD-2-Clause
// Time-stamped marks on the console, for finding where a start spends its time under a
// given firmware. Only a local build configured with VORN_BOOT_MARKS=ON prints them
// ("vorn-mark COUNTER WHAT", COUNTER being the processor's free-running counter); in
// every other build a mark is nothing, and the image is the same as without it.
#pragma once

#include "base/efi.h"

#if defined(VORN_BOOT_MARKS) && VORN_BOOT_MARKS
#include "base/arch.h"
#include "lib/errlog.h"

inline void boot_mark(const char16_t *what)
{
	console_print(W(u"vorn-mark %lu %s\n"), static_cast<UINT64>(vorn_arch_cycle_counter()), W(what));
}

// Where the image's code was loaded, for putting addresses a profiler saw into symbols.
inline void boot_mark_text(const void *text)
{
	console_print(W(u"vorn-mark-text 0x%lx\n"), reinterpret_cast<UINT64>(text));
}
#else
inline void boot_mark(const char16_t *) {}
inline void boot_mark_text(const void *) {}
#endif
