// SPDX-License-Identifier: BSD-2-Clause
// The built-in vendor trust data: cert_table at the start of the .vendor_cert section.
#pragma once

#include "base/efi.h"

struct cert_table_t {
	UINT32 authorized_size;
	UINT32 deauthorized_size;
	UINT32 authorized_offset;
	UINT32 deauthorized_offset;
};
static_assert(sizeof(cert_table_t) == 16);

// The section as the build laid it out (efi/sections.S).
VORN_EXTERN_C const cert_table_t cert_table;
VORN_EXTERN_C const char _evendor_cert[];

// Sets vendor_null, vendor_deauthorized_null and their sizes from a table whose
// section is `section_size` bytes long. A stretch that would leave the section is
// taken as empty, so nothing ever reads past the image's own data.
void read_vendor_cert_table(const cert_table_t *table, UINTN section_size);
// The same for the image's own table.
void read_vendor_cert_table();
