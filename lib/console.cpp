// SPDX-License-Identifier: BSD-2-Clause
// The console user interface: framed boxes, the arrow-key menu and the boxes built on
// it, the countdown notice, and the console mode helpers. Everything is drawn through
// ConOut directly, one row at a time, so texts are never taken as print formats.

#include "lib/console.h"

#include "lib/errlog.h"
#include "base/event_owner.h"
#include "base/protocol.h"
#include "base/safe_math.h"

#include <cstdarg>

static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24, "the saved console state is the UEFI Mode record");

namespace {

// Frame characters, by character set: 0 Unicode box drawing, 1 plain ASCII for consoles
// that cannot show the box-drawing block.
enum : int { BOX_BOTTOM_RIGHT, BOX_BOTTOM_LEFT, BOX_TOP_RIGHT, BOX_TOP_LEFT, BOX_HORIZONTAL, BOX_VERTICAL };
constexpr char16_t boxdraw[2][6] = {
	{u'\u2518', u'\u2514', u'\u2510', u'\u250c', u'\u2500', u'\u2502'},
	{u'+', u'+', u'+', u'+', u'-', u'|'},
};

struct error_entry {
	EFI_STATUS code;
	const char16_t *desc;
};

constexpr error_entry error_table[] = {
	{EFI_SUCCESS, u"Success"},
	{EFI_LOAD_ERROR, u"Load Error"},
	{EFI_INVALID_PARAMETER, u"Invalid Parameter"},
	{EFI_UNSUPPORTED, u"Unsupported"},
	{EFI_BAD_BUFFER_SIZE, u"Bad Buffer Size"},
	{EFI_BUFFER_TOO_SMALL, u"Buffer Too Small"},
	{EFI_NOT_READY, u"Not Ready"},
	{EFI_DEVICE_ERROR, u"Device Error"},
	{EFI_WRITE_PROTECTED, u"Write Protected"},
	{EFI_OUT_OF_RESOURCES, u"Out of Resources"},
	{EFI_VOLUME_CORRUPTED, u"Volume Corrupt"},
	{EFI_VOLUME_FULL, u"Volume Full"},
	{EFI_NO_MEDIA, u"No Media"},
	{EFI_MEDIA_CHANGED, u"Media changed"},
	{EFI_NOT_FOUND, u"Not Found"},
	{EFI_ACCESS_DENIED, u"Access Denied"},
	{EFI_NO_RESPONSE, u"No Response"},
	{EFI_NO_MAPPING, u"No mapping"},
	{EFI_TIMEOUT, u"Time out"},
	{EFI_NOT_STARTED, u"Not started"},
	{EFI_ALREADY_STARTED, u"Already started"},
	{EFI_ABORTED, u"Aborted"},
	{EFI_ICMP_ERROR, u"ICMP Error"},
	{EFI_TFTP_ERROR, u"TFTP Error"},
	{EFI_PROTOCOL_ERROR, u"Protocol Error"},
	{EFI_INCOMPATIBLE_VERSION, u"Incompatible Version"},
	{EFI_SECURITY_VIOLATION, u"Security Violation"},
	{EFI_WARN_UNKNOWN_GLYPH, u"Warning Unknown Glyph"},
	{EFI_WARN_DELETE_FAILURE, u"Warning Delete Failure"},
	{EFI_WARN_WRITE_FAILURE, u"Warning Write Failure"},
	{EFI_WARN_BUFFER_TOO_SMALL, u"Warning Buffer Too Small"},
};

const char16_t *error_text(EFI_STATUS status)
{
	for (const auto &e : error_table)
		if (e.code == status)
			return e.desc;
	return u"";
}

// A screen far beyond any real text mode is taken as a broken QueryMode answer; the
// bound keeps every geometry sum below well inside 64-bit and 32-bit range.
constexpr UINTN MAX_SCREEN_EXTENT = 0x10000;

// One second of WaitForSingleEvent, in its 100 ns units.
constexpr UINT64 ONE_SECOND = 10000000;

// A countdown's count at column 2 of `row`: both texts have the same length, so a
// shorter count overwrites a longer one. Nothing on a screen too small to have the row.
void print_count(INT64 row, INT32 count, const char16_t *seconds, const char16_t *second)
{
	if (row < 0)
		return;
	console_print_at(2, static_cast<INT32>(row), W(count > 1 ? seconds : second), count);
}

void ensure_text_mode()
{
	if (!errlog_st.console_text_mode)
		setup_console(CONSOLE_TEXT);
}

// The columns and rows of the current text mode.
bool screen_size(SIMPLE_TEXT_OUTPUT_INTERFACE *co, INT64 *cols, INT64 *rows)
{
	if (!co->Mode)
		return false;
	UINTN c = 0;
	UINTN r = 0;
	if (EFI_ERROR(co->QueryMode(co, static_cast<UINTN>(co->Mode->Mode), &c, &r)))
		return false;
	if (c > MAX_SCREEN_EXTENT || r > MAX_SCREEN_EXTENT)
		return false;
	*cols = static_cast<INT64>(c);
	*rows = static_cast<INT64>(r);
	return true;
}

// Outputs one prepared row; nothing when the firmware refuses the position, so a row
// never lands wherever the cursor happened to be.
EFI_STATUS put_row(SIMPLE_TEXT_OUTPUT_INTERFACE *co, INT64 col, INT64 row, CHAR16 *text)
{
	if (col < 0 || row < 0)
		return EFI_INVALID_PARAMETER;
	EFI_STATUS status = co->SetCursorPosition(co, static_cast<UINTN>(col), static_cast<UINTN>(row));
	if (EFI_ERROR(status))
		return status;
	return co->OutputString(co, text);
}

// A frame row: `left` and `right` at the ends, `fill` between; line holds width + 1.
void frame_row(CHAR16 *line, INT64 width, char16_t left, char16_t fill, char16_t right)
{
	for (INT64 i = 0; i < width; i++)
		line[i] = fill;
	line[0] = left;
	line[width - 1] = right;
	line[width] = 0;
}

} // namespace

