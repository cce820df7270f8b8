// SPDX-License-Identifier: BSD-2-Clause
// The machine a "what would vorn do" question is asked of, built once: the variable
// store (from an OVMF variable file, a live machine's efivarfs directory, or nothing),
// single variables given on the command line over it, and the loader's built-in data.
// install() puts it into the firmware stand-in; start_up() then runs vorn's own
// start-up steps on it, as efi_main runs them at boot.
#pragma once

#include "base/efi.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace machine {

struct Variable {
	std::u16string name;
	EFI_GUID guid;
	UINT32 attributes;
	std::vector<uint8_t> data;
};

struct Loader;

struct State {
	std::vector<Variable> variables;
	// Where the variables came from, for reports: "options", "store", "efivars".
	std::string source = "options";
	std::string source_path;
	// Whether the firmware's Secure Boot state still has to be derived from the
	// key-database variables (an OVMF store holds no SecureBoot/SetupMode variable).
	bool derive_secure_boot = false;
	// Files in vorn's directory on the boot volume, by name (trust add-ons such as
	// "revocations.efi" and "vorn_certificate.efi").
	std::vector<std::pair<std::u16string, std::vector<uint8_t>>> boot_files;
	// Where the firmware started vorn from on the boot volume.
	std::u16string loader_path = u"\\EFI\\vorn\\vornx64.efi";
	// The LoadOptions the firmware hands vorn: the optional data of its boot entry.
	std::vector<uint8_t> load_options;
	// The key lists read back from their runtime mirrors (efivars), still holding what
	// vorn put in front of the owner's lists on that boot: the loader's built-in deny
	// list before "MokListX" (take_vendor_lists), the add-on lists before "MokList"
	// (take_addon_lists).
	std::vector<std::u16string> lists_from_mirrors;
	// Why the variables are not known byte for byte (a key list vorn split over several
	// mirror variables is joined: it allows and denies the same, but its lists are cut
	// differently), by the variable: what measures them refuses then.
	std::vector<std::pair<std::u16string, std::string>> inexact;
	// What was taken as given where the variables cannot tell, for reports.
	std::vector<std::string> assumptions;
	// The files of an efivarfs directory that are no variable (a name that is not
	// NAME-GUID, or not UTF-8 of UCS-2 characters), left out with a warning.
	std::vector<std::string> skipped;
};

// Every live variable of an OVMF variable file. False, with the reason in *error, when
// the file cannot be read as the firmware reads it.
bool read_store(const std::string &path, State &state, std::string *error);

// Every variable of an efivarfs directory (files "Name-GUID": 4 bytes of attributes,
// then the data). The runtime mirrors vorn publishes stand for the boot-time variables
// they mirror, with each mirror's meaning: a one-byte setting as it is, "MokListTrusted"
// inverted (its mirror holds 01 when the variable is absent, and is absent when it is
// set), a key list without the placeholder vorn writes for an empty one (a split mirror
// joined across its pieces, and noted in `inexact`), since the boot-time variables are
// not visible to a running system. A file of another name is left out (in `skipped`).
// A directory without "SecureBoot", "MokListRT" and "MokListXRT" is refused: every
// machine vorn booted has them.
bool read_efivars(const std::string &dir, State &state, std::string *error);

// Takes the loader's built-in deny list off the front of a "MokListX" read from its
// mirror. False, with the reason, when the mirror does not begin with it: a vorn with
// other built-in lists wrote it, and which of its lists are the owner's is not known.
bool take_vendor_lists(State &state, const Loader &loader, std::string *error);

// After a start-up on the installed state: when "MokList" was read from its mirror and
// this start-up loaded add-on lists, takes them off its front. Answers whether the state
// changed (the machine is then started afresh: restart(), install(), start_up()); false
// with the reason in *error when the mirror does not begin with them.
enum class AddonLists { kept, taken, unknown };
AddonLists take_addon_lists(State &state, std::string *error);

// A fresh stand-in machine and load-time state of the image's code, for a second run.
void restart();

// Sets one variable, replacing any of the same name and GUID.
void set(State &state, const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
	 std::vector<uint8_t> data);
const Variable *find(const State &state, const std::u16string &name, const EFI_GUID &guid);

// The boot entry the firmware starts next: "BootNext" if set, else the first active
// boot entry of "BootOrder" (entries that do not exist are passed over, as the firmware
// passes over them).
struct BootEntry {
	std::string name;     // "Boot0001"
	std::string chosen_by; // "BootNext" or "BootOrder"
	std::u16string description;
	std::u16string file;   // the file of its device path; empty: the volume's default
	std::vector<uint8_t> optional_data;
	// The entries tried before it that do not exist or, with `started_from`, do not
	// lead to where vorn was started from (taken to fail as on that boot).
	std::vector<std::string> passed_over;
	// How many of those the firmware starts, and which return to it, before this one.
	size_t failed_before = 0;
};
enum class BootEntryFound { found, none, unreadable };
// Finds and parses that entry; `none` when neither variable names one, `unreadable`
// (the reason in *error) when an entry is not a load option or none can be the one. With
// `started_from` (the device path, end node included, from which the firmware started
// vorn on a logged boot), the first entry whose device path is part of it.
BootEntryFound boot_entry(const State &state, BootEntry &entry, std::string *error,
			  const std::vector<uint8_t> *started_from = nullptr);

// A variable's value as the firmware holds it at boot, null when absent: for an OVMF
// store, SecureBoot and SetupMode as install() derives them.
std::optional<std::vector<uint8_t>> value_at_boot(const State &state, const std::u16string &name, const EFI_GUID &guid);

// Puts the variables into the stand-in's store; for an OVMF store, SecureBoot and
// SetupMode as the firmware sets them at boot: setup mode without a PK, Secure Boot
// with a PK unless SecureBootEnable (the firmware's own switch) is 0.
void install(const State &state);

// The built-in data of one loader build: vendor certificate, vendor deny list, SbatLevel
// texts and .sbat text.
struct Loader {
	std::string source = "built-in"; // or the path of the image it was taken from
	std::vector<uint8_t> vendor_cert, vendor_dbx;
	std::string level_automatic, level_latest;
	std::vector<char> sbat; // without the final line feed
};

// The tool's own build's data (the same sections the image is linked with).
Loader own_loader();
// The data of a built vorn image, signed or not: its .vendor_cert (the vendor table),
// .sbatlevel and .sbat sections. False, with the reason in *error, when the file is not
// a vorn image.
bool read_loader(const std::string &path, Loader &loader, std::string *error);

// The outcome of start-up: success, or the status and the reason text with which the
// machine is stopped.
struct StartUp {
	EFI_STATUS status = EFI_SUCCESS;
	std::string stop_reason;
};

// Runs vorn's start-up steps (vorn_start_up) on the installed state with `loader`'s
// data, vorn started from `state.loader_path` on a boot volume that holds `state`'s boot
// files beside it; the loader's data must outlive the run.
StartUp start_up(const State &state, Loader &loader);

} // namespace machine
