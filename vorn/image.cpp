// SPDX-License-Identifier: BSD-2-Clause
// Deciding that a file buffer may become a running image, then having the PE loader
// load it: verification (in secure mode) and measurement come before anything is
// taken from the image.

#include "vorn/image.h"

#include "lib/boot_marks.h"
#include "lib/console.h"
#include "lib/errlog.h"
#include "pe/load.h"
#include "tpm/tpm.h"
#include "vorn/policy.h"
#include "mok/mok.h"
#include "vorn/second_stage.h"

namespace {

constexpr UINT8 PCR_BOOT_APPLICATIONS = 4;

// Validation, verification in secure mode, digest and measurement: what both the
// loader and verify_image do before anything is taken from the image.
EFI_STATUS check_image(void *data, UINT32 datasize, EFI_LOADED_IMAGE *li, image_context *context, const pe_rules &rules)
{
	UINT8 sha256hash[SHA256_DIGEST_SIZE] = {};
	UINT8 sha1hash[SHA1_DIGEST_SIZE] = {};

	EFI_STATUS status = read_header(data, datasize, context, rules);
	if (EFI_ERROR(status)) {
		report_error(u"Failed to read header: %r\n", status);
		return status;
	}
	boot_mark(u"check: header read");

	// The SHA-1 digest is handed to a TPM 1.2 only; otherwise verification computes it
	// just when a list could match it, and an unverified image goes without.
	UINT8 *sha1 = tpm_takes_sha1_digest() ? sha1hash : nullptr;
	if (secure_mode()) {
		status = verify_buffer(static_cast<char *>(data), static_cast<int>(datasize), context, sha256hash, sha1);
		if (EFI_ERROR(status)) {
			if (errlog_st.verbose)
				console_print(W(u"Verification failed: %r\n"), status);
			else
				console_error(W(u"Verification failed"), status);
			return status;
		}
		if (errlog_st.verbose)
			console_print(W(u"Verification succeeded\n"));
		boot_mark(u"check: verified");
	} else {
		// A verified buffer's digests came from verify_buffer's own pass over these same
		// bytes and context; only an unverified one is hashed here.
		status = generate_hash(static_cast<char *>(data), datasize, context, sha256hash, sha1);
		if (EFI_ERROR(status))
			return status;
	}

	// A missing or failing TPM never stops a boot. The digest buffer also tells the
	// measurement it is a PE image.
	tpm_log_pe(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data), datasize, context->ImageBase, li->FilePath, sha1hash,
		   PCR_BOOT_APPLICATIONS);
	boot_mark(u"check: measured");
	return EFI_SUCCESS;
}

} // namespace

pe_rules image_rules() { return pe_rules{.require_nx = (mok_st.mok_policy & MOK_POLICY_REQUIRE_NX) != 0}; }

EFI_STATUS handle_image(void *data, UINT32 datasize, EFI_LOADED_IMAGE *li, EFI_IMAGE_ENTRY_POINT *entry_point,
			EFI_PHYSICAL_ADDRESS *alloc_address, UINTN *alloc_pages)
{
	const pe_rules rules = image_rules();
	image_context context{};
	EFI_STATUS status = check_image(data, datasize, li, &context, rules);
	if (EFI_ERROR(status))
		return status;
	return load_pe_image(data, datasize, &context, rules,
			     {second_stage_st.load_options, second_stage_st.load_options_size}, li, entry_point,
			     alloc_address, alloc_pages);
}

EFI_STATUS verify_image(void *data, UINT32 datasize, EFI_LOADED_IMAGE *li, image_context *context)
{
	return check_image(data, datasize, li, context, image_rules());
}
