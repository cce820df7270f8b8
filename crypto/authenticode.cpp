// SPDX-License-Identifier: BSD-2-Clause
// Authenticode and PKCS#7 signature checks over the crypto library: the image
// digest inside an SpcIndirectDataContent, then PKCS#7 verification against a
// store that holds exactly one trusted certificate.

// The 1.0.2-family calls used here are kept by the 3.0 library under this
// compatibility level; their deprecation notes would only be noise.
#define OPENSSL_API_COMPAT 0x10100000L
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "crypto/authenticode.h"

#include "crypto/ossl_ptr.h"
#include "crypto/x509.h"
#include "base/pool.h"
#include "base/safe_math.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace {

// Lengths handed to the crypto library travel as int.
constexpr UINTN MAX_CRYPTO_LENGTH = 2147483647;

// DER content of the object identifier 1.3.6.1.4.1.311.2.1.4 (SpcIndirectDataContent).
constexpr uint8_t SPC_INDIRECT_DATA_OID[] = {0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x01, 0x04};

// DER content of the object identifier 1.2.840.113549.1.7.2 (PKCS#7 signedData).
constexpr uint8_t SIGNED_DATA_OID[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

// The ContentInfo wrapper: SEQUENCE (4) + OBJECT IDENTIFIER (2 + 9) + [0] (4).
constexpr UINTN WRAP_HEADER_SIZE = 19;
// Both wrapper lengths are two-byte DER lengths; the outer one counts
// everything after its own four bytes (input + 15).
constexpr UINTN MAX_WRAPPABLE_LENGTH = 0xFFFF - (WRAP_HEADER_SIZE - 4);

void free_bio(BIO *bio) { BIO_free(bio); }

using vorn::ossl_ptr;

using pkcs7_ptr = ossl_ptr<PKCS7, PKCS7_free>;
using x509_ptr = ossl_ptr<X509, X509_free>;
using store_ptr = ossl_ptr<X509_STORE, X509_STORE_free>;
using bio_ptr = ossl_ptr<BIO, free_bio>;

bool bytes_equal(const uint8_t *a, const uint8_t *b, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (a[i] != b[i])
			return false;
	return true;
}

// Decodes DER bytes as a PKCS#7 ContentInfo of type signedData; null otherwise.
PKCS7 *decode_signed_data(const uint8_t *data, UINTN size)
{
	const unsigned char *p = data;
	PKCS7 *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(size));
	if (p7 == nullptr)
		return nullptr;
	if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) {
		PKCS7_free(p7);
		return nullptr;
	}
	return p7;
}

// Whether the library knows every digest algorithm the SignedData names. The
// 3.0 library's PKCS7_verify leaks its copy of a memory content stream when it
// cannot set up one of these digests, so such input is refused before it.
bool digests_known(PKCS7 *p7)
{
	STACK_OF(X509_ALGOR) *algorithms = p7->d.sign->md_algs;
	for (int i = 0; i < sk_X509_ALGOR_num(algorithms); i++) {
		X509_ALGOR *algorithm = sk_X509_ALGOR_value(algorithms, i);
		if (algorithm == nullptr || EVP_get_digestbyobj(algorithm->algorithm) == nullptr)
			return false;
	}
	return true;
}

// Whether `cert` is byte for byte one of the certificates held by `store`.
bool store_holds(X509_STORE *store, X509 *cert)
{
	if (store == nullptr || cert == nullptr)
		return false;
	STACK_OF(X509_OBJECT) *objects = X509_STORE_get0_objects(store);
	for (int i = 0; i < sk_X509_OBJECT_num(objects); i++) {
		X509_OBJECT *object = sk_X509_OBJECT_value(objects, i);
		if (X509_OBJECT_get_type(object) != X509_LU_X509)
			continue;
		if (X509_cmp(X509_OBJECT_get0_X509(object), cert) == 0)
			return true;
	}
	return false;
}

// Whether the extended key usages of `cert` that the library recognises are
// code signing and nothing else (unrecognised usages do not count).
bool code_signing_only(X509 *cert)
{
	if (cert == nullptr)
		return false;
	if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0)
		return false;
	return X509_get_extended_key_usage(cert) == XKU_CODE_SIGN;
}

