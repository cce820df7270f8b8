// SPDX-License-Identifier: BSD-2-Clause
// Device paths as text, for the path rules of the boot flow and for messages: our own
// bounded printer over the node kinds we meet, in place of gnu-efi's DevicePathToStr
// (which writes through a null pointer when one of its own allocations fails).
#pragma once

#include "base/efi.h"
#include "base/pool.h"

// The longest device path walked, in bytes: a path from firmware has no stated size,
// so the walk stops here when no end node came first.
inline constexpr UINTN DEVICE_PATH_TEXT_MAX_BYTES = 0x10000;

// The text of `path`: nodes joined by "/", instances by ",", up to the end-of-entire-
// path node. Hard drive, file path, MAC, IPv4, IPv6, URI and the three vendor nodes
// are spelled out; any other node is "Path(type,subtype)" in hex. A node shorter than
// its header, or a walk past DEVICE_PATH_TEXT_MAX_BYTES, ends the text there.
// Returns the owner of a new pool string, or an empty one when path is null or the
// allocation fails (nothing is left allocated then).
vorn::pool_ptr<CHAR16> device_path_to_text(const EFI_DEVICE_PATH *path);
