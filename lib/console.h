// SPDX-License-Identifier: BSD-2-Clause
// The text-mode user interface on the firmware console: framed boxes of centred text,
// an arrow-key menu, alert and error boxes, and a countdown notice that a key cuts short.
// Text lists are arrays of CHAR16 pointers ended by a null pointer; the caller owns them.
// Without ConOut (or ConIn where keys are read) every operation does nothing.
#pragma once

#include "base/build_config.h"
#include "base/efi.h"

// Text attributes: boxes and menus, and the highlighted menu line.
inline constexpr UINTN CONSOLE_BOX_ATTRIBUTE = EFI_LIGHTGRAY | EFI_BACKGROUND_BLUE;        // 0x17
inline constexpr UINTN CONSOLE_HIGHLIGHT_ATTRIBUTE = EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK; // 0x07

// The number of texts before the null pointer.
INT32 count_lines(CHAR16 **str_arr);

// Waits for a key and reads it; EFI_UNSUPPORTED without ConIn.
EFI_STATUS console_get_keystroke(EFI_INPUT_KEY *key);

// Prints the format at (col, row); returns the printed count.
UINTN console_print_at(INT32 col, INT32 row, const CHAR16 *fmt, ...);

// Draws `lines` texts of str_arr in a frame. Negative geometry counts from the screen's
// size (-1 width: the whole width; -1 height: all rows but the last; a start of minus
// the box size centres it). offset 0 centres the texts vertically, a positive offset
// counts rows from the top frame and a negative one from the bottom. The text at index
// `highlight` (-1: none) is drawn with CONSOLE_HIGHLIGHT_ATTRIBUTE.
void console_print_box_at(CHAR16 **str_arr, INT32 highlight, INT32 start_col, INT32 start_row, INT32 size_cols,
			  INT32 size_rows, INT32 offset, INT32 lines);

// The list in a box over the whole screen; waits for one key.
void console_print_box(CHAR16 **str_arr, INT32 highlight);

// A menu under the title box: returns the chosen index, or -1 (Escape, a failed key
// read, no console, no choices).
INT32 console_select(CHAR16 **title, CHAR16 **selectors, INT32 start);

// 0 for "No", 1 for "Yes", -1 when cancelled.
INT32 console_yes_no(CHAR16 **str_arr);

// Seconds an alert waits for its OK ("Continuing in N seconds" under the title) before
// it closes by itself, so that a machine nobody watches boots on (VORN_BOX_TIMEOUT).
inline constexpr INT32 CONSOLE_BOX_TIMEOUT = VORN_BOX_TIMEOUT;
static_assert(CONSOLE_BOX_TIMEOUT > 0, "an alert that never closes by itself stops an unattended boot");

// The title with a single "OK", which Enter, Escape or the end of CONSOLE_BOX_TIMEOUT
// closes. The three boxes below are such alerts.
void console_alertbox(CHAR16 **title);
// An alert titled "ERROR" with the text.
void console_errorbox(const CHAR16 *err);
// An alert with the text as its only title line.
void console_notify(const CHAR16 *str);
// An alert titled "ERROR" with "text: (0xstatus) status text".
void console_error(const CHAR16 *err, EFI_STATUS status);

// Copies the ConOut mode record into *saved_mode, hides the cursor and sets the box
// attribute. console_restore_mode puts back cursor visibility, position and attribute.
void console_save_and_set_mode(SIMPLE_TEXT_OUTPUT_MODE *saved_mode);
void console_restore_mode(SIMPLE_TEXT_OUTPUT_MODE *saved_mode);

// Shows the title and message and counts down `timeout` seconds. Returns the seconds
// left when a key was pressed (the key is consumed), 0 when the time ran out, -1
// without a console.
INT32 console_countdown(const CHAR16 *title, const CHAR16 *message, INT32 timeout);

// Resets ConOut and sets text mode 0.
void console_reset();
void clear_screen();

// On displays above 1920x1080 whose text mode exceeds 200x100, picks a smaller text mode.
void console_mode_handle();
