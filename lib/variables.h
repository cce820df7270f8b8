// SPDX-License-Identifier: BSD-2-Clause
// Firmware variable helpers: read into a fresh pool buffer (the caller frees it),
// write, delete, build one signature list, and the Secure Boot / Setup Mode bytes.
#pragma once

#include "base/efi.h"
#include "base/pool.h"

#include <cstddef>

// On success *data owns a new pool buffer of *len bytes followed by at least three zero
// bytes. What *data held before is released first; on failure *data is empty.
EFI_STATUS get_variable_attr(const CHAR16 *var, vorn::pool_ptr<UINT8> *data, UINTN *len, EFI_GUID owner,
			     UINT32 *attributes);
EFI_STATUS get_variable(const CHAR16 *var, vorn::pool_ptr<UINT8> *data, UINTN *len, EFI_GUID owner);
EFI_STATUS set_variable(const CHAR16 *var, EFI_GUID owner, UINT32 attributes, UINTN datasize, void *data);
EFI_STATUS del_variable(const CHAR16 *var, EFI_GUID owner);

EFI_STATUS fill_esl(const UINT8 *first_sig, size_t howmany, const EFI_GUID *type, UINT32 sig_size, UINT8 *out,
		    size_t *outlen);
EFI_STATUS fill_esl_with_one_signature(const UINT8 *data, UINT32 data_len, const EFI_GUID *type, const EFI_GUID *owner,
				       UINT8 *out, size_t *outlen);
// On success *out owns a new pool buffer of *outlen bytes; what it held before is
// released first, and on failure it is empty.
EFI_STATUS variable_create_esl(const UINT8 *first_sig, size_t howmany, const EFI_GUID *type, UINT32 sig_size,
			       vorn::pool_ptr<UINT8> *out, size_t *outlen);
EFI_STATUS variable_create_esl_with_one_signature(const UINT8 *data, UINT32 data_len, const EFI_GUID *type,
						  const EFI_GUID *owner, vorn::pool_ptr<UINT8> *out, size_t *outlen);

UINT8 variable_is_secureboot();
UINT8 variable_is_setupmode(UINT8 default_return);

// The name of piece `i` of a runtime mirror split over several variables: `name`
// followed by the decimal piece number ("MokListRT1"). The writer of the pieces and the
// lookup that reads them back both use it. `out` holds `out_size` bytes.
void mirror_piece_name(CHAR16 *out, UINTN out_size, const CHAR16 *name, UINT64 i);
