// SPDX-License-Identifier: BSD-2-Clause
// Start-up of the crypto library, and the printing of its error queue.

#include "crypto/crypto_init.h"

#include "crypto/memory.h"
#include "crypto/x509.h"
#include "lib/errlog.h"

// The per-module error-string loaders are deprecated in OpenSSL 3.0 but still there.
#define OPENSSL_API_COMPAT 0x10100000L
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#ifdef VORN_IMAGE
// The library's own loader of every module's error texts, which its first use of the
// error queue would otherwise run (init_openssl below declines that).
extern "C" int ossl_err_load_crypto_strings(void);
#endif

namespace {

bool error_texts_loaded = false;

// Loads the error texts of every module built into the library, including those (DH,
// COMP, OCSP, DSO) whose own loaders OpenSSL 3.0 no longer has. Each text goes into a
// hash table; only a report of the error queue reads them.
void load_error_texts()
{
	if (error_texts_loaded)
		return;
	error_texts_loaded = true;
#ifdef VORN_IMAGE
	ossl_err_load_crypto_strings();
#else
	OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
#endif
	ERR_load_ERR_strings();
	ERR_load_BN_strings();
	ERR_load_RSA_strings();
	ERR_load_EVP_strings();
	ERR_load_BUF_strings();
	ERR_load_OBJ_strings();
	ERR_load_PEM_strings();
	ERR_load_X509_strings();
	ERR_load_ASN1_strings();
	ERR_load_CONF_strings();
	ERR_load_CRYPTO_strings();
	ERR_load_BIO_strings();
	ERR_load_PKCS7_strings();
	ERR_load_X509V3_strings();
	ERR_load_PKCS12_strings();
	ERR_load_RAND_strings();
}

} // namespace

void init_openssl()
{
	// The library sets itself up on first use. Its error texts wait for the first
	// report that prints them, so that a start without one does not load them: the
	// library would load them when it first uses its error queue, which every check
	// does. (The host's shared library does not offer its loader by name; host builds
	// keep its own behaviour.)
	OPENSSL_init();
#ifdef VORN_IMAGE
	OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
#endif
}

void fini_openssl()
{
	release_trusted_x509s();
	crypto_release_runs();
}

int print_errors_cb(const char *str, size_t len, void *u)
{
	(void)u;
	console_print(W(u"%a"), str);
	return static_cast<int>(len);
}

EFI_STATUS print_crypto_errors(EFI_STATUS status, const char *file, const char *func, int line)
{
	if (!errlog_st.verbose || !EFI_ERROR(status))
		return status;
	console_print(W(u"SSL Error: %a:%d %a(): %r\n"), file, line, func, status);
	load_error_texts();
	ERR_print_errors_cb(print_errors_cb, nullptr);
	return status;
}