INT32 count_lines(CHAR16 **str_arr)
{
	if (!str_arr)
		return 0;
	INT32 n = 0;
	while (n < INT32_MAX && str_arr[n])
		n++;
	return n;
}

EFI_STATUS console_get_keystroke(EFI_INPUT_KEY *key)
{
	SIMPLE_INPUT_INTERFACE *ci = ST->ConIn;
	if (!ci)
		return EFI_UNSUPPORTED;
	if (!key)
		return EFI_INVALID_PARAMETER;
	EFI_STATUS status;
	do {
		UINTN index = 0;
		status = BS->WaitForEvent(1, &ci->WaitForKey, &index);
		if (EFI_ERROR(status))
			return status;
		status = ci->ReadKeyStroke(ci, key);
	} while (status == EFI_NOT_READY);
	return status;
}

UINTN console_print_at(INT32 col, INT32 row, const CHAR16 *fmt, ...)
{
	ensure_text_mode();
	SIMPLE_TEXT_OUTPUT_INTERFACE *co = ST->ConOut;
	if (!co)
		return 0;
	co->SetCursorPosition(co, static_cast<UINTN>(col), static_cast<UINTN>(row));
	va_list args;
	va_start(args, fmt);
	UINTN count = vconsole_print(fmt, args);
	va_end(args);
	return count;
}

