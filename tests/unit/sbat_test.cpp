// SPDX-License-Identifier: BSD-2-Clause
// SBAT records and checks: .sbat and SbatLevel texts of every shape, their single
// allocations, the generation comparison, the level read from the variable store, and
// finding the .sbat section in an image's file buffer. Texts sit in heap buffers of
// exactly their size, so a read past their end is caught by AddressSanitizer.

#include "tests/unit/fixture.h"
#include "tests/unit/support.h"

#include "lib/errlog.h"
#include "pe/pe.h"
#include "base/build_config.h"
#include "sbat/sbat.h"
#include "tests/unit/pe_builder.h"
#include "vorn/policy.h"
#include "base/vorn_lock.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <memory>
#include <sstream>

// Drives the SBAT parsers and checks with texts in memory and compares the status, the resulting
// records, the console output and the error log with what is expected. A section text goes through
// parse_sbat_section, a level text through parse_sbat_var into a linked list, and the verify
// functions then set one against the other; the image tests first build a PE file and let
// verify_buffer_sbat find the text in it. The tests share the global sbat_st, errlog_st and
// policy_st with the code under test. A level therefore has to be loaded before a section check
// means anything, and it has to be cleaned up before a leak check, because its list owns a pool
// allocation.
extern "C" char _sbat[];
extern "C" char _esbat[];

