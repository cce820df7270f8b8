// SPDX-License-Identifier: BSD-2-Clause
// The one way every source file reaches gnu-efi: its types, protocols and library
// (Print, pool and string helpers), plus the small conveniences the rest of vorn shares.
#pragma once

extern "C" {
#include <efi.h>
#include <efilib.h>
}

#include <cstddef>
#include <cstdint>

// gnu-efi takes CHAR16* (UINT16) everywhere; C++ spells UCS-2 literals as char16_t.
// W() is the single cast between the two, so call sites stay readable: Print(W(u"...")).
static_assert(sizeof(char16_t) == sizeof(CHAR16));
inline CHAR16 *W(const char16_t *s) { return const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(s)); }

// Calling convention of the system's own functions that other images call
// (the vorn_lock protocol): the platform default, spelled out at the type (VORN_SYSV,
// with the other architecture-specific points in base/arch.h).
#include "base/arch.h"

// Functions the image exports under C linkage (entry point, assembler symbols).
#define VORN_EXTERN_C extern "C"