void console_print_box_at(CHAR16 **str_arr, INT32 highlight, INT32 start_col, INT32 start_row, INT32 size_cols,
			  INT32 size_rows, INT32 offset, INT32 lines)
{
	if (lines == 0)
		return;
	ensure_text_mode();
	SIMPLE_TEXT_OUTPUT_INTERFACE *co = ST->ConOut;
	if (!co)
		return;
	INT64 sc = 0;
	INT64 sr = 0;
	if (!screen_size(co, &sc, &sr))
		return;

	// 64-bit throughout: every input is 32-bit and the screen is bounded, so no sum
	// below can overflow.
	INT64 x = start_col;
	INT64 y = start_row;
	INT64 width = size_cols;
	INT64 height = size_rows;
	INT64 n = lines;
	if (height < 0)
		height = sr + height;
	if (width < 0)
		width = sc + width + 1;
	// Halving a negative sum would land left of the screen: the clamp below puts it at 0.
	if (x < 0)
		x = (sc + x + 2) / 2;
	if (y < 0)
		y = (sr + y + 1) / 2;
	if (x < 0)
		x = 0;
	if (y < 0)
		y = 0;
	if (x > sc || y > sr - 1) {
		console_print(W(u"Starting Position (%d,%d) is off screen\n"), static_cast<int>(x), static_cast<int>(y));
		return;
	}
	if (width > sc - x)
		width = sc - x;
	if (height > sr - 1 - y)
		height = sr - 1 - y;
	if (n >= height - 1)
		n = height - 2;
	// A box starting on the last column (or given no width) has no column to draw in.
	if (width < 1)
		return;

	UINTN bytes = 0;
	if (!vorn::checked_mul<UINTN>(static_cast<UINTN>(width) + 1, sizeof(CHAR16), &bytes))
		return;
	auto *line = static_cast<CHAR16 *>(AllocatePool(bytes));
	if (!line) {
		console_print(W(u"Failed Allocation\n"));
		return;
	}

	// Probe the character set: a console without the box-drawing block refuses U+2518.
	CHAR16 probe[2] = {boxdraw[0][BOX_BOTTOM_RIGHT], 0};
	co->SetCursorPosition(co, static_cast<UINTN>(x), static_cast<UINTN>(y));
	const char16_t *box = boxdraw[EFI_ERROR(co->OutputString(co, probe)) ? 1 : 0];

	frame_row(line, width, box[BOX_TOP_LEFT], box[BOX_HORIZONTAL], box[BOX_TOP_RIGHT]);
	put_row(co, x, y, line);

	INT64 first_text_row;
	if (offset == 0)
		first_text_row = y + (height - n) / 2;
	else if (offset > 0)
		first_text_row = y + offset;
	else
		first_text_row = y + height - n + offset - 1;

	INT64 inner = width - 2 > 0 ? width - 2 : 0;
	bool list_ended = !str_arr;
	for (INT64 row = y + 1; row <= y + height - 2; row++) {
		frame_row(line, width, box[BOX_VERTICAL], u' ', box[BOX_VERTICAL]);
		INT64 i = row - first_text_row;
		bool has_text = i >= 0 && i < n && !list_ended;
		// Rows run top to bottom, so i only grows: once the terminator is seen, no
		// later row reads past it, whatever `lines` claimed.
		if (has_text && !str_arr[i]) {
			list_ended = true;
			has_text = false;
		}
		if (has_text) {
			INT64 len = static_cast<INT64>(StrLen(str_arr[i]));
			INT64 copied = len < inner ? len : inner;
			INT64 lead = len < inner ? (inner - len) / 2 : 0;
			CopyMem(line + 1 + lead, str_arr[i], static_cast<UINTN>(copied) * sizeof(CHAR16));
		}
		if (has_text && i == highlight) {
			co->SetAttribute(co, CONSOLE_HIGHLIGHT_ATTRIBUTE);
			put_row(co, x, row, line);
			co->SetAttribute(co, CONSOLE_BOX_ATTRIBUTE);
		} else {
			put_row(co, x, row, line);
		}
	}

	frame_row(line, width, box[BOX_BOTTOM_LEFT], box[BOX_HORIZONTAL], box[BOX_BOTTOM_RIGHT]);
	put_row(co, x, height <= 1 ? y + 1 : y + height - 1, line);
	FreePool(line);
}

