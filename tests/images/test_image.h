// SPDX-License-Identifier: BSD-2-Clause
// Helpers shared by the test programs that stand in for the second stage, KeyWarden and
// the boot-entry recovery program in the QEMU scenarios: their console markers, files on
// the volume they were started from, and variables the scenarios preset for them.
#pragma once

#include "base/efi.h"

namespace test_image {

// Vendor GUID of the variables the scenarios set for the test programs (not vorn's own):
// 9B5C4D1E-7A2F-4C36-8E41-3F6A0D2B7C58.
inline constexpr EFI_GUID TEST_GUID = {0x9b5c4d1e, 0x7a2f, 0x4c36, {0x8e, 0x41, 0x3f, 0x6a, 0x0d, 0x2b, 0x7c, 0x58}};

// The loaded-image record of `image`, or null (after printing why).
EFI_LOADED_IMAGE *loaded_image(EFI_HANDLE image);

// The record's load options as a NUL-terminated UCS-2 text in a new pool buffer (caller
// frees): LoadOptionsSize / 2 units, a zero unit written as the two characters "\0".
CHAR16 *options_text(const EFI_LOADED_IMAGE *li);

// Prints "<marker>: options=<text> size=<bytes>\n".
void print_options(const char16_t *marker, const EFI_LOADED_IMAGE *li);

// Reads a whole file from the file system on `device`; *data is a new pool buffer with
// one zero byte after the contents (caller frees).
EFI_STATUS read_file(EFI_HANDLE device, const CHAR16 *path, UINT8 **data, UINTN *size);

// Creates or replaces a file on the file system on `device`.
EFI_STATUS write_file(EFI_HANDLE device, const CHAR16 *path, const void *data, UINTN size);

// The status a scenario chose in the variable `name` under TEST_GUID: one byte, 0 for
// success, n for the UEFI error n (EFIERR(n)). `fallback` when the variable is absent.
EFI_STATUS status_from_variable(const char16_t *name, EFI_STATUS fallback);

// After ExitBootServices the console is gone: writes 8-bit text straight to the first
// serial port (I/O port 0x3F8; on AArch64 the virt machine's PL011), which QEMU shows
// on the same console.
void serial_print(const char *text);

// Gets a fresh memory map and calls ExitBootServices with its key plus `key_offset`
// (non-zero: a stale key). Returns the service's status; the map is released on failure.
EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN key_offset);

// Reports `what` and the status of ExitBootServices on the serial port, then powers
// the machine off through the runtime ResetSystem (boot services are gone).
[[noreturn]] void report_after_exit_and_power_off(const char *what, EFI_STATUS status);

} // namespace test_image
