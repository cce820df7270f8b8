// SPDX-License-Identifier: BSD-2-Clause
// The firmware entry and the start-up sequence. Start-up runs once, in a fixed order;
// failures that would leave the machine untrustworthy shut it down instead of booting.

#include "vorn/vorn.h"

#include "crypto/crypto_init.h"
#include "lib/boot_marks.h"
#include "lib/errlog.h"
#include "lib/variables.h"
#include "mok/mok.h"
#include "sbat/sbat.h"
#include "sbat/sbat_level.h"
#include "sbat/ssp.h"
#include "vorn/addons.h"
#include "base/build_config.h"
#include "vorn/hooks.h"
#include "vorn/policy.h"
#include "vorn/second_stage.h"
#include "vorn/stack_guard.h"
#include "vorn/vendor.h"
#include "vorn/trust.h"

extern "C" char _sbat[];
extern "C" char _esbat[];

namespace {

// char16_t, not CHAR16: the table must be constant data, built without a constructor.
const char16_t *const reasons[] = {
	u"import_mok_state() failed",
	u"vorn_init() failed",
	u"import of SBAT data failed",
	u"SBAT self-check failed",
	u"SbatLevel UEFI variable setting failed",
};

// A level the store refused is the one in force: SbatLevelRT, its measurement and the
// configuration table publish it instead of the stored one. The SbatLevel entry of the
// key-state table takes the text over (it keeps its data for the boot), so the import
// does not read the variable for it.
void publish_unsaved_sbat_level()
{
	char *text = sbat_level_st.unsaved_level;
	if (!text)
		return;
	for (mok_state_variable *v = mok_st.mok_state_variables; v->name; v++) {
		if (StrCmp(W(v->name), W(u"SbatLevel")) != 0)
			continue;
		if (v->data)
			FreePool(v->data);
		v->data = reinterpret_cast<UINT8 *>(text);
		v->data_size = strlena(reinterpret_cast<CHAR8 *>(text));
		sbat_level_st.unsaved_level = nullptr;
		return;
	}
}

} // namespace

const CHAR16 *stop_reason_text(UINTN reason)
{
	return reason < sizeof reasons / sizeof reasons[0] ? W(reasons[reason]) : W(u"unknown reason");
}

[[noreturn]] void stop_machine(UINTN reason, EFI_STATUS status)
{
	console_print(W(u"Something has gone seriously wrong: %s: %r\n"), stop_reason_text(reason), status);
	usleep(5000000);
	RT->ResetSystem(EfiResetShutdown, EFI_SECURITY_VIOLATION, 0, nullptr);
	// A firmware whose shutdown returns must still not boot anything.
	for (;;)
		wait_for_debug(nullptr);
}

void devel_egress(devel_egress_action outcome)
{
	// A hook for development builds (for example to power off a test machine).
	(void)outcome;
}

void debug_hook()
{
	volatile UINT64 counter = 0;
	if (counter != 0)
		return;

	// The running operating system can create variables with the runtime-access bit;
	// a pause it could switch on would cost every later boot. Like the key-state
	// variables, the switch counts only without that bit.
	vorn::pool_ptr<UINT8> data;
	UINTN size = 0;
	UINT32 attributes = 0;
	if (EFI_ERROR(get_variable_attr(W(u"VORN_DEBUG"), &data, &size, VORN_LOCK_GUID, &attributes)))
		return;
	data.reset();
	if (attributes & EFI_VARIABLE_RUNTIME_ACCESS) {
		dprint(u"ignoring %s: it has the runtime-access bit\n", W(u"VORN_DEBUG"));
		return;
	}

	console_print(W(u"add-symbol-file " VORN_DEBUG_SYMBOL_PATH u" 0x%08x -s .data 0x%08x\n"),
		      static_cast<UINT32>(reinterpret_cast<UINTN>(_text)),
		      static_cast<UINT32>(reinterpret_cast<UINTN>(_data)));
	console_print(W(u"Pausing for debugger attachment.\n"));
	EFI_GUID guid = VORN_LOCK_GUID;
	console_print(W(u"To disable this, remove the EFI variable %s-%g .\n"), W(u"VORN_DEBUG"), &guid);

	// A debugger ends the pause by setting the counter to 0; otherwise it is bounded.
	counter = 1;
	for (;;) {
		UINT64 tested = counter;
		counter = tested + 1;
		if (tested == 0 || tested + 1 > 4294967294ULL)
			break;
		wait_for_debug(&counter);
	}
	counter = 1;
}

