// SPDX-License-Identifier: BSD-2-Clause
// Start-up and tear-down of the boot loader: the firmware entry, the fixed order of the
// start-up checks, the armed environment for the second stage, and the stop of the
// machine when start-up leaves it untrustworthy.
#pragma once

#include "base/efi.h"

#include <cstddef>

// The start-up state (a part of the one state record, vorn/state.h): the firmware's
// handles, kept by efi_main.
struct startup_state {
	EFI_HANDLE global_image_handle = nullptr;
	EFI_SYSTEM_TABLE *systab = nullptr;
};
extern startup_state &startup_st;

VORN_EXTERN_C EFI_STATUS efi_main(EFI_HANDLE passed_image_handle, EFI_SYSTEM_TABLE *passed_systab);

// The image's built-in data that start-up reads: the automatic and latest SbatLevel
// texts of .sbatlevel, and the .sbat text of the self-check (without its final line
// feed). A host tool passes another build's data in their place.
struct builtin_data {
	const char *level_automatic;
	const char *level_latest;
	char *sbat;
	size_t sbat_size;
};
builtin_data own_builtin_data();

// The start-up steps from the SbatLevel update to vorn_init, in their fixed order: the
// levels written and parsed, the self-check, the add-ons, the key-state import and the
// protocols. A failure that must stop the machine returns its status with the reason
// in *stop_reason; efi_main then stops it. The vendor data (read_vendor_cert_table) and
// the firmware's handles in startup_st are set before.
EFI_STATUS vorn_start_up(const builtin_data &builtin, UINTN *stop_reason);

EFI_STATUS vorn_init();
void vorn_fini();
void debug_hook();

enum devel_egress_action : int { DEVEL_EGRESS_FAILURE = 1, DEVEL_EGRESS_SUCCESS = 2 };
void devel_egress(devel_egress_action outcome);

// Why start-up stopped the machine; indexes the reason texts.
enum : UINTN {
	IMPORT_MOK_STATE = 0,
	VORN_INIT = 1,
	SBAT_IMPORT = 2,
	SBAT_SELF_CHECK = 3,
	SET_SBAT = 4,
};

// The text stop_machine shows for a reason.
const CHAR16 *stop_reason_text(UINTN reason);

// Shows why start-up cannot go on, waits 5 seconds and shuts the machine down.
[[noreturn]] void stop_machine(UINTN reason, EFI_STATUS status);

// The identification text of the build, alone in the .data.ident section.
extern char vorn_version[];

// What "VornVersion" holds (without the NUL): one line of ASCII, "vorn VERSION COMMIT
// sbat=GENERATION" and a line feed, the fields separated by single spaces: the product
// version, the 40-digit source revision and the generation of vorn's own .sbat line. A
// later format may add fields before the line feed; readers take the first four.
extern const char vorn_boot_record[];

// Writes "VornVersion" under VORN_LOCK_GUID, volatile with boot-service and runtime
// access, so that the running system can tell which vorn booted it. A failure is a
// debug line: it never stops the boot.
void publish_vorn_version();

// One iteration of the debugger pause: the processor's spin-wait hint in the image.
// The counter is passed so that a host stand-in can play the debugger that clears it.
VORN_EXTERN_C void wait_for_debug(volatile UINT64 *counter);

// Start of the image's code and data, for the debugger's add-symbol-file line.
VORN_EXTERN_C char _text[];
VORN_EXTERN_C char _data[];
