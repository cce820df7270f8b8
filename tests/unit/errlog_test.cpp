// SPDX-License-Identifier: BSD-2-Clause
// The error log, debug lines, hex dumps and the console-mode switch.

#include "tests/unit/fixture.h"
#include "tests/unit/support.h"

#include "lib/console_control.h"
#include "lib/errlog.h"
#include "base/vorn_lock.h"

#include <cstring>
#include <limits>
#include <memory>

namespace {

// Checks the error log held in errlog_st, the debug lines and hex dumps that depend on its verbose
// field, and the switch of a graphics console to text and back. A logged error takes two array
// entries, location then message, and a null pointer follows the last one, so the expected counts
// go up in twos. Stored messages keep CR LF, while fw::console_text gives back bare line feeds.
// Console tests follow a fixed order: install the console control if there is one, let
// setup_verbosity query the mode, print, then call console_fini.
class ErrlogTest : public FirmwareTest {};

TEST_F(ErrlogTest, EachErrorAddsLocationThenMessage)
{
	// The result tells whether the entry was stored; it is not the error being reported.
	EXPECT_EQ(LogError_("vorn/x.cpp", 12, "f", W(u"first %d\n"), 1), EFI_SUCCESS);
	EXPECT_EQ(LogError_("lib/y.cpp", 345, "g", W(u"second %a\n"), "two"), EFI_SUCCESS);
	ASSERT_EQ(errlog_st.nerrs, 4u);
	EXPECT_EQ(errlog_st.errs[4], nullptr);
	EXPECT_EQ(fw::utf8(reinterpret_cast<char16_t *>(errlog_st.errs[0])), "vorn/x.cpp:12 f() ");
	// gnu-efi's PoolPrint turns each line feed into CR LF, as its Print does.
	EXPECT_EQ(fw::utf8(reinterpret_cast<char16_t *>(errlog_st.errs[1])), "first 1\r\n");
	EXPECT_EQ(fw::utf8(reinterpret_cast<char16_t *>(errlog_st.errs[2])), "lib/y.cpp:345 g() ");
	EXPECT_EQ(fw::utf8(reinterpret_cast<char16_t *>(errlog_st.errs[3])), "second two\r\n");

	errlog_st.verbose = 1;
	PrintErrors();
	EXPECT_EQ(fw::console_text(), "vorn/x.cpp:12 f() first 1\nlib/y.cpp:345 g() second two\n");
	EXPECT_EQ(errlog_st.nerrs, 4u) << "printing leaves the log as it was";

	ClearErrors();
	EXPECT_EQ(errlog_st.nerrs, 0u);
	EXPECT_EQ(errlog_st.errs, nullptr);
	expect_no_leaks();
}

TEST_F(ErrlogTest, PrintErrorsIsSilentWithoutVerbose)
{
	LogError(u"something\n");
	PrintErrors();
	EXPECT_EQ(fw::console_text(), "");
}

TEST_F(ErrlogTest, ClearingAnEmptyLogIsHarmless)
{
	ClearErrors();
	ClearErrors();
	EXPECT_EQ(errlog_st.nerrs, 0u);
	EXPECT_EQ(errlog_st.errs, nullptr);
}

TEST_F(ErrlogTest, MissingArgumentsAddNothing)
{
	LogError(u"kept\n");
	EXPECT_EQ(LogError_("f.cpp", 1, "fn", nullptr), EFI_INVALID_PARAMETER);
	EXPECT_EQ(LogError_(nullptr, 1, "fn", W(u"x")), EFI_INVALID_PARAMETER);
	EXPECT_EQ(LogError_("f.cpp", 1, nullptr, W(u"x")), EFI_INVALID_PARAMETER);
	// Only the valid first call counts. A refused call adds neither half of its pair, so location
	// and message entries stay matched.
	EXPECT_EQ(errlog_st.nerrs, 2u);
}

// Every allocation of a log entry can fail; the log must keep exactly what it had and
// nothing of the failed attempt may stay allocated.
TEST_F(ErrlogTest, AllocationFailureKeepsTheLogIntact)
{
	LogError_("a.cpp", 1, "a", W(u"one\n"));
	LogError_("b.cpp", 2, "b", W(u"two\n"));
	std::string before = error_log_text();
	size_t pool_before = fw::live_pool_allocations();

	// No allocation count is assumed. Each round fails one allocation later than the last, until
	// nth lies past all that the call makes; then the call succeeds and the log grows from 4
	// entries to 6. The checks on nth make sure that at least one failure was seen and that the
	// loop ends.
	for (uint64_t nth = 1;; nth++) {
		fw::fail_allocation(nth);
		EFI_STATUS status = LogError_("c.cpp", 3, "c", W(u"three %d\n"), 3);
		// Switched off before the checks, so that nothing they allocate can be hit by the failure.
		fw::stop_failing_allocations();
		if (status == EFI_SUCCESS) {
			EXPECT_GT(nth, 1u);
			EXPECT_EQ(errlog_st.nerrs, 6u);
			break;
		}
		ASSERT_EQ(status, EFI_OUT_OF_RESOURCES);
		EXPECT_EQ(errlog_st.nerrs, 4u);
		EXPECT_EQ(error_log_text(), before);
		EXPECT_EQ(fw::live_pool_allocations(), pool_before) << "failed attempt " << nth << " leaked";
		ASSERT_LT(nth, 50u);
	}
	ClearErrors();
	expect_no_leaks();
}

// A count whose grown array size would wrap is refused before anything is allocated or
// copied: the size must not wrap to a small buffer that the old entries are copied into.
TEST_F(ErrlogTest, ACountThatCannotGrowIsRefusedWithTheLogUntouched)
{
	// A new error needs room for count + 3 pointers: the old entries, two new ones and the closing
	// null. With 8-byte pointers the last count is 2^61 - 3, so the grown array has 2^61 slots and
	// its byte size, 2^64, wraps to 0.
	const UINTN counts[] = {
		std::numeric_limits<UINTN>::max(),                        // the count itself wraps
		std::numeric_limits<UINTN>::max() - 2,                    // count + 3 wraps
		std::numeric_limits<UINTN>::max() / sizeof(CHAR16 *) - 2, // the byte size wraps
	};
	CHAR16 *entries[] = {nullptr};
	for (UINTN count : counts) {
		SCOPED_TRACE(count);
		// The array has a single slot while the count claims a huge number, so the call must
		// refuse before it reads any old entry.
		errlog_st.errs = entries;
		errlog_st.nerrs = count;
		EXPECT_EQ(LogError_("a.cpp", 1, "a", W(u"one\n")), EFI_OUT_OF_RESOURCES);
		EXPECT_EQ(errlog_st.errs, entries);
		EXPECT_EQ(errlog_st.nerrs, count);
		// Reset by hand and not through ClearErrors, because the array lives on the stack and the
		// count is false.
		errlog_st.errs = nullptr;
		errlog_st.nerrs = 0;
		expect_no_leaks();
	}
}

TEST_F(ErrlogTest, ReportErrorPrintsAndLogsButStaysOffTheConsoleInProtocol)
{
	report_error(u"bad thing %d\n", 7);
	EXPECT_EQ(fw::console_text(), "bad thing 7\n");
	ASSERT_EQ(errlog_st.nerrs, 2u);
	EXPECT_EQ(fw::utf8(reinterpret_cast<char16_t *>(errlog_st.errs[1])), "bad thing 7\r\n");
	EXPECT_NE(fw::utf8(reinterpret_cast<char16_t *>(errlog_st.errs[0])).find("errlog_test.cpp:"), std::string::npos);

	fw::clear_console_log();
	// Quiet mode silences only the console. The error is still logged, taking the count from 2 to
	// 4.
	errlog_set_quiet(true);
	report_error(u"quiet %d\n", 8);
	EXPECT_EQ(fw::console_text(), "");
	ASSERT_EQ(errlog_st.nerrs, 4u);
	EXPECT_EQ(fw::utf8(reinterpret_cast<char16_t *>(errlog_st.errs[3])), "quiet 8\r\n");
}

TEST_F(ErrlogTest, DebugLinesCarryTheCallersLocationOnlyWhenVerbose)
{
	dprint(u"hidden %d\n", 1);
	EXPECT_EQ(fw::console_text(), "");

	errlog_st.verbose = 1;
	// Must stay directly above the dprint call, since the expected line number is this one plus
	// one.
	int line = __LINE__ + 1;
	dprint(u"shown %d\n", 2);
	EXPECT_EQ(fw::console_text(), "tests/unit/errlog_test.cpp:" + std::to_string(line) + ":TestBody() shown 2\n");
}

// Buffers placed at a chosen distance from a 16-byte boundary.
struct AlignedBuffer {
	// lead is the distance from the 16-byte boundary, and lead + size must not exceed the 128
	// bytes allocated. The filling starts at 'A', so a shifted dump is easy to spot.
	explicit AlignedBuffer(size_t lead, size_t size)
	{
		storage.reset(static_cast<uint8_t *>(std::aligned_alloc(16, 128)));
		data = storage.get() + lead;
		for (size_t i = 0; i < size; i++)
			data[i] = static_cast<uint8_t>('A' + i);
	}
	// Memory from aligned_alloc has to go back through free; the default deleter would use delete.
	struct Free {
		void operator()(uint8_t *p) const { std::free(p); }
	};
	std::unique_ptr<uint8_t, Free> storage;
	// Points into storage and owns nothing.
	uint8_t *data;
};

TEST_F(ErrlogTest, HexdumpFollowsMemoryAlignment)
{
	errlog_st.verbose = 1;
	// Columns follow the address, while the offset counts from the start of the data. With lead 5
	// the first row has room for 16 - 5 = 11 bytes, A to K, so the second row starts at offset 0B.
	// XX marks cells outside the data; in the text column only the leading ones are repeated.
	struct Case {
		size_t lead, size;
		const char *expected;
	} cases[] = {
		{0, 20,
		 "f:1:fn() 00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
		 "f:1:fn() 00000010  51 52 53 54 XX XX XX XX  XX XX XX XX XX XX XX XX  |QRST|\n"},
		{5, 20,
		 "f:1:fn() 00000000  XX XX XX XX XX 41 42 43  44 45 46 47 48 49 4a 4b  XXXXX|ABCDEFGHIJK|\n"
		 // The offset is gnu-efi's %08lx, which prints upper-case hexadecimal digits.
		 "f:1:fn() 0000000B  4c 4d 4e 4f 50 51 52 53  54 XX XX XX XX XX XX XX  |LMNOPQRST|\n"},
		{0, 32,
		 "f:1:fn() 00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
		 "f:1:fn() 00000010  51 52 53 54 55 56 57 58  59 5a 5b 5c 5d 5e 5f 60  |QRSTUVWXYZ[\\]^_`|\n"},
	};
	for (const auto &c : cases) {
		fw::clear_console_log();
		AlignedBuffer buf(c.lead, c.size);
		hexdumpf("f", 1, "fn", buf.data, c.size);
		EXPECT_EQ(fw::console_text(), c.expected) << "lead " << c.lead << " size " << c.size;
	}
}

TEST_F(ErrlogTest, HexdumpShowsUnprintableBytesAsDots)
{
	errlog_st.verbose = 1;
	// The alignment puts the first byte in column 0; otherwise the row could start with XX cells.
	// The values sit at the edges of printable ASCII: 1f and 7f lie just outside and become dots,
	// 20 is the space and is kept.
	alignas(16) uint8_t data[3] = {0x1f, 0x7f, 0x20};
	LogHexdump_("f", 2, "fn", data, sizeof(data));
	EXPECT_EQ(fw::console_text(), "f:2:fn() 00000000  1f 7f 20 XX XX XX XX XX  XX XX XX XX XX XX XX XX  |.. |\n");
	EXPECT_EQ(errlog_st.nerrs, 0u) << "a hex dump never touches the error log";
}

TEST_F(ErrlogTest, HexdumpOfNothing)
{
	uint8_t byte = 0;
	hexdumpf("f", 1, "fn", &byte, 0);
	EXPECT_EQ(fw::console_text(), "") << "silent without verbose";

	errlog_st.verbose = 1;
	hexdumpf("f", 1, "fn", &byte, 0);
	hexdumpf("f", 1, "fn", nullptr, 16);
	std::string text = fw::console_text();
	EXPECT_NE(text.find("lib/errlog.cpp:"), std::string::npos) << "the dump routine's own location";
	EXPECT_NE(text.find(":hexdumpf() hexdump of a NULL pointer!\n"), std::string::npos);
	// Neither call may produce a dump row, which would begin with the location passed in. The null
	// pointer message carries a location in lib/errlog.cpp instead.
	EXPECT_EQ(text.find("f:1:fn()"), std::string::npos);
}

struct VerbosityCase {
	std::vector<uint8_t> data;
	UINT32 expected;
};

TEST_F(ErrlogTest, VerbosityComesFromTheFirstFourBytesLittleEndian)
{
	// Missing high bytes count as zero, so 02 01 gives 0x02 + (0x01 << 8) = 0x0102. A fifth byte
	// is ignored.
	const VerbosityCase cases[] = {
		{{0x01}, 1},
		{{0x00}, 0},
		{{0x00, 0x00, 0x00, 0x01}, 0x01000000},
		{{0x02, 0x01}, 0x0102},
		{{0x01, 0x02, 0x03, 0x04, 0x05}, 0x04030201},
		{{}, 0},
	};
	for (const auto &c : cases) {
		// Cleared each round, so that 0x04030201 from the case before cannot pass for the result
		// of the empty variable.
		errlog_st.verbose = 0;
		fw::put_variable(u"VORN_VERBOSE", VORN_LOCK_GUID, 3, c.data);
		setup_verbosity();
		EXPECT_EQ(errlog_st.verbose, c.expected) << "size " << c.data.size();
	}
	expect_no_leaks();
}

TEST_F(ErrlogTest, NoVerbosityVariableLeavesDebugOff)
{
	setup_verbosity();
	EXPECT_EQ(errlog_st.verbose, 0u);
	dprint(u"never\n");
	EXPECT_EQ(fw::console_text(), "");
}

TEST_F(ErrlogTest, FirstPrintSwitchesAGraphicsConsoleToTextAndFiniRestoresIt)
{
	fw::install_console_control(EfiConsoleControlScreenGraphics);
	setup_verbosity();
	EXPECT_FALSE(errlog_st.console_text_mode);
	EXPECT_EQ(fw::console_control_set_mode_calls(), 0u) << "the query switches nothing";

	console_print(W(u"hello\n"));
	EXPECT_TRUE(errlog_st.console_text_mode);
	EXPECT_EQ(fw::console_control_mode(), EfiConsoleControlScreenText);
	// The flag is already set by now, so this print makes no second mode call.
	console_print(W(u"again\n"));
	EXPECT_EQ(fw::console_control_set_mode_calls(), 1u);

	console_fini();
	EXPECT_FALSE(errlog_st.console_text_mode);
	EXPECT_EQ(fw::console_control_mode(), EfiConsoleControlScreenGraphics);
	EXPECT_EQ(fw::console_text(), "hello\nagain\n");
}

TEST_F(ErrlogTest, ATextConsoleIsNeverSwitched)
{
	fw::install_console_control(EfiConsoleControlScreenText);
	setup_verbosity();
	// The query found text mode and set the flag before anything was printed, which leaves the
	// first print nothing to switch.
	EXPECT_TRUE(errlog_st.console_text_mode);
	console_print(W(u"x"));
	console_fini();
	// console_fini restores the text mode found at the query: nothing changes.
	EXPECT_EQ(fw::console_control_mode(), EfiConsoleControlScreenText);
}

TEST_F(ErrlogTest, FailedGetModeCountsAsGraphics)
{
	// The control really is in text mode but its query fails. Graphics is then assumed, so the
	// first print switches to text and console_fini sets graphics, not the mode installed here.
	fw::install_console_control(EfiConsoleControlScreenText, /*get_mode_fails=*/true);
	setup_verbosity();
	EXPECT_FALSE(errlog_st.console_text_mode);
	console_print(W(u"x"));
	EXPECT_TRUE(errlog_st.console_text_mode);
	console_fini();
	EXPECT_EQ(fw::console_control_mode(), EfiConsoleControlScreenGraphics);
}

TEST_F(ErrlogTest, PrintingWorksWithoutConsoleControl)
{
	setup_verbosity();
	// The count includes the CR that gnu-efi puts before the line feed.
	EXPECT_EQ(console_print(W(u"plain %d\n"), 5), 9u);
	// One character shorter than the count above: "plain 5" is 7, CR and LF make 9, and the
	// captured text leaves out the CR.
	EXPECT_EQ(fw::console_text(), "plain 5\n");
	console_fini();
}

TEST_F(ErrlogTest, UsleepAdvancesTheClock)
{
	uint64_t before = fw::clock_us();
	// The argument is in microseconds, so this is two seconds. The exact match below relies on the
	// test firmware's own clock.
	usleep(static_cast<UINTN>(2000000));
	EXPECT_EQ(fw::clock_us() - before, 2000000u);
}

} // namespace
