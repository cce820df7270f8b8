// Start-up and tear-down of the boot loader: the firmware entry, the fixed order of the
// start-up checks, the armed environment for the second stage, and the stop of the
// machine when start-up leaves it untrustworthy.
#pragma once

#include "base/efi.h"

// The start-up state (a part of the one state record, vorn/state.h): the firmware's
// handles, kept by efi_main.
struct startup_state {
	EFI_HANDLE global_image_handle = nullptr;
	EFI_SYSTEM_TABLE *systab = nullptr;
};
extern startup_state &startup_st;

VORN_EXTERN_C EFI_STATUS efi_main(EFI_HANDLE passed_image_handle, EFI_SYSTEM_TABLE *passed_systab);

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

// Shows why start-up cannot go on, waits 5 seconds and shuts the machine down.
[[noreturn]] void stop_machine(UINTN reason, EFI_STATUS status);

// The identification text of the build, alone in the .data.ident section.
extern char vorn_version[];

// One iteration of the debugger pause: the processor's spin-wait hint in the image.
// The counter is passed so that a host stand-in can play the debugger that clears it.
VORN_EXTERN_C void wait_for_debug(volatile UINT64 *counter);

// Start of the image's code and data, for the debugger's add-symbol-file line.
VORN_EXTERN_C char _text[];
VORN_EXTERN_C char _data[];
