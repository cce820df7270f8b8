// The firmware stand-in: a UEFI system table whose boot services, runtime services and
// protocols are plain C++ with the UEFI calling convention at their edges. Host tests
// and host tools run the image's own code against it. One instance exists per process;
// fw::reset() gives every test a fresh machine (the table pointers stay the same, since
// gnu-efi's InitializeLib records them only once per process).
#pragma once

#include "vorn/efi.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fw {

// ---- The machine --------------------------------------------------------------------
// Resets every service to a fresh state: empty variable store, empty console, clock at
// 0, no failure injection, and an image handle carrying a loaded-image record.
void reset();
EFI_SYSTEM_TABLE *system_table();
EFI_HANDLE image_handle();
EFI_LOADED_IMAGE *loaded_image();

// ---- Pool and page allocation, with failure injection ------------------------------
// Allocations are counted from 1 after reset (pool and pages together).
void fail_allocation(uint64_t nth);        // only the nth allocation fails
void fail_allocations_from(uint64_t nth);  // the nth and every later one fail
void stop_failing_allocations();
uint64_t allocation_count();               // allocations attempted so far
size_t live_pool_allocations();            // pool buffers not yet freed
size_t live_page_allocations();            // page ranges not yet freed

// ---- Variable store -----------------------------------------------------------------
struct Variable {
	std::u16string name;
	EFI_GUID guid;
	UINT32 attributes;
	std::vector<uint8_t> data;
};
// Stores a variable directly, bypassing SetVariable's rules (a test can preset any
// shape, including an empty one).
void put_variable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
		  const std::vector<uint8_t> &data);
const Variable *find_variable(const std::u16string &name, const EFI_GUID &guid);
const std::vector<Variable> &variables();
// Makes SetVariable on this variable fail with `status` (EFI_SUCCESS clears it).
void fail_set_variable(const std::u16string &name, const EFI_GUID &guid, EFI_STATUS status);
void set_runtime_revision(UINT32 revision);
void set_variable_limits(UINT64 max_storage, UINT64 max_variable_size);

// ---- Console --------------------------------------------------------------------------
struct OutputEvent {
	std::u16string text; // exactly what OutputString was handed
	UINTN attribute;     // the attribute in force
	INT32 column, row;   // cursor position before the text
};
std::string console_text();                  // everything printed, UTF-8, CR removed
const std::vector<OutputEvent> &console_events();
void clear_console_log();
std::u16string screen_row(INT32 row);        // what the screen grid shows on a row
UINTN screen_attribute(INT32 column, INT32 row);
// OutputString fails with `status` for any string containing `ch`.
void reject_character(char16_t ch, EFI_STATUS status = EFI_UNSUPPORTED);
// Text modes offered by ConOut, as (columns, rows); mode 0 is the first.
void set_text_modes(const std::vector<std::pair<UINTN, UINTN>> &modes);
// Removes ConOut / ConIn from the system table.
void remove_console_out();
void remove_console_in();

// A keystroke delivered to ConIn once the virtual clock reaches `at_us`.
struct Key {
	UINT16 scan_code;
	CHAR16 unicode_char;
	uint64_t at_us = 0;
};
void push_key(Key key);
size_t pending_keys();

// The legacy console-control protocol, installed on its own handle.
void install_console_control(UINT32 initial_mode, bool get_mode_fails = false);
UINT32 console_control_mode();
size_t console_control_set_mode_calls();

// ---- Time ---------------------------------------------------------------------------
uint64_t clock_us();

// ---- Protocols and handles ----------------------------------------------------------
EFI_HANDLE new_handle();
EFI_STATUS install_protocol(EFI_HANDLE *handle, const EFI_GUID &guid, void *iface);
std::vector<EFI_HANDLE> handles_with(const EFI_GUID &guid);
void *protocol_on(EFI_HANDLE handle, const EFI_GUID &guid);

// ---- Configuration tables -----------------------------------------------------------
void *configuration_table(const EFI_GUID &guid);

// ---- ResetSystem ----------------------------------------------------------------------
// ResetSystem never returns into the caller: it throws this, ending the scenario.
struct ResetRequested {
	EFI_RESET_TYPE type;
	EFI_STATUS status;
};
bool reset_requested();
ResetRequested last_reset();

// ---- The debugger pause ---------------------------------------------------------------
// How many spin iterations debug_hook ran, and after how many the simulated debugger
// clears the counter (0: never; the host then stops the spin itself after a few).
uint64_t debug_spin_iterations();
void clear_debug_counter_after(uint64_t iterations);

// ---- Helpers for tests ------------------------------------------------------------------
std::u16string u16(const std::string &ascii);
std::string utf8(const std::u16string &s);
bool guid_equal(const EFI_GUID &a, const EFI_GUID &b);

} // namespace fw
