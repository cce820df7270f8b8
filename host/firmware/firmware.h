// The firmware stand-in: a UEFI system table whose boot services, runtime services and
// protocols are plain C++ with the UEFI calling convention at their edges. Host tests
// and host tools run the image's own code against it. One instance exists per process;
// fw::reset() gives every test a fresh machine (the table pointers stay the same, since
// gnu-efi's InitializeLib records them only once per process).
#pragma once

#include "base/efi.h"

#include <cstdint>
#include <functional>
#include <optional>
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
// Allocations (pool and pages together) are counted from the call that sets the
// failure: fail_allocation(1) fails the very next one.
void fail_allocation(uint64_t nth);        // only the nth allocation fails
void fail_allocations_from(uint64_t nth);  // the nth and every later one fail
void stop_failing_allocations();
uint64_t allocation_count();               // allocations attempted so far
size_t live_pool_allocations();            // pool buffers not yet freed
size_t live_page_allocations();            // page ranges not yet freed
size_t live_page_allocations(EFI_MEMORY_TYPE type); // of one memory type
// The memory type and page count of the page range starting at `address`
// (EfiMaxMemoryType and 0 when no live range starts there).
EFI_MEMORY_TYPE page_memory_type(const void *address);
size_t page_count(const void *address);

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
// The nth SetVariable call from now (1: the next one), whatever its variable, fails
// with `status` without changing the store; nth 0 or EFI_SUCCESS clears it.
void fail_nth_set_variable(uint64_t nth, EFI_STATUS status);
uint64_t set_variable_calls(); // SetVariable calls so far, failed ones included
void set_runtime_revision(UINT32 revision);
// The store's capacity (per storage class: non-volatile and volatile are counted apart)
// and the largest variable it takes, both counting the name with its terminator plus
// the data, as QueryVariableInfo reports them.
void set_variable_limits(UINT64 max_storage, UINT64 max_variable_size);
// Makes QueryVariableInfo answer `status` (EFI_SUCCESS restores it).
void fail_query_variable_info(EFI_STATUS status);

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

// Protocols currently installed on a handle (0 for a handle that no longer exists).
size_t protocol_count(EFI_HANDLE handle);

// ---- Device paths -------------------------------------------------------------------
// A whole device path as bytes, up to and including the end node (empty for null).
std::vector<uint8_t> device_path_bytes(const EFI_DEVICE_PATH *path);
// gnu-efi's own text of a device path (DevicePathToStr), as UTF-8.
std::string device_path_text(const EFI_DEVICE_PATH *path);

// ---- Volumes: Simple File System over in-memory files ---------------------------------
// A volume is a device handle with EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and a device path
// VenHw(...)/HD(n,GPT,...). Paths given to the functions below are backslash paths from
// the volume's root, compared without regard to ASCII case, as on FAT.
struct VolumeOptions {
	std::u16string label = u"VORNTEST";
	bool read_only = false; // writes, creates, deletes and SetInfo: EFI_WRITE_PROTECTED
};
EFI_HANDLE add_volume(const VolumeOptions &options = {});
// Adds or replaces a file, creating the directories above it.
void add_file(EFI_HANDLE volume, const std::u16string &path, const std::vector<uint8_t> &data);
// A file that reports `size` bytes but stores only `data`: reads past the stored bytes
// give zeros. For files too large to keep (2 GiB and more).
void add_large_file(EFI_HANDLE volume, const std::u16string &path, uint64_t size,
		    const std::vector<uint8_t> &data = {});
void add_directory(EFI_HANDLE volume, const std::u16string &path);
void set_file_attribute(EFI_HANDLE volume, const std::u16string &path, UINT64 attribute);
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
// How the FilePath of a loaded-image record is made: one file-path node holding the
// whole path (what most firmware does), or a node for the directory and one for the
// file name, which gnu-efi prints joined by "/" ("\EFI\BOOT/BOOTX64.EFI").
enum class FilePathStyle { single_node, directory_and_file };
// Sets the record of the image handle: DeviceHandle = volume, FilePath = the file path
// alone, as firmware gives it (relative to the device). The image handle also gets the
// Loaded Image Device Path protocol with the whole path, device included.
void set_image_path(const std::u16string &path, EFI_HANDLE volume = nullptr,
		    FilePathStyle style = FilePathStyle::single_node);
// LoadOptions/LoadOptionsSize of the image handle's record. The buffer belongs to the
// stand-in (not to the pool) and may be rewritten by the code under test.
void set_load_options(const std::vector<uint8_t> &options);
// The text as UCS-2, with its terminating zero unless `terminate` is false.
void set_load_options(const std::u16string &text, bool terminate = true);
std::vector<uint8_t> load_options_bytes(); // what the record's buffer holds now
void set_image_base(void *base, UINT64 size);
// A further image handle with its own loaded-image record (parent: the image handle).
EFI_HANDLE add_image(const std::u16string &path, EFI_HANDLE volume = nullptr,
		     FilePathStyle style = FilePathStyle::single_node);
EFI_LOADED_IMAGE *loaded_image_of(EFI_HANDLE image);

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
// StartImage of a handle made by LoadImage or add_image runs the program set here (or
// returns the set status when none is set). An Exit on that handle inside the program
// returns from StartImage with Exit's status, as on firmware.
void set_start_image_status(EFI_STATUS status);
void on_start_image(std::function<EFI_STATUS(EFI_HANDLE image)> program);
// Exit with the set status EFI_SUCCESS does not return: inside StartImage it unwinds to
// it; otherwise it throws ImageExited, ending the scenario like ResetSystem. Any other
// status is returned to the caller.
struct ImageExited {
	EFI_HANDLE image;
	EFI_STATUS status;
};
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
void *configuration_table(const EFI_GUID &guid);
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
