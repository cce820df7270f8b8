// SPDX-License-Identifier: BSD-2-Clause
// The verification policy: when images must be verified (secure_mode), the verdict on
// one image (verify_buffer), and the vorn_lock protocol through which a second stage
// has the images it loads judged the same way.

#include "vorn/policy.h"

#include "crypto/crypto_init.h"
#include "crypto/x509.h"
#include "lib/boot_marks.h"
#include "lib/console.h"
#include "lib/errlog.h"
#include "lib/variables.h"
#include "pe/pe.h"
#include "sbat/sbat.h"
#include "tpm/tpm.h"
#include "base/protocol.h"
#include "base/safe_math.h"
#include "vorn/image.h"
#include "vorn/trust.h"
#include "mok/mok.h"

namespace {

void notice(const char16_t *title)
{
	if (errlog_st.verbose && !policy_st.in_protocol && policy_st.first)
		console_countdown(W(title), W(u"Press any key to continue"), 5);
}

// Prints and forgets the reasons gathered so far, then the crypto library's errors.
void give_up(EFI_STATUS status, const char *file, const char *func, int line)
{
	PrintErrors();
	ClearErrors();
	print_crypto_errors(status, file, func, line);
}
#define give_up(status) give_up((status), __FILE__, __func__, __LINE__)

EFI_STATUS decide_authenticode(char *data, UINT32 size, image_context *context, const UINT8 *sha256hash,
			       const UINT8 *sha1hash, const tail_digests &tail);

} // namespace

void set_in_protocol(bool serving)
{
	policy_st.in_protocol = serving;
	errlog_set_quiet(serving);
}

BOOLEAN secure_mode()
{
	if (mok_st.user_insecure_mode)
		return FALSE;

	if (variable_is_secureboot() != 1) {
		notice(u"Secure boot not enabled");
		policy_st.first = 0;
		return FALSE;
	}
	if (variable_is_setupmode(0) == 1) {
		notice(u"Platform is in setup mode");
		policy_st.first = 0;
		return FALSE;
	}
	policy_st.first = 0;
	return TRUE;
}

EFI_STATUS verify_one_signature(const WIN_CERTIFICATE_EFI_PKCS *sig, const UINT8 *sha256hash, const UINT8 *sha1hash)
{
	drain_openssl_errors();
	boot_mark(u"check: signature start");
	if (check_denylist(sig, sha256hash, sha1hash) == EFI_SECURITY_VIOLATION) {
		report_error(u"Binary is forbidden: %r\n", EFI_SECURITY_VIOLATION);
		give_up(EFI_SECURITY_VIOLATION);
		return EFI_SECURITY_VIOLATION;
	}

	boot_mark(u"check: deny lists by signature");
	drain_openssl_errors();
	if (check_allowlist(sig, sha256hash, sha1hash) == EFI_SUCCESS) {
		drain_openssl_errors();
		boot_mark(u"check: allow lists by signature");
		return EFI_SUCCESS;
	}
	boot_mark(u"check: allow lists by signature");

	// The distributor's certificate built into the image vouches for what it signed,
	// but only after every deny list and every allow list had its say.
	if (check_vendor_cert(sig, sha256hash) == EFI_SUCCESS)
		return EFI_SUCCESS;
	return EFI_NOT_FOUND;
}

EFI_STATUS verify_buffer_authenticode(char *data, int datasize, image_context *context, UINT8 *sha256hash, UINT8 *sha1hash)
{
	if (datasize < 0)
		return EFI_INVALID_PARAMETER;
	auto size = static_cast<UINT32>(datasize);

	// An unsigned image with bytes after its last section has a second pair of digests,
	// the firmware's, which hashes those bytes too; entries made with either are
	// honoured. The caller's digests (measured, handed on) stay the first pair.
	// A caller without a SHA-1 buffer has no use for that digest; it is still computed
	// when a list could match it.
	drain_openssl_errors();
	UINT8 listed_sha1[SHA1_DIGEST_SIZE];
	if (!sha1hash && lists_hold_sha1_entries())
		sha1hash = listed_sha1;
	tail_digests tail{};
	boot_mark(u"check: digest start");
	EFI_STATUS status = generate_hash(data, size, context, sha256hash, sha1hash, &tail);
	boot_mark(u"check: digest done");
	if (EFI_ERROR(status)) {
		dprint(u"generate_hash: %r\n", status);
		give_up(status);
		return status;
	}
	return decide_authenticode(data, size, context, sha256hash, sha1hash, tail);
}

