// SPDX-License-Identifier: BSD-2-Clause
// What tests do to the firmware stand-in beyond setting up a machine (firmware.h):
// failure injection, the records of calls made to it, counters, and inspection of its
// state. Only the unit tests, the fuzz targets and the benchmarks include this.
#pragma once

#include "host/firmware/firmware.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fw {

// ---- Pool and page allocation, with failure injection ------------------------------
// Allocations (pool and pages together) are counted from the call that sets the
// failure: fail_allocation(1) fails the very next one.
void fail_allocation(uint64_t nth);       // only the nth allocation fails
void fail_allocations_from(uint64_t nth); // the nth and every later one fail
void stop_failing_allocations();
uint64_t allocation_count();                        // allocations attempted so far
size_t live_pool_allocations();                     // pool buffers not yet freed
UINTN largest_pool_request();                       // the largest AllocatePool size asked
size_t live_page_allocations();                     // page ranges not yet freed
size_t live_page_allocations(EFI_MEMORY_TYPE type); // of one memory type
// The most bytes of pool buffers and pages (4 KiB each) held at once since the machine
// was reset or the mark was last reset to what is held now.
uint64_t allocation_high_water();
void reset_allocation_high_water();
// Counts memory the code under test holds outside the stand-in (bytes > 0 taken, < 0
// given back) with what it holds of the pool and pages: on the host, the crypto
// library allocates from the C library, where the image's takes the pool.
void count_held_elsewhere(int64_t bytes);
// The memory type and page count of the page range starting at `address`
// (EfiMaxMemoryType and 0 when no live range starts there).
EFI_MEMORY_TYPE page_memory_type(const void *address);
size_t page_count(const void *address);

// ---- Variable store -----------------------------------------------------------------
// Makes SetVariable on this variable fail with `status` (EFI_SUCCESS clears it).
void fail_set_variable(const std::u16string &name, const EFI_GUID &guid, EFI_STATUS status);
// The nth SetVariable call from now (1: the next one), whatever its variable, fails
// with `status` without changing the store; nth 0 or EFI_SUCCESS clears it.
void fail_nth_set_variable(uint64_t nth, EFI_STATUS status);
// A power cut before the nth SetVariable call from now: that call and every later one
// fail with `status` without changing the store, until either switch is cleared.
void fail_set_variables_from(uint64_t nth, EFI_STATUS status);
uint64_t set_variable_calls(); // SetVariable calls so far, failed ones included
uint64_t get_next_variable_name_calls(); // GetNextVariableName calls so far
uint64_t get_variable_calls(); // GetVariable calls so far
// The next `reads` GetVariable calls on this variable first append `bytes` bytes (0x5a)
// to it: a variable that another agent writes between a size query and the read.
void grow_variable_on_reads(const std::u16string &name, const EFI_GUID &guid, size_t bytes, unsigned reads);
// Makes QueryVariableInfo answer `status` (EFI_SUCCESS restores it).
void fail_query_variable_info(EFI_STATUS status);

// ---- Console --------------------------------------------------------------------------
struct OutputEvent {
	std::u16string text; // exactly what OutputString was handed
	UINTN attribute;     // the attribute in force
	INT32 column, row;   // cursor position before the text
};
const std::vector<OutputEvent> &console_events();
std::u16string screen_row(INT32 row); // what the screen grid shows on a row
UINTN screen_attribute(INT32 column, INT32 row);
// OutputString fails with `status` for any string containing `ch`.
void reject_character(char16_t ch, EFI_STATUS status = EFI_UNSUPPORTED);
// Removes ConOut / ConIn from the system table.
void remove_console_out();
void remove_console_in();
size_t pending_keys(); // keystrokes pushed and not yet read
// The console-control protocol's present mode and how often SetMode was called.
UINT32 console_control_mode();
size_t console_control_set_mode_calls();

// ---- Time ---------------------------------------------------------------------------
uint64_t clock_us();

// ---- Protocols and handles ----------------------------------------------------------
// Protocols currently installed on a handle (0 for a handle that no longer exists).
size_t protocol_count(EFI_HANDLE handle);

