// The SkuSiPolicy variables and their one-shot update policy (SSPPolicy). Their
// content is never interpreted beyond comparing versions.

#include "sbat/ssp.h"

#include "lib/console.h"
#include "lib/errlog.h"
#include "lib/variables.h"
#include "base/build_config.h"
#include "base/pool.h"
#include "base/safe_math.h"
#include "base/vorn_lock.h"

namespace {

enum : UINT8 {
	SSP_POLICY_LATEST = 1,
	SSP_POLICY_AUTOMATIC = 2,
	SSP_POLICY_RESET = 3,
	SSP_POLICY_NOTREAD = 0xff,
};

constexpr UINT32 SSP_VAR_ATTRS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// The built-in pair exists only in a build given the signers value.
#ifdef VORN_SSP_SIGNERS_BYTES
// 2.0.0.2: major, minor, revision, build.
constexpr UINT8 builtin_version[SSPVER_SIZE] = {2, 0, 0, 0, 0, 0, 2, 0};
constexpr UINT8 builtin_signers[] = {VORN_SSP_SIGNERS_BYTES};
static_assert(sizeof(builtin_signers) == SSPSIG_SIZE);
#endif

EFI_STATUS delete_one(const char16_t *name)
{
	dprint(u"Deleting %s variable.\n", W(name));
	EFI_STATUS status = del_variable(W(name), SECUREBOOT_EFI_NAMESPACE_GUID);
	if (EFI_ERROR(status))
		dprint(u"%s variable delete failed %r\n", W(name), status);
	return status;
}

EFI_STATUS write_one(const char16_t *name, UINTN size, const UINT8 *data)
{
	EFI_STATUS status =
		set_variable(W(name), SECUREBOOT_EFI_NAMESPACE_GUID, SSP_VAR_ATTRS, size, const_cast<UINT8 *>(data));
	if (EFI_ERROR(status)) {
		dprint(u"%s variable writing failed %r\n", W(name), status);
		return status;
	}
	dprint(u"done setting %s variable.\n", W(name));
	return EFI_SUCCESS;
}

} // namespace

const UINT8 *ssp_builtin_version()
{
#ifdef VORN_SSP_SIGNERS_BYTES
	return builtin_version;
#else
	return nullptr;
#endif
}

const UINT8 *ssp_builtin_signers()
{
#ifdef VORN_SSP_SIGNERS_BYTES
	return builtin_signers;
#else
	return nullptr;
#endif
}

UINT64 ssp_ver_to_ull(const UINT8 *ver)
{
	UINT16 major = vorn::load_le16(ver);
	UINT16 minor = vorn::load_le16(ver + 2);
	UINT16 rev = vorn::load_le16(ver + 4);
	UINT16 build = vorn::load_le16(ver + 6);
	dprint(u"major: %u\n", static_cast<UINT32>(major));
	dprint(u"minor: %u\n", static_cast<UINT32>(minor));
	dprint(u"rev: %u\n", static_cast<UINT32>(rev));
	dprint(u"build: %u\n", static_cast<UINT32>(build));
	return (UINT64{major} << 48) | (UINT64{minor} << 32) | (UINT64{rev} << 16) | UINT64{build};
}

EFI_STATUS clear_ssp_uefi_variables()
{
	EFI_STATUS status = EFI_SUCCESS;
	EFI_STATUS s = delete_one(u"SkuSiPolicyVersion");
	if (EFI_ERROR(s))
		status = s;
	// A failed first delete does not keep the second from being tried.
	s = delete_one(u"SkuSiPolicyUpdateSigners");
	if (EFI_ERROR(s))
		status = s;
	return status;
}