namespace {

// Everything verify_buffer_authenticode does once the digests are there: the lists by
// digest, then the certificate table and each signature in it.
EFI_STATUS decide_authenticode(char *data, UINT32 size, image_context *context, const UINT8 *sha256hash,
			       const UINT8 *sha1hash, const tail_digests &tail)
{
	clear_trust_decisions();
	// The tail pair has a SHA-1 digest exactly when the first pair has one.
	const UINT8 *tail_sha1 = sha1hash ? tail.sha1hash : nullptr;
	drain_openssl_errors();
	if (check_denylist(nullptr, sha256hash, sha1hash) == EFI_SECURITY_VIOLATION ||
	    (tail.present && check_denylist(nullptr, tail.sha256hash, tail_sha1) == EFI_SECURITY_VIOLATION)) {
		give_up(EFI_SECURITY_VIOLATION);
		return EFI_SECURITY_VIOLATION;
	}

	boot_mark(u"check: deny lists by digest");
	drain_openssl_errors();
	if (check_allowlist(nullptr, sha256hash, sha1hash) == EFI_SUCCESS)
		return EFI_SUCCESS; // an allowed digest needs no signature
	boot_mark(u"check: allow lists by digest");
	if (tail.present && check_allowlist(nullptr, tail.sha256hash, tail_sha1) == EFI_SUCCESS)
		return EFI_SUCCESS;
	LogError(u"check_allowlist(): %r\n", EFI_NOT_FOUND);
	dprint(u"check_allowlist: %r\n", EFI_NOT_FOUND);

	// The digest has put the entry inside the buffer. An image with fewer than five
	// directories has none, and no signature.
	EFI_IMAGE_DATA_DIRECTORY secdir;
	if (!load_security_directory(*context, data, size, &secdir)) {
		report_error(u"Malformed security header\n");
		return EFI_INVALID_PARAMETER;
	}
	if (secdir.Size == 0) {
		dprint(u"No signatures found\n");
		return EFI_SECURITY_VIOLATION;
	}
	if (UINT64{secdir.VirtualAddress} + secdir.Size > size) {
		report_error(u"Certificate Database size is too large\n");
		return EFI_INVALID_PARAMETER;
	}

	EFI_STATUS ret = EFI_NOT_FOUND;
	UINT64 offset = 0;
	int number = 0;
	do {
		UINT64 position = UINT64{secdir.VirtualAddress} + offset;
		auto *entry = static_cast<UINT8 *>(ImageAddress(data, size, position));
		if (!entry)
			break;
		// dwLength is read only once at least 12 bytes are known to be there.
		bool too_large = !vorn::range_in(size, position, 12) || offset + 4 > secdir.Size;
		UINT32 length = too_large ? 0 : vorn::load_le32(entry);
		if (too_large || !vorn::range_in(secdir.Size, offset, length)) {
			report_error(u"Certificate size is too large for secruity database");
			return EFI_INVALID_PARAMETER;
		}
		if (length < WIN_CERTIFICATE_HEADER_SIZE) {
			report_error(u"Certificate size is too small for certificate data");
			return EFI_INVALID_PARAMETER;
		}

		UINT16 type = vorn::load_le16(entry + 6);
		if (type == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
			dprint(u"Attempting to verify signature %d:\n", number++);
			// The entry lies inside the directory, which lies inside the buffer.
			EFI_STATUS status = verify_one_signature(
				reinterpret_cast<const WIN_CERTIFICATE_EFI_PKCS *>(entry), sha256hash, sha1hash);
			if (EFI_ERROR(ret))
				ret = status;
		} else {
			report_error(u"Unsupported certificate type %x\n", type);
		}

		if (!vorn::checked_align_up<UINT64>(offset + length, 8, &offset))
			break;
	} while (offset < secdir.Size);

	if (ret != EFI_SUCCESS) {
		dprint(u"Binary is not authorized\n");
		give_up(EFI_SECURITY_VIOLATION);
		ret = EFI_SECURITY_VIOLATION;
	}
	drain_openssl_errors();
	return ret;
}

} // namespace

