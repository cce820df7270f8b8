// SPDX-License-Identifier: BSD-2-Clause
// The stack protector's guard value: chosen once at entry, before any function that
// checks it is on the stack, from the firmware's RNG protocol when there is one and
// otherwise from the time-stamp counter mixed with the image's load address.
#pragma once

#include "base/efi.h"

#include <cstdint>

// The guard the compiler's stack-protector code compares with (-mstack-protector-guard=
// global in the image). The image defines it beside __stack_chk_fail; host builds,
// whose guard lives in thread-local storage, get a plain variable of that name.
VORN_EXTERN_C uintptr_t __stack_chk_guard;

// The fallback without an RNG: the counter mixed with the address, so that neither a
// guessable boot time nor a known load address alone gives the value away.
UINT64 stack_guard_from_tsc(UINT64 tsc, UINT64 image_address);

// A fresh guard: 8 bytes from the RNG protocol (default algorithm) found through
// systab's boot services, or stack_guard_from_tsc when there is none or it fails.
// Cannot fail.
UINT64 new_stack_guard(EFI_SYSTEM_TABLE *systab, const void *image_address);