// Registers the digests a signature may name, once per library instance
// (registration is idempotent, so repeating it is harmless).
void register_digests()
{
	EVP_add_digest(EVP_md5());
	EVP_add_digest(EVP_sha1());
	EVP_add_digest(EVP_sha256());
	EVP_add_digest(EVP_sha384());
	EVP_add_digest(EVP_sha512());
	// Some signers name SHA-1 with RSA by its older identifier.
	OBJ_NAME_add("RSA-SHA1-2", OBJ_NAME_TYPE_MD_METH | OBJ_NAME_ALIAS, "RSA-SHA1");
	// The other digests a certificate or signature may name, with the aliases the
	// library gives them: what it registers by itself on first use when it is built
	// to (the image's is not, so that it links no cipher).
	EVP_add_digest_alias(SN_md5, "ssl3-md5");
	EVP_add_digest(EVP_md5_sha1());
	EVP_add_digest_alias(SN_sha1, "ssl3-sha1");
	EVP_add_digest_alias(SN_sha1WithRSAEncryption, SN_sha1WithRSA);
	EVP_add_digest(EVP_sha224());
	EVP_add_digest(EVP_sha512_224());
	EVP_add_digest(EVP_sha512_256());
	EVP_add_digest(EVP_sha3_224());
	EVP_add_digest(EVP_sha3_256());
	EVP_add_digest(EVP_sha3_384());
	EVP_add_digest(EVP_sha3_512());
	EVP_add_digest(EVP_shake128());
	EVP_add_digest(EVP_shake256());
}

// Whether WrapPkcs7Data hands these bytes on as they are (they already are a signedData
// ContentInfo), so that they decode to the very SignedData the caller decoded from them.
bool wrap_takes_as_is(const uint8_t *p7_data, UINTN p7_length)
{
	return p7_length >= 17 && p7_data[4] == 0x06 && p7_data[5] == 0x09 &&
	       bytes_equal(p7_data + 6, SIGNED_DATA_OID, sizeof(SIGNED_DATA_OID)) && p7_data[15] == 0xA0 &&
	       p7_data[16] == 0x82;
}

} // namespace

int X509VerifyCb(int status, X509_STORE_CTX *context)
{
	if (context == nullptr)
		return status;
	switch (X509_STORE_CTX_get_error(context)) {
	case X509_V_ERR_CERT_NOT_YET_VALID:
	case X509_V_ERR_CERT_HAS_EXPIRED:
	case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
	case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
		// Firmware clocks cannot be trusted, and signing keys outlive their
		// certificates' validity.
		return 1;
	case X509_V_ERR_INVALID_PURPOSE:
		if (code_signing_only(X509_STORE_CTX_get0_cert(context)))
			return 1;
		break;
	case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
	case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
	case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
	case X509_V_ERR_CERT_UNTRUSTED:
		if (store_holds(X509_STORE_CTX_get0_store(context), X509_STORE_CTX_get_current_cert(context)))
			return 1;
		break;
	default:
		break;
	}
	return status;
}

bool WrapPkcs7Data(const uint8_t *p7_data, UINTN p7_length, bool *wrap_flag, wrapped_pkcs7 *wrap_data, UINTN *wrap_data_size)
{
	if (p7_data == nullptr || wrap_flag == nullptr || wrap_data == nullptr || wrap_data_size == nullptr)
		return false;

	// A ContentInfo starts: 30 82 LL LL 06 09 <signedData> A0 82.
	if (wrap_takes_as_is(p7_data, p7_length)) {
		*wrap_flag = true;
		wrap_data->borrow(p7_data);
		*wrap_data_size = p7_length;
		return true;
	}

	if (p7_length > MAX_WRAPPABLE_LENGTH)
		return false;
	const UINTN size = p7_length + WRAP_HEADER_SIZE;
	auto *out = static_cast<uint8_t *>(AllocatePool(size));
	if (out == nullptr)
		return false;
	const UINTN outer = size - 4;
	out[0] = 0x30;
	out[1] = 0x82;
	out[2] = static_cast<uint8_t>(outer >> 8);
	out[3] = static_cast<uint8_t>(outer);
	out[4] = 0x06;
	out[5] = 0x09;
	CopyMem(out + 6, const_cast<uint8_t *>(SIGNED_DATA_OID), sizeof(SIGNED_DATA_OID));
	out[15] = 0xA0;
	out[16] = 0x82;
	out[17] = static_cast<uint8_t>(p7_length >> 8);
	out[18] = static_cast<uint8_t>(p7_length);
	CopyMem(out + WRAP_HEADER_SIZE, const_cast<uint8_t *>(p7_data), p7_length);

	*wrap_flag = false;
	wrap_data->own(out);
	*wrap_data_size = size;
	return true;
}