EFI_STATUS verify_buffer(char *data, int datasize, image_context *context, UINT8 *sha256hash, UINT8 *sha1hash)
{
	EFI_STATUS status = verify_buffer_authenticode(data, datasize, context, sha256hash, sha1hash);
	if (EFI_ERROR(status))
		return status;
	// Images checked on behalf of a second stage may carry no SBAT data.
	return verify_buffer_sbat(data, static_cast<UINT32>(datasize), context, policy_st.in_protocol);
}

EFI_STATUS verify_buffer_hashed(char *data, int datasize, image_context *context, const UINT8 *sha256hash,
				const UINT8 *sha1hash, const tail_digests &tail)
{
	if (datasize < 0)
		return EFI_INVALID_PARAMETER;
	// What verify_buffer_authenticode does before its digest step.
	drain_openssl_errors();
	EFI_STATUS status = decide_authenticode(data, static_cast<UINT32>(datasize), context, sha256hash, sha1hash, tail);
	if (EFI_ERROR(status))
		return status;
	// Images checked on behalf of a second stage may carry no SBAT data.
	return verify_buffer_sbat(data, static_cast<UINT32>(datasize), context, policy_st.in_protocol);
}

EFI_STATUS VORN_SYSV vorn_verify(void *buffer, UINT32 size)
{
	if (size >= 0x80000000u)
		return EFI_INVALID_PARAMETER;

	policy_st.loader_is_participating = 1;
	set_in_protocol(true);

	image_context context{};
	UINT8 sha256hash[SHA256_DIGEST_SIZE];
	UINT8 sha1hash[SHA1_DIGEST_SIZE] = {};
	// The one pass over the buffer: the digests measured are the ones the verdict is
	// reached with (the tail pair, if any, only for the lists). SHA-1 goes into it only
	// when a TPM 1.2 is to be handed it or a list could match it.
	UINT8 *sha1 = tpm_takes_sha1_digest() || lists_hold_sha1_entries() ? sha1hash : nullptr;
	tail_digests tail{};
	EFI_STATUS status = read_header(buffer, size, &context, image_rules());
	if (!EFI_ERROR(status))
		status = generate_hash(static_cast<char *>(buffer), size, &context, sha256hash, sha1, &tail);
	if (!EFI_ERROR(status)) {
		// The measurement's outcome never changes the verdict. The digest buffer also
		// tells the measurement it is a PE image; only a TPM 1.2 reads its bytes.
		tpm_log_pe(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(buffer), size, 0, nullptr, sha1hash, 4);
		if (secure_mode())
			status = verify_buffer_hashed(static_cast<char *>(buffer), static_cast<int>(size), &context,
						      sha256hash, sha1, tail);
	}

	set_in_protocol(false);
	return status;
}

EFI_STATUS VORN_SYSV vorn_hash(char *data, int datasize, image_context *context, UINT8 *sha256hash, UINT8 *sha1hash)
{
	if (datasize < 0)
		return EFI_INVALID_PARAMETER;
	set_in_protocol(true);
	EFI_STATUS status = generate_hash(data, static_cast<UINT32>(datasize), context, sha256hash, sha1hash);
	set_in_protocol(false);
	return status;
}

EFI_STATUS VORN_SYSV vorn_read_header(void *data, unsigned int datasize, image_context *context)
{
	set_in_protocol(true);
	EFI_STATUS status = read_header(data, datasize, context, image_rules());
	set_in_protocol(false);
	return status;
}

EFI_STATUS install_vorn_protocols()
{
	vorn_lock *existing = nullptr;
	if (!EFI_ERROR(vorn::lib_locate_protocol(&existing)) && existing)
		uninstall_vorn_protocols();

	EFI_GUID guid = VORN_LOCK_GUID;
	EFI_STATUS status = BS->InstallProtocolInterface(&policy_st.vorn_lock_handle, &guid, EFI_NATIVE_INTERFACE,
							 &policy_st.vorn_lock_interface);
	if (EFI_ERROR(status)) {
		console_error(W(u"Could not install security protocol"), status);
		return status;
	}
	secure_mode();
	return EFI_SUCCESS;
}

void uninstall_vorn_protocols()
{
	EFI_GUID guid = VORN_LOCK_GUID;
	// The firmware frees a handle once its last protocol is gone, and ours carries only
	// this one: installing again on the old value would be refused, so start afresh.
	if (!EFI_ERROR(BS->UninstallProtocolInterface(policy_st.vorn_lock_handle, &guid, &policy_st.vorn_lock_interface)))
		policy_st.vorn_lock_handle = nullptr;
	secure_mode();
}
