// SPDX-License-Identifier: BSD-2-Clause
// Replacements of the firmware's LoadImage, StartImage, Exit and ExitBootServices.
// LoadImage, StartImage and ExitBootServices are replaced only in secure mode with
// built-in vendor data: they record whether the second stage took part in
// verification and stop the machine at ExitBootServices if it did not. Exit is always
// replaced, so that our environment is torn down before the firmware unwinds.
#pragma once

#include "base/efi.h"

// Replaces the three verification entries of table's boot services in place.
void hook_system_services(EFI_SYSTEM_TABLE *local_systab);
// Puts the three back; does nothing unless hook_system_services ran since the last
// restore.
void unhook_system_services();
void hook_exit(EFI_SYSTEM_TABLE *local_systab);
void unhook_exit();

// The table whose services were last hooked, else gnu-efi's ST.
EFI_SYSTEM_TABLE *get_active_systab();

// The replacements, with the exact UEFI signatures and calling convention.
EFI_STATUS EFIAPI load_image(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH *DevicePath,
			     VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle);
EFI_STATUS EFIAPI replacement_start_image(EFI_HANDLE image_handle, UINTN *exit_data_size, CHAR16 **exit_data);
EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE image_key, UINTN map_key);
EFI_STATUS EFIAPI do_exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData);

// The boot-service hooks' state (a part of the one state record, vorn/state.h).
struct hooks_state {
	// The image handle of the latest successful LoadImage through the hook (null after
	// a failed one).
	EFI_HANDLE last_loaded_image = nullptr;
	// The table the hooks were last installed into (not start-up's systab: set from
	// it), whether each group is in place, and the firmware's entries they replaced.
	EFI_SYSTEM_TABLE *hooked_systab = nullptr;
	bool system_services_hooked = false;
	bool exit_hooked = false;
	EFI_IMAGE_LOAD system_load_image = nullptr;
	EFI_IMAGE_START system_start_image = nullptr;
	EFI_EXIT_BOOT_SERVICES system_exit_boot_services = nullptr;
	EFI_EXIT system_exit = nullptr;
};
extern hooks_state &hooks_st;