EFI_STATUS set_ssp_uefi_variable(const UINT8 *ssp_ver_automatic, const UINT8 *ssp_sig_automatic,
				 const UINT8 *ssp_ver_latest, const UINT8 *ssp_sig_latest, BOOLEAN (*secure_mode)())
{
	const UINT8 *ssp_ver = nullptr;
	const UINT8 *ssp_sig = nullptr;
	bool reset_ssp = false;
	bool policy_known = ssp_st.ssp_policy != SSP_POLICY_NOTREAD;

	if (!policy_known) {
		vorn::pool_ptr<UINT8> policy;
		UINTN policy_size = 0;
		if (EFI_ERROR(get_variable(W(u"SSPPolicy"), &policy, &policy_size, VORN_LOCK_GUID))) {
			dprint(u"Default SSP policy: automatic\n");
			ssp_ver = ssp_ver_automatic;
			ssp_sig = ssp_sig_automatic;
		} else {
			// get_variable leaves zero bytes after the data: an empty one reads as 0.
			ssp_st.ssp_policy = policy.get()[0];
			policy_known = true;
			EFI_STATUS status = del_variable(W(u"SSPPolicy"), VORN_LOCK_GUID);
			if (EFI_ERROR(status))
				console_error(W(u"Could not reset SSP Policy"), status);
		}
	}

	if (policy_known) {
		switch (ssp_st.ssp_policy) {
		case SSP_POLICY_LATEST:
			dprint(u"Custom SSP policy: latest\n");
			ssp_ver = ssp_ver_latest;
			ssp_sig = ssp_sig_latest;
			break;
		case SSP_POLICY_AUTOMATIC:
			dprint(u"Custom SSP policy: automatic\n");
			ssp_ver = ssp_ver_automatic;
			ssp_sig = ssp_sig_automatic;
			break;
		case SSP_POLICY_RESET:
			if (secure_mode()) {
				console_print(W(u"Cannot reset SSP policy: Secure Boot is enabled.\n"));
				ssp_ver = ssp_ver_automatic;
				ssp_sig = ssp_sig_automatic;
			} else {
				dprint(u"Custom SSP policy: reset OK\n");
				reset_ssp = true;
			}
			break;
		default:
			// The placeholder is part of the message as users have always seen it.
			console_error(W(u"SSP policy state %llu is invalid"), EFI_INVALID_PARAMETER);
			ssp_ver = ssp_ver_automatic;
			ssp_sig = ssp_sig_automatic;
			break;
		}
	}

	// A pair is written whole or not at all: half of one is no data to write.
	if ((!ssp_ver || !ssp_sig) && !reset_ssp) {
		dprint(u"No supplied SSP data, not setting variables\n");
		return EFI_SUCCESS;
	}

	vorn::pool_ptr<UINT8> current;
	UINTN current_size = 0;
	UINT32 attributes = 0;
	EFI_STATUS status = get_variable_attr(W(u"SkuSiPolicyVersion"), &current, &current_size,
					      SECUREBOOT_EFI_NAMESPACE_GUID, &attributes);
	if (EFI_ERROR(status)) {
		dprint(u"SkuSiPolicyVersion read failed %r\n", status);
		if (reset_ssp)
			return status;
	} else {
		if (!reset_ssp && current_size == SSPVER_SIZE &&
		    (attributes & ~static_cast<UINT32>(EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) == SSP_VAR_ATTRS &&
		    ssp_ver_to_ull(current.get()) >= ssp_ver_to_ull(ssp_ver)) {
			dprint(u"preserving %s variable it is %d bytes, attributes are 0x%08x\n",
			       W(u"SkuSiPolicyVersion"), static_cast<int>(current_size), attributes);
			return EFI_SUCCESS;
		}

		status = clear_ssp_uefi_variables();
		if (reset_ssp)
			return status;
	}

	status = write_one(u"SkuSiPolicyVersion", SSPVER_SIZE, ssp_ver);
	if (EFI_ERROR(status))
		return status;
	return write_one(u"SkuSiPolicyUpdateSigners", SSPSIG_SIZE, ssp_sig);
}

EFI_STATUS set_ssp_uefi_variable_internal(BOOLEAN (*secure_mode)())
{
	return set_ssp_uefi_variable(nullptr, nullptr, ssp_builtin_version(), ssp_builtin_signers(), secure_mode);
}
