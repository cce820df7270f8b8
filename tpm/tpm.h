// SPDX-License-Identifier: BSD-2-Clause
// Measured boot: records the images this loader starts, the variables and list entries
// that allowed them, and tagged blobs of machine-owner state in the platform's
// measurement log. Whichever service the firmware offers is used (a confidential-
// computing measurement service, TPM 2.0, TPM 1.2); without one every operation
// succeeds quietly. Callers normally ignore the results: a failed measurement never
// stops a boot by itself.
#pragma once

#include "base/efi.h"

// One variable (or signature-list entry) already measured. Every pointer is a pool
// buffer owned by the record: the name with its terminator, the GUID, and `size`
// bytes of data (null when size is 0).
struct measured_variable {
	CHAR16 *name;
	EFI_GUID *vendor_guid;
	UINT8 *data;
	UINTN size;
};

// The measurement state of the boot (a part of the one state record, vorn/state.h).
struct tpm_state {
	// Set once a TPM 1.2 refused an event as unsupported; from then on that TPM counts
	// as absent for the rest of the boot.
	BOOLEAN tpm_defective = FALSE;
	// The variables measured so far, in order; grown by one record at a time and kept
	// for the whole boot.
	measured_variable *measureddata = nullptr;
	UINTN measuredcount = 0;
};
extern tpm_state &tpm_st;

// Measures the PE image at [buf, buf + size) into `pcr` as an
// EV_EFI_BOOT_SERVICES_APPLICATION event. `image_address` is recorded as the link-time
// address; `path` (may be null) is the device path the image came from; `sha1hash` (may
// be null) is its 20-byte SHA-1 Authenticode digest.
EFI_STATUS tpm_log_pe(EFI_PHYSICAL_ADDRESS buf, UINTN size, EFI_PHYSICAL_ADDRESS image_address,
		      const EFI_DEVICE_PATH *path, const UINT8 *sha1hash, UINT8 pcr);

// Whether tpm_log_pe would hand the firmware the caller's SHA-1 digest itself, as it
// does for a TPM 1.2 only: the other services hash the image themselves and take the
// digest buffer only as the sign of a PE image. True for any TPM 1.2 protocol that is
// not known to be defective, present or not.
bool tpm_takes_sha1_digest();

// Measures a variable, or one entry of a signature list, into PCR 7 as an
// EV_EFI_VARIABLE_AUTHORITY event, once per boot for each distinct name, GUID and content.
EFI_STATUS tpm_measure_variable(const CHAR16 *var_name, EFI_GUID vendor_guid, UINTN var_size, const void *var_data);

// Measures [buf, buf + size) into `pcr` as an EV_IPL event whose event data is
// `description` with its terminating zero byte.
EFI_STATUS tpm_log_event(EFI_PHYSICAL_ADDRESS buf, UINTN size, UINT8 pcr, const char *description);

// EFI_SUCCESS when a TPM (2.0, or a working 1.2) is present, EFI_NOT_FOUND otherwise.
EFI_STATUS fallback_should_prefer_reset();
