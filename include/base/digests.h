// SPDX-License-Identifier: BSD-2-Clause
// Sizes of the two digests the system takes of images and lists: SHA-256 for the
// allow and deny lists and the signatures, SHA-1 for the older list entries and the
// legacy TPM event log.
#pragma once

#include "base/efi.h"

inline constexpr UINTN SHA256_DIGEST_SIZE = 32;
inline constexpr UINTN SHA1_DIGEST_SIZE = 20;
