// SPDX-License-Identifier: BSD-2-Clause
// The console user interface, read back from the stand-in's screen grid: frames and
// their ASCII fallback, geometry, the menu and its keys, error boxes, the countdown on
// the virtual clock, and the large-display mode switch.

#include "tests/unit/fixture.h"

#include "lib/console.h"
#include "lib/console_control.h"
#include "lib/errlog.h"
#include "host/firmware/gop.h"

#include <optional>
#include <string>
#include <vector>

namespace {

// A null-terminated text list that owns its strings.
class TextList {
public:
	// Braces pick this constructor, so `TextList list{"a", "b"}` is a list of two lines. A vector
	// built at run time goes through the explicit constructor in parentheses.
	TextList(std::initializer_list<std::string> texts) : TextList(std::vector<std::string>(texts)) {}
	explicit TextList(const std::vector<std::string> &texts)
	{
		for (const auto &t : texts)
			strings_.push_back(fw::u16(t));
		// The pointers are taken in a second pass, once strings_ has stopped growing. A push_back
		// that reallocates moves the strings, and a short string keeps its characters inside the
		// object, so a pointer taken in the first loop could dangle.
		for (auto &s : strings_)
			ptrs_.push_back(reinterpret_cast<CHAR16 *>(s.data()));
		// The list ends at this null entry, not at a length. An empty string is still a line of
		// its own.
		ptrs_.push_back(nullptr);
	}
	// The array and the text it points to belong to this object, so it must outlive the call that
	// receives the pointer.
	CHAR16 **get() { return ptrs_.data(); }

private:
	std::vector<std::u16string> strings_;
	std::vector<CHAR16 *> ptrs_;
};

// Enter arrives as a character with a null scan code, while Escape and the arrows arrive as scan
// codes with a zero character. The optional third value of a key, left out here, is the virtual
// time in microseconds at which it arrives.
const fw::Key ENTER{SCAN_NULL, CHAR_CARRIAGE_RETURN};
const fw::Key ESCAPE{SCAN_ESC, 0};
const fw::Key UP{SCAN_UP, 0};
const fw::Key DOWN{SCAN_DOWN, 0};

class ConsoleTest : public FirmwareTest {
protected:
	void SetUp() override
	{
		FirmwareTest::SetUp();
		// The console was found in text mode: no console-control lookups between the
		// code under test and the allocations a test counts.
		errlog_st.console_text_mode = TRUE;
	}

	static std::string row(INT32 r) { return fw::utf8(fw::screen_row(r)); }
	// The cut is made on the UTF-16 row before the conversion, so `col` and `n` count screen
	// cells. In the UTF-8 that row() returns, a box-drawing character takes three bytes and would
	// shift the offsets after it.
	static std::string cells(INT32 r, size_t col, size_t n) { return fw::utf8(fw::screen_row(r).substr(col, n)); }
	// Read through the system table at each call, so the answer is still current after a test
	// resets the firmware.
	static SIMPLE_TEXT_OUTPUT_MODE *mode() { return fw::system_table()->ConOut->Mode; }

	// The row of the screen that shows `text`, or -1.
	static INT32 row_showing(const std::string &text)
	{
		// Sixty rows cover the 25-row screen and also reach into the taller text modes of the
		// large-display test. The match is a substring and the topmost row wins, so a caller
		// looking for "choice 1" among twenty choices has to add a trailing space.
		for (INT32 r = 0; r < 60; r++)
			if (row(r).find(text) != std::string::npos)
				return r;
		return -1;
	}

