// SPDX-License-Identifier: BSD-2-Clause
// The SbatLevel variable: which revocation level this boot writes, and when an
// existing, newer level is kept.
#pragma once

#include "base/efi.h"

#include <cstddef>

// The two built-in level texts at the start of the .sbatlevel section: offsets of the
// previous ("automatic") and latest texts, counted from this header's own start.
struct sbat_var_payload_header_t {
	UINT32 previous;
	UINT32 latest;
};
static_assert(sizeof(sbat_var_payload_header_t) == 8);
VORN_EXTERN_C const sbat_var_payload_header_t sbat_var_payload_header;

// What a reset writes: revokes nothing but images whose "sbat" generation is below 1.
inline constexpr char SBAT_VAR_ORIGINAL[] = "sbat,1,2021030218\n";

enum : UINT8 {
	POLICY_LATEST = 1,
	POLICY_AUTOMATIC = 2,
	POLICY_RESET = 3,
	POLICY_NOTREAD = 0xff,
};

// The SbatLevel state of the boot (a part of the one state record, vorn/state.h).
struct sbat_level_state {
	// The policy for this boot, read once from SbatPolicy: 1 latest, 2 automatic,
	// 3 reset; 0xFF until the variable has been read.
	UINT8 sbat_policy = POLICY_NOTREAD;
	// The level in force when the store refused to take it (full, write-protected,
	// failing): its text with the NUL, in a pool buffer kept for the boot. Null while the
	// stored SbatLevel is the level in force.
	char *unsaved_level = nullptr;
};
extern sbat_level_state &sbat_level_st;

// Reads the one-shot policy variable `name` ("SbatPolicy", "SSPPolicy") under vorn's
// GUID into *policy and deletes it, so that it acts on this boot only; false when it
// cannot be read. A variable the store will not delete (one written with a time-based
// authentication key of its own, which only that key removes) is reported on one line,
// "`reset_failed`: status", and its value holds for this boot: it is there at every
// start, and a box waiting for a key each time would hold every boot.
bool take_one_shot_policy(const CHAR16 *name, const CHAR16 *reset_failed, UINT8 *policy);

const char *sbat_var_builtin_automatic();
const char *sbat_var_builtin_latest();

// Writes the SbatLevel this boot asks for (SbatPolicy, else the automatic text in
// secure mode and the original level outside it), unless a newer level is kept.
// `secure_mode` tells whether verification is enforced; it is asked only when the
// choice depends on it. A level that replaces the one in force but that the store does
// not take (the status says why) is held in unsaved_level and its list is in sbat_var:
// it is in force for the rest of the boot, and the stored level is left as it was.
EFI_STATUS set_sbat_uefi_variable(const char *sbat_var_automatic, const char *sbat_var_latest, BOOLEAN (*secure_mode)());
bool preserve_sbat_uefi_variable(const UINT8 *sbat, UINTN sbatsize, UINT32 attributes, const char *sbat_var);
const char *nth_sbat_field(const char *str, size_t limit, int n);
