// SPDX-License-Identifier: BSD-2-Clause
// The CSV parser under the SBAT texts.

#include "sbat/csv.h"

#include "lib/errlog.h"
#include "base/safe_math.h"

char *strnchrnul(const char *s, size_t max, int c)
{
	if (max == 0)
		return const_cast<char *>(s);
	for (size_t i = 0; i < max; i++)
		if (s[i] == '\0' || s[i] == static_cast<char>(c))
			return const_cast<char *>(s + i);
	return const_cast<char *>(s + max - 1);
}

void parse_csv_line(char *line, size_t max, size_t n_columns, UINT64 *n_found, char *columns[])
{
	// A field that runs to the end of the line is a column only once an earlier
	// field of the same line ended at a comma: a line without a comma has no columns.
	bool taking = true;
	bool saw_comma = false;
	UINT64 found = 0;

	for (size_t i = 0; i < n_columns; i++) {
		if (!taking || max == 0) {
			columns[i] = nullptr;
			continue;
		}
		char *next = strnchrnul(line, max, ',');
		if (*next == ',') {
			*next = '\0';
			saw_comma = true;
		} else if (!saw_comma) {
			taking = false;
			columns[i] = nullptr;
			continue;
		} else {
			// The last field of the line: nothing follows it.
			taking = false;
		}
		columns[i] = line;
		found++;
		size_t used = static_cast<size_t>(next - line) + 1;
		max = used < max ? max - used : 0;
		line = next + 1;
	}
	*n_found = found;
}

EFI_STATUS parse_csv_data(char *data, char *end, size_t n_columns, csv_list *list)
{
	if (!data || !end || data >= end || n_columns == 0 || !list) {
		dprint(u"data:0x%lx end:0x%lx n_columns:%lu list:0x%lx\n", reinterpret_cast<UINT64>(data),
		       reinterpret_cast<UINT64>(end), static_cast<UINT64>(n_columns), reinterpret_cast<UINT64>(list));
		return EFI_INVALID_PARAMETER;
	}

	size_t row_size = 0;
	size_t columns_size = 0;
	if (!vorn::checked_mul(n_columns, sizeof(char *), &columns_size) ||
	    !vorn::checked_add(sizeof(csv_row), columns_size, &row_size))
		return EFI_INVALID_PARAMETER;

	// A UTF-8 byte-order mark at the start is not part of the first line.
	static constexpr char bom[3] = {'\xef', '\xbb', '\xbf'};
	if (static_cast<size_t>(end - data) + 1 >= sizeof(bom) && data[0] == bom[0] && data[1] == bom[1] &&
	    data[2] == bom[2])
		data += sizeof(bom);

	while (data <= end) {
		if (*data == '\0')
			return EFI_SUCCESS;
		while (data < end && (*data == '\r' || *data == '\n'))
			data++;

		char *term = data;
		while (term < end && *term != '\r' && *term != '\n' && *term != '\0')
			term++;
		char terminator = *term;
		*term = '\0';
		size_t length = term == data ? 0 : static_cast<size_t>(term - data) + 1;

		if (length != 0 && data != end) {
			auto *row = static_cast<csv_row *>(AllocateZeroPool(row_size));
			if (!row) {
				free_csv_list(list);
				return EFI_OUT_OF_RESOURCES;
			}
			// Linked at once: from here the list owns the row.
			list_add_tail(&row->list, &list->rows);
			parse_csv_line(data, length, n_columns, &row->n_columns, row->columns);
		}

		if (terminator == '\0')
			return EFI_SUCCESS;
		data = term + 1;
	}
	return EFI_SUCCESS;
}

void free_csv_list(csv_list *list)
{
	list_for_each_safe(pos, n, &list->rows)
	{
		list_del(pos);
		FreePool(list_entry(pos, csv_row, list));
	}
}

csv_list::~csv_list() { free_csv_list(this); }
