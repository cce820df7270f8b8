// The verification policy: secure_mode, and the vorn_lock protocol functions.

#include "vorn/policy.h"

#include "lib/variables.h"
#include "vorn/state.h"

UINT8 in_protocol = 0;
UINT32 loader_is_participating = 0;
vorn_lock vorn_lock_interface = {};

namespace {

// Whether secure_mode has not yet made its first decision.
int first = 1;

} // namespace

BOOLEAN secure_mode()
{
	if (user_insecure_mode)
		return FALSE;

	// The one-time "Secure boot not enabled" / "Platform is in setup mode" notices
	// arrive with the console interface; until then the decision is silent.
	if (variable_is_secureboot() != 1) {
		first = 0;
		return FALSE;
	}
	if (variable_is_setupmode(0) == 1) {
		first = 0;
		return FALSE;
	}
	first = 0;
	return TRUE;
}

// PLACEHOLDER until the verification policy lands: installs nothing, returns success.
EFI_STATUS install_vorn_protocols()
{
	return EFI_SUCCESS;
}

// PLACEHOLDER until the verification policy lands: nothing to remove.
void uninstall_vorn_protocols() {}

// PLACEHOLDER until the verification policy lands. Fails closed: nothing can be
// verified yet, so nothing is reported as verified.
EFI_STATUS VORN_SYSV vorn_verify(void *buffer, UINT32 size)
{
	(void)buffer;
	(void)size;
	return EFI_UNSUPPORTED;
}

// PLACEHOLDER until the Authenticode digest lands; fails closed.
EFI_STATUS VORN_SYSV vorn_hash(char *data, int datasize, image_context *context, UINT8 *sha256hash,
			       UINT8 *sha1hash)
{
	(void)data;
	(void)datasize;
	(void)context;
	(void)sha256hash;
	(void)sha1hash;
	return EFI_UNSUPPORTED;
}

// PLACEHOLDER until PE header validation lands; fails closed.
EFI_STATUS VORN_SYSV vorn_read_header(void *data, unsigned int datasize, image_context *context)
{
	(void)data;
	(void)datasize;
	(void)context;
	return EFI_UNSUPPORTED;
}