namespace {

// Pkcs7Verify once its input is decoded: the SignedData checked against a store that
// holds the one trusted certificate, over `in_data`.
bool verify_signed_data(PKCS7 *p7, const uint8_t *trusted_cert, UINTN cert_length, const uint8_t *in_data,
			UINTN data_length)
{
	if (!digests_known(p7))
		return false;

	x509_ptr cert(decode_trusted_x509(trusted_cert, cert_length));
	if (!cert)
		return false;
	store_ptr store(X509_STORE_new());
	if (!store)
		return false;
	if (!X509_STORE_add_cert(store.get(), cert.get()))
		return false;
	X509_STORE_set_verify_cb(store.get(), X509VerifyCb);

	bio_ptr content(BIO_new_mem_buf(in_data, static_cast<int>(data_length)));
	if (!content)
		return false;

	if (!X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME))
		return false;
	if (!X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY))
		return false;

	return PKCS7_verify(p7, nullptr, store.get(), content.get(), nullptr, PKCS7_BINARY) == 1;
}

} // namespace

bool Pkcs7Verify(const uint8_t *p7_data, UINTN p7_length, const uint8_t *trusted_cert, UINTN cert_length,
		 const uint8_t *in_data, UINTN data_length)
{
	if (p7_data == nullptr || trusted_cert == nullptr || in_data == nullptr)
		return false;
	if (p7_length > MAX_CRYPTO_LENGTH || cert_length > MAX_CRYPTO_LENGTH || data_length > MAX_CRYPTO_LENGTH)
		return false;

	register_digests();

	bool wrapped = false;
	wrapped_pkcs7 signed_data;
	UINTN signed_size = 0;
	if (!WrapPkcs7Data(p7_data, p7_length, &wrapped, &signed_data, &signed_size))
		return false;
	if (signed_size > MAX_CRYPTO_LENGTH)
		return false;

	pkcs7_ptr p7(decode_signed_data(signed_data.get(), signed_size));
	if (!p7)
		return false;
	return verify_signed_data(p7.get(), trusted_cert, cert_length, in_data, data_length);
}

bool AuthenticodeVerify(const uint8_t *auth_data, UINTN data_size, const uint8_t *trusted_cert, UINTN cert_size,
			const uint8_t *image_hash, UINTN hash_size)
{
	if (auth_data == nullptr || trusted_cert == nullptr || image_hash == nullptr || hash_size == 0)
		return false;
	if (data_size > MAX_CRYPTO_LENGTH || cert_size > MAX_CRYPTO_LENGTH || hash_size > MAX_CRYPTO_LENGTH)
		return false;

	pkcs7_ptr p7(decode_signed_data(auth_data, data_size));
	if (!p7)
		return false;
	PKCS7 *contents = p7.get()->d.sign->contents;
	// A detached signature carries no content to take the digest from.
	if (contents == nullptr || contents->type == nullptr || PKCS7_get_detached(p7.get()))
		return false;

	if (OBJ_length(contents->type) != sizeof(SPC_INDIRECT_DATA_OID) ||
	    !bytes_equal(OBJ_get0_data(contents->type), SPC_INDIRECT_DATA_OID, sizeof(SPC_INDIRECT_DATA_OID)))
		return false;

	// An unknown content type decodes as a generic value; only a SEQUENCE keeps
	// its DER bytes (tag and length included) in a string.
	ASN1_TYPE *other = contents->d.other;
	if (other == nullptr || other->type != V_ASN1_SEQUENCE || other->value.sequence == nullptr)
		return false;
	const uint8_t *der = ASN1_STRING_get0_data(other->value.sequence);
	const int der_length = ASN1_STRING_length(other->value.sequence);
	if (der == nullptr || der_length < 2)
		return false;
	const UINTN present = static_cast<UINTN>(der_length);

	UINTN content_size = 0;
	UINTN start = 0;
	const uint8_t length_byte = der[1];
	if ((length_byte & 0x80) == 0) {
		content_size = length_byte;
		start = 2;
	} else if ((length_byte & 0x81) == 0x81) {
		if (present < 3)
			return false;
		content_size = der[2];
		start = 3;
	} else if ((length_byte & 0x82) == 0x82) {
		if (present < 4)
			return false;
		content_size = (static_cast<UINTN>(der[2]) << 8) | der[3];
		start = 4;
	} else {
		return false;
	}

	// The digest closes the content; both must lie inside the bytes present.
	UINTN digest_at = 0;
	if (!vorn::range_in(present, start, content_size) || !vorn::checked_sub(content_size, hash_size, &digest_at))
		return false;
	if (!bytes_equal(der + start + digest_at, image_hash, hash_size))
		return false;

	// Signature bytes that are a ContentInfo already are verified as the SignedData
	// decoded above: Pkcs7Verify would decode those same bytes again. Any other shape
	// takes Pkcs7Verify's own path (it wraps them).
	if (!wrap_takes_as_is(auth_data, data_size))
		return Pkcs7Verify(auth_data, data_size, trusted_cert, cert_size, der + start, content_size);
	register_digests();
	return verify_signed_data(p7.get(), trusted_cert, cert_size, der + start, content_size);
}
