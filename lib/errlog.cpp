// SPDX-License-Identifier: BSD-2-Clause
// The error log, debug lines, hex dumps and the console print beneath all output.

#include "lib/errlog.h"

#include "lib/console_control.h"
#include "lib/variables.h"
#include "base/pool.h"
#include "base/safe_math.h"
#include "base/vorn_lock.h"

// Keeps an in-memory error log and prints on the firmware console, both steered by the shared
// errlog_st. An error report is printed unless reports are quiet, then logged as two strings,
// which PrintErrors shows in verbose mode and ClearErrors frees. Printing ends in vconsole_print,
// which first asks for text mode if the state does not show it; console_fini puts the saved mode
// back. Debug lines and hex dumps need the verbose switch, which setup_verbosity loads. VLogError
// changes the log only after every allocation has succeeded.
EFI_STATUS VLogError(const char *file, int line, const char *func, const CHAR16 *fmt, va_list args)
{
	if (!file || !func || !fmt)
		return EFI_INVALID_PARAMETER;

	vorn::pool_ptr<CHAR16> location(PoolPrint(W(u"%a:%d %a() "), file, line, func));
	va_list copy;
	va_copy(copy, args);
	vorn::pool_ptr<CHAR16> message(VPoolPrint(const_cast<CHAR16 *>(fmt), copy));
	va_end(copy);
	if (!location || !message)
		return EFI_OUT_OF_RESOURCES;

	// The grown array holds the old strings, the two new ones and the terminator; the
	// old one stays in place when it cannot be had (or its size cannot be counted).
	UINTN new_count = 0;
	UINTN new_size = 0;
	// With nerrs 2 the array holds 3 pointers; new_count 5 gives four strings and the terminator,
	// 40 bytes.
	if (!vorn::checked_add<UINTN>(errlog_st.nerrs, 3, &new_count) ||
	    !vorn::checked_mul<UINTN>(new_count, sizeof(CHAR16 *), &new_size))
		return EFI_OUT_OF_RESOURCES;
	// nerrs + 1 is below the count just checked, so it cannot wrap.
	UINTN old_size = 0;
	if (errlog_st.errs && !vorn::checked_mul<UINTN>(errlog_st.nerrs + 1, sizeof(CHAR16 *), &old_size))
		return EFI_OUT_OF_RESOURCES;
	CHAR16 **grown = vorn::grow_pool(errlog_st.errs, old_size, new_size);
	if (!grown)
		return EFI_OUT_OF_RESOURCES;
	// Ownership passes to the log only here, where nothing can fail any more; on the earlier
	// returns the pool_ptr owners still free both strings.
	grown[errlog_st.nerrs] = location.release();
	grown[errlog_st.nerrs + 1] = message.release();
	grown[errlog_st.nerrs + 2] = nullptr;

	errlog_st.errs = grown;
	errlog_st.nerrs += 2;
	return EFI_SUCCESS;
}

EFI_STATUS LogError_(const char *file, int line, const char *func, const CHAR16 *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	EFI_STATUS status = VLogError(file, line, func, fmt, args);
	va_end(args);
	return status;
}

void PrintErrors()
{
	if (!errlog_st.verbose)
		return;
	// The text is passed as an argument, not as the format, so a percent sign in a logged message
	// is printed as it is.
	for (UINTN i = 0; i < errlog_st.nerrs; i++)
		console_print(W(u"%s"), errlog_st.errs[i]);
}

void ClearErrors()
{
	for (UINTN i = 0; i < errlog_st.nerrs; i++)
		FreePool(errlog_st.errs[i]);
	if (errlog_st.errs)
		FreePool(errlog_st.errs);
	// With the state back to empty, a second call frees nothing and the next error starts a new
	// array.
	errlog_st.errs = nullptr;
	errlog_st.nerrs = 0;
}

UINTN vdprint_(const CHAR16 *fmt, const char *file, int line, const char *func, va_list args)
{
	if (!errlog_st.verbose)
		return 0;
	UINTN count = console_print(W(u"%a:%d:%a() "), file, line, func);
	va_list copy;
	va_copy(copy, args);
	count += vconsole_print(fmt, copy);
	va_end(copy);
	return count;
}

UINTN dprint_(const char *file, int line, const char *func, const CHAR16 *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	UINTN count = vdprint_(fmt, file, line, func, args);
	va_end(args);
	return count;
}

void report_error_(const char *file, int line, const char *func, const CHAR16 *fmt, ...)
{
	va_list args;
	if (!errlog_st.quiet_reports) {
		va_start(args, fmt);
		vconsole_print(fmt, args);
		va_end(args);
	}
	// The list is started afresh, so logging works whether or not the print above was skipped. A
	// failure to log is not passed on to the caller.
	va_start(args, fmt);
	VLogError(file, line, func, fmt, args);
	va_end(args);
}

void errlog_set_quiet(bool quiet) { errlog_st.quiet_reports = quiet; }

