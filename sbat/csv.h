// SPDX-License-Identifier: BSD-2-Clause
// A small CSV parser for the SBAT texts: it splits a NUL-terminated 8-bit text into
// rows of comma-separated columns, in place. Both the .sbat section text and the
// SbatLevel text go through it.
#pragma once

#include "base/efi.h"
#include "base/list.h"

#include <cstddef>

// One parsed line. The columns point into the parsed text, which the parser has
// modified in place (separators became NULs), so the text must outlive the row.
// Absent columns are null. Allocated with room for the maximum column count asked
// for; owned by the csv_list it is linked into.
struct csv_row {
	list_t list;
	UINT64 n_columns;
	char *columns[];
};

// The rows of one or more parses, in text order. The list owns them: its destructor
// releases every row, so a scope that parses never frees rows by hand.
class csv_list {
public:
	list_t rows;

	csv_list() { INIT_LIST_HEAD(&rows); }
	csv_list(const csv_list &) = delete;
	csv_list &operator=(const csv_list &) = delete;
	~csv_list();
};

// Unlinks and releases every row of the list; the list stays usable, empty.
void free_csv_list(csv_list *list);

// The first byte within the first `max` bytes of `s` that is `c` or NUL; if there is
// none, the last byte within the limit; with a limit of 0, `s` itself.
char *strnchrnul(const char *s, size_t max, int c);

// Parses the text from `data` up to and including the byte at `end`, which must be a
// NUL the caller placed there. Rows of at most `n_columns` columns are appended to
// `list`. On failure every row of the list is released.
EFI_STATUS parse_csv_data(char *data, char *end, size_t n_columns, csv_list *list);

// Splits one line of `max` bytes (its characters and its NUL terminator) into at
// most `n_columns` fields; `*n_found` receives the count of fields taken.
void parse_csv_line(char *line, size_t max, size_t n_columns, UINT64 *n_found, char *columns[]);
