// SPDX-License-Identifier: BSD-2-Clause
// Derives the vendor trust globals from the image's built-in cert_table.

#include "vorn/vendor.h"

#include "base/safe_math.h"
#include "mok/mok.h"

// Offsets count from the table's own first byte, and the results land in mok_st, where
// check_vendor_cert and the built-in deny steps read them, so this runs before any lookup.
void read_vendor_cert_table(const cert_table_t *table, UINTN section_size)
{
	auto *base = reinterpret_cast<UINT8 *>(const_cast<cert_table_t *>(table));
	mok_st.vendor_null = base + table->authorized_offset;
	mok_st.vendor_null_size = table->authorized_size;
	mok_st.vendor_deauthorized_null = base + table->deauthorized_offset;
	mok_st.vendor_deauthorized_null_size = table->deauthorized_size;

	// With a 100-byte section, offset 90 and size 20 would end at 110, so the size becomes 0; the
	// pointer stays set, and readers must go by the size.
	if (!vorn::range_in(section_size, table->authorized_offset, table->authorized_size))
		mok_st.vendor_null_size = 0;
	if (!vorn::range_in(section_size, table->deauthorized_offset, table->deauthorized_size))
		mok_st.vendor_deauthorized_null_size = 0;
}

void read_vendor_cert_table()
{
	// The byte distance between the two symbols includes the 16-byte table itself, matching how
	// offsets are counted.
	read_vendor_cert_table(&cert_table,
			       static_cast<UINTN>(_evendor_cert - reinterpret_cast<const char *>(&cert_table)));
}