EFI_STATUS vorn_init()
{
	dprint(u"%a", vorn_version);

	EFI_STATUS status = set_second_stage(startup_st.global_image_handle);
	if (EFI_ERROR(status)) {
		report_error(u"set_second_stage() failed: %r\n", status);
		return status;
	}

	if (secure_mode() && (mok_st.vendor_null_size || mok_st.vendor_deauthorized_null_size)) {
		hook_system_services(startup_st.systab);
		policy_st.loader_is_participating = 0;
	}
	hook_exit(startup_st.systab);

	status = install_vorn_protocols();
	if (EFI_ERROR(status))
		report_error(u"install_vorn_protocols() failed: %r\n", status);
	return status;
}

void vorn_fini()
{
	// The SbatLevel list in force is not released here: a failed Exit re-arms with
	// vorn_init, and every image checked after that must meet the same level. It is
	// released when vorn returns to the firmware for good (efi_main).
	// Whatever the Secure Boot state is now (a second stage may have changed it): the
	// entries hooked must not point into a vorn that is about to be unloaded.
	uninstall_vorn_protocols();
	unhook_system_services();
	unhook_exit();
	console_fini();
}

void publish_vorn_version()
{
	constexpr UINT32 attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
	const CHAR16 *name = W(u"VornVersion");
	// The volatile store is empty at reset, so a variable of this name that is there
	// now was left by something that ran before vorn in this boot, or (non-volatile) by
	// a running system. A write over one with other attributes is refused: it is
	// deleted and written again. One that cannot be deleted (an authenticated one) is
	// left; the running system then sees its attributes differ from vorn's.
	auto *data = const_cast<char *>(vorn_boot_record);
	const UINTN size = strlena(reinterpret_cast<const CHAR8 *>(vorn_boot_record));
	EFI_STATUS status = set_variable(name, VORN_LOCK_GUID, attributes, size, data);
	if (EFI_ERROR(status)) {
		EFI_STATUS deleted = del_variable(name, VORN_LOCK_GUID);
		if (!EFI_ERROR(deleted))
			status = set_variable(name, VORN_LOCK_GUID, attributes, size, data);
		else if (deleted != EFI_NOT_FOUND)
			dprint(u"could not delete the %s left before vorn: %r\n", name, deleted);
	}
	if (EFI_ERROR(status))
		dprint(u"could not publish %s: %r\n", name, status);
}

builtin_data own_builtin_data()
{
	// The section's final line feed is not part of the checked text.
	return {.level_automatic = sbat_var_builtin_automatic(),
		.level_latest = sbat_var_builtin_latest(),
		.sbat = _sbat,
		.sbat_size = static_cast<size_t>(_esbat - _sbat - 1)};
}

