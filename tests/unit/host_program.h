// SPDX-License-Identifier: BSD-2-Clause
// A "second stage" the host can run: a real PE32+ file from the PE builder whose one
// code section holds `jmp *0(%rip)` followed by the address of a host function. The
// loader maps and starts it like any image; the jump lands in the host function with
// the image handle and system table still in rcx and rdx. The stand-in's pages must be
// executable (fw::use_executable_pages()).
#pragma once

#include "base/efi.h"

#include <cstdint>
#include <string>
#include <vector>

namespace host_program {

using entry_fn = EFI_STATUS(EFIAPI *)(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table);

// The image file; it carries a small `.sbat` section of its own, and `ballast` bytes of
// initialised data in a `.data` section after it (none by default).
std::vector<uint8_t> image(entry_fn entry, size_t ballast = 0);

// image(entry, ballast) signed by sbsign with certs/CERT of the signing fixtures, kept
// as program-NAME.signed.efi in the fixture directory.
std::vector<uint8_t> signed_image(entry_fn entry, const std::string &name, const std::string &cert,
				  size_t ballast = 0);

// A db of the certificates of the signing fixtures, one X.509 list each, encoded by
// sbsiglist.
std::vector<uint8_t> db_of(const std::vector<std::string> &certs);

} // namespace host_program
