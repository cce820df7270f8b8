// SPDX-License-Identifier: BSD-2-Clause
// The firmware stand-in: a UEFI system table whose boot services, runtime services and
// protocols are plain C++ with the UEFI calling convention at their edges. Host tests
// and host tools run the image's own code against it. One instance exists per process;
// fw::reset() gives every test a fresh machine (the table pointers stay the same, since
// gnu-efi's InitializeLib records them only once per process).
//
// This header is the machine and its set-up: what a host tool needs to run the image's
// code. Failure injection, call records and inspection of the machine's state are for
// tests only, in host/firmware/testing.h.
#pragma once

#include "base/efi.h"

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

// ---- Variable store -----------------------------------------------------------------
struct Variable {
	std::u16string name;
	EFI_GUID guid;
	UINT32 attributes;
	std::vector<uint8_t> data;
};
// Stores a variable directly, bypassing SetVariable's rules (a test can preset any
// shape, including an empty one).
void put_variable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, const std::vector<uint8_t> &data);
const Variable *find_variable(const std::u16string &name, const EFI_GUID &guid);
const std::vector<Variable> &variables();
void set_runtime_revision(UINT32 revision);
// The store's capacity (per storage class: non-volatile and volatile are counted apart)
// and the largest variable it takes, both counting the name with its terminator plus
// the data, as QueryVariableInfo reports them.
void set_variable_limits(UINT64 max_storage, UINT64 max_variable_size);

// ---- Console --------------------------------------------------------------------------
std::string console_text(); // everything printed, UTF-8, CR removed
void clear_console_log();
// Text modes offered by ConOut, as (columns, rows); mode 0 is the first.
void set_text_modes(const std::vector<std::pair<UINTN, UINTN>> &modes);

// A keystroke delivered to ConIn once the virtual clock reaches `at_us`.
struct Key {
	UINT16 scan_code;
	CHAR16 unicode_char;
	uint64_t at_us = 0;
};
void push_key(Key key);

// The legacy console-control protocol, installed on its own handle.
void install_console_control(UINT32 initial_mode, bool get_mode_fails = false);

// ---- Protocols and handles ----------------------------------------------------------
EFI_HANDLE new_handle();
EFI_STATUS install_protocol(EFI_HANDLE *handle, const EFI_GUID &guid, void *iface);
std::vector<EFI_HANDLE> handles_with(const EFI_GUID &guid);
void *protocol_on(EFI_HANDLE handle, const EFI_GUID &guid);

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
void add_large_file(EFI_HANDLE volume, const std::u16string &path, uint64_t size, const std::vector<uint8_t> &data = {});
void add_directory(EFI_HANDLE volume, const std::u16string &path);
void set_file_attribute(EFI_HANDLE volume, const std::u16string &path, UINT64 attribute);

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
void set_image_base(void *base, UINT64 size);
// A further image handle with its own loaded-image record (parent: the image handle).
EFI_HANDLE add_image(const std::u16string &path, EFI_HANDLE volume = nullptr,
		     FilePathStyle style = FilePathStyle::single_node);
EFI_LOADED_IMAGE *loaded_image_of(EFI_HANDLE image);

// ---- Image and exit services ---------------------------------------------------------------
// StartImage of a handle made by LoadImage or add_image runs the program set here
// (without one it returns the status a test set, EFI_SUCCESS by default). An Exit on
// that handle inside the program returns from StartImage with Exit's status, as on
// firmware.
void on_start_image(std::function<EFI_STATUS(EFI_HANDLE image)> program);
// Exit with the status set by a test (EFI_SUCCESS by default) does not return: inside
// StartImage it unwinds to it; otherwise it throws ImageExited, ending the scenario like
// ResetSystem.
struct ImageExited {
	EFI_HANDLE image;
	EFI_STATUS status;
};

// ---- Configuration tables -----------------------------------------------------------
void *configuration_table(const EFI_GUID &guid);

// ---- ResetSystem ----------------------------------------------------------------------
// ResetSystem never returns into the caller: it throws this, ending the scenario.
struct ResetRequested {
	EFI_RESET_TYPE type;
	EFI_STATUS status;
};

// ---- Texts and GUIDs ---------------------------------------------------------------------
std::u16string u16(const std::string &ascii);
std::string utf8(const std::u16string &s);
bool guid_equal(const EFI_GUID &a, const EFI_GUID &b);

} // namespace fw
