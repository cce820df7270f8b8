// SPDX-License-Identifier: BSD-2-Clause
// Boot-service replacements. Each one first takes its own hooks out, so that the
// firmware's service (and whatever it calls) runs unhooked, and then decides whether
// to put them back. The entries are replaced in place: the table header and its CRC
// are left as they are.

#include "vorn/hooks.h"

#include "lib/errlog.h"
#include "vorn/policy.h"
#include "vorn/second_stage.h"
#include "vorn/vorn.h"
#include "vorn/trust.h"

namespace {

void refresh_bs() { BS = hooks_st.hooked_systab->BootServices; }

[[noreturn]] void stop_from_hook(EFI_STATUS status)
{
	console_print(W(u"Something has gone seriously wrong: %r\n"), status);
	console_print(W(u"vorn cannot continue, sorry.\n"));
	usleep(5000000);
	RT->ResetSystem(EfiResetShutdown, EFI_SECURITY_VIOLATION, 0, nullptr);
	// A firmware whose shutdown returns must still not go on.
	for (;;)
		wait_for_debug(nullptr);
}

// "VornRetainProtocol": one byte, not 0, volatile with boot-service access (the
// runtime bit does not matter). Anything else and the protocol is removed.
bool retain_protocol()
{
	EFI_GUID guid = VORN_LOCK_GUID;
	UINT8 retain = 0;
	UINTN size = sizeof(retain);
	UINT32 attributes = 0;
	EFI_STATUS status = RT->GetVariable(W(u"VornRetainProtocol"), &guid, &attributes, &size, &retain);
	constexpr UINT32 storage_bits = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
	return !EFI_ERROR(status) && (attributes & storage_bits) == EFI_VARIABLE_BOOTSERVICE_ACCESS && size == 1 &&
	       retain != 0;
}

} // namespace

EFI_SYSTEM_TABLE *get_active_systab() { return hooks_st.hooked_systab ? hooks_st.hooked_systab : ST; }

void hook_system_services(EFI_SYSTEM_TABLE *local_systab)
{
	hooks_st.hooked_systab = local_systab;
	refresh_bs();
	// Saving our own replacements as the firmware's would make them call themselves.
	if (hooks_st.system_services_hooked)
		return;
	EFI_BOOT_SERVICES *bs = hooks_st.hooked_systab->BootServices;
	hooks_st.system_load_image = bs->LoadImage;
	bs->LoadImage = load_image;
	hooks_st.system_start_image = bs->StartImage;
	bs->StartImage = replacement_start_image;
	hooks_st.system_exit_boot_services = bs->ExitBootServices;
	bs->ExitBootServices = exit_boot_services;
	hooks_st.system_services_hooked = true;
}

void unhook_system_services()
{
	if (!hooks_st.system_services_hooked)
		return;
	EFI_BOOT_SERVICES *bs = hooks_st.hooked_systab->BootServices;
	bs->LoadImage = hooks_st.system_load_image;
	bs->StartImage = hooks_st.system_start_image;
	bs->ExitBootServices = hooks_st.system_exit_boot_services;
	hooks_st.system_services_hooked = false;
	refresh_bs();
}

void hook_exit(EFI_SYSTEM_TABLE *local_systab)
{
	hooks_st.hooked_systab = local_systab;
	refresh_bs();
	if (hooks_st.exit_hooked)
		return;
	hooks_st.system_exit = hooks_st.hooked_systab->BootServices->Exit;
	hooks_st.hooked_systab->BootServices->Exit = do_exit;
	hooks_st.exit_hooked = true;
}

void unhook_exit()
{
	if (!hooks_st.exit_hooked)
		return;
	hooks_st.hooked_systab->BootServices->Exit = hooks_st.system_exit;
	hooks_st.exit_hooked = false;
	refresh_bs();
}

EFI_STATUS EFIAPI load_image(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle, EFI_DEVICE_PATH *DevicePath,
			     VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle)
{
	unhook_system_services();
	EFI_STATUS status = hooks_st.system_load_image(BootPolicy, ParentImageHandle, DevicePath, SourceBuffer,
						       SourceSize, ImageHandle);
	hook_system_services(hooks_st.hooked_systab);
	hooks_st.last_loaded_image = EFI_ERROR(status) || !ImageHandle ? nullptr : *ImageHandle;
	return status;
}

EFI_STATUS EFIAPI replacement_start_image(EFI_HANDLE image_handle, UINTN *exit_data_size, CHAR16 **exit_data)
{
	unhook_system_services();
	const bool ours = image_handle == hooks_st.last_loaded_image;
	if (ours) {
		policy_st.loader_is_participating = 1;
		if (!retain_protocol())
			uninstall_vorn_protocols();
	}

	EFI_STATUS status = hooks_st.system_start_image(image_handle, exit_data_size, exit_data);
	if (!EFI_ERROR(status))
		return status; // the hooks stay out from here on

	if (ours) {
		EFI_STATUS installed = install_vorn_protocols();
		if (EFI_ERROR(installed))
			stop_from_hook(installed);
	}
	hook_system_services(hooks_st.hooked_systab);
	policy_st.loader_is_participating = 0;
	return status;
}

EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE image_key, UINTN map_key)
{
	if (policy_st.loader_is_participating || trust_st.verification_method == METHOD_HASH) {
		unhook_system_services();
		EFI_STATUS status = hooks_st.system_exit_boot_services(image_key, map_key);
		// A stale map key: the caller's retry meets the same test.
		if (EFI_ERROR(status))
			hook_system_services(hooks_st.hooked_systab);
		return status;
	}

	console_print(W(u"Bootloader has not verified loaded image.\n"));
	console_print(W(u"System is compromised.  halting.\n"));
	usleep(5000000);
	RT->ResetSystem(EfiResetShutdown, EFI_SECURITY_VIOLATION, 0, nullptr);
	return EFI_SECURITY_VIOLATION;
}

EFI_STATUS EFIAPI do_exit(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize, CHAR16 *ExitData)
{
	// vorn_fini puts this entry back too, so the saved one is called below. The
	// SbatLevel list in force stays: when the firmware refuses the Exit, the re-armed
	// environment checks images against the same level (after a successful Exit the
	// image is gone and its few pool bytes with it from the boot's point of view).
	EFI_EXIT firmware_exit = hooks_st.system_exit;
	vorn_fini();
	restore_loaded_image();

	EFI_STATUS status = firmware_exit(ImageHandle, ExitStatus, ExitDataSize, ExitData);
	if (EFI_ERROR(status)) {
		EFI_STATUS armed = vorn_init();
		if (EFI_ERROR(armed))
			stop_from_hook(armed);
	}
	return status;
}
