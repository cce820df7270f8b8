// SPDX-License-Identifier: BSD-2-Clause
// A "second stage" the host can run: a real PE32+ file from the PE builder whose one
// code section holds `jmp *0(%rip)` followed by the address of a host function. The
// loader maps and starts it like any image; the jump lands in the host function with
// the image handle and system table still in rcx and rdx. The stand-in's pages must be
// executable (fw::use_executable_pages()).
#pragma once

#include "base/efi.h"

#include <cstdint>
#include <vector>

namespace host_program {

using entry_fn = EFI_STATUS(EFIAPI *)(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

// The image file; it carries a small `.sbat` section of its own.
std::vector<uint8_t> image(entry_fn entry);

} // namespace host_program