void console_save_and_set_mode(SIMPLE_TEXT_OUTPUT_MODE *saved_mode)
{
	SIMPLE_TEXT_OUTPUT_INTERFACE *co = ST->ConOut;
	if (!saved_mode) {
		if (co)
			console_print(W(u"Invalid parameter: SavedMode\n"));
		return;
	}
	ZeroMem(saved_mode, sizeof(*saved_mode));
	if (!co || !co->Mode)
		return;
	CopyMem(saved_mode, co->Mode, sizeof(*saved_mode));
	co->EnableCursor(co, FALSE);
	co->SetAttribute(co, CONSOLE_BOX_ATTRIBUTE);
}

void console_restore_mode(SIMPLE_TEXT_OUTPUT_MODE *saved_mode)
{
	SIMPLE_TEXT_OUTPUT_INTERFACE *co = ST->ConOut;
	if (!saved_mode || !co)
		return;
	co->EnableCursor(co, saved_mode->CursorVisible);
	co->SetCursorPosition(co, static_cast<UINTN>(saved_mode->CursorColumn), static_cast<UINTN>(saved_mode->CursorRow));
	co->SetAttribute(co, static_cast<UINTN>(saved_mode->Attribute));
}

void console_print_box(CHAR16 **str_arr, INT32 highlight)
{
	if (!ST->ConOut || !ST->ConIn)
		return;
	SIMPLE_TEXT_OUTPUT_MODE saved;
	console_save_and_set_mode(&saved);
	console_print_box_at(str_arr, highlight, 0, 0, -1, -1, 0, count_lines(str_arr));
	EFI_INPUT_KEY key;
	console_get_keystroke(&key);
	console_restore_mode(&saved);
}

