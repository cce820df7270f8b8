// SPDX-License-Identifier: BSD-2-Clause
// The CSV parser under the SBAT texts: line and field splitting, separators, the
// byte-order mark, bounds, and allocation failures. Every text sits in a heap buffer of
// exactly its size, so a read past its end is caught by AddressSanitizer.

#include "tests/unit/fixture.h"

#include "lib/errlog.h"
#include "sbat/csv.h"

#include <cstring>
#include <memory>
#include <optional>

namespace {

class CsvTest : public FirmwareTest {};

// A heap buffer holding exactly the bytes given, nothing after them.
struct ExactBuffer {
	explicit ExactBuffer(const std::string &s) : size(s.size()), p(new char[s.size()])
	{
		std::memcpy(p.get(), s.data(), s.size());
	}
	char *get() const { return p.get(); }
	size_t size;
	std::unique_ptr<char[]> p;
};

using Row = std::vector<std::optional<std::string>>;

// Parses `text` plus the NUL the callers always place after it, and returns the rows;
// every column slot past the count found must be null.
std::vector<Row> parse(const std::string &text, size_t max_columns, EFI_STATUS *status = nullptr)
{
	ExactBuffer buf(text + '\0');
	csv_list list;
	EFI_STATUS st = parse_csv_data(buf.get(), buf.get() + buf.size - 1, max_columns, &list);
	if (status)
		*status = st;
	std::vector<Row> rows;
	list_for_each_safe(pos, n, &list.rows)
	{
		const csv_row *row = list_entry(pos, csv_row, list);
		EXPECT_LE(row->n_columns, max_columns);
		Row r;
		for (size_t i = 0; i < max_columns; i++) {
			if (i < row->n_columns) {
				EXPECT_NE(row->columns[i], nullptr);
				// Columns point into the parsed text itself.
				EXPECT_GE(row->columns[i], buf.get());
				EXPECT_LT(row->columns[i], buf.get() + buf.size);
				r.push_back(std::string(row->columns[i]));
			} else {
				EXPECT_EQ(row->columns[i], nullptr) << "column " << i << " past the count";
				r.push_back(std::nullopt);
			}
		}
		rows.push_back(r);
	}
	free_csv_list(&list);
	EXPECT_TRUE(list_empty(&list.rows));
	return rows;
}

struct StrnchrnulCase {
	std::string bytes; // the whole buffer; no NUL is added
	size_t limit;
	char ch;
	size_t expected; // offset of the result
};

TEST_F(CsvTest, StrnchrnulStopsAtTheCharacterNulOrTheLastByteOfTheLimit)
{
	const StrnchrnulCase cases[] = {
		{"abc", 3, 'b', 1},
		{"abc", 3, 'x', 2},                  // none: the last byte within the limit
		{"abc", 1, 'c', 0},                  // the limit hides the character
		{std::string("a\0c", 3), 3, 'c', 1}, // a NUL comes first
		{"abc", 0, 'a', 0},                  // limit 0: the string itself
		{std::string("\0", 1), 1, 'x', 0},
		{",", 1, ',', 0},
	};
	for (const auto &c : cases) {
		ExactBuffer buf(c.bytes);
		// With limit 0 the buffer is never read; it still has to exist.
		char *got = strnchrnul(buf.get(), c.limit, c.ch);
		EXPECT_EQ(got - buf.get(), static_cast<ptrdiff_t>(c.expected))
			<< "bytes '" << c.bytes << "' limit " << c.limit << " char " << c.ch;
	}
}

struct ParseCase {
	const char *what;
	std::string text;
	size_t max_columns;
	std::vector<Row> rows;
	EFI_STATUS status = EFI_SUCCESS;
};

TEST_F(CsvTest, TextsSplitIntoRowsAndColumns)
{
	const ParseCase cases[] = {
		{"one line", "a,b,c\n", 3, {{"a", "b", "c"}}},
		{"no final line feed", "a,b", 3, {{"a", "b", std::nullopt}}},
		{"fields beyond the maximum are ignored", "a,b,c,d,e\n", 3, {{"a", "b", "c"}}},
		{"maximum of one column", "a,b\n", 1, {{"a"}}},
		{"a word without comma has no columns", "word\n", 3, {{std::nullopt, std::nullopt, std::nullopt}}},
		{"a word and a comma give an empty field", "word,\n", 3, {{"word", "", std::nullopt}}},
		{"a lone comma gives two empty fields", ",\n", 2, {{"", ""}}},
		{"an empty field in the middle", "a,,b\n", 3, {{"a", "", "b"}}},
		{"two lines", "a,b\nc,d\n", 2, {{"a", "b"}, {"c", "d"}}},
		{"CR LF line ends", "a,b\r\nc,d\r\n", 2, {{"a", "b"}, {"c", "d"}}},
		{"CR alone ends a line", "a,b\rc,d", 2, {{"a", "b"}, {"c", "d"}}},
		{"blank lines are ignored", "\n\r\n\na,b\n\n\nc,d\n\n", 2, {{"a", "b"}, {"c", "d"}}},
		{"only line ends", "\r\n\r\n", 2, {}},
		// The range would end where it starts: nothing to parse is a refused text.
		{"empty text", "", 2, {}, EFI_INVALID_PARAMETER},
		{"byte-order mark is skipped",
		 "\xef\xbb\xbf"
		 "a,b\n",
		 2,
		 {{"a", "b"}}},
		{"byte-order mark alone", "\xef\xbb\xbf", 2, {}},
		{"a mark only inside the text stays", "a,\xef\xbb\xbf\n", 2, {{"a", "\xef\xbb\xbf"}}},
		{"a cut-off mark is text", "\xef\xbb", 2, {{std::nullopt, std::nullopt}}},
		{"a NUL ends the text", std::string("a,b\0c,d\n", 8), 2, {{"a", "b"}}},
		{"a NUL after a line ends the text", std::string("a,b\n\0c,d\n", 9), 2, {{"a", "b"}}},
		{"spaces are kept", " a , b \n", 2, {{" a ", " b "}}},
	};
	for (const auto &c : cases) {
		EFI_STATUS status = EFI_ABORTED;
		EXPECT_EQ(parse(c.text, c.max_columns, &status), c.rows) << c.what;
		EXPECT_EQ(status, c.status) << c.what;
	}
	expect_no_leaks();
}

TEST_F(CsvTest, SeparatorsBecomeNulsInThePlace)
{
	ExactBuffer buf(std::string("ab,c\nd,e\0", 10));
	csv_list list;
	ASSERT_EQ(parse_csv_data(buf.get(), buf.get() + buf.size - 1, 2, &list), EFI_SUCCESS);
	EXPECT_EQ(std::string(buf.get(), buf.size), std::string("ab\0c\0d\0e\0", 10));
	const csv_row *first = list_entry(list.rows.next, csv_row, list);
	EXPECT_EQ(first->columns[0], buf.get());
	EXPECT_EQ(first->columns[1], buf.get() + 3);
	free_csv_list(&list);
	expect_no_leaks();
}

TEST_F(CsvTest, RowsAreAppendedAfterWhatTheListHolds)
{
	ExactBuffer one(std::string("a,1\n\0", 5));
	ExactBuffer two(std::string("b,2\n\0", 5));
	csv_list list;
	ASSERT_EQ(parse_csv_data(one.get(), one.get() + one.size - 1, 2, &list), EFI_SUCCESS);
	ASSERT_EQ(parse_csv_data(two.get(), two.get() + two.size - 1, 2, &list), EFI_SUCCESS);
	std::vector<std::string> names;
	list_for_each_safe(pos, n, &list.rows) names.push_back(list_entry(pos, csv_row, list)->columns[0]);
	EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
	free_csv_list(&list);
	expect_no_leaks();
}

TEST_F(CsvTest, BadArgumentsAreRefusedWithADebugLine)
{
	char text[] = "a,b\n";
	char *end = text + sizeof(text) - 1;
	csv_list list;
	struct Case {
		const char *what;
		char *data, *end;
		size_t n;
		csv_list *list;
	} cases[] = {
		{"no data", nullptr, end, 2, &list}, {"no end", text, nullptr, 2, &list},
		{"data at end", end, end, 2, &list}, {"data past end", end, text, 2, &list},
		{"no columns", text, end, 0, &list}, {"no list", text, end, 2, nullptr},
	};
	errlog_st.verbose = 1;
	for (const auto &c : cases) {
		fw::clear_console_log();
		EXPECT_EQ(parse_csv_data(c.data, c.end, c.n, c.list), EFI_INVALID_PARAMETER) << c.what;
		EXPECT_NE(fw::console_text().find("parse_csv_data() data:0x"), std::string::npos)
			<< c.what << ": " << fw::console_text();
		EXPECT_NE(fw::console_text().find(" n_columns:" + std::to_string(c.n) + " list:0x"), std::string::npos)
			<< c.what;
	}
	EXPECT_TRUE(list_empty(&list.rows));
	EXPECT_STREQ(text, "a,b\n") << "a refused text is not touched";
	expect_no_leaks();
}

TEST_F(CsvTest, AllocationFailureReleasesEveryRow)
{
	const std::string text = std::string("a,1\nb,2\nc,3\n") + '\0';
	for (uint64_t nth = 1; nth <= 3; nth++) {
		ExactBuffer buf(text);
		csv_list list;
		fw::fail_allocation(nth); // counted from here on
		EXPECT_EQ(parse_csv_data(buf.get(), buf.get() + buf.size - 1, 2, &list), EFI_OUT_OF_RESOURCES)
			<< "allocation " << nth;
		EXPECT_TRUE(list_empty(&list.rows)) << "allocation " << nth;
		fw::stop_failing_allocations();
		expect_no_leaks();
	}
}

TEST_F(CsvTest, LinesAreSplitWithinTheirLengthOnly)
{
	// parse_csv_line is handed a line and its length; a comma past that length is
	// never a separator.
	char line[] = "a,b\0,c";
	char *columns[3] = {};
	UINT64 found = 99;
	parse_csv_line(line, 4, 3, &found, columns);
	EXPECT_EQ(found, 2u);
	EXPECT_STREQ(columns[0], "a");
	EXPECT_STREQ(columns[1], "b");
	EXPECT_EQ(columns[2], nullptr);
	EXPECT_EQ(line[4], ',') << "bytes past the line stay as they were";
}

} // namespace
