// SPDX-License-Identifier: BSD-2-Clause
// Reporting for every subsystem: debug lines (only when VORN_VERBOSE is set), error
// reports (console and the in-memory error log), log-only entries, hex dumps, and the
// plain console print they all rest on. Formats are UCS-2 in the gnu-efi Print dialect.
#pragma once

#include "base/efi.h"
#include "lib/console_control.h"

#include <cstdarg>

// The reporting state of the boot (a part of the one state record, vorn/state.h).
struct errlog_state {
	// The error log: a pool array of pool strings ended by a null pointer. Each logged
	// error adds two strings, its location then its message. Freed by ClearErrors.
	CHAR16 **errs = nullptr;
	UINTN nerrs = 0;
	// Debug output switch, from VORN_VERBOSE.
	UINT32 verbose = 0;
	// Reports stay off the console (errlog_set_quiet).
	bool quiet_reports = false;
	// Whether the console has been put into (or found in) text mode.
	BOOLEAN console_text_mode = FALSE;
	// The console-control mode found at the query, put back by console_fini.
	EFI_CONSOLE_CONTROL_SCREEN_MODE saved_console_mode = EfiConsoleControlScreenGraphics;
};
extern errlog_state &errlog_st;

EFI_STATUS LogError_(const char *file, int line, const char *func, const CHAR16 *fmt, ...);
EFI_STATUS VLogError(const char *file, int line, const char *func, const CHAR16 *fmt, va_list args);
void PrintErrors();
void ClearErrors();

UINTN dprint_(const char *file, int line, const char *func, const CHAR16 *fmt, ...);
UINTN vdprint_(const CHAR16 *fmt, const char *file, int line, const char *func, va_list args);
void report_error_(const char *file, int line, const char *func, const CHAR16 *fmt, ...);

// While quiet, error reports go to the error log only, not to the console: set for as
// long as a call made by another image (a vorn_lock call) is served. Off at load time.
void errlog_set_quiet(bool quiet);

void hexdumpf(const char *file, int line, const char *func, const void *data, UINTN size);
void LogHexdump_(const char *file, int line, const char *func, const void *data, UINTN size);

UINTN console_print(const CHAR16 *fmt, ...);
UINTN vconsole_print(const CHAR16 *fmt, va_list args);

enum : int { CONSOLE_QUERY = -1, CONSOLE_RESTORE = 0, CONSOLE_TEXT = 1 };
void setup_console(int request);
void console_fini();
void setup_verbosity();
void usleep(UINTN usecs);

// The call-site forms: they add the caller's source file, line and function.
#define LogError(fmt, ...) LogError_(__FILE__, __LINE__, __func__, W(fmt) __VA_OPT__(, ) __VA_ARGS__)
#define dprint(fmt, ...) dprint_(__FILE__, __LINE__, __func__, W(fmt) __VA_OPT__(, ) __VA_ARGS__)
#define report_error(fmt, ...) report_error_(__FILE__, __LINE__, __func__, W(fmt) __VA_OPT__(, ) __VA_ARGS__)
#define LogHexdump(data, size) LogHexdump_(__FILE__, __LINE__, __func__, (data), (size))
#define dhexdump(data, size) hexdumpf(__FILE__, __LINE__, __func__, (data), (size))