namespace {

// The built image carries vorn generation 4, and these three levels are chosen around it: 4 is
// above 2, equal to 4 and below 5, so the first two let the image pass and the third revokes it.
// The grub lines name components its text does not have to carry.
const std::string previous_level = "sbat,1,2023012900\nvorn,2\ngrub,3\ngrub.debian,4\n";
const std::string latest_level = "sbat,1,2024010900\nvorn,4\ngrub,3\ngrub.debian,4\n";
const std::string revoking_level = "sbat,1,2024010900\nvorn,5\ngrub,3\ngrub.debian,4\n";

// A heap buffer holding exactly the bytes given, nothing after them.
struct ExactBuffer {
	// An empty string still gets one byte, so get() returns a real address and a test of empty
	// input is not mistaken for a test of a null pointer. The size member keeps the true length, 0
	// in that case.
	explicit ExactBuffer(const std::string &s) : size(s.size()), p(new char[s.size() ? s.size() : 1])
	{
		std::memcpy(p.get(), s.data(), s.size());
	}
	char *get() const { return p.get(); }
	size_t size;
	std::unique_ptr<char[]> p;
};

// The .sbat text the build generated for the image itself.
std::string own_sbat_text()
{
	// Binary mode keeps the line ends as they are, so the text can be compared byte for byte with
	// the section linked into the image. A file that cannot be opened gives an empty string, which
	// the tests then report as a mismatch.
	std::ifstream in(VORN_BINARY_DIR "/generated/sbat.csv", std::ios::binary);
	std::stringstream ss;
	ss << in.rdbuf();
	return ss.str();
}

struct LevelEntry {
	std::string component, generation;
	// Unlike the two strings above, which are copies, this points into the allocation of the list
	// it came from. Compare or print the entry before that list is cleaned up.
	const char *date; // null when absent
	bool operator==(const LevelEntry &o) const
	{
		// Dates are equal when both are absent or both hold the same text; an absent date differs
		// from an empty one. The pointers themselves are not compared, so a literal in an expected
		// value matches a string in the list's allocation.
		return component == o.component && generation == o.generation &&
		       ((!date && !o.date) || (date && o.date && std::string(date) == o.date));
	}
};

std::ostream &operator<<(std::ostream &os, const LevelEntry &e)
{
	// GoogleTest uses this operator to print both lists when a comparison fails. It has to stay in
	// the namespace of LevelEntry to be found, and it replaces a null date by a word, since a null
	// char pointer must not be streamed.
	return os << "{" << e.component << "," << e.generation << "," << (e.date ? e.date : "null") << "}";
}

std::vector<LevelEntry> entries_of(const sbat_var_list *list)
{
	// The vector keeps the order of the list, so comparing it with an expected vector checks the
	// order of the records as well as their contents.
	std::vector<LevelEntry> out;
	list_for_each_safe(pos, n, &list->entries)
	{
		// The list links are embedded in the entries; list_entry steps back from the link to the
		// entry that holds it.
		const sbat_var_entry *e = list_entry(pos, sbat_var_entry, list);
		out.push_back({e->component, e->generation, e->date});
	}
	return out;
}

class SbatTest : public FirmwareTest {
protected:
	void TearDown() override
	{
		// The level goes first, so that a test that left early on a failed ASSERT still gives its
		// allocation back before the base class finishes.
		cleanup_sbat_var(&sbat_st.sbat_var);
		FirmwareTest::TearDown();
	}
	// Loads a level text into sbat_var, as start-up or the level update do.
	void load_level(const std::string &text)
	{
		// Many tests load several levels in a row. The old list is released here because the
		// parser is about to fill the same owner, and the earlier block would otherwise be lost.
		cleanup_sbat_var(&sbat_st.sbat_var);
		// A failed ASSERT in a helper leaves the helper alone, not the test that called it; the
		// test then goes on with whatever list is there. The text is passed as a C string, so it
		// ends at its first NUL.
		ASSERT_EQ(parse_sbat_var(&sbat_st.sbat_var, text.c_str()), EFI_SUCCESS) << text;
	}
	// Checks raw section bytes (no NUL after them) against sbat_var.
	EFI_STATUS check_section(const std::string &text)
	{
		// With no NUL behind the bytes, the check has to work on a terminated copy of its own.
		// Code that scanned the caller's buffer for a terminator would run off its end here.
		ExactBuffer buf(text);
		EFI_STATUS status = verify_sbat_section(buf.get(), buf.size);
		EXPECT_EQ(std::string(buf.get(), buf.size), text) << "the section bytes are not modified";
		return status;
	}
};

// ---- .sbat texts ------------------------------------------------------------------------

// Parses a .sbat text (plus the NUL its callers place after it).
EFI_STATUS parse_section(const std::string &text, size_t *n, sbat_section_entries *entries)
{
	// The NUL is appended as a character and counted in the size, so "grub\n" is passed with size
	// 6 and an empty text with size 1.
	ExactBuffer buf(text + '\0');
	// The buffer is freed when this returns while the callers go on reading the entries. The
	// parser must therefore have copied the strings; a pointer left into the text would show up as
	// a use after free.
	return parse_sbat_section(buf.get(), buf.size, n, entries);
}

TEST_F(SbatTest, SectionTextBecomesOneAllocationOfPointersEntriesAndStrings)
{
	const std::string text = "sbat,1,SBAT Version,sbat,1,https://a.example/SBAT.md\n"
				 "vorn,4,UEFI vorn,vorn,1,https://b.example/vorn\n";
	size_t n = 0;
	sbat_section_entries entries;
	ASSERT_EQ(parse_section(text, &n, &entries), EFI_SUCCESS);
	ASSERT_EQ(n, 2u);
	// The parser also allocates a temporary row for each line. A count of exactly one above the
	// baseline shows that these are gone and that the result is a single block.
	EXPECT_EQ(fw::live_pool_allocations(), baseline_pool + 1) << "one allocation, rows released";

	// The pointer array, then the entries, then the strings one after another.
	auto *first_entry = reinterpret_cast<sbat_section_entry *>(entries.get() + n);
	// Skipping n pointers from the start of the block leads to the first entry: with n = 2 the
	// array holds two pointers and the entries follow directly.
	EXPECT_EQ(entries[0], first_entry);
	EXPECT_EQ(entries[1], first_entry + 1);
	const char *strings = reinterpret_cast<const char *>(first_entry + n);
	const std::vector<std::string> expected = {
		"sbat", "1", "SBAT Version", "sbat", "1", "https://a.example/SBAT.md",
		"vorn", "4", "UEFI vorn",    "vorn", "1", "https://b.example/vorn"};
	// This pointer walks through the string area on its own, without help from the entries, so
	// each field is checked for its place as well as for its text.
	const char *p = strings;
	for (size_t i = 0; i < n; i++) {
		const sbat_section_entry *e = entries[i];
		const char *fields[] = {e->component, e->generation, e->vendor, e->package, e->version, e->url};
		for (size_t f = 0; f < 6; f++) {
			EXPECT_EQ(fields[f], p) << "entry " << i << " field " << f;
			EXPECT_EQ(std::string(fields[f]), expected[i * 6 + f]);
			// Steps over the string and its NUL, so the next field must begin on the very next
			// byte: "sbat" takes 5 bytes, and "1" then starts at offset 5. A gap or a changed
			// field order breaks the address check.
			p += std::strlen(p) + 1;
		}
	}
	// The cleanup takes the count along with the owner; the leak check has to come after it, as
	// the block is still live until then.
	cleanup_sbat_section_entries(n, &entries);
	expect_no_leaks();
}

// Extra columns are dropped rather than refused, so a text with more columns stays readable. Fewer
// than six are refused, as the malformed cases below show.
TEST_F(SbatTest, SectionLineWithSevenFieldsKeepsTheFirstSix)
{
	size_t n = 0;
	sbat_section_entries entries;
	ASSERT_EQ(parse_section("grub,3,Free Software Foundation,grub,2.12,url,extra\n", &n, &entries), EFI_SUCCESS);
	ASSERT_EQ(n, 1u);
	EXPECT_STREQ(entries[0]->version, "2.12");
	EXPECT_STREQ(entries[0]->url, "url");
	cleanup_sbat_section_entries(n, &entries);
	expect_no_leaks();
}

TEST_F(SbatTest, SectionWithoutRecordsGivesNoArray)
{
	for (const std::string text : {"\n", "\r\n\n", "\xef\xbb\xbf\n"}) {
		// Starts with a value the parser would not produce, so that the zero checked below must
		// have been written by the parser and was not simply left over.
		size_t n = 99;
		// An owner that already holds a buffer: it is released and left empty.
		sbat_section_entries entries;
		// The buffer has to come from AllocatePool, as the owner will release it as pool memory.
		// If the parser overwrote the pointer without releasing it, the leak check after the loop
		// would find the block.
		entries.reset(static_cast<sbat_section_entry **>(AllocatePool(sizeof(sbat_section_entry *))));
		EXPECT_EQ(parse_section(text, &n, &entries), EFI_SUCCESS);
		EXPECT_EQ(n, 0u);
		EXPECT_EQ(entries.get(), nullptr);
	}
	expect_no_leaks();
}

TEST_F(SbatTest, MalformedSectionTextsAreRefused)
{
	const char *cases[] = {
		"grub,3,Free Software Foundation,grub,2.12\n",    // five fields
		"grub\n",                                         // no comma: no columns
		"grub,\n",                                        // two fields
		"grub,,Free Software Foundation,grub,2.12,url\n", // empty generation
		",3,Free Software Foundation,grub,2.12,url\n",    // empty name
		"grub,3,Free Software Foundation,grub,2.12,\n",   // empty last field
		"sbat,1,SBAT Version,sbat,1,url\ngrub,3\n",       // a good line, then a bad one
		"sbat,1,SBAT Version,sbat,1,url\n,,,,,\n",
		"", // nothing at all
	};
	// With verbose on, the refusals also run their debug output, so the lines that print a row or
	// an argument are exercised with the malformed input too.
	errlog_st.verbose = 1;
	for (const char *text : cases) {
		// The last case shows a fine distinction: an empty text reaches the parser as a lone NUL
		// and is refused, while a text of nothing but a line end, in the test above, is accepted
		// with zero records.
		size_t n = 0;
		sbat_section_entries entries;
		fw::clear_console_log();
		EXPECT_EQ(parse_section(text, &n, &entries), EFI_INVALID_PARAMETER) << text;
		// On failure the owner is left empty, so callers have nothing to clean up. The case with a
		// good line before a bad one matters most here, because a row has already been allocated
		// when the refusal comes.
		EXPECT_EQ(entries.get(), nullptr) << text;
		expect_no_leaks();
	}
}

TEST_F(SbatTest, SectionRefusalsSayWhichRowAndColumn)
{
	errlog_st.verbose = 1;
	size_t n = 0;
	sbat_section_entries entries;
	// Rows and columns are counted from 0 in the message: the empty field is the fourth of the
	// second line, hence row[1].columns[3].
	EXPECT_EQ(parse_section("a,1,b,c,d,e\na,1,b,,d,e\n", &n, &entries), EFI_INVALID_PARAMETER);
	EXPECT_TRUE(contains(fw::console_text(), "parse_sbat_section() row[1].columns[3][0] == '\\000'\n"))
		<< fw::console_text();

	fw::clear_console_log();
	EXPECT_EQ(parse_section("a,1,b,c,d\n", &n, &entries), EFI_INVALID_PARAMETER);
	EXPECT_TRUE(contains(fw::console_text(), "row->n_columns:5 SBAT_SECTION_COLUMNS:6\n")) << fw::console_text();
}

TEST_F(SbatTest, SectionParserRefusesMissingArguments)
{
	// An array rather than a pointer, so that sizeof counts the NUL as well: twelve characters and
	// the terminator make 13, the 0xD expected in the debug line.
	char text[] = "a,1,b,c,d,e\n";
	size_t n = 0;
	sbat_section_entries entries;
	errlog_st.verbose = 1;
	EXPECT_EQ(parse_sbat_section(nullptr, sizeof(text), &n, &entries), EFI_INVALID_PARAMETER);
	EXPECT_TRUE(contains(fw::console_text(), "section_base:0x0 section_size:0xD\n")) << fw::console_text();
	EXPECT_TRUE(contains(fw::console_text(), " entriesp:0x")) << fw::console_text();
	EXPECT_EQ(parse_sbat_section(text, 0, &n, &entries), EFI_INVALID_PARAMETER);
	EXPECT_EQ(parse_sbat_section(text, sizeof(text), nullptr, &entries), EFI_INVALID_PARAMETER);
	EXPECT_EQ(parse_sbat_section(text, sizeof(text), &n, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(SbatTest, SectionParserAllocationFailuresLeaveNothing)
{
	// Three rows, then the entry allocation: every one of them may fail.
	const std::string text = "a,1,b,c,d,e\nf,2,g,h,i,j\nk,3,l,m,n,o\n";
	for (uint64_t nth = 1; nth <= 4; nth++) {
		size_t n = 0;
		sbat_section_entries entries;
		// The countdown starts here, so only allocations made by the parse are numbered. The
		// test's own buffer comes from new and does not shift the count, which is why three rows
		// and the result make exactly four.
		fw::fail_allocation(nth);
		EXPECT_EQ(parse_section(text, &n, &entries), EFI_OUT_OF_RESOURCES) << "allocation " << nth;
		fw::stop_failing_allocations();
		expect_no_leaks();
	}
	size_t n = 0;
	sbat_section_entries entries;
	// Arms a failure one past the last expected allocation. Success shows that it was not reached;
	// if the parser ever needs one more allocation, this fails and the loop bound above has to
	// grow with it.
	fw::fail_allocation(5);
	EXPECT_EQ(parse_section(text, &n, &entries), EFI_SUCCESS) << "four allocations in all";
	cleanup_sbat_section_entries(n, &entries);
	expect_no_leaks();
}

// ---- SbatLevel texts ----------------------------------------------------------------------

TEST_F(SbatTest, LevelTextBecomesLinkedEntriesInOneAllocation)
{
	sbat_var_owner level;
	ASSERT_EQ(parse_sbat_var(&level.list, previous_level.c_str()), EFI_SUCCESS);
	EXPECT_EQ(entries_of(&level.list), (std::vector<LevelEntry>{{"sbat", "1", "2023012900"},
								    {"vorn", "2", nullptr},
								    {"grub", "3", nullptr},
								    {"grub.debian", "4", nullptr}}));
	EXPECT_EQ(fw::live_pool_allocations(), baseline_pool + 1)
		<< "entries and strings share one allocation; the copy of the text is released";

	// The entries lie one after another at the allocation's start, strings after them.
	const auto *first = list_entry(level.list.entries.next, sbat_var_entry, list);
	// The cleanup releases what block points to and does not work it out from the list. Here the
	// two agree because the first record is also the first entry in the allocation.
	EXPECT_EQ(level.list.block, first) << "the list holds the allocation it owns";
	size_t i = 0;
	list_for_each_safe(pos, n, &level.list.entries) EXPECT_EQ(list_entry(pos, sbat_var_entry, list), first + i++);
	// The 4 is the number of records in previous_level. The strings start right after the last
	// entry, so this has to change if a line is added to that text.
	EXPECT_EQ(first->component, reinterpret_cast<const char *>(first + 4));

	cleanup_sbat_var(&level.list);
	EXPECT_TRUE(list_empty(&level.list.entries));
	EXPECT_EQ(level.list.block, nullptr);
	expect_no_leaks();
}

TEST_F(SbatTest, LevelTextVariantsParseAlike)
{
	const std::vector<LevelEntry> expected = {{"sbat", "1", "2021030218"}, {"grub", "3", nullptr}};
	// In the variant with the byte order mark the hex escape ends at the letter s, which is not a
	// hex digit. A text starting with one of a to f would be swallowed into the escape and would
	// need a split literal.
	const std::string variants[] = {
		"sbat,1,2021030218\ngrub,3\n",
		"sbat,1,2021030218\r\ngrub,3\r\n",
		"\xef\xbb\xbfsbat,1,2021030218\ngrub,3\n",
		"\n\nsbat,1,2021030218\n\n\ngrub,3\n\n",
		"sbat,1,2021030218\ngrub,3",
		"sbat,1,2021030218,more\ngrub,3\n", // a fourth field is ignored
	};
	for (const auto &text : variants) {
		sbat_var_owner level;
		// This goes to parse_sbat_var_data directly, with an explicit size that includes the NUL,
		// so a scan past the end of a variant without a final line feed would be caught.
		ExactBuffer buf(text + '\0');
		ASSERT_EQ(parse_sbat_var_data(&level.list, buf.get(), buf.size), EFI_SUCCESS) << text;
		EXPECT_EQ(entries_of(&level.list), expected) << text;
		cleanup_sbat_var(&level.list);
	}
	expect_no_leaks();
}

TEST_F(SbatTest, MalformedLevelTextsAreRefused)
{
	// The last two cases differ from valid texts by a single comma: "grub,3" has no third field
	// and is accepted, while "grub,3," has an empty one and is refused.
	const char *cases[] = {
		"sbat\n",                       // a name alone: a row without columns
		"sbat,1,2021030218\ngrub\n",    // the same on a later line
		"sbat,\n",                      // an empty generation
		"sbat,1,2021030218\n,3\n",      // an empty name
		"sbat,1,\n",                    // an empty date stamp
		"sbat,1,2021030218\ngrub,3,\n", // an empty third field
	};
	for (const char *text : cases) {
		sbat_var_owner level;
		EXPECT_EQ(parse_sbat_var(&level.list, text), EFI_INVALID_PARAMETER) << text;
		// A refused text leaves the list empty even when an earlier line was good, so there is no
		// partial level that a later check could use.
		EXPECT_TRUE(list_empty(&level.list.entries)) << text;
		expect_no_leaks();
	}
}

TEST_F(SbatTest, LevelParserRefusesMissingArguments)
{
	char text[] = "sbat,1\n";
	sbat_var_owner level;
	EXPECT_EQ(parse_sbat_var_data(nullptr, text, sizeof(text)), EFI_INVALID_PARAMETER);
	EXPECT_EQ(parse_sbat_var_data(&level.list, nullptr, sizeof(text)), EFI_INVALID_PARAMETER);
	EXPECT_EQ(parse_sbat_var_data(&level.list, text, 0), EFI_INVALID_PARAMETER);
	// One byte: the range would end where it starts.
	EXPECT_EQ(parse_sbat_var_data(&level.list, text + sizeof(text) - 1, 1), EFI_INVALID_PARAMETER);

	errlog_st.verbose = 1;
	// A null list is refused before the candidate text is looked at, and with a debug line of its
	// own.
	EXPECT_EQ(parse_sbat_var(nullptr, "sbat,1\n"), EFI_INVALID_PARAMETER);
	EXPECT_TRUE(contains(fw::console_text(), "parse_sbat_var() entries is NULL\n"));
	EXPECT_TRUE(list_empty(&level.list.entries));
}

// A level without records parses successfully but behaves like no level at all: the verify
// functions let everything pass when the list is empty.
TEST_F(SbatTest, LevelOfBlankLinesIsEmpty)
{
	sbat_var_owner level;
	EXPECT_EQ(parse_sbat_var(&level.list, "\n\r\n"), EFI_SUCCESS);
	EXPECT_TRUE(list_empty(&level.list.entries));
	cleanup_sbat_var(&level.list);
	expect_no_leaks();
}

TEST_F(SbatTest, LevelIsReadFromTheSbatLevelVariable)
{
	// The variable holds the text without a NUL; the reader supplies one.
	fw::put_variable(u"SbatLevel", VORN_LOCK_GUID, 3, bytes("sbat,1,2021030218\nvorn,3"));
	// The same name under another vendor GUID, with a higher generation. If the reader looked at
	// the name alone, the 9 could turn up in the entries compared below.
	const EFI_GUID other = EFI_GLOBAL_VARIABLE;
	fw::put_variable(u"SbatLevel", other, 3, bytes("sbat,9,2099010100\n"));
	errlog_st.verbose = 1;
	// A null candidate is the signal to read the variable; a non-null one is parsed as given,
	// without a look at the store.
	ASSERT_EQ(parse_sbat_var(&sbat_st.sbat_var, nullptr), EFI_SUCCESS);
	EXPECT_EQ(entries_of(&sbat_st.sbat_var),
		  (std::vector<LevelEntry>{{"sbat", "1", "2021030218"}, {"vorn", "3", nullptr}}));
	const std::string out = fw::console_text();
	EXPECT_TRUE(contains(out, "parse_sbat_var() sbat_var_candidate is NULL, reading variable\n")) << out;
	EXPECT_TRUE(contains(out, "parse_sbat_var() SBAT variable entries:\n")) << out;
	EXPECT_TRUE(contains(out, "parse_sbat_var() sbat, 1, 2021030218\n")) << out;
	// An entry without a date is shown without one, not as "(null)".
	EXPECT_TRUE(contains(out, "parse_sbat_var() vorn, 3\n")) << out;
	EXPECT_FALSE(contains(out, "(null)")) << out;

	cleanup_sbat_var(&sbat_st.sbat_var);
	expect_no_leaks();
}

TEST_F(SbatTest, MissingSbatLevelVariableIsLogged)
{
	EXPECT_EQ(parse_sbat_var(&sbat_st.sbat_var, nullptr), EFI_NOT_FOUND);
	EXPECT_TRUE(list_empty(&sbat_st.sbat_var.entries));
	EXPECT_TRUE(contains(error_log_text(), "Failed to read SBAT variable\r\n")) << error_log_text();
	EXPECT_EQ(fw::console_text(), "") << "logged, not printed";
	// The logged error is dropped before the leak check, so that the check speaks about the parser
	// and not about the log.
	ClearErrors();
	expect_no_leaks();
}

TEST_F(SbatTest, UnparsableSbatLevelVariableFailsWithADebugLine)
{
	fw::put_variable(u"SbatLevel", VORN_LOCK_GUID, 3, bytes("sbat,1,2021030218\ngrub\n"));
	errlog_st.verbose = 1;
	EXPECT_EQ(parse_sbat_var(&sbat_st.sbat_var, nullptr), EFI_INVALID_PARAMETER);
	// The size printed is that of the variable's own data: 18 bytes for the first line and 5 for
	// "grub" with its line feed make 23, without the NUL the reader adds.
	EXPECT_TRUE(contains(fw::console_text(), "parse_sbat_var_data() failed datasize: 23\n")) << fw::console_text();
	EXPECT_TRUE(list_empty(&sbat_st.sbat_var.entries));
	expect_no_leaks();
}

TEST_F(SbatTest, EmptySbatLevelVariableIsRefused)
{
	fw::put_variable(u"SbatLevel", VORN_LOCK_GUID, 3, {});
	// The exact code is left open, as the refusal may come from the variable read or from the
	// parser. What matters is that it is an error and not a successful, empty level.
	EXPECT_TRUE(EFI_ERROR(parse_sbat_var(&sbat_st.sbat_var, nullptr)));
	EXPECT_TRUE(list_empty(&sbat_st.sbat_var.entries));
	ClearErrors();
	expect_no_leaks();
}

TEST_F(SbatTest, LevelAllocationFailuresLeaveNothing)
{
	// From a candidate: the copy, four rows, the entries.
	for (uint64_t nth = 1; nth <= 6; nth++) {
		sbat_var_owner level;
		fw::fail_allocation(nth);
		EXPECT_EQ(parse_sbat_var(&level.list, previous_level.c_str()), EFI_OUT_OF_RESOURCES)
			<< "allocation " << nth;
		fw::stop_failing_allocations();
		EXPECT_TRUE(list_empty(&level.list.entries));
		expect_no_leaks();
	}
	// From the variable: whatever the reader allocates, then the parse.
	fw::put_variable(u"SbatLevel", VORN_LOCK_GUID, 3, bytes(latest_level));
	// The reader's own allocations are not counted in advance, so the loop goes on until the
	// failure is armed beyond the last one and the parse succeeds.
	for (uint64_t nth = 1;; nth++) {
		fw::fail_allocation(nth);
		EFI_STATUS status = parse_sbat_var(&sbat_st.sbat_var, nullptr);
		fw::stop_failing_allocations();
		if (status == EFI_SUCCESS) {
			// Success in round nth means that nth - 1 allocations were made. The four lines of
			// latest_level need four rows and one result, five at least, so success before round 6
			// would mean that a failure was ignored.
			EXPECT_GE(nth, 6u);
			cleanup_sbat_var(&sbat_st.sbat_var);
			expect_no_leaks();
			break;
		}
		EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << "allocation " << nth;
		EXPECT_TRUE(list_empty(&sbat_st.sbat_var.entries));
		ClearErrors();
		expect_no_leaks();
		// Bounds the loop. If the parse kept failing for some other reason, the test would
		// otherwise run for ever.
		ASSERT_LT(nth, 20u);
	}
}

TEST_F(SbatTest, CleanupFindsTheAllocationWhereverTheListStarts)
{
	// Rotating the list puts a later entry at its head; the release still takes the
	// allocation the list owns.
	sbat_var_owner level;
	ASSERT_EQ(parse_sbat_var(&level.list, latest_level.c_str()), EFI_SUCCESS);
	// Takes the sbat entry from the front and links it in at the back: sbat, vorn, grub,
	// grub.debian becomes vorn, grub, grub.debian, sbat. The first linked entry then lies inside
	// the allocation, and releasing that address would be wrong.
	list_t *head_entry = level.list.entries.next;
	list_del(head_entry);
	list_add_tail(head_entry, &level.list.entries);
	cleanup_sbat_var(&level.list);
	EXPECT_TRUE(list_empty(&level.list.entries));
	expect_no_leaks();

	cleanup_sbat_var(&level.list); // an empty list releases nothing
	expect_no_leaks();
}

// ---- Comparison ---------------------------------------------------------------------------

struct CompareCase {
	// Names the case in the failure message; the tests run in a loop, so this is what tells one
	// failing case from another.
	const char *what;
	std::string section; // .sbat text
	std::string level;   // SbatLevel text
	EFI_STATUS expected;
};

TEST_F(SbatTest, GenerationsAreComparedPerComponent)
{
	const std::string sbat = "sbat,1,SBAT Version,sbat,1,url\n";
	// Generations are compared as 16-bit numbers, which explains the large values: 65538 - 65536 =
	// 2 and 65536 - 65536 = 0. Reading skips blanks and leading zeros and stops at the first
	// non-digit, so "7rc" is 7 and fails against 8, while "abc" is 0 and fails against 1.
	const CompareCase cases[] = {
		{"own generation above the level", sbat + "vorn,4,v,vorn,1,u\n", "vorn,2\n", EFI_SUCCESS},
		{"equal generations pass", sbat + "vorn,4,v,vorn,1,u\n", "vorn,4\n", EFI_SUCCESS},
		{"a lower generation is revoked", sbat + "grub,2,v,grub,2,u\n", "grub,3\n", EFI_SECURITY_VIOLATION},
		{"names compare exactly", sbat + "grub,2,v,grub,2,u\n", "grub.debian,4\n", EFI_SUCCESS},
		{"names compare with case", "grub,2,v,grub,2,u\n", "Grub,3\n", EFI_SUCCESS},
		{"65538 counts as 2: 2 passes", "grub,2,v,grub,2,u\n", "grub,65538\n", EFI_SUCCESS},
		{"65538 counts as 2: 1 is revoked", "grub,1,v,grub,2,u\n", "grub,65538\n", EFI_SECURITY_VIOLATION},
		{"65536 in the section counts as 0", "grub,65536,v,grub,2,u\n", "grub,1\n", EFI_SECURITY_VIOLATION},
		{"the first level entry of a name decides", "grub,2,v,grub,2,u\n", "grub,1\ngrub,5\n", EFI_SUCCESS},
		{"the first level entry of a name decides (revoked)", "grub,2,v,grub,2,u\n", "grub,5\ngrub,1\n",
		 EFI_SECURITY_VIOLATION},
		{"a level entry no section names passes", "grub,2,v,grub,2,u\n", "other,9\nkernel,3\n", EFI_SUCCESS},
		{"the sbat record is compared too", sbat, "sbat,2,2099010100\n", EFI_SECURITY_VIOLATION},
		{"the date stamp takes no part", sbat, "sbat,1,9999999999\n", EFI_SUCCESS},
		{"blanks and zeros before the digits", "grub, \t007,v,grub,2,u\n", "grub,0007\n", EFI_SUCCESS},
		{"digits stop at the first non-digit", "grub,7rc,v,grub,2,u\n", "grub,8\n", EFI_SECURITY_VIOLATION},
		{"no digits count as 0", "grub,abc,v,grub,2,u\n", "grub,1\n", EFI_SECURITY_VIOLATION},
		{"no digits in the level count as 0", "grub,0,v,grub,2,u\n", "grub,x\n", EFI_SUCCESS},
		{"any revoked entry refuses the image", sbat + "vorn,9,v,vorn,1,u\ngrub,2,v,grub,2,u\n",
		 "vorn,1\ngrub,3\n", EFI_SECURITY_VIOLATION},
	};
	for (const auto &c : cases) {
		load_level(c.level);
		// The log is emptied before each check, because the next lines also expect the refusal
		// message to be absent when the case passes; an entry from an earlier case would break
		// that.
		ClearErrors();
		EXPECT_EQ(check_section(c.section), c.expected) << c.what;
		// Ties the message to the status in both directions: it has to appear for a revoked image
		// and must not appear for one that passes.
		EXPECT_EQ(contains(error_log_text(), "image did not pass SBAT verification\r\n"), c.expected == EFI_SECURITY_VIOLATION)
			<< c.what;
	}
	cleanup_sbat_var(&sbat_st.sbat_var);
	ClearErrors();
	expect_no_leaks();
}

TEST_F(SbatTest, HelperComparesWithTheListItIsGiven)
{
	size_t n = 0;
	sbat_section_entries entries;
	ASSERT_EQ(parse_section("grub,2,v,grub,2,u\n", &n, &entries), EFI_SUCCESS);

	sbat_var_owner level;
	ASSERT_EQ(parse_sbat_var(&level.list, "grub,3\n"), EFI_SUCCESS);
	// The two lists disagree on purpose about a section of generation 2: the local one asks for 3
	// and refuses it, the global one asks for 1 and lets it pass. A helper that read the global
	// list would give the wrong answer.
	load_level("grub,1\n");
	EXPECT_EQ(verify_sbat_helper(&level.list.entries, n, entries.get()), EFI_SECURITY_VIOLATION);
	EXPECT_EQ(verify_sbat(n, entries.get()), EFI_SUCCESS) << "verify_sbat uses sbat_var";

	// A bare list head has to be initialised to point at itself before it counts as empty. It owns
	// no allocation, so it needs no cleanup.
	list_t empty;
	INIT_LIST_HEAD(&empty);
	errlog_st.verbose = 1;
	EXPECT_EQ(verify_sbat_helper(&empty, n, entries.get()), EFI_SUCCESS);
	EXPECT_TRUE(contains(fw::console_text(), "verify_sbat_helper() SbatLevel variable not present\n"))
		<< fw::console_text();

	cleanup_sbat_var(&level.list);
	cleanup_sbat_section_entries(n, &entries);
}

TEST_F(SbatTest, SingleEntryReportsWhetherTheNamesMatched)
{
	sbat_section_entry entry = {"grub", "3", "v", "grub", "2", "u"};
	// The generation is set to 9, above the section's 3, so a match by prefix would show as a
	// revocation and not pass unnoticed.
	sbat_var_entry other = {"grub.debian", "9", nullptr, {}};
	sbat_var_entry same = {"grub", "3", nullptr, {}};
	bool found = false;
	EXPECT_EQ(verify_single_entry(&entry, &other, &found), EFI_SUCCESS);
	EXPECT_FALSE(found);
	// Both calls return success, the first because the names differ and the second because 3 meets
	// 3. The flag is what tells a caller which of the two it was.
	EXPECT_EQ(verify_single_entry(&entry, &same, &found), EFI_SUCCESS);
	EXPECT_TRUE(found);
}

// The refusal record the reports read: the revoked component with both generations, a
// missing section, and nothing once a later check passes. A name longer than the record
// is cut, never overrun.
TEST_F(SbatTest, RefusalRecordNamesWhatRevokedTheImage)
{
	load_level("grub,3\n");
	EXPECT_EQ(check_section("grub,2,v,grub,2,u\n"), EFI_SECURITY_VIOLATION);
	EXPECT_EQ(sbat_st.refusal.kind, SBAT_REVOKED);
	EXPECT_STREQ(sbat_st.refusal.component, "grub");
	EXPECT_EQ(sbat_st.refusal.generation, 2);
	EXPECT_EQ(sbat_st.refusal.required, 3);
	// The record belongs to the latest check: a pass clears the kind and the component name, so a
	// report cannot name the component of an earlier refusal.
	EXPECT_EQ(check_section("grub,3,v,grub,3,u\n"), EFI_SUCCESS);
	EXPECT_EQ(sbat_st.refusal.kind, SBAT_NOT_REFUSED);
	EXPECT_STREQ(sbat_st.refusal.component, "");
	EXPECT_EQ(verify_sbat_section(nullptr, 0), EFI_SECURITY_VIOLATION);
	EXPECT_EQ(sbat_st.refusal.kind, SBAT_MISSING);

	const std::string long_name(100, 'c');
	// Both texts carry the full 100 letters, so the match is made on the whole name and only the
	// copy in the record is shortened.
	load_level(long_name + ",2\n");
	EXPECT_EQ(check_section(long_name + ",1,v,p,1,u\n"), EFI_SECURITY_VIOLATION);
	EXPECT_EQ(sbat_st.refusal.kind, SBAT_REVOKED);
	// The record keeps one byte less than its array holds, the last one being the NUL. Taking the
	// length from sizeof lets the test follow a change of the array's size.
	EXPECT_EQ(std::string(sbat_st.refusal.component), long_name.substr(0, sizeof sbat_st.refusal.component - 1));
}

TEST_F(SbatTest, RevocationDebugLinesNameComponentAndGeneration)
{
	load_level("grub,3\n");
	// Switched on after the level is loaded, so the output searched below comes from the check and
	// not from the level parser, which prints its entries too when verbose.
	errlog_st.verbose = 1;
	EXPECT_EQ(check_section("grub,2,v,grub,2,u\n"), EFI_SECURITY_VIOLATION);
	const std::string out = fw::console_text();
	EXPECT_TRUE(contains(out, "verify_sbat_section() SBAT section data\n")) << out;
	EXPECT_TRUE(contains(out, "verify_sbat_section() grub, 2, v, grub, 2, u\n")) << out;
	EXPECT_TRUE(contains(out, "component grub has a matching SBAT variable entry, verifying\n")) << out;
	EXPECT_TRUE(contains(out, "component grub, generation 2, was revoked by SbatLevel variable\n")) << out;
	EXPECT_TRUE(contains(out, "finished verifying SBAT data: Security Policy Violation\n")) << out;
}

// ---- The system's own .sbat data ---------------------------------------------------------

TEST_F(SbatTest, OwnSectionTextPassesBothBuiltInLevelsAndIsRevokedByVorn5)
{
	const std::string own = own_sbat_text();
	// The literal is exactly 27 characters long, the count given to substr; both have to change
	// together.
	ASSERT_EQ(own.substr(0, 27), "sbat,1,SBAT Version,sbat,1,");
	// vorn's line carries the product version.
	ASSERT_TRUE(contains(own, std::string("\nvorn,4,UEFI vorn,vorn,") + VORN_VERSION_STRING + ",")) << own;

	for (const auto &level : {previous_level, latest_level}) {
		load_level(level);
		EXPECT_EQ(check_section(own), EFI_SUCCESS) << level;
		// Start-up passes the text without its final line feed.
		EXPECT_EQ(check_section(own.substr(0, own.size() - 1)), EFI_SUCCESS) << level;
	}
	load_level(revoking_level);
	// The own text has vorn at generation 4 and the level asks for 5, so this one record is enough
	// to refuse the image.
	EXPECT_EQ(check_section(own), EFI_SECURITY_VIOLATION);
	cleanup_sbat_var(&sbat_st.sbat_var);
	ClearErrors();
	expect_no_leaks();
}

TEST_F(SbatTest, ImagesOwnSectionSymbolsHoldTheGeneratedText)
{
	// The two symbols mark the start and the end of the section in the running program; their
	// distance is its size. Comparing it with the generated file also shows that no padding was
	// linked in between them.
	const size_t size = static_cast<size_t>(_esbat - _sbat);
	EXPECT_EQ(std::string(_sbat, size), own_sbat_text());

	load_level(latest_level);
	// One byte less than the section leaves off the final line feed, so the last record ends at
	// the end of the data without a line end.
	EXPECT_EQ(verify_sbat_section(_sbat, size - 1), EFI_SUCCESS);
	load_level(revoking_level);
	EXPECT_EQ(verify_sbat_section(_sbat, size - 1), EFI_SECURITY_VIOLATION);
}

// ---- Raw section bytes --------------------------------------------------------------------

TEST_F(SbatTest, EmptyLevelPassesWithoutLookingAtTheBytes)
{
	// The text could not be parsed as records, so success shows that an empty level ends the check
	// before the parser is reached.
	EXPECT_EQ(check_section("not, csv at all\n"), EFI_SUCCESS);
	EXPECT_EQ(verify_sbat_section(nullptr, 0), EFI_SUCCESS);
	EXPECT_EQ(fw::live_pool_allocations(), baseline_pool);
}

TEST_F(SbatTest, MissingSectionDataFailsExceptForTheProtocol)
{
	load_level(previous_level);
	errlog_st.verbose = 1;
	char byte = 'x';
	// Either half of the pair is enough to count as missing: a null base with a size, or a valid
	// address with size 0.
	EXPECT_EQ(verify_sbat_section(nullptr, 10), EFI_SECURITY_VIOLATION);
	EXPECT_EQ(verify_sbat_section(&byte, 0), EFI_SECURITY_VIOLATION);
	EXPECT_TRUE(contains(fw::console_text(), "verify_sbat_section() No .sbat section data\n"));
	// What the policy asks while it serves the protocol.
	set_in_protocol(true);
	// Missing data is excused for the protocol even though a level is loaded. The list has to be
	// named here because the flag comes after it in the parameter order.
	EXPECT_EQ(verify_sbat_section(nullptr, 0, &sbat_st.sbat_var.entries, policy_st.in_protocol), EFI_SUCCESS);
}

TEST_F(SbatTest, SectionSizeThatWouldWrapIsRefusedBeforeAnyRead)
{
	load_level(previous_level);
	errlog_st.verbose = 1;
	char byte = 'x';
	// The terminated copy needs one byte more than the section, and SIZE_MAX + 1 wraps to 0.
	// Without the early refusal the allocation would be tiny and the copy huge; the single byte
	// given here could not back such a read.
	EXPECT_EQ(verify_sbat_section(&byte, SIZE_MAX), EFI_SECURITY_VIOLATION);
	EXPECT_TRUE(contains(fw::console_text(), "SBATSize + 1 would overflow\n"));
}

TEST_F(SbatTest, UnparsableSectionIsReported)
{
	load_level(previous_level);
	// Two fields make a valid level record but not a section record, which needs six. The status
	// is the parser's own, kept apart from the security violation of a revoked component.
	EXPECT_EQ(check_section("vorn,4\n"), EFI_INVALID_PARAMETER);
	EXPECT_EQ(fw::console_text(), "Could not parse .sbat section data: Invalid Parameter\n");
	EXPECT_TRUE(contains(error_log_text(), "Could not parse .sbat section data: Invalid Parameter"));

	// On behalf of the protocol the console stays silent; the log still records it.
	ClearErrors();
	fw::clear_console_log();
	set_in_protocol(true);
	// The protocol excuses missing data, not bad data: the status is the same as outside it, and
	// just the console output differs.
	EXPECT_EQ(check_section("vorn,4\n"), EFI_INVALID_PARAMETER);
	EXPECT_EQ(fw::console_text(), "");
	EXPECT_TRUE(contains(error_log_text(), "Could not parse .sbat section data"));
	cleanup_sbat_var(&sbat_st.sbat_var);
	ClearErrors();
	expect_no_leaks();
}

TEST_F(SbatTest, SectionCopyAllocationFailureIsPrintedNotLogged)
{
	load_level(previous_level);
	// Armed after the level is loaded, since loading allocates as well and would use up the
	// failure. The first allocation of the check is its copy of the section.
	fw::fail_allocation(1);
	EXPECT_EQ(check_section(own_sbat_text()), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(fw::console_text(), "Failed to allocate .sbat section buffer\n");
	EXPECT_EQ(errlog_st.nerrs, 0u);
}

TEST_F(SbatTest, SectionCheckAllocationFailuresLeaveOnlyTheLevel)
{
	load_level(previous_level);
	// The level stays loaded through the loop, so its allocation becomes part of the baseline
	// here, in place of the general leak check.
	const size_t with_level = fw::live_pool_allocations();
	const std::string own = own_sbat_text();
	for (uint64_t nth = 1;; nth++) {
		fw::fail_allocation(nth);
		EFI_STATUS status = check_section(own);
		fw::stop_failing_allocations();
		// The log is cleared before the count, so that an error recorded by this round does not
		// look like a leak of the check.
		ClearErrors();
		EXPECT_EQ(fw::live_pool_allocations(), with_level) << "allocation " << nth;
		if (status == EFI_SUCCESS)
			break;
		EXPECT_EQ(status, EFI_OUT_OF_RESOURCES) << "allocation " << nth;
		ASSERT_LT(nth, 10u);
	}
}

TEST_F(SbatTest, ZeroFillAfterTheTextIsIgnored)
{
	load_level(latest_level);
	std::string padded = own_sbat_text();
	// Fills the text up to 512 bytes as a linker pads raw data. This relies on the text being
	// shorter than that; resize would cut a longer one.
	padded.resize(512, '\0');
	EXPECT_EQ(check_section(padded), EFI_SUCCESS);
	load_level(revoking_level);
	// The same padded bytes must still be refused here, which shows that the records before the
	// zeros are read and compared rather than skipped.
	EXPECT_EQ(check_section(padded), EFI_SECURITY_VIOLATION);
}

// ---- Finding the .sbat section in an image ---------------------------------------------

std::vector<uint8_t> text_bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

pe_builder::Section sbat_section(const std::string &text, const std::string &name = ".sbat")
{
	return {.name = name, .data = text_bytes(text), .characteristics = 0x40000040};
}

// Byte offset of field `field` of section header `index` in the built file.
size_t header_field(const pe_builder::Layout &layout, size_t index, size_t field)
{
	// A PE section header is 40 bytes long. The field offsets used below are 8 for the virtual
	// size, 16 and 20 for size and file position of the raw data, 24 for the relocation pointer
	// and 32 for the relocation count. The image brings two sections of its own, so the first
	// added one has index 2.
	return layout.section_table + 40 * index + field;
}

using Patch = std::function<void(std::vector<uint8_t> &file, const pe_builder::Layout &layout, image_context &context)>;

// One image check with its expected outcome. The patch may change the file bytes, the header
// context or both, which allows states that the builder or read_header would not let through.
struct ImageCase {
	const char *what;
	std::vector<pe_builder::Section> extra; // after the image's code and data sections
	Patch patch;                            // applied after read_header
	EFI_STATUS expected;
	const char *message; // on the console, or null for none
};

class SbatImageTest : public SbatTest {
protected:
	// Builds the image, reads its headers, applies the patch to the file bytes, and
	// checks it from a buffer of exactly its size.
	EFI_STATUS check_image(const std::vector<pe_builder::Section> &extra, const Patch &patch = {})
	{
		pe_builder::Image image = pe_builder::simple_image();
		image.sections.insert(image.sections.end(), extra.begin(), extra.end());
		pe_builder::Layout layout;
		std::vector<uint8_t> file = image.build(&layout);
		// Building the string from iterators keeps the NUL bytes of the file; a C string would
		// stop at the first one.
		ExactBuffer buf(std::string(file.begin(), file.end()));
		image_context context{};
		// Headers are read before the patch, so a damaged section header is met by the check under
		// test and is not refused here first. The context refers to the section table inside this
		// buffer, so the buffer has to outlive it.
		EFI_STATUS status = read_header(buf.get(), static_cast<UINT32>(buf.size), &context);
		EXPECT_EQ(status, EFI_SUCCESS) << "the test image itself is valid";
		if (EFI_ERROR(status))
			return status;
		fw::clear_console_log();
		ClearErrors();
		if (patch) {
			patch(file, layout, context);
			// The patched bytes go back into the same buffer because the context still points
			// there. A patch must not change the length of the file: the buffer was sized before
			// it ran.
			std::memcpy(buf.get(), file.data(), file.size());
		}
		// As the policy asks it, in and out of the protocol.
		return verify_buffer_sbat(buf.get(), static_cast<UINT32>(buf.size), &context, policy_st.in_protocol);
	}
};

TEST_F(SbatImageTest, SectionHeadersAreCheckedInTableOrder)
{
	const std::string own = own_sbat_text();
	const std::string revoked_grub = "sbat,1,SBAT Version,sbat,1,url\ngrub,2,v,grub,2,u\n";
	auto put32 = [](size_t index, size_t field, uint32_t value) -> Patch {
		// Captures by value, as index, field and value are parameters of the outer lambda and are
		// gone by the time the patch is run.
		return [=](std::vector<uint8_t> &f, const pe_builder::Layout &l, image_context &) {
			pe_builder::put32(f, header_field(l, index, field), value);
		};
	};
	// Together the cases fix the order of the steps for each header with the right name: first a
	// second match after one was taken, then relocations, then whether there is data to take. An
	// empty or short first section is passed over, so the next one is used; after a section was
	// taken, even an empty second one is refused.
	const ImageCase cases[] = {
		{"no .sbat section", {}, {}, EFI_SECURITY_VIOLATION, nullptr},
		{"the system's own text", {sbat_section(own)}, {}, EFI_SUCCESS, nullptr},
		{"a revoked component", {sbat_section(revoked_grub)}, {}, EFI_SECURITY_VIOLATION, nullptr},
		{"zero fill after the text", {sbat_section(own + std::string(100, '\0'))}, {}, EFI_SUCCESS, nullptr},
		{"an unparsable text",
		 {sbat_section("vorn,4\n")},
		 {},
		 EFI_INVALID_PARAMETER,
		 "Could not parse .sbat section data: Invalid Parameter\n"},
		{"a name with more letters is another section",
		 {sbat_section(revoked_grub, ".sbatx")},
		 {},
		 EFI_SECURITY_VIOLATION,
		 nullptr},
		{"names compare with case", {sbat_section(own, ".SBAT")}, {}, EFI_SECURITY_VIOLATION, nullptr},
		{"a byte after the NULs of the name",
		 {sbat_section(own)},
		 [](std::vector<uint8_t> &f, const pe_builder::Layout &l, image_context &) {
			 // The name field has 8 bytes and ".sbat" fills 5, so byte 7 lies behind its NULs. The
			 // section is not recognised, which shows that the whole field is compared and not a C
			 // string.
			 f[header_field(l, 2, 7)] = 'x';
		 },
		 EFI_SECURITY_VIOLATION,
		 nullptr},
		{"two sections with data",
		 {sbat_section(own), sbat_section(own)},
		 {},
		 EFI_UNSUPPORTED,
		 "Image has multiple SBAT sections\n"},
		{"an empty first section is not taken",
		 {sbat_section(revoked_grub), sbat_section(own)},
		 put32(2, 16, 0),
		 EFI_SUCCESS,
		 nullptr},
		{"raw data shorter than the virtual size is not taken",
		 {sbat_section(own)},
		 put32(2, 8, 0x10000),
		 EFI_SECURITY_VIOLATION,
		 nullptr},
		{"a short first section is not counted as taken",
		 {sbat_section(revoked_grub), sbat_section(own)},
		 put32(2, 8, 0x10000),
		 EFI_SUCCESS,
		 nullptr},
		{"a duplicate is refused even when it would not be taken",
		 {sbat_section(own), sbat_section(own)},
		 put32(3, 16, 0),
		 EFI_UNSUPPORTED,
		 "Image has multiple SBAT sections\n"},
		{"relocation count",
		 {sbat_section(own)},
		 [](std::vector<uint8_t> &f, const pe_builder::Layout &l, image_context &) {
			 pe_builder::put16(f, header_field(l, 2, 32), 1);
		 },
		 EFI_UNSUPPORTED,
		 "SBAT section has relocations\n"},
		{"relocation pointer", {sbat_section(own)}, put32(2, 24, 0x200), EFI_UNSUPPORTED, "SBAT section has relocations\n"},
		{"relocations on a section that would not be taken",
		 {sbat_section(own)},
		 [](std::vector<uint8_t> &f, const pe_builder::Layout &l, image_context &) {
			 // With raw size 0 this section would be passed over, yet its relocation pointer still
			 // gets it refused, so the relocation test has to come before the one for usable data.
			 pe_builder::put32(f, header_field(l, 2, 16), 0);
			 pe_builder::put32(f, header_field(l, 2, 24), 0x200);
		 },
		 EFI_UNSUPPORTED,
		 "SBAT section has relocations\n"},
		{"raw data starting past the file",
		 {sbat_section(own)},
		 put32(2, 20, 0x100000),
		 EFI_UNSUPPORTED,
		 "Section exceeds bounds of image\n"},
		{"raw data running past the file",
		 {sbat_section(own)},
		 put32(2, 16, 0x100000),
		 EFI_UNSUPPORTED,
		 "Section exceeds bounds of image\n"},
		{"raw data whose end wraps",
		 {sbat_section(own)},
		 [](std::vector<uint8_t> &f, const pe_builder::Layout &l, image_context &) {
			 pe_builder::put32(f, header_field(l, 2, 20), 0x200);
			 // 0x200 + 0xFFFFFF00 is 0x100000100, which 32 bits cut down to 0x100, a position well
			 // inside the file. A bounds check that adds in 32 bits would accept it.
			 pe_builder::put32(f, header_field(l, 2, 16), 0xFFFFFF00);
		 },
		 EFI_UNSUPPORTED,
		 "Section exceeds bounds of image\n"},
		{"a section table running past the file",
		 {sbat_section(own)},
		 [](std::vector<uint8_t> &f, const pe_builder::Layout &, image_context &c) {
			 // One header more than the file could hold even if it were nothing but headers: for
			 // 2560 bytes that is 65 headers, or 2600 bytes. The count is changed in the context,
			 // as that is where the check takes it from.
			 c.NumberOfSections = static_cast<UINT16>(f.size() / 40 + 1);
		 },
		 EFI_UNSUPPORTED,
		 "Section exceeds bounds of image\n"},
		{"a section table before the file",
		 {sbat_section(own)},
		 [](std::vector<uint8_t> &, const pe_builder::Layout &, image_context &c) {
			 // Moves the table address far below the buffer. An unsigned offset from the buffer's
			 // start must not be computed from it without checking the order first.
			 c.SectionHeaders = static_cast<char *>(c.SectionHeaders) - 0x100000;
		 },
		 EFI_UNSUPPORTED,
		 "Section exceeds bounds of image\n"},
	};
	for (const auto &c : cases) {
		// Loaded anew for each case because the end of the loop releases it. Without a level the
		// check would pass every image and the refusals could not be seen.
		load_level(previous_level);
		EXPECT_EQ(check_image(c.extra, c.patch), c.expected) << c.what;
		// The console is compared as a whole, so a null message means silence. That holds for a
		// revoked component too, whose refusal goes to the log.
		if (c.message)
			EXPECT_EQ(fw::console_text(), c.message) << c.what;
		else
			EXPECT_EQ(fw::console_text(), "") << c.what;
		cleanup_sbat_var(&sbat_st.sbat_var);
		ClearErrors();
	}
	expect_no_leaks();
}

TEST_F(SbatImageTest, ImageWithoutSbatDataPassesOnlyWithoutLevelOrForTheProtocol)
{
	EXPECT_EQ(check_image({}), EFI_SUCCESS) << "no level: every check passes";
	load_level(latest_level);
	EXPECT_EQ(check_image({}), EFI_SECURITY_VIOLATION);
	// The same image and level as the line before; the flag alone turns the refusal into a pass.
	set_in_protocol(true);
	EXPECT_EQ(check_image({}), EFI_SUCCESS);
}

TEST_F(SbatImageTest, ReportsDuringProtocolCallsStayOffTheConsole)
{
	load_level(latest_level);
	set_in_protocol(true);
	const std::string own = own_sbat_text();
	// Two sections stay an error during protocol calls, unlike no section at all. What changes is
	// where the message goes.
	EXPECT_EQ(check_image({sbat_section(own), sbat_section(own)}), EFI_UNSUPPORTED);
	EXPECT_EQ(fw::console_text(), "");
	EXPECT_TRUE(contains(error_log_text(), "Image has multiple SBAT sections\r\n")) << error_log_text();
}

// The .sbat section added by objcopy to an image, located by objdump, and found at
// the same place by verify_buffer_sbat.
TEST_F(SbatImageTest, SectionAddedByObjcopyIsFoundWhereObjdumpSaysItIs)
{
	const std::string dir = pe_builder::fixture_dir();
	const std::string plain = dir + "/sbat-plain.efi";
	const std::string sbat_csv = dir + "/sbat-own.csv";
	const std::string with_sbat = dir + "/sbat-added.efi";
	pe_builder::write_file(plain, pe_builder::simple_image().build());
	pe_builder::write_file(sbat_csv, text_bytes(own_sbat_text()));
	// Uses an outside tool, so the section's place and padding are not decided by the test's own
	// builder. The test stops here if objcopy is missing or fails, since there would be no file to
	// read.
	ASSERT_EQ(pe_builder::run("objcopy --add-section .sbat=" + sbat_csv +
				  " --set-section-flags .sbat=contents,alloc,load,readonly,data " + plain + " " + with_sbat),
		  0);

	std::string objdump;
	ASSERT_EQ(pe_builder::run("objdump -h " + with_sbat, &objdump), 0);
	// "  2 .sbat         0000008d  0000000000003000  0000000000003000  00000a00  2**2"
	std::smatch m;
	// Captures the first column, the size, and the fourth, the file offset, stepping over the two
	// addresses between them. In the sample line these are 0x8d, or 141 bytes, and 0xa00.
	ASSERT_TRUE(std::regex_search(objdump, m, std::regex(R"(\.sbat\s+([0-9a-f]+)\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+))")))
		<< objdump;
	const uint64_t size = std::stoull(m[1], nullptr, 16);
	const uint64_t offset = std::stoull(m[2], nullptr, 16);

	std::vector<uint8_t> file = pe_builder::read_file(with_sbat);
	ExactBuffer buf(std::string(file.begin(), file.end()));
	image_context context{};
	ASSERT_EQ(read_header(buf.get(), static_cast<UINT32>(buf.size), &context), EFI_SUCCESS);

	const std::pair<std::string, EFI_STATUS> levels[] = {
		{previous_level, EFI_SUCCESS}, {latest_level, EFI_SUCCESS}, {revoking_level, EFI_SECURITY_VIOLATION}};
	for (const auto &[level, expected] : levels) {
		load_level(level);
		// The section's address is printed in debug output alone, so verbose is needed around the
		// check. It is switched off again afterwards, before the next level is loaded.
		errlog_st.verbose = 1;
		fw::clear_console_log();
		EXPECT_EQ(verify_buffer_sbat(buf.get(), static_cast<UINT32>(buf.size), &context), expected) << level;
		errlog_st.verbose = 0;
		std::smatch d;
		// The match results point into this string, so it needs a name and has to live as long as
		// d is read; a temporary would not do.
		const std::string out = fw::console_text();
		ASSERT_TRUE(std::regex_search(out, d, std::regex("sbat section base:0x([0-9A-F]+) size:0x([0-9A-F]+)")))
			<< out;
		const uint64_t base = std::stoull(d[1], nullptr, 16);
		// The debug line gives an address in memory; taking off the start of the buffer makes it a
		// file offset that can be compared with objdump's.
		EXPECT_EQ(base - reinterpret_cast<uint64_t>(buf.get()), offset);
		// objdump shows the section's own size; its raw data is padded to the file
		// alignment (0x200) and the check takes the padded size.
		EXPECT_EQ(size, own_sbat_text().size());
		// Rounds up to the next multiple of 0x200: 0x8d + 0x1ff is 0x28c, and clearing the low
		// nine bits leaves 0x200. The mask is built as a 64-bit value so that its complement keeps
		// the upper bits.
		EXPECT_EQ(std::stoull(d[2], nullptr, 16), (size + 0x1ff) & ~uint64_t{0x1ff});
		EXPECT_EQ(std::string(buf.get() + offset, size), own_sbat_text());
	}
	cleanup_sbat_var(&sbat_st.sbat_var);
	ClearErrors();
	expect_no_leaks();
}

} // namespace
