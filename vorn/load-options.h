// SPDX-License-Identifier: BSD-2-Clause
// The load options of the program's own image: finding the second stage and the options
// to hand on, resolving second-stage names into paths on our own volume, the 8-bit path
// translation of TFTP names, and the case-insensitive comparisons of the boot flow.
#pragma once

#include "lib/path8.h"
#include "base/efi.h"
#include "base/pool.h"

// Finds the second stage and its options in li's LoadOptions. On a match it points
// second_stage, load_options and load_options_size into the firmware's own option
// buffer (nothing is copied); it rewrites li->LoadOptions and li->LoadOptionsSize and
// writes terminating zeros into the buffer. Always returns EFI_SUCCESS.
EFI_STATUS parse_load_options(EFI_LOADED_IMAGE *li);

// Ends the first space-separated word of the in_size bytes at `in` with a zero (written
// into the buffer) and returns it, or null when no space or zero ends it within in_size.
// On a word, *remaining is the text after it (null when nothing follows) and
// *remaining_size its size in bytes; both are left alone when null is returned.
CHAR16 *split_load_options(CHAR16 *in, UINT32 in_size, CHAR16 **remaining, UINT32 *remaining_size);

// Whether `path` names the program's own image (li's FilePath). A name that cannot be
// resolved counts as ours; a FilePath that cannot be printed does not.
BOOLEAN is_our_path(EFI_LOADED_IMAGE *li, CHAR16 *path);

// Resolves ImagePath relative to the directory of li's FilePath; names beginning with
// "\EFI\" are absolute and copied unchanged. On success *PathName owns the new pool
// string; on failure it is empty. Returns EFI_SUCCESS or EFI_OUT_OF_RESOURCES.
EFI_STATUS generate_path_from_image_path(EFI_LOADED_IMAGE *li, CHAR16 *ImagePath, vorn::pool_ptr<CHAR16> *PathName);

// translate_slashes, the 8-bit path translation of network names, lives in lib/ so the
// network fetches below us can use it.

// Compare without regard to the case of a to z; 0 when equal. StrnCaseCmp compares at
// most len characters (a len of 0 or less compares equal); both stop at the first zero.
int StrnCaseCmp(const CHAR16 *s1, const CHAR16 *s2, int len);
int StrCaseCmp(const CHAR16 *s1, const CHAR16 *s2);
