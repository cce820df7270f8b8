// SPDX-License-Identifier: BSD-2-Clause
// The OpenSSL provider the image's libcrypto loads as its "default": the algorithms of
// OpenSSL's own default provider that verifying a signature can reach, and no others.
//
// OpenSSL 3 computes digests and checks signatures through providers. Its default
// provider's tables name every cipher, MAC, KDF, random generator, key exchange,
// encoder and decoder it has, so linking it links all of them, most of the image's
// size. This file defines the two provider entry points that libcrypto's table of
// built-in providers names (ossl_default_provider_init, ossl_base_provider_init);
// being linked before libcrypto.a, its definitions are the ones used, and the
// archive's own providers are never linked (a second definition would stop the link).
//
// What stays is what a verification reaches: every digest the default provider offers
// (a signature or certificate may name any of them), RSA signatures with the RSA and
// RSA-PSS key types (and ECDSA with EC keys when the library is built with EC), and the
// decoders that turn a certificate's SubjectPublicKeyInfo into such a key (the library
// decodes every public key through them). The implementations are OpenSSL's own, under
// OpenSSL's own names and properties, so a fetch finds what it found before.
// Ciphers, key agreement, MACs, KDFs, random generators, encoders and the decoders of
// private-key files are not offered: nothing that checks a signature calls them. The base provider, which offers only
// encoders, decoders, a key store and a seed source, is never loaded by the image and
// offers nothing here.

#include <openssl/core.h>
#include <openssl/core_dispatch.h>

extern "C" {
#include "prov/bio.h"
#include "prov/implementations.h"
#include "prov/names.h"
#include "prov/provider_ctx.h"
}