namespace {

// The menu of console_select. With `seconds` above 0 a countdown is shown under the
// title and, when it runs out before Enter or Escape, the highlighted choice is taken
// as if Enter had been pressed; other keys do not stop it, so a stray key cannot hold
// an unattended machine.
INT32 select_choice(CHAR16 **title, CHAR16 **selectors, INT32 start, INT32 seconds)
{
	ensure_text_mode();
	SIMPLE_TEXT_OUTPUT_INTERFACE *co = ST->ConOut;
	if (!co || !ST->ConIn)
		return -1;
	INT64 sc = 0;
	INT64 sr = 0;
	if (!screen_size(co, &sc, &sr))
		return -1;
	INT64 count = count_lines(selectors);
	if (count == 0)
		return -1;
	INT64 title_lines = count_lines(title);

	// A choice wider than the screen is clipped by the box anyway; bounding it here
	// keeps the box width a small number.
	INT64 longest = 0;
	for (INT64 i = 0; i < count; i++) {
		INT64 len = static_cast<INT64>(StrLen(selectors[i]));
		if (len > longest)
			longest = len;
	}
	if (longest > sc)
		longest = sc;

	INT64 box_cols = longest + 4;
	INT64 box_row;
	INT64 box_rows;
	INT64 visible;
	if (count <= sr - 10) {
		box_rows = count + 2;
		box_row = -(count + 4);
		visible = count;
	} else {
		box_row = title_lines + 1;
		box_rows = sr - title_lines - 3;
		visible = sr - title_lines - 5;
		// So many title lines that no choice row is left: still keep one, so the
		// highlight always names a choice.
		if (visible < 1)
			visible = 1;
	}
	// Clamped to a screen-sized number, so the 32-bit arguments below stay exact.
	if (box_row > sr)
		box_row = sr;
	if (box_rows > sr)
		box_rows = sr;

	INT64 selector = start;
	if (selector >= count)
		selector = count - 1;
	if (selector < 0)
		selector = 0;
	// A start beyond the first window opens the window with the start on its last row.
	INT64 window = 0;
	if (selector >= visible) {
		window = selector - visible + 1;
		selector = visible - 1;
	}

	SIMPLE_TEXT_OUTPUT_MODE saved;
	console_save_and_set_mode(&saved);
	console_print_box_at(title, -1, 0, 0, -1, -1, 1, static_cast<INT32>(title_lines));
	auto draw_choices = [&] {
		console_print_box_at(selectors + window, static_cast<INT32>(selector), static_cast<INT32>(-box_cols),
				     static_cast<INT32>(box_row), static_cast<INT32>(box_cols),
				     static_cast<INT32>(box_rows), 0, static_cast<INT32>(visible));
	};
	draw_choices();

	// Each second of the countdown is one timer, armed again when it fires, so that the
	// keys the countdown drops do not stretch it. A firmware without a timer to spare
	// cannot count: the alert then closes at once rather than hold the boot.
	INT32 left = seconds;
	vorn::event_owner tick;
	if (left > 0) {
		if (EFI_ERROR(BS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, tick.out())))
			*tick.out() = nullptr; // whatever a failed call left there is not ours
		else if (EFI_ERROR(BS->SetTimer(tick.get(), TimerRelative, ONE_SECOND)))
			tick.close();
	}
	INT32 result = -1;
	for (;;) {
		if (left > 0) {
			if (!tick.get()) {
				result = static_cast<INT32>(window + selector);
				break;
			}
			print_count(sr - 3, left, u"Continuing in %d seconds  ", u"Continuing in %d second   ");
			EFI_EVENT events[] = {ST->ConIn->WaitForKey, tick.get()};
			UINTN index = 0;
			if (!EFI_ERROR(BS->WaitForEvent(2, events, &index)) && index == 1) {
				// A second is over. At the end (or when the timer cannot be armed
				// again) the alert closes as if Enter had been pressed.
				if (--left == 0 || EFI_ERROR(BS->SetTimer(tick.get(), TimerRelative, ONE_SECOND))) {
					result = static_cast<INT32>(window + selector);
					break;
				}
				continue;
			}
		}
		EFI_INPUT_KEY key{};
		EFI_STATUS status = console_get_keystroke(&key);
		if (EFI_ERROR(status)) {
			console_print(W(u"Failed to read the keystroke: %r"), status);
			result = -1;
			break;
		}
		if (key.ScanCode == SCAN_ESC) {
			result = -1;
			break;
		}
		bool chosen = false;
		if (key.ScanCode == SCAN_UP) {
			if (selector > 0)
				selector--;
			else if (window > 0)
				window--;
		} else if (key.ScanCode == SCAN_DOWN) {
			if (selector < visible - 1)
				selector++;
			else if (window + visible < count)
				window++;
		} else if (key.ScanCode == SCAN_NULL && key.UnicodeChar == CHAR_CARRIAGE_RETURN) {
			result = static_cast<INT32>(window + selector);
			chosen = true;
		}
		draw_choices();
		if (chosen)
			break;
	}

	console_restore_mode(&saved);
	return result;
}

} // namespace

INT32 console_select(CHAR16 **title, CHAR16 **selectors, INT32 start)
{
	return select_choice(title, selectors, start, 0);
}

INT32 console_yes_no(CHAR16 **str_arr)
{
	CHAR16 *choices[] = {W(u"No"), W(u"Yes"), nullptr};
	return console_select(str_arr, choices, 0);
}

void console_alertbox(CHAR16 **title)
{
	CHAR16 *choices[] = {W(u"OK"), nullptr};
	select_choice(title, choices, 0, CONSOLE_BOX_TIMEOUT);
}

void console_errorbox(const CHAR16 *err)
{
	CHAR16 *titles[] = {W(u"ERROR"), W(u""), const_cast<CHAR16 *>(err ? err : W(u"")), nullptr};
	console_alertbox(titles);
}

void console_notify(const CHAR16 *str)
{
	CHAR16 *titles[] = {const_cast<CHAR16 *>(str ? str : W(u"")), nullptr};
	console_alertbox(titles);
}

