// SPDX-License-Identifier: BSD-2-Clause
// The SkuSiPolicy variables: an outside party's revocation policy, written under its
// own vendor GUID when a newer version is offered, under the one-shot SSPPolicy.
#pragma once

#include "base/efi.h"

// 77fa9abd-0359-4d32-bd60-28f4e78f784b, the owner of both SkuSiPolicy variables.
inline constexpr EFI_GUID SECUREBOOT_EFI_NAMESPACE_GUID = {
	0x77fa9abd, 0x0359, 0x4d32, {0xbd, 0x60, 0x28, 0xf4, 0xe7, 0x8f, 0x78, 0x4b}};

inline constexpr UINTN SSPVER_SIZE = 8;
inline constexpr UINTN SSPSIG_SIZE = 131;

// The SkuSiPolicy state of the boot (a part of the one state record, vorn/state.h).
struct ssp_state {
	// The policy for this boot, read once from SSPPolicy: 1 latest, 2 automatic,
	// 3 reset; 0xFF until the variable has been read.
	UINT8 ssp_policy = 0xff;
};
extern ssp_state &ssp_st;

// The built-in latest pair: version 2.0.0.2, and the signers value when the build was
// given one (VORN_SSP_SIGNERS); without it there is no built-in pair (both null).
const UINT8 *ssp_builtin_version();
const UINT8 *ssp_builtin_signers();

// A version value (four little-endian u16: major, minor, revision, build) as one number
// that orders versions from major down.
UINT64 ssp_ver_to_ull(const UINT8 *ver);

// Each pointer is 8 (version) or 131 (signers) bytes, or null when missing.
// `secure_mode` tells whether verification is enforced; it is asked only when a reset
// is requested. A stored pair is kept only whole (both variables, sizes and attributes
// as written) with a version not below the chosen one; otherwise the pair is written,
// signers first and version last, each replaced in one SetVariable.
EFI_STATUS set_ssp_uefi_variable(const UINT8 *ssp_ver_automatic, const UINT8 *ssp_sig_automatic,
				 const UINT8 *ssp_ver_latest, const UINT8 *ssp_sig_latest, BOOLEAN (*secure_mode)());
// No automatic pair, the built-in pair as the latest.
EFI_STATUS set_ssp_uefi_variable_internal(BOOLEAN (*secure_mode)());
// Deletes SkuSiPolicyVersion, then SkuSiPolicyUpdateSigners; the status of the last
// delete that failed, or success.
EFI_STATUS clear_ssp_uefi_variables();