namespace {

constexpr char DEFAULT[] = "provider=default";

const OSSL_ALGORITHM digests[] = {
	{PROV_NAMES_SHA1, DEFAULT, ossl_sha1_functions, nullptr},
	{PROV_NAMES_SHA2_224, DEFAULT, ossl_sha224_functions, nullptr},
	{PROV_NAMES_SHA2_256, DEFAULT, ossl_sha256_functions, nullptr},
	{PROV_NAMES_SHA2_384, DEFAULT, ossl_sha384_functions, nullptr},
	{PROV_NAMES_SHA2_512, DEFAULT, ossl_sha512_functions, nullptr},
	{PROV_NAMES_SHA2_512_224, DEFAULT, ossl_sha512_224_functions, nullptr},
	{PROV_NAMES_SHA2_512_256, DEFAULT, ossl_sha512_256_functions, nullptr},
	{PROV_NAMES_SHA3_224, DEFAULT, ossl_sha3_224_functions, nullptr},
	{PROV_NAMES_SHA3_256, DEFAULT, ossl_sha3_256_functions, nullptr},
	{PROV_NAMES_SHA3_384, DEFAULT, ossl_sha3_384_functions, nullptr},
	{PROV_NAMES_SHA3_512, DEFAULT, ossl_sha3_512_functions, nullptr},
	{PROV_NAMES_KECCAK_KMAC_128, DEFAULT, ossl_keccak_kmac_128_functions, nullptr},
	{PROV_NAMES_KECCAK_KMAC_256, DEFAULT, ossl_keccak_kmac_256_functions, nullptr},
	{PROV_NAMES_SHAKE_128, DEFAULT, ossl_shake_128_functions, nullptr},
	{PROV_NAMES_SHAKE_256, DEFAULT, ossl_shake_256_functions, nullptr},
#ifndef OPENSSL_NO_BLAKE2
	{PROV_NAMES_BLAKE2S_256, DEFAULT, ossl_blake2s256_functions, nullptr},
	{PROV_NAMES_BLAKE2B_512, DEFAULT, ossl_blake2b512_functions, nullptr},
#endif
#ifndef OPENSSL_NO_SM3
	{PROV_NAMES_SM3, DEFAULT, ossl_sm3_functions, nullptr},
#endif
#ifndef OPENSSL_NO_MD5
	{PROV_NAMES_MD5, DEFAULT, ossl_md5_functions, nullptr},
	{PROV_NAMES_MD5_SHA1, DEFAULT, ossl_md5_sha1_functions, nullptr},
#endif
#ifndef OPENSSL_NO_RMD160
	{PROV_NAMES_RIPEMD_160, DEFAULT, ossl_ripemd160_functions, nullptr},
#endif
	{PROV_NAMES_NULL, DEFAULT, ossl_nullmd_functions, nullptr},
	{nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM signatures[] = {
	{PROV_NAMES_RSA, DEFAULT, ossl_rsa_signature_functions, nullptr},
#ifndef OPENSSL_NO_EC
	{PROV_NAMES_ECDSA, DEFAULT, ossl_ecdsa_signature_functions, nullptr},
#endif
	{nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM key_types[] = {
	{PROV_NAMES_RSA, DEFAULT, ossl_rsa_keymgmt_functions, PROV_DESCS_RSA},
	{PROV_NAMES_RSA_PSS, DEFAULT, ossl_rsapss_keymgmt_functions, PROV_DESCS_RSA_PSS},
#ifndef OPENSSL_NO_EC
	{PROV_NAMES_EC, DEFAULT, ossl_ec_keymgmt_functions, PROV_DESCS_EC},
#endif
	{nullptr, nullptr, nullptr, nullptr},
};

// With the default provider's properties: DER input, the SubjectPublicKeyInfo structure.
#define VORN_SPKI_DECODER "provider=default,fips=yes,input=der,structure=SubjectPublicKeyInfo"
const OSSL_ALGORITHM public_key_decoders[] = {
	{"RSA", VORN_SPKI_DECODER, ossl_SubjectPublicKeyInfo_der_to_rsa_decoder_functions, nullptr},
	{"RSA-PSS", VORN_SPKI_DECODER, ossl_SubjectPublicKeyInfo_der_to_rsapss_decoder_functions, nullptr},
#ifndef OPENSSL_NO_EC
	{"EC", VORN_SPKI_DECODER, ossl_SubjectPublicKeyInfo_der_to_ec_decoder_functions, nullptr},
#endif
	// Finds the key type of a SubjectPublicKeyInfo for the decoders above.
	{"DER", VORN_SPKI_DECODER, ossl_SubjectPublicKeyInfo_der_to_der_decoder_functions, nullptr},
	{nullptr, nullptr, nullptr, nullptr},
};
#undef VORN_SPKI_DECODER

// KeyWarden's build (VORN_PROVIDER_PASSWORD_KDF) also offers PBKDF2, with which it
// checks the password of a key-change request; vorn's own build offers no KDF.
#ifdef VORN_PROVIDER_PASSWORD_KDF
const OSSL_ALGORITHM kdfs[] = {
	{PROV_NAMES_PBKDF2, DEFAULT, ossl_kdf_pbkdf2_functions, nullptr},
	{nullptr, nullptr, nullptr, nullptr},
};
#endif

const OSSL_ALGORITHM *verification_query(void *, int operation_id, int *no_cache)
{
	*no_cache = 0;
	switch (operation_id) {
	case OSSL_OP_DIGEST:
		return digests;
	case OSSL_OP_SIGNATURE:
		return signatures;
	case OSSL_OP_KEYMGMT:
		return key_types;
	case OSSL_OP_DECODER:
		return public_key_decoders;
#ifdef VORN_PROVIDER_PASSWORD_KDF
	case OSSL_OP_KDF:
		return kdfs;
#endif
	default:
		return nullptr;
	}
}

const OSSL_ALGORITHM *empty_query(void *, int, int *no_cache)
{
	*no_cache = 0;
	return nullptr;
}

void teardown(void *provctx)
{
	BIO_meth_free(ossl_prov_ctx_get0_core_bio_method(static_cast<PROV_CTX *>(provctx)));
	ossl_prov_ctx_free(static_cast<PROV_CTX *>(provctx));
}

template <OSSL_FUNC_provider_query_operation_fn *query>
const OSSL_DISPATCH dispatch[] = {
	{OSSL_FUNC_PROVIDER_TEARDOWN, reinterpret_cast<void (*)(void)>(teardown)},
	{OSSL_FUNC_PROVIDER_QUERY_OPERATION, reinterpret_cast<void (*)(void)>(query)},
	{0, nullptr},
};

// As OpenSSL's built-in providers do: the provider context carries the library
// context of the core that loads it, which the RSA code takes its own from, and the
// core's BIO functions, through which the decoders read.
template <OSSL_FUNC_provider_query_operation_fn *query>
int provider_init(const OSSL_CORE_HANDLE *handle, const OSSL_DISPATCH *in, const OSSL_DISPATCH **out,
		  void **provctx)
{
	if (!ossl_prov_bio_from_dispatch(in))
		return 0;
	OSSL_FUNC_core_get_libctx_fn *get_libctx = nullptr;
	for (const OSSL_DISPATCH *f = in; f->function_id != 0; f++)
		if (f->function_id == OSSL_FUNC_CORE_GET_LIBCTX)
			get_libctx = OSSL_FUNC_core_get_libctx(f);
	if (get_libctx == nullptr)
		return 0;
	PROV_CTX *ctx = ossl_prov_ctx_new();
	BIO_METHOD *core_bio = ctx == nullptr ? nullptr : ossl_bio_prov_init_bio_method();
	if (core_bio == nullptr) {
		ossl_prov_ctx_free(ctx);
		return 0;
	}
	ossl_prov_ctx_set0_libctx(ctx, reinterpret_cast<OSSL_LIB_CTX *>(get_libctx(handle)));
	ossl_prov_ctx_set0_handle(ctx, handle);
	ossl_prov_ctx_set0_core_bio_method(ctx, core_bio);
	*provctx = ctx;
	*out = dispatch<query>;
	return 1;
}

} // namespace

extern "C" int ossl_default_provider_init(const OSSL_CORE_HANDLE *handle, const OSSL_DISPATCH *in,
					      const OSSL_DISPATCH **out, void **provctx)
{
	return provider_init<verification_query>(handle, in, out, provctx);
}

extern "C" int ossl_base_provider_init(const OSSL_CORE_HANDLE *handle, const OSSL_DISPATCH *in,
					   const OSSL_DISPATCH **out, void **provctx)
{
	return provider_init<empty_query>(handle, in, out, provctx);
}