	// Holds only for the 80x25 mode, because a row must equal exactly 80 spaces.
	static bool screen_blank()
	{
		for (INT32 r = 0; r < 25; r++)
			if (row(r) != std::string(80, ' '))
				return false;
		return true;
	}
};

// Box-drawing characters are several bytes long in UTF-8, so the fill constructor of std::string,
// which repeats one char, cannot build these borders.
std::string repeat(const std::string &s, size_t n)
{
	std::string out;
	for (size_t i = 0; i < n; i++)
		out += s;
	return out;
}

// ---- Boxes ------------------------------------------------------------------------------

TEST_F(ConsoleTest, BoxFrameFallsBackToAsciiWhenTheConsoleRejectsBoxDrawing)
{
	struct Case {
		bool reject;
		std::string top, blank, text, bottom;
	};
	// The accepting console first: a rejection cannot be taken back.
	const Case cases[] = {
		{false, "\u250c" + repeat("\u2500", 18) + "\u2510", "\u2502" + std::string(18, ' ') + "\u2502",
		 "\u2502      hello       \u2502", "\u2514" + repeat("\u2500", 18) + "\u2518"},
		{true, "+" + std::string(18, '-') + "+", "|" + std::string(18, ' ') + "|", "|      hello       |",
		 "+" + std::string(18, '-') + "+"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.reject ? "console rejects U+2518" : "console shows box drawing");
		clear_screen();
		if (c.reject)
			fw::reject_character(u'\u2518');
		TextList list{"hello"};
		// The arguments after the list are the highlighted line (-1 for none), column, row, width,
		// height, text offset (0 centres vertically) and number of lines. With row 5 and height 5
		// the single line lands on row 5 + (5 - 1) / 2 = 7. "hello" leaves 13 of the 18 inner
		// columns: 6 go left and 7 right.
		console_print_box_at(list.get(), -1, 10, 5, 20, 5, 0, 1);
		EXPECT_EQ(cells(5, 10, 20), c.top);
		EXPECT_EQ(cells(6, 10, 20), c.blank);
		EXPECT_EQ(cells(7, 10, 20), c.text);
		EXPECT_EQ(cells(8, 10, 20), c.blank);
		EXPECT_EQ(cells(9, 10, 20), c.bottom);
		// Nothing outside the box.
		EXPECT_EQ(cells(5, 0, 10), std::string(10, ' '));
		EXPECT_EQ(cells(5, 30, 50), std::string(50, ' '));
		EXPECT_EQ(row(4), std::string(80, ' '));
		EXPECT_EQ(row(10), std::string(80, ' '));
	}
	expect_no_leaks();
}

TEST_F(ConsoleTest, TextLongerThanTheBoxIsCutAndShorterTextIsCentred)
{
	fw::reject_character(u'\u2518');
	struct Case {
		std::string text, shown;
	};
	const Case cases[] = {
		{"abcdefghijkl", "|abcdefgh|"}, // inner width 8: cut
		{"abcdefgh", "|abcdefgh|"},     // exactly fits
		{"ab", "|   ab   |"},           // centred
		{"abc", "|  abc   |"},          // odd space: the extra one goes right
		{"", "|        |"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		TextList list{c.text};
		// Height 3 leaves one inner row between the borders, so the text is on row 1.
		console_print_box_at(list.get(), -1, 0, 0, 10, 3, 0, 1);
		EXPECT_EQ(cells(1, 0, 10), c.shown);
		EXPECT_EQ(cells(1, 10, 5), std::string(5, ' ')) << "nothing spills past the frame";
	}
}

// A negative size n means screen size + n + 1: width -11 gives 80 - 11 + 1 = 70 columns, from 5 to
// 74. A negative start centres a box of that size: column -20 gives (80 - 20 + 2) / 2 = 31 and row
// -5 gives (25 - 5 + 1) / 2 = 10. The last screen row stays free, so a full-height or clipped box
// ends on row 23 rather than 24.
TEST_F(ConsoleTest, GeometryCountsNegativeValuesFromTheScreenSize)
{
	fw::reject_character(u'\u2518');
	struct Case {
		const char *what;
		INT32 col, row, width, height, offset;
		INT32 left, top, right, bottom, text_row;
	};
	// The screen is 80x25.
	const Case cases[] = {
		{"whole screen", 0, 0, -1, -1, 0, 0, 0, 79, 23, 11},
		{"centred", -20, -5, 20, 5, 0, 31, 10, 50, 14, 12},
		{"width from the right edge", 5, 2, -11, 4, 0, 5, 2, 74, 5, 3},
		{"offset from the top", 0, 0, 10, 7, 1, 0, 0, 9, 6, 1},
		{"offset from the bottom", 0, 0, 10, 7, -1, 0, 0, 9, 6, 4},
		{"clipped to the screen", 70, 20, 30, 30, 1, 70, 20, 79, 23, 21},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		clear_screen();
		TextList list{"T"};
		console_print_box_at(list.get(), -1, c.col, c.row, c.width, c.height, c.offset, 1);
		EXPECT_EQ(cells(c.top, c.left, 1), "+");
		EXPECT_EQ(cells(c.top, c.right, 1), "+");
		EXPECT_EQ(cells(c.bottom, c.left, 1), "+");
		EXPECT_EQ(cells(c.bottom, c.right, 1), "+");
		// The neighbouring cell is checked only where the screen has one; a box touching the edge
		// has nothing beside it.
		if (c.left > 0) {
			EXPECT_EQ(cells(c.top, c.left - 1, 1), " ");
		}
		if (c.right < 79) {
			EXPECT_EQ(cells(c.top, c.right + 1, 1), " ");
		}
		// This row exists in each case because the lowest frame ends on row 23.
		EXPECT_EQ(row(c.bottom + 1).substr(c.left, 1), " ");
		EXPECT_EQ(row_showing("T"), c.text_row);
	}
}

// A box of height 5 has inner rows 1 to 3. Asking for 4 or 5 lines must show the first three from
// the top and leave the bottom border on row 4 intact, rather than centre the surplus or write
// over the frame.
TEST_F(ConsoleTest, LinesReachingHeightMinusOneShowOnlyTheRowsInsideTheFrame)
{
	fw::reject_character(u'\u2518');
	TextList list{"L1", "L2", "L3", "L4", "L5"};
	for (INT32 lines : {4, 5}) {
		SCOPED_TRACE(lines);
		clear_screen();
		console_print_box_at(list.get(), -1, 0, 0, 10, 5, 0, lines);
		EXPECT_EQ(row_showing("L1"), 1);
		EXPECT_EQ(row_showing("L2"), 2);
		EXPECT_EQ(row_showing("L3"), 3);
		EXPECT_EQ(row_showing("L4"), -1);
		EXPECT_EQ(cells(4, 0, 10), "+--------+");
	}
}

// Four lines are requested from a list of one, so the drawing has to stop at the terminating null
// and leave the other inner rows blank.
TEST_F(ConsoleTest, LinesBeyondTheListEndAreNotRead)
{
	fw::reject_character(u'\u2518');
	TextList list{"only"};
	console_print_box_at(list.get(), -1, 0, 0, 10, 6, 1, 4);
	EXPECT_EQ(row_showing("only"), 1);
	EXPECT_EQ(cells(2, 0, 10), "|        |");
}

TEST_F(ConsoleTest, StartOffScreenDrawsNothing)
{
	struct Case {
		INT32 col, row;
		std::string message;
	};
	// The row limit is one tighter than the column limit: row 25 is reported as off screen, while
	// column 80 passes the check and then leaves 80 - 80 = 0 columns to draw in.
	const Case cases[] = {
		{81, 0, "Starting Position (81,0) is off screen\n"},
		{0, 25, "Starting Position (0,25) is off screen\n"},
		{200, 300, "Starting Position (200,300) is off screen\n"},
		// On the last column itself no box column is left: nothing, and no message.
		{80, 0, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.message);
		fw::clear_console_log();
		TextList list{"x"};
		console_print_box_at(list.get(), -1, c.col, c.row, 10, 5, 0, 1);
		// The transcript holds every string output: the message is all there is.
		EXPECT_EQ(fw::console_text(), c.message);
	}
	expect_no_leaks();
}

TEST_F(ConsoleTest, AllocationFailureDrawsNothing)
{
	TextList list{"x"};
	// The next pool allocation fails. The text list lives in ordinary C++ memory and SetUp has
	// ruled out the console-control lookup, so the failure hits the box's own line buffer.
	fw::fail_allocation(1);
	console_print_box_at(list.get(), -1, 0, 0, 10, 5, 0, 1);
	EXPECT_EQ(fw::console_text(), "Failed Allocation\n") << "and nothing else was output";
	expect_no_leaks();
}

// With no lines to show, not even an empty frame is drawn, and the console sees no event at all.
TEST_F(ConsoleTest, ZeroLinesDrawNothing)
{
	TextList list{"x"};
	console_print_box_at(list.get(), -1, 0, 0, 10, 5, 0, 0);
	EXPECT_TRUE(screen_blank());
	EXPECT_TRUE(fw::console_events().empty());
}

TEST_F(ConsoleTest, HighlightedLineUsesTheHighlightAttribute)
{
	// console_print_box_at draws in whatever attribute is current, so the test sets the box
	// attribute itself: 0x17, light grey on blue. The highlight is 0x07, light grey on black.
	fw::system_table()->ConOut->SetAttribute(fw::system_table()->ConOut, CONSOLE_BOX_ATTRIBUTE);
	TextList list{"a", "b", "c"};
	console_print_box_at(list.get(), 1, 0, 0, 10, 5, 0, 3);
	ASSERT_EQ(row_showing("b"), 2);
	// The highlight covers the whole width of the box, frame cells included. Three lines in height
	// 5 start on row (5 - 3) / 2 = 1, so index 1 is on row 2.
	for (INT32 col = 0; col < 10; col++) {
		EXPECT_EQ(fw::screen_attribute(col, 1), 0x17u) << col;
		EXPECT_EQ(fw::screen_attribute(col, 2), 0x07u) << col;
		EXPECT_EQ(fw::screen_attribute(col, 3), 0x17u) << col;
	}
	// The attribute in force before the highlighted line is back once the box is finished.
	EXPECT_EQ(mode()->Attribute, 0x17);
}

TEST_F(ConsoleTest, AGraphicsConsoleIsSwitchedToTextBeforeDrawing)
{
	// Undoes the SetUp shortcut, so the drawing code has to look up the console mode, switch it to
	// text and record that in the flag.
	errlog_st.console_text_mode = FALSE;
	fw::install_console_control(EfiConsoleControlScreenGraphics);
	TextList list{"x"};
	console_print_box_at(list.get(), -1, 0, 0, 10, 5, 0, 1);
	EXPECT_EQ(fw::console_control_mode(), static_cast<UINT32>(EfiConsoleControlScreenText));
	EXPECT_TRUE(errlog_st.console_text_mode);
	EXPECT_EQ(row_showing("x"), 2);
}

TEST_F(ConsoleTest, PrintBoxWaitsForOneKeyAndRestoresTheState)
{
	auto *co = fw::system_table()->ConOut;
	co->SetAttribute(co, EFI_WHITE | EFI_BACKGROUND_BLACK);
	co->SetCursorPosition(co, 7, 3);
	// The first key arrives only at 1000 microseconds. The clock then shows that the box waited
	// for it, and the Enter still queued shows that it took just one key.
	fw::push_key({SCAN_NULL, u'x', 1000});
	fw::push_key(ENTER);
	TextList list{"press a key"};
	console_print_box(list.get(), -1);
	EXPECT_EQ(fw::pending_keys(), 1u);
	EXPECT_EQ(fw::clock_us(), 1000u);
	// A full-screen box is 24 rows high, so one line is centred on row (24 - 1) / 2 = 11.
	EXPECT_EQ(row_showing("press a key"), 11);
	EXPECT_EQ(fw::screen_attribute(0, 0), 0x17u);
	EXPECT_EQ(mode()->Attribute, EFI_WHITE | EFI_BACKGROUND_BLACK);
	EXPECT_EQ(mode()->CursorColumn, 7);
	EXPECT_EQ(mode()->CursorRow, 3);
	EXPECT_TRUE(mode()->CursorVisible);
	expect_no_leaks();
}

// ---- The menu -------------------------------------------------------------------------

TEST_F(ConsoleTest, EnterAtOnceChoosesTheStartIndex)
{
	struct Case {
		INT32 start, chosen;
	};
	// A start index outside the list is clamped: 3 and 100 become the last choice, 2, and -5
	// becomes 0.
	const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {100, 2}, {-5, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.start);
		TextList title{"Pick one"};
		TextList choices{"first", "second", "third"};
		fw::push_key(ENTER);
		EXPECT_EQ(console_select(title.get(), choices.get(), c.start), c.chosen);
		// The highlight was drawn on the chosen line.
		INT32 r = row_showing(c.chosen == 0 ? "first" : c.chosen == 1 ? "second" : "third");
		ASSERT_GE(r, 0);
		// The search starts at column 1 to skip the title box's frame in column 0. The next
		// vertical bar is the left edge of the choice box.
		size_t col = fw::screen_row(r).find(u'\u2502', 1);
		ASSERT_EQ(col, 36u);
		EXPECT_EQ(fw::screen_attribute(static_cast<INT32>(col), r), 0x07u);
		// The line next to the chosen one must keep the box attribute. For the first choice that
		// is the line below, for the others the line above.
		EXPECT_EQ(fw::screen_attribute(static_cast<INT32>(col), r + (c.chosen == 0 ? 1 : -1)), 0x17u);
	}
	EXPECT_EQ(fw::pending_keys(), 0u);
	expect_no_leaks();
}

TEST_F(ConsoleTest, MenuLayoutCentresTheChoicesUnderTheTitle)
{
	// The ASCII frame makes each cell one byte, so whole rows can be compared as plain strings.
	fw::reject_character(u'\u2518');
	TextList title{"Pick one"};
	TextList choices{"first", "second", "third"};
	fw::push_key(ENTER);
	console_select(title.get(), choices.get(), 0);
	// Title box over the screen, title on its first inner row.
	EXPECT_EQ(cells(0, 0, 1), "+");
	EXPECT_EQ(cells(0, 79, 1), "+");
	EXPECT_EQ(cells(23, 0, 1), "+");
	EXPECT_EQ(row(1), "|" + std::string(35, ' ') + "Pick one" + std::string(35, ' ') + "|");
	// Choice box: 6 + 4 columns wide from (80 - 10 + 2) / 2; 5 rows from (25 - 7 + 1) / 2.
	EXPECT_EQ(cells(9, 36, 10), "+--------+");
	EXPECT_EQ(cells(10, 36, 10), "| first  |");
	EXPECT_EQ(cells(11, 36, 10), "| second |");
	EXPECT_EQ(cells(12, 36, 10), "| third  |");
	EXPECT_EQ(cells(13, 36, 10), "+--------+");
	EXPECT_EQ(cells(10, 35, 1), " ");
	EXPECT_EQ(cells(10, 46, 1), " ");
}

TEST_F(ConsoleTest, MenuKeys)
{
	struct Case {
		const char *what;
		size_t choices;
		std::vector<fw::Key> keys;
		INT32 result;
		std::optional<std::string> top_line; // first choice shown at the end
	};
	// Expands runs of equal keys: {{18, DOWN}, {1, ENTER}} becomes eighteen Downs and one Enter.
	auto keys = [](std::initializer_list<std::pair<size_t, fw::Key>> runs) {
		std::vector<fw::Key> out;
		for (auto [n, k] : runs)
			out.insert(out.end(), n, k);
		return out;
	};
	// With 20 choices the window shows 19. Eighteen Downs reach its last line, choice 18; the
	// nineteenth scrolls by one, so choices 1 to 19 are shown. From there eighteen Ups move the
	// highlight to choice 1 on the top line without scrolling, and only the nineteenth scrolls
	// back to choice 0.
	const Case cases[] = {
		{"Escape cancels", 3, {DOWN, ESCAPE}, -1, "choice 0"},
		{"Down then Enter", 3, {DOWN, ENTER}, 1, "choice 0"},
		{"Down past the last choice stays", 3, {DOWN, DOWN, DOWN, DOWN, ENTER}, 2, "choice 0"},
		{"Up at the first choice stays", 3, {UP, UP, ENTER}, 0, "choice 0"},
		{"other keys are ignored", 3, {{SCAN_NULL, u'y'}, {SCAN_RIGHT, 0}, DOWN, ENTER}, 1, "choice 0"},
		// 20 choices under one title line on 25 rows: a window of 19.
		{"Down to the window's last line", 20, keys({{18, DOWN}, {1, ENTER}}), 18, "choice 0"},
		{"Down past the window scrolls", 20, keys({{19, DOWN}, {1, ENTER}}), 19, "choice 1"},
		{"scrolling stops at the last choice", 20, keys({{40, DOWN}, {1, ENTER}}), 19, "choice 1"},
		{"Up inside the window does not scroll", 20, keys({{19, DOWN}, {18, UP}, {1, ENTER}}), 1, "choice 1"},
		{"Up past the window scrolls back", 20, keys({{19, DOWN}, {19, UP}, {1, ENTER}}), 0, "choice 0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Rows left over from the previous case could otherwise satisfy the searches below.
		clear_screen();
		std::vector<std::string> names;
		for (size_t i = 0; i < c.choices; i++)
			names.push_back("choice " + std::to_string(i));
		TextList title{"Title"};
		TextList choices(names);
		// The keys are queued before the call, because console_select does not return until it has
		// read the one that ends the menu.
		for (const auto &k : c.keys)
			fw::push_key(k);
		EXPECT_EQ(console_select(title.get(), choices.get(), 0), c.result);
		EXPECT_EQ(fw::pending_keys(), 0u);
		if (c.choices == 20) {
			// Box rows 2..22, choices on rows 3..21.
			EXPECT_NE(row(3).find(*c.top_line + " "), std::string::npos) << row(3);
			// "choice " is 7 characters long, so substr(7) is the index of the top line. The
			// window's last line is 18 further on: with choice 1 on top, row 21 must show choice
			// 19. The trailing space keeps "choice 1" from matching "choice 10".
			EXPECT_EQ(row_showing("choice " + std::to_string(std::stoi(c.top_line->substr(7)) + 18) + " "), 21);
		} else {
			EXPECT_GE(row_showing(*c.top_line), 0);
		}
	}
}

TEST_F(ConsoleTest, AFailedKeyReadEndsTheMenu)
{
	auto *ci = fw::system_table()->ConIn;
	// Only the read is replaced. The queued Enter still lets the wait for a key finish, so the
	// menu gets as far as the failing read, prints the error and answers -1 as it does for Escape.
	ci->ReadKeyStroke = [](SIMPLE_INPUT_INTERFACE *, EFI_INPUT_KEY *)
				    EFIAPI -> EFI_STATUS { return EFI_DEVICE_ERROR; };
	TextList title{"Title"};
	TextList choices{"a", "b"};
	fw::push_key(ENTER);
	EXPECT_EQ(console_select(title.get(), choices.get(), 0), -1);
	EXPECT_NE(fw::console_text().find("Failed to read the keystroke: Device Error"), std::string::npos);
}

TEST_F(ConsoleTest, MenuRestoresTheConsoleState)
{
	auto *co = fw::system_table()->ConOut;
	co->SetAttribute(co, EFI_YELLOW | EFI_BACKGROUND_BLACK);
	co->SetCursorPosition(co, 12, 20);
	co->EnableCursor(co, TRUE);
	TextList title{"Title"};
	TextList choices{"a", "b"};
	fw::push_key(DOWN);
	fw::push_key(ENTER);
	EXPECT_EQ(console_select(title.get(), choices.get(), 0), 1);
	EXPECT_EQ(fw::screen_attribute(0, 0), 0x17u) << "drawn in the box attribute";
	EXPECT_EQ(mode()->Attribute, EFI_YELLOW | EFI_BACKGROUND_BLACK);
	EXPECT_EQ(mode()->CursorColumn, 12);
	EXPECT_EQ(mode()->CursorRow, 20);
	EXPECT_TRUE(mode()->CursorVisible);
}

TEST_F(ConsoleTest, YesNoAndAlertBoxes)
{
	struct Case {
		std::vector<fw::Key> keys;
		INT32 result;
	};
	// The answer is the index of the chosen line, or -1 for Escape, so a caller that treats the
	// result as a plain true or false would take a cancelled box for a yes.
	const Case cases[] = {{{ENTER}, 0}, {{DOWN, ENTER}, 1}, {{ESCAPE}, -1}};
	for (const auto &c : cases) {
		TextList title{"Really?"};
		for (const auto &k : c.keys)
			fw::push_key(k);
		EXPECT_EQ(console_yes_no(title.get()), c.result);
		EXPECT_GE(row_showing(" No "), 0);
		EXPECT_GE(row_showing(" Yes "), 0);
	}

	clear_screen();
	fw::push_key(ENTER);
	console_notify(W(u"Something happened"));
	EXPECT_EQ(row_showing("Something happened"), 1);
	EXPECT_GE(row_showing(" OK "), 0);

	clear_screen();
	// The box blocks until OK is confirmed, so its key has to be waiting already. An error box
	// puts "ERROR" on row 1, leaves row 2 empty and starts the message on row 3, while a
	// notification starts its text on row 1.
	fw::push_key(ENTER);
	console_errorbox(W(u"It broke"));
	EXPECT_EQ(row_showing("ERROR"), 1);
	EXPECT_EQ(row_showing("It broke"), 3);
	EXPECT_EQ(fw::pending_keys(), 0u);
	expect_no_leaks();
}

TEST_F(ConsoleTest, ErrorBoxSpellsOutTheStatus)
{
	struct Case {
		EFI_STATUS status;
		std::string line;
	};
	// gnu-efi prints hexadecimal digits in capitals; the whole 64-bit status is shown.
	const Case cases[] = {
		{EFI_NOT_FOUND, "Failed to open: (0x800000000000000E) Not Found"},
		{EFI_SECURITY_VIOLATION, "Failed to open: (0x800000000000001A) Security Violation"},
		{EFI_SUCCESS, "Failed to open: (0x0) Success"},
		{EFI_WARN_BUFFER_TOO_SMALL, "Failed to open: (0x4) Warning Buffer Too Small"},
		// Not in the table: nothing after the parentheses but the space.
		{EFIERR(99), "Failed to open: (0x8000000000000063) "},
		{EFIWARN(5), "Failed to open: (0x5) "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		clear_screen();
		fw::clear_console_log();
		fw::push_key(ENTER);
		console_error(W(u"Failed to open"), c.status);
		EXPECT_EQ(fw::pending_keys(), 0u) << "waits for OK";
		EXPECT_EQ(row_showing("ERROR"), 1);
		// The set holds the single bytes of the vertical bar as well as the space, which is enough
		// to skip both the frame and the padding of a UTF-8 row.
		EXPECT_EQ(row(2).find_first_not_of(" \u2502"), std::string::npos) << "an empty line";
		// The event that drew the third title row holds the line, centred.
		bool found = false;
		for (const auto &e : fw::console_events()) {
			std::string t = fw::utf8(e.text);
			size_t at = t.find(c.line);
			if (e.row == 3 && at != std::string::npos) {
				found = true;
				std::string after = t.substr(at + c.line.size());
				// The first character that is not a space must be the closing frame itself. Any
				// text after the status line would be found earlier than the last vertical bar.
				EXPECT_EQ(after.find_first_not_of(' '), after.rfind("\u2502")) << "then only padding";
			}
		}
		EXPECT_TRUE(found) << row(3);
	}
	expect_no_leaks();
}

TEST_F(ConsoleTest, ErrorTextLongerThanItsBufferIsCut)
{
	std::u16string text(3000, u'e');
	fw::push_key(ENTER);
	console_error(reinterpret_cast<CHAR16 *>(text.data()), EFI_NOT_FOUND);
	// Cut to the box's inner width on screen, and no "Not Found" that fell beyond 1024 bytes.
	EXPECT_EQ(cells(3, 0, 79), "\u2502" + std::string(78, 'e'));
	EXPECT_EQ(row_showing("Not Found"), -1);
	expect_no_leaks();
}

// ---- The countdown ------------------------------------------------------------------------

TEST_F(ConsoleTest, CountdownReturnsTheSecondsLeftWhenAKeyIsPressed)
{
	struct Case {
		std::optional<uint64_t> key_at_us;
		INT32 left;
		uint64_t ends_at_us;
		size_t keys_left;
	};
	// Only whole seconds that have passed are taken off: a key at 2.5 seconds leaves 5 - 2 = 3,
	// and one at 4.999999 seconds still leaves 1. A key that is there at once leaves all 5 without
	// moving the clock.
	const Case cases[] = {
		{std::nullopt, 0, 5000000, 0}, {0, 5, 0, 0}, {2500000, 3, 2500000, 0}, {4999999, 1, 4999999, 0},
		{6000000, 0, 5000000, 1}, // too late: still waiting to be read (last: it stays queued)
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.left);
		// The virtual clock runs on from case to case, so key times and elapsed time are measured
		// from here.
		uint64_t t0 = fw::clock_us();
		if (c.key_at_us)
			fw::push_key({SCAN_NULL, u' ', t0 + *c.key_at_us});
		EXPECT_EQ(console_countdown(W(u"Secure boot not enabled"), W(u"Press any key"), 5), c.left);
		EXPECT_EQ(fw::clock_us() - t0, c.ends_at_us);
		EXPECT_EQ(fw::pending_keys(), c.keys_left);
	}
	expect_no_leaks();
}

TEST_F(ConsoleTest, CountdownScreen)
{
	auto *co = fw::system_table()->ConOut;
	co->SetAttribute(co, EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK);
	co->SetCursorPosition(co, 4, 4);
	EXPECT_EQ(console_countdown(W(u"Secure boot not enabled"), W(u"Press any key"), 3), 0);
	EXPECT_EQ(row_showing("Secure boot not enabled"), 1);
	// The 13-character message is centred on column (80 - 13) / 2 = 33.
	EXPECT_EQ(cells(12, 33, 13), "Press any key");
	// The last count overwrote the longer text before it.
	EXPECT_EQ(cells(22, 0, 26), "\u2502 Booting in 1 second" + std::string(5, ' '));
	std::string all = fw::console_text();
	EXPECT_NE(all.find("Booting in 3 seconds  "), std::string::npos);
	EXPECT_NE(all.find("Booting in 2 seconds  "), std::string::npos);
	EXPECT_NE(all.find("Booting in 1 second   "), std::string::npos);
	EXPECT_EQ(all.find("Booting in 0"), std::string::npos);
	EXPECT_EQ(mode()->Attribute, EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK);
	EXPECT_EQ(mode()->CursorColumn, 4);
	EXPECT_EQ(mode()->CursorRow, 4);
	expect_no_leaks();
}

// Zero and negative counts return 0, the same answer as a countdown that ran out, and the virtual
// clock never moves.
TEST_F(ConsoleTest, CountdownOfNoSecondsDoesNotWait)
{
	EXPECT_EQ(console_countdown(W(u"t"), W(u"m"), 0), 0);
	EXPECT_EQ(console_countdown(W(u"t"), W(u"m"), -3), 0);
	EXPECT_EQ(fw::clock_us(), 0u);
}

// ---- Alerts close by themselves ----------------------------------------------------------

constexpr uint64_t BOX_TIMEOUT_US = uint64_t{CONSOLE_BOX_TIMEOUT} * 1000000;

// Nobody at the console: each alert counts down CONSOLE_BOX_TIMEOUT seconds under its
// title and closes as if OK had been chosen; the console state is put back.
TEST_F(ConsoleTest, AlertsWithoutAnAnswerCountDownAndCloseByThemselves)
{
	static_assert(CONSOLE_BOX_TIMEOUT > 1, "the test reads both count texts");
	struct Case {
		const char *name;
		void (*show)();
		const char *shown;
	};
	const Case cases[] = {
		{"console_error", [] { console_error(W(u"Verification failed"), EFI_SECURITY_VIOLATION); },
		 "Verification failed: (0x800000000000001A) Security Violation"},
		{"console_errorbox", [] { console_errorbox(W(u"It broke")); }, "It broke"},
		{"console_notify", [] { console_notify(W(u"Take note")); }, "Take note"},
		{"console_alertbox",
		 [] {
			 TextList title{"Alert", "line"};
			 console_alertbox(title.get());
		 },
		 "Alert"},
	};
	auto *co = fw::system_table()->ConOut;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		clear_screen();
		fw::clear_console_log();
		co->SetAttribute(co, EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK);
		co->SetCursorPosition(co, 4, 4);
		const uint64_t t0 = fw::clock_us();
		c.show();
		EXPECT_EQ(fw::clock_us() - t0, BOX_TIMEOUT_US);
		EXPECT_NE(row_showing(c.shown), -1);
		const std::string all = fw::console_text();
		EXPECT_NE(all.find("Continuing in " + std::to_string(CONSOLE_BOX_TIMEOUT) + " seconds  "),
			  std::string::npos);
		EXPECT_NE(all.find("Continuing in 2 seconds  "), std::string::npos);
		EXPECT_NE(all.find("Continuing in 1 second   "), std::string::npos);
		EXPECT_EQ(all.find("Continuing in 0"), std::string::npos);
		// Inside the title's frame, on its last row, where the notices count down too.
		EXPECT_EQ(cells(22, 0, 27), "\u2502 Continuing in 1 second   ");
		EXPECT_EQ(mode()->Attribute, EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK);
		EXPECT_EQ(mode()->CursorColumn, 4);
		EXPECT_EQ(mode()->CursorRow, 4);
	}
	expect_no_leaks();
}

// Enter and Escape close an alert at once; any other key is read and dropped and the
// count goes on, so that a stray key cannot stop an unattended boot.
TEST_F(ConsoleTest, AlertCountdownEndsOnlyAtEnterOrEscape)
{
	struct Case {
		const char *name;
		std::vector<fw::Key> keys;
		uint64_t ends_at_us;
	};
	const Case cases[] = {
		{"Enter at once", {ENTER}, 0},
		{"Enter after 2.5 s", {{SCAN_NULL, CHAR_CARRIAGE_RETURN, 2500000}}, 2500000},
		{"Escape after 3 s", {{SCAN_ESC, 0, 3000000}}, 3000000},
		{"a letter and an arrow", {{SCAN_NULL, u'x', 1000000}, {SCAN_DOWN, 0, 4000000}}, BOX_TIMEOUT_US},
		{"a letter, then Enter", {{SCAN_NULL, u'x', 1000000}, {SCAN_NULL, CHAR_CARRIAGE_RETURN, 7000000}}, 7000000},
		{"Enter just before the end", {{SCAN_NULL, CHAR_CARRIAGE_RETURN, BOX_TIMEOUT_US - 1}}, BOX_TIMEOUT_US - 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const uint64_t t0 = fw::clock_us();
		for (fw::Key k : c.keys) {
			k.at_us += t0;
			fw::push_key(k);
		}
		console_error(W(u"Could not install security protocol"), EFI_OUT_OF_RESOURCES);
		EXPECT_EQ(fw::clock_us() - t0, c.ends_at_us);
		EXPECT_EQ(fw::pending_keys(), 0u) << "every key before the end was read";
	}
	expect_no_leaks();
}

// Without a timer the countdown cannot run: the alert is drawn and closes at once
// rather than wait for a key nobody may press.
TEST_F(ConsoleTest, AlertWithoutATimerClosesAtOnce)
{
	EFI_BOOT_SERVICES *bs = fw::system_table()->BootServices;
	const auto create_event = bs->CreateEvent;
	bs->CreateEvent = [](UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *event) EFIAPI -> EFI_STATUS {
		*event = reinterpret_cast<EFI_EVENT>(0x1);
		return EFI_OUT_OF_RESOURCES;
	};
	console_error(W(u"Verification failed"), EFI_SECURITY_VIOLATION);
	bs->CreateEvent = create_event;
	EXPECT_EQ(fw::clock_us(), 0u);
	EXPECT_NE(row_showing("Verification failed: (0x800000000000001A) Security Violation"), -1);
	expect_no_leaks();
}

// A question is the user's to answer: the menus never choose by themselves.
TEST_F(ConsoleTest, MenusAndQuestionsWaitForTheirAnswerWithoutACountdown)
{
	TextList title{"Question"};
	TextList choices{"a", "b", "c"};
	const uint64_t late = 10 * BOX_TIMEOUT_US;
	fw::push_key({SCAN_DOWN, 0, late});
	fw::push_key({SCAN_NULL, CHAR_CARRIAGE_RETURN, late + 1});
	EXPECT_EQ(console_select(title.get(), choices.get(), 0), 1);
	EXPECT_EQ(fw::clock_us(), late + 1);
	fw::push_key({SCAN_DOWN, 0, 2 * late});
	fw::push_key({SCAN_NULL, CHAR_CARRIAGE_RETURN, 2 * late + 1});
	EXPECT_EQ(console_yes_no(title.get()), 1);
	EXPECT_EQ(fw::console_text().find("Continuing in"), std::string::npos);
	expect_no_leaks();
}

// ---- Without a console ------------------------------------------------------------------

TEST_F(ConsoleTest, WithoutAConsoleNothingIsDrawnAndPromptsAnswerMinusOne)
{
	TextList title{"Title"};
	TextList choices{"a", "b"};

	// Only the input is gone here, so drawing would still work. The prompts must give up before
	// they draw, since nobody could answer: the screen stays blank, the Enter stays queued and no
	// time passes.
	fw::remove_console_in();
	fw::push_key(ENTER);
	EXPECT_EQ(console_select(title.get(), choices.get(), 0), -1);
	EXPECT_EQ(console_countdown(W(u"t"), W(u"m"), 5), -1);
	EXPECT_EQ(console_yes_no(title.get()), -1);
	console_print_box(title.get(), -1);
	EFI_INPUT_KEY key;
	EXPECT_EQ(console_get_keystroke(&key), EFI_UNSUPPORTED);
	EXPECT_TRUE(screen_blank());
	EXPECT_EQ(fw::pending_keys(), 1u);
	EXPECT_EQ(fw::clock_us(), 0u);

	// Now the output is gone too, so the functions that only draw or change modes are called as
	// well. Each has to return before it uses ConOut.
	fw::remove_console_out();
	EXPECT_EQ(console_select(title.get(), choices.get(), 0), -1);
	EXPECT_EQ(console_countdown(W(u"t"), W(u"m"), 5), -1);
	console_print_box_at(title.get(), -1, 0, 0, -1, -1, 0, 1);
	EXPECT_EQ(console_print_at(1, 1, W(u"x")), 0u);
	console_reset();
	clear_screen();
	console_mode_handle();
	SIMPLE_TEXT_OUTPUT_MODE saved;
	console_save_and_set_mode(&saved);
	console_restore_mode(&saved);
	// The null argument that is reported on a working console stays silent here, as there is
	// nowhere to print the message.
	console_save_and_set_mode(nullptr);
	EXPECT_TRUE(fw::console_events().empty());
	expect_no_leaks();
}

TEST_F(ConsoleTest, SavingIntoNothingIsReported)
{
	console_save_and_set_mode(nullptr);
	EXPECT_EQ(fw::console_text(), "Invalid parameter: SavedMode\n");
	// The argument is checked before the box attribute is set, so a rejected call leaves the
	// console as it was.
	EXPECT_EQ(mode()->Attribute, EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK) << "nothing changed";
}

TEST_F(ConsoleTest, KeystrokeWaitsForTheNextKey)
{
	// The key is due after 1.5 seconds, and the clock must stop exactly there: the call blocks
	// until the key arrives and no longer.
	fw::push_key({SCAN_DOWN, 0, 1500000});
	EFI_INPUT_KEY key{};
	EXPECT_EQ(console_get_keystroke(&key), EFI_SUCCESS);
	EXPECT_EQ(key.ScanCode, SCAN_DOWN);
	EXPECT_EQ(fw::clock_us(), 1500000u);
}

TEST_F(ConsoleTest, PrintAtPutsTheTextThere)
{
	// The column comes before the row, and the result is the number of characters printed after
	// formatting: "n=42" is 4.
	EXPECT_EQ(console_print_at(5, 7, W(u"n=%d"), 42), 4u);
	EXPECT_EQ(cells(7, 5, 4), "n=42");
}

TEST_F(ConsoleTest, ResetGoesBackToTextModeZero)
{
	auto *co = fw::system_table()->ConOut;
	// Starting in another mode with text on screen shows that the reset both returns to mode 0 and
	// clears what was printed.
	co->SetMode(co, 1);
	Print(W(u"leftover"));
	console_reset();
	EXPECT_EQ(mode()->Mode, 0);
	EXPECT_TRUE(screen_blank());
}

// ---- Large displays -------------------------------------------------------------------------

TEST_F(ConsoleTest, LargeDisplayWithAHugeTextModeGetsASmallerOne)
{
	struct Case {
		const char *what;
		std::optional<std::pair<UINT32, UINT32>> pixels;
		std::vector<std::pair<UINTN, UINTN>> modes;
		UINTN current;
		std::vector<UINTN> failing;
		INT32 expected_mode;
		bool error_box;
	};
	// Each pair is columns by rows, and its position in the list is the mode number: in `three`,
	// mode 1 is 240x67 and mode 2 is 128x40.
	const std::vector<std::pair<UINTN, UINTN>> three = {{80, 25}, {240, 67}, {128, 40}};
	const std::vector<std::pair<UINTN, UINTN>> two = {{80, 25}, {240, 67}};
	const std::vector<std::pair<UINTN, UINTN>> tall = {{80, 25}, {160, 120}, {128, 40}};
	// Exceeding the limit in one direction is enough, for the display and for the text mode:
	// 2560x1080 counts as large by width, 1920x1200 by height. Mode 2 is tried first, then mode 0
	// if mode 2 is absent or refused. If both are refused the current mode stays and an error box
	// appears.
	const Case cases[] = {
		{"no graphics output", std::nullopt, three, 1, {}, 1, false},
		{"1920x1080 is not large", std::pair{1920u, 1080u}, three, 1, {}, 1, false},
		{"large display, small text mode", std::pair{3840u, 2160u}, three, 0, {}, 0, false},
		{"wide display, wide text mode", std::pair{2560u, 1080u}, three, 1, {}, 2, false},
		{"tall display, tall text mode", std::pair{1920u, 1200u}, tall, 1, {}, 2, false},
		{"only two modes", std::pair{3840u, 2160u}, two, 1, {}, 0, false},
		{"mode 2 refused", std::pair{3840u, 2160u}, three, 1, {2}, 0, false},
		{"every mode refused", std::pair{3840u, 2160u}, three, 1, {2, 0}, 1, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Text modes, graphics output and refusals set up for one case must not reach the next.
		// The reset undoes them, so the library and the text-mode flag are set up again before the
		// console is used.
		fw::reset();
		InitializeLib(fw::image_handle(), fw::system_table());
		errlog_st.console_text_mode = TRUE;
		fw::set_text_modes(c.modes);
		auto *co = fw::system_table()->ConOut;
		ASSERT_EQ(co->SetMode(co, c.current), EFI_SUCCESS);
		if (c.pixels)
			fw::install_graphics_output(c.pixels->first, c.pixels->second);
		for (UINTN m : c.failing)
			fw::fail_text_set_mode(m, EFI_UNSUPPORTED);
		// The key is queued only for the case that shows a box. In the others it would stay unread
		// and break the check for pending keys below.
		if (c.error_box)
			fw::push_key(ENTER);
		// Counted just before the call, so that only what console_mode_handle itself allocates and
		// fails to free shows up as a difference.
		size_t pool_before = fw::live_pool_allocations();
		console_mode_handle();
		EXPECT_EQ(fw::live_pool_allocations(), pool_before);
		EXPECT_EQ(mode()->Mode, c.expected_mode);
		EXPECT_EQ(row_showing("Console set mode fail: (0x8000000000000003) Unsupported") >= 0, c.error_box);
		EXPECT_EQ(fw::pending_keys(), 0u);
	}
}

} // namespace