void console_error(const CHAR16 *err, EFI_STATUS status)
{
	// 1024 bytes; SPrint cuts the text to fit. "%lx": gnu-efi's plain "%x" reads only
	// 32 bits and would show an error code without its top bit.
	CHAR16 line[512];
	SPrint(line, sizeof(line), W(u"%s: (0x%lx) %s"), err ? err : W(u""), status, W(error_text(status)));
	CHAR16 *titles[] = {W(u"ERROR"), W(u""), line, nullptr};
	console_alertbox(titles);
}

INT32 console_countdown(const CHAR16 *title, const CHAR16 *message, INT32 timeout)
{
	SIMPLE_TEXT_OUTPUT_INTERFACE *co = ST->ConOut;
	SIMPLE_INPUT_INTERFACE *ci = ST->ConIn;
	if (!co || !ci)
		return -1;
	INT64 sc = 0;
	INT64 sr = 0;
	if (!screen_size(co, &sc, &sr))
		return -1;

	SIMPLE_TEXT_OUTPUT_MODE saved;
	console_save_and_set_mode(&saved);
	CHAR16 *titles[] = {const_cast<CHAR16 *>(title), nullptr};
	console_print_box_at(titles, -1, 0, 0, -1, -1, 1, count_lines(titles));
	if (message) {
		INT64 len = static_cast<INT64>(StrLen(message));
		INT64 col = len < sc ? (sc - len) / 2 : 0;
		console_print_at(static_cast<INT32>(col), static_cast<INT32>(sr / 2), W(u"%s"), message);
	}

	// A count that is not positive would never reach 0 by counting down.
	INT32 count = timeout > 0 ? timeout : 0;
	while (count > 0) {
		print_count(sr - 3, count, u"Booting in %d seconds  ", u"Booting in %d second   ");
		EFI_STATUS status = WaitForSingleEvent(ci->WaitForKey, ONE_SECOND);
		if (status == EFI_TIMEOUT) {
			count--;
			continue;
		}
		// A key (or a failed wait, which must not spin here): consume it and stop.
		EFI_INPUT_KEY key;
		ci->ReadKeyStroke(ci, &key);
		break;
	}

	console_restore_mode(&saved);
	return count;
}

void console_reset()
{
	ensure_text_mode();
	SIMPLE_TEXT_OUTPUT_INTERFACE *co = ST->ConOut;
	if (!co)
		return;
	co->Reset(co, TRUE);
	co->SetMode(co, 0);
	co->ClearScreen(co);
}

void clear_screen()
{
	SIMPLE_TEXT_OUTPUT_INTERFACE *co = ST->ConOut;
	if (co)
		co->ClearScreen(co);
}

void console_mode_handle()
{
	SIMPLE_TEXT_OUTPUT_INTERFACE *co = ST->ConOut;
	if (!co || !co->Mode)
		return;
	EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
	if (EFI_ERROR(vorn::lib_locate_protocol(&gop)) || !gop)
		return;
	if (!gop->Mode || !gop->Mode->Info)
		return;
	const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = gop->Mode->Info;
	if (info->HorizontalResolution <= 1920 && info->VerticalResolution <= 1080)
		return;

	UINTN cols = 0;
	UINTN rows = 0;
	EFI_STATUS status = co->QueryMode(co, static_cast<UINTN>(co->Mode->Mode), &cols, &rows);
	if (EFI_ERROR(status)) {
		console_error(W(u"Console query mode fail"), status);
		return;
	}
	if (cols <= 200 && rows <= 100)
		return;

	ensure_text_mode();
	co->Reset(co, TRUE);
	if (co->Mode->MaxMode > 2) {
		status = co->SetMode(co, 2);
		if (EFI_ERROR(status))
			status = co->SetMode(co, 0);
	} else {
		status = co->SetMode(co, 0);
	}
	co->ClearScreen(co);
	if (EFI_ERROR(status))
		console_error(W(u"Console set mode fail"), status);
}
