// SPDX-License-Identifier: BSD-2-Clause
// Certificate shape and key-usage checks over the crypto library, for the trust lists.

#define OPENSSL_API_COMPAT 0x10100000L

#include "crypto/x509.h"

#include "crypto/ossl_ptr.h"
#include "lib/errlog.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <openssl/bio.h>
#include <time.h>

namespace {

void free_eku(EXTENDED_KEY_USAGE *eku) { sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free); }

using x509_ptr = vorn::ossl_ptr<X509, X509_free>;
using eku_ptr = vorn::ossl_ptr<EXTENDED_KEY_USAGE, free_eku>;

int modsign_nid()
{
	static int nid = NID_undef;
	if (nid == NID_undef) {
		nid = OBJ_txt2nid("1.3.6.1.4.1.2312.16.1.2");
		if (nid == NID_undef)
			nid = OBJ_create("1.3.6.1.4.1.2312.16.1.2", "modsign-eku", "modsign-eku");
	}
	return nid;
}

} // namespace

void drain_openssl_errors()
{
	while (ERR_get_error() != 0)
		;
}

bool verify_x509(const UINT8 *Cert, UINTN CertSize)
{
	if (!Cert || CertSize < 4)
		return false;
	if (Cert[0] != 0x30 || Cert[1] != 0x82) {
		dprint(u"cert[0:1] is [%02x%02x], should be [%02x%02x]\n", Cert[0], Cert[1], 0x30, 0x82);
		return false;
	}
	UINTN length = (static_cast<UINTN>(Cert[2]) << 8) | Cert[3];
	if (length != CertSize - 4) {
		dprint(u"Cert length is %ld, expecting %ld\n", length, CertSize - 4);
		return false;
	}
	return true;
}

bool verify_eku(const UINT8 *Cert, UINTN CertSize)
{
	if (CertSize > 0x7fffffff)
		return false;
	int nid = modsign_nid();
	const unsigned char *p = Cert;
	x509_ptr x509(d2i_X509(nullptr, &p, static_cast<long>(CertSize)));
	if (!x509)
		return false; // a certificate that does not parse passes this test

	eku_ptr eku(static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(x509.get(), NID_ext_key_usage, nullptr, nullptr)));
	if (!eku)
		return false;
	bool excluded = false;
	for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); i++)
		if (OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), i)) == nid)
			excluded = true;
	return excluded;
}

namespace {

void format_time(const ASN1_TIME *t, char *out, size_t size)
{
	struct tm tm {};
	if (!t || ASN1_TIME_to_tm(t, &tm) != 1) {
		BIO_snprintf(out, size, "(unreadable)");
		return;
	}
	BIO_snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
		 tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void format_name(const X509_NAME *name, char *out, size_t size)
{
	if (!name || !X509_NAME_oneline(name, out, static_cast<int>(size)))
		BIO_snprintf(out, size, "(unreadable)");
}

} // namespace

bool describe_x509(const UINT8 *Cert, UINTN CertSize, x509_description *out)
{
	if (!Cert || !out || CertSize == 0 || CertSize > 0x7fffffff)
		return false;
	const unsigned char *p = Cert;
	x509_ptr x509(d2i_X509(nullptr, &p, static_cast<long>(CertSize)));
	drain_openssl_errors();
	// Trailing bytes would be data nobody was shown.
	if (!x509 || p != Cert + CertSize)
		return false;
	format_name(X509_get_subject_name(x509.get()), out->subject, sizeof(out->subject));
	format_name(X509_get_issuer_name(x509.get()), out->issuer, sizeof(out->issuer));
	format_time(X509_get0_notBefore(x509.get()), out->not_before, sizeof(out->not_before));
	format_time(X509_get0_notAfter(x509.get()), out->not_after, sizeof(out->not_after));
	return true;
}