EFI_STATUS vorn_start_up(const builtin_data &builtin, UINTN *stop_reason)
{
	EFI_STATUS status = set_sbat_uefi_variable(builtin.level_automatic, builtin.level_latest, secure_mode);
	boot_mark(u"SbatLevel set");
	if (EFI_ERROR(status)) {
		if (secure_mode()) {
			// A store that refuses the level (full, write-protected, failing) would
			// stop every boot; the level is in force from memory instead, and the
			// next boot tries the write again.
			if (!sbat_level_st.unsaved_level) {
				report_error(u"%s variable initialization failed\n", W(u"SbatLevel"));
				*stop_reason = SET_SBAT;
				return status;
			}
			report_error(u"%s variable could not be stored: %r; in force for this boot only\n",
				     W(u"SbatLevel"), status);
		}
		dprint(u"%s variable initialization failed: %r\n", W(u"SbatLevel"), status);
	}

	status = set_ssp_uefi_variable_internal(secure_mode);
	if (EFI_ERROR(status))
		dprint(u"%s variable initialization failed: %r\n", W(u"SkuSiPolicyVersion"), status);
	dprint(u"%s variable initialization done\n", W(u"SkuSiPolicyVersion"));
	boot_mark(u"SkuSiPolicyVersion set");

	if (secure_mode()) {
		cleanup_sbat_var(&sbat_st.sbat_var);
		// The level in force: the one the store refused, else the stored one.
		status = parse_sbat_var(&sbat_st.sbat_var, sbat_level_st.unsaved_level);
		if (EFI_ERROR(status)) {
			report_error(u"Parsing %s variable failed: %r\n", W(u"SbatLevel"), status);
			*stop_reason = SBAT_IMPORT;
			return status;
		}
		status = verify_sbat_section(builtin.sbat, builtin.sbat_size);
		if (EFI_ERROR(status)) {
			report_error(u"Verifiying vorn SBAT data failed: %r\n", status);
			*stop_reason = SBAT_SELF_CHECK;
			return status;
		}
		dprint(u"SBAT self-check succeeded\n");
		boot_mark(u"SBAT self-check");
	}

	init_openssl();
	boot_mark(u"crypto library set up");

	status = load_unbundled_trust(startup_st.global_image_handle);
	if (EFI_ERROR(status))
		LogError(u"Failed to load addon certificates / sbat level\n");
	boot_mark(u"add-ons loaded");

	publish_unsaved_sbat_level();
	status = import_mok_state(startup_st.global_image_handle, start_image);
	boot_mark(u"key state imported");
	if (!secure_mode() && (status == EFI_INVALID_PARAMETER || status == EFI_OUT_OF_RESOURCES)) {
		console_print(W(u"Importing MOK states has failed: %s: %r\n"), W(reasons[IMPORT_MOK_STATE]), status);
		console_print(W(u"Continuing boot since secure mode is disabled"));
	} else if (EFI_ERROR(status)) {
		*stop_reason = IMPORT_MOK_STATE;
		return status;
	}

	// Only a component of this boot may ask for the protocol to be retained.
	del_variable(W(u"VornRetainProtocol"), VORN_LOCK_GUID);

	status = vorn_init();
	if (EFI_ERROR(status)) {
		*stop_reason = VORN_INIT;
		return status;
	}
	boot_mark(u"protocols installed");
	return EFI_SUCCESS;
}

// Not guarded itself: the guard changes while this frame is live, so a check on its
// return would fail. Every function it calls is entered after the change.
__attribute__((no_stack_protector)) EFI_STATUS efi_main(EFI_HANDLE passed_image_handle, EFI_SYSTEM_TABLE *passed_systab)
{
	__stack_chk_guard = new_stack_guard(passed_systab, _text);
	trust_st.verification_method = METHOD_NONE;
	read_vendor_cert_table();

	policy_st.vorn_lock_interface.verify = vorn_verify;
	policy_st.vorn_lock_interface.hash = vorn_hash;
	policy_st.vorn_lock_interface.read_header = vorn_read_header;

	startup_st.systab = passed_systab;
	startup_st.global_image_handle = passed_image_handle;
	InitializeLib(passed_image_handle, passed_systab);

	setup_verbosity();
	boot_mark(u"entry");
	boot_mark_text(_text);

	dprint(u"vendor_authorized:0x%08lx vendor_authorized_size:%lu\n", mok_st.vendor_null,
	       static_cast<UINT64>(mok_st.vendor_null_size));
	dprint(u"vendor_deauthorized:0x%08lx vendor_deauthorized_size:%lu\n", mok_st.vendor_deauthorized_null,
	       static_cast<UINT64>(mok_st.vendor_deauthorized_null_size));

	debug_hook();

	UINTN stop_reason = 0;
	EFI_STATUS status = vorn_start_up(own_builtin_data(), &stop_reason);
	if (EFI_ERROR(status))
		stop_machine(stop_reason, status);

	if (mok_st.user_insecure_mode) {
		console_print(W(u"Booting in insecure mode\n"));
		usleep(2000000);
	}

	// Before the second stage starts, from the disk or the network.
	publish_vorn_version();
	EFI_STATUS efi_status = init_grub(startup_st.global_image_handle);

	vorn_fini();
	cleanup_sbat_var(&sbat_st.sbat_var);
	// Returning for good: the crypto library is not called again. (After an Exit
	// through the hook the runs stay, like the SbatLevel list: a refused Exit goes on
	// using them.)
	fini_openssl();
	devel_egress(EFI_ERROR(efi_status) ? DEVEL_EGRESS_FAILURE : DEVEL_EGRESS_SUCCESS);
	return efi_status;
}