void hexdumpf(const char *file, int line, const char *func, const void *data, UINTN size)
{
	if (!errlog_st.verbose)
		return;
	if (!data || !size) {
		dprint(u"hexdump of a NULL pointer!\n");
		return;
	}

	static constexpr char hex[] = "0123456789abcdef";
	const auto *bytes = static_cast<const UINT8 *>(data);
	UINTN offset = 0;
	while (offset < size) {
		// Rows follow 16-byte address boundaries, not the start of the data. For 20 bytes at an
		// address ending in 5, the first row has lead 5 and count 11, the second lead 0 and count
		// 9.
		UINTN lead = reinterpret_cast<UINTN>(bytes + offset) % 16;
		UINTN count = 16 - lead;
		if (count > size - offset)
			count = size - offset;

		// 16 fields of 2, one space between, two between positions 7 and 8: 48 chars.
		char hexcol[49];
		char *h = hexcol;
		for (UINTN pos = 0; pos < 16; pos++) {
			if (pos >= lead && pos < lead + count) {
				UINT8 b = bytes[offset + pos - lead];
				*h++ = hex[b >> 4];
				*h++ = hex[b & 0xf];
			} else {
				*h++ = 'X';
				*h++ = 'X';
			}
			if (pos == 7)
				*h++ = ' ';
			if (pos != 15)
				*h++ = ' ';
		}
		*h = '\0';

		// Lead-in markers, the bar, the printable bytes, the bar: at most 34 chars.
		char textcol[35];
		char *t = textcol;
		// Only the lead-in is padded here; a short last row simply closes with the bar.
		for (UINTN pos = 0; pos < lead; pos++)
			*t++ = 'X';
		*t++ = '|';
		for (UINTN i = 0; i < count; i++) {
			UINT8 b = bytes[offset + i];
			*t++ = (b >= 0x20 && b <= 0x7e) ? static_cast<char>(b) : '.';
		}
		*t++ = '|';
		*t = '\0';

		console_print(W(u"%a:%d:%a() %08lx  %a  %a\n"), file, line, func, offset, hexcol, textcol);
		offset += count;
	}
}

// Prints on the console just as hexdumpf does, so only in verbose mode; nothing enters the error
// log.
void LogHexdump_(const char *file, int line, const char *func, const void *data, UINTN size)
{
	hexdumpf(file, line, func, data, size);
}

void setup_console(int request)
{
	EFI_CONSOLE_CONTROL_PROTOCOL *concon = nullptr;
	// Without the protocol the state stays as it was, so while the text flag is unset each print
	// tries the lookup again.
	if (EFI_ERROR(vorn::lib_locate_protocol(&concon)) || !concon)
		return;

	EFI_CONSOLE_CONTROL_SCREEN_MODE mode{};
	switch (request) {
	case CONSOLE_RESTORE:
		concon->SetMode(concon, errlog_st.saved_console_mode);
		errlog_st.console_text_mode = FALSE;
		break;
	case CONSOLE_TEXT:
		if (EFI_ERROR(concon->GetMode(concon, &mode, nullptr, nullptr)))
			mode = EfiConsoleControlScreenGraphics;
		// The mode is saved before the switch, since afterwards the console would report text and
		// the earlier mode would be lost.
		errlog_st.saved_console_mode = mode;
		concon->SetMode(concon, EfiConsoleControlScreenText);
		errlog_st.console_text_mode = TRUE;
		break;
	case CONSOLE_QUERY:
		if (EFI_ERROR(concon->GetMode(concon, &mode, nullptr, nullptr)))
			mode = EfiConsoleControlScreenGraphics;
		errlog_st.saved_console_mode = mode;
		// A console found in text mode sets the flag, so later prints skip the switch.
		errlog_st.console_text_mode = mode == EfiConsoleControlScreenText;
		break;
	default:
		break;
	}
}

void console_fini()
{
	// Restoring clears the flag, so a repeated call does nothing until text mode is set again.
	if (errlog_st.console_text_mode)
		setup_console(CONSOLE_RESTORE);
}

UINTN vconsole_print(const CHAR16 *fmt, va_list args)
{
	if (!errlog_st.console_text_mode)
		setup_console(CONSOLE_TEXT);
	va_list copy;
	va_copy(copy, args);
	UINTN count = VPrint(const_cast<CHAR16 *>(fmt), copy);
	va_end(copy);
	return count;
}

UINTN console_print(const CHAR16 *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	UINTN count = vconsole_print(fmt, args);
	va_end(args);
	return count;
}

void setup_verbosity()
{
	vorn::pool_ptr<UINT8> data;
	UINTN size = 0;
	// If the read fails, verbose keeps its earlier value.
	if (!EFI_ERROR(get_variable(W(u"VORN_VERBOSE"), &data, &size, VORN_LOCK_GUID))) {
		UINT32 value = 0;
		// Bytes count from the lowest up: 00 01 gives 256. Those after the fourth are ignored, and
		// an empty value gives 0.
		for (UINTN i = 0; i < size && i < 4; i++)
			value |= static_cast<UINT32>(data.get()[i]) << (8 * i);
		errlog_st.verbose = value;
	}
	setup_console(CONSOLE_QUERY);
}

void usleep(UINTN usecs) { BS->Stall(usecs); }