// ---- Volumes ------------------------------------------------------------------------------
// The present content of a file (for a large file, only the stored bytes), or nothing.
std::optional<std::vector<uint8_t>> volume_file(EFI_HANDLE volume, const std::u16string &path);
bool volume_has_directory(EFI_HANDLE volume, const std::u16string &path);
// Names in a directory, in directory order (the order of creation).
std::vector<std::u16string> directory_entries(EFI_HANDLE volume, const std::u16string &path);
// Failure switches, each for one path (EFI_SUCCESS clears it). An open of that path
// fails whether or not the file exists; Read and GetInfo fail on handles open on it.
void fail_open(EFI_HANDLE volume, const std::u16string &path, EFI_STATUS status);
void fail_read(EFI_HANDLE volume, const std::u16string &path, EFI_STATUS status);
void fail_get_info(EFI_HANDLE volume, const std::u16string &path, EFI_STATUS status);
void fail_open_volume(EFI_HANDLE volume, EFI_STATUS status);
// A non-compliant driver: a directory Read into a too small buffer answers
// EFI_BUFFER_TOO_SMALL without storing the size needed.
void directory_reads_keep_size(EFI_HANDLE volume, bool keep);
// File handles opened (OpenVolume included) and not yet closed, on all volumes.
size_t open_file_handles();

// ---- Loaded images -----------------------------------------------------------------------
std::vector<uint8_t> load_options_bytes(); // what the record's buffer holds now

// ---- Image and exit services ---------------------------------------------------------------
// LoadImage, StartImage, Exit and ExitBootServices record their calls. Their status can
// be set; EFI_SUCCESS (the default) gives the behaviour described at each.
struct LoadImageCall {
	bool boot_policy;
	EFI_HANDLE parent;
	std::vector<uint8_t> device_path; // whole path, as device_path_bytes()
	std::vector<uint8_t> source;      // the source buffer, or the file read from the volume
	bool had_source_buffer;
	EFI_STATUS status;
	EFI_HANDLE image; // the new handle, null on failure
};
struct StartImageCall {
	EFI_HANDLE image;
	EFI_STATUS status; // EFI_NOT_STARTED while the image has not returned
};
struct ExitCall {
	EFI_HANDLE image;
	EFI_STATUS exit_status;
	std::u16string exit_data;
};
struct ExitBootServicesCall {
	EFI_HANDLE image;
	UINTN map_key;
	EFI_STATUS status;
};
// LoadImage on success makes a new image handle with a loaded-image record; without a
// source buffer it reads the file named by the device path from its volume
// (EFI_NOT_FOUND when there is none). Any other status is returned instead.
void set_load_image_status(EFI_STATUS status);
// What StartImage returns for an image without a program (fw::on_start_image).
void set_start_image_status(EFI_STATUS status);
// Sets the status of Exit: EFI_SUCCESS (the default) behaves as firmware.h says; any
// other status is returned to the caller.
void set_exit_status(EFI_STATUS status);
// ExitBootServices succeeds when the key is that of the latest memory map (any
// allocation or free changes the map), else EFI_INVALID_PARAMETER; a set status other
// than EFI_SUCCESS is returned instead.
void set_exit_boot_services_status(EFI_STATUS status);
bool boot_services_exited();
const std::vector<LoadImageCall> &load_image_calls();
const std::vector<StartImageCall> &start_image_calls();
const std::vector<ExitCall> &exit_calls();
const std::vector<ExitBootServicesCall> &exit_boot_services_calls();
// The stand-in's own boot-services entries, as reset() installed them (to check that
// replaced entries were put back).
const EFI_BOOT_SERVICES &original_boot_services();

// ---- Other services ------------------------------------------------------------------------
EFI_TPL current_tpl();
UINTN watchdog_timeout(); // seconds of the last SetWatchdogTimer (0: off)
UINTN memory_map_key();   // the key GetMemoryMap would give now

// ---- Configuration tables -----------------------------------------------------------
// Every InstallConfigurationTable call, in order, with what it answered. A status set
// here (EFI_SUCCESS restores it) is answered instead, and the tables stay as they are.
struct ConfigurationTableCall {
	EFI_GUID guid;
	void *table;
	EFI_STATUS status;
};
const std::vector<ConfigurationTableCall> &configuration_table_calls();
void set_install_configuration_table_status(EFI_STATUS status);

// ---- ResetSystem ----------------------------------------------------------------------
bool reset_requested();
ResetRequested last_reset();

// ---- The debugger pause ---------------------------------------------------------------
// How many spin iterations debug_hook ran, and after how many the simulated debugger
// clears the counter (0: never; the host then stops the spin itself after a few).
uint64_t debug_spin_iterations();
void clear_debug_counter_after(uint64_t iterations);

} // namespace fw
