// SPDX-License-Identifier: BSD-2-Clause
// The SkuSiPolicy variables and their one-shot update policy (SSPPolicy). Their
// content is never interpreted beyond comparing versions.

#include "sbat/ssp.h"

#include "lib/console.h"
#include "lib/errlog.h"
#include "lib/variables.h"
#include "sbat/sbat_level.h"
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

bool attributes_as_written(UINT32 attributes)
{
	return (attributes & ~static_cast<UINT32>(EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) == SSP_VAR_ATTRS;
}

// One variable of the pair as found in the store.
struct stored_variable {
	EFI_STATUS status = EFI_NOT_FOUND;
	vorn::pool_ptr<UINT8> data;
	UINTN size = 0;
	UINT32 attributes = 0;

	void read(const char16_t *name)
	{
		status = get_variable_attr(W(name), &data, &size, SECUREBOOT_EFI_NAMESPACE_GUID, &attributes);
	}
	bool present() const { return !EFI_ERROR(status); }
	bool absent() const { return status == EFI_NOT_FOUND; }
	// There with the size and the attributes this system writes.
	bool whole(UINTN expected) const { return present() && size == expected && attributes_as_written(attributes); }
};

// Writes one variable of the pair in one SetVariable. The firmware takes no write with
// other attributes than a variable has, so only one stored with others is deleted first.
EFI_STATUS replace_one(const char16_t *name, UINTN size, const UINT8 *data, const stored_variable &old)
{
	if (old.present() && old.attributes != SSP_VAR_ATTRS) {
		EFI_STATUS status = delete_one(name);
		if (EFI_ERROR(status))
			return status;
	}
	return write_one(name, size, data);
}

// Puts one variable back as it was before replace_one: deleted when it was absent,
// rewritten when it was there as written; one in another form, or one that could not
// be read, stays replaced (the pair it belonged to was not whole anyway).
void restore_one(const char16_t *name, const stored_variable &old)
{
	EFI_STATUS status = EFI_SUCCESS;
	if (old.absent())
		status = delete_one(name);
	else if (old.attributes == SSP_VAR_ATTRS)
		status = write_one(name, old.size, old.data.get());
	if (EFI_ERROR(status))
		dprint(u"%s variable restore failed %r\n", W(name), status);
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
		policy_known = take_one_shot_policy(W(u"SSPPolicy"), W(u"Could not reset SSP Policy"), &ssp_st.ssp_policy);
		if (!policy_known) {
			dprint(u"Default SSP policy: automatic\n");
			ssp_ver = ssp_ver_automatic;
			ssp_sig = ssp_sig_automatic;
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

	stored_variable version;
	version.read(u"SkuSiPolicyVersion");
	if (EFI_ERROR(version.status))
		dprint(u"SkuSiPolicyVersion read failed %r\n", version.status);
	stored_variable signers;
	signers.read(u"SkuSiPolicyUpdateSigners");
	if (EFI_ERROR(signers.status))
		dprint(u"SkuSiPolicyUpdateSigners read failed %r\n", signers.status);

	// Our own shortage says nothing about the stored pair: it may be higher than the
	// chosen one, so nothing is written over it.
	if (version.status == EFI_OUT_OF_RESOURCES || signers.status == EFI_OUT_OF_RESOURCES)
		return EFI_OUT_OF_RESOURCES;

	if (reset_ssp) {
		// Either half of a pair is deleted; an absent version is the result as it
		// always was.
		EFI_STATUS status = clear_ssp_uefi_variables();
		return EFI_ERROR(version.status) ? version.status : status;
	}

	// Kept only as a whole pair as this system writes it, with a version not below
	// the offered one. Half a pair, left by a cut-off update or by another writer, is
	// rewritten with the same inputs.
	if (version.whole(SSPVER_SIZE) && signers.whole(SSPSIG_SIZE) &&
	    ssp_ver_to_ull(version.data.get()) >= ssp_ver_to_ull(ssp_ver)) {
		dprint(u"preserving %s variable it is %d bytes, attributes are 0x%08x\n", W(u"SkuSiPolicyVersion"),
		       static_cast<int>(version.size), version.attributes);
		return EFI_SUCCESS;
	}

	// Signers first, version last: the version is what the keep rule reads a pair's
	// level from, so until it is written whatever is stored still reads as an old or
	// unfinished pair, and the next boot with the same inputs writes both again. Each
	// is replaced by one SetVariable, so the old value stays until the new one is in.
	EFI_STATUS status = replace_one(u"SkuSiPolicyUpdateSigners", SSPSIG_SIZE, ssp_sig, signers);
	if (EFI_ERROR(status))
		return status;
	status = replace_one(u"SkuSiPolicyVersion", SSPVER_SIZE, ssp_ver, version);
	if (EFI_ERROR(status)) {
		// The stored version still names the old signers: put them back as they
		// were (none, or the old value), so the stored pair is the one it was.
		restore_one(u"SkuSiPolicyUpdateSigners", signers);
		return status;
	}
	return EFI_SUCCESS;
}

EFI_STATUS set_ssp_uefi_variable_internal(BOOLEAN (*secure_mode)())
{
	return set_ssp_uefi_variable(nullptr, nullptr, ssp_builtin_version(), ssp_builtin_signers(), secure_mode);
}
