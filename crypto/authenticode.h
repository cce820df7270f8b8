// SPDX-License-Identifier: BSD-2-Clause
// Authenticode and PKCS#7 signature checks over the crypto library. Every
// function answers only true or false and never prints: the caller decides
// what a rejection means and reports it.
#pragma once

#include "base/efi.h"
#include "base/pool.h"

#include <cstddef>
#include <cstdint>

typedef struct x509_store_ctx_st X509_STORE_CTX;

// Whether `auth_data` (a DER PKCS#7 SignedData in ContentInfo form, as found in
// a WIN_CERTIFICATE entry) carries `image_hash` as the digest of its
// SpcIndirectDataContent and verifies with `trusted_cert` (DER X.509) as the
// only trusted certificate. Lengths above 2^31 - 1 are refused.
bool AuthenticodeVerify(const uint8_t *auth_data, UINTN data_size, const uint8_t *trusted_cert, UINTN cert_size,
			const uint8_t *image_hash, UINTN hash_size);

// Whether the PKCS#7 signature `p7_data` (bare SignedData or a ContentInfo)
// verifies over the detached content `in_data` with `trusted_cert` as the only
// trusted certificate. Certificate validity times are not checked and a chain
// may end at the trusted certificate even when it is not a root.
bool Pkcs7Verify(const uint8_t *p7_data, UINTN p7_length, const uint8_t *trusted_cert, UINTN cert_length,
		 const uint8_t *in_data, UINTN data_length);

// The signedData ContentInfo WrapPkcs7Data gives: the caller's input itself
// (borrowed), or a new pool buffer that this holds and frees when it goes.
class wrapped_pkcs7 {
public:
	const uint8_t *get() const { return data_; }
	void borrow(const uint8_t *data)
	{
		owned_.reset();
		data_ = data;
	}
	void own(uint8_t *data)
	{
		owned_.reset(data);
		data_ = data;
	}
	void reset() { borrow(nullptr); }

private:
	const uint8_t *data_ = nullptr;
	vorn::pool_ptr<uint8_t> owned_;
};

// Puts a bare SignedData into a signedData ContentInfo. When `p7_data` already
// is one, *wrap_flag is true and *wrap_data borrows `p7_data` itself.
// Otherwise *wrap_flag is false and *wrap_data owns a new pool buffer of
// p7_length + 19 bytes. Returns false when memory runs out, and for input too
// long for the two-byte DER lengths of the wrapper (more than 65,520 bytes);
// the outputs are then untouched.
bool WrapPkcs7Data(const uint8_t *p7_data, UINTN p7_length, bool *wrap_flag, wrapped_pkcs7 *wrap_data,
		   UINTN *wrap_data_size);

// The certificate-store verification callback used by Pkcs7Verify: returns 1
// for the chain errors a boot-time check tolerates (validity times, a signer
// whose only recognised extended key usage is code signing meeting a purpose
// error, a missing issuer at a certificate that is itself trusted), otherwise
// `status` unchanged.
int X509VerifyCb(int status, X509_STORE_CTX *context);
