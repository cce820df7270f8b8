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
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/sha.h>
#include <time.h>

namespace {

// Frees the list together with the objects in it. A named function is needed because ossl_ptr
// takes its deleter as a template argument.
void free_eku(EXTENDED_KEY_USAGE *eku) { sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free); }

using x509_ptr = vorn::ossl_ptr<X509, X509_free>;
using eku_ptr = vorn::ossl_ptr<EXTENDED_KEY_USAGE, free_eku>;

int modsign_nid()
{
	// Kept across calls, so the OID is registered with the library at most once. A failed
	// OBJ_create leaves NID_undef here, and the next call tries again.
	static int nid = NID_undef;
	if (nid == NID_undef) {
		nid = OBJ_txt2nid("1.3.6.1.4.1.2312.16.1.2");
		if (nid == NID_undef)
			nid = OBJ_create("1.3.6.1.4.1.2312.16.1.2", "modsign-eku", "modsign-eku");
	}
	return nid;
}

// The kept decoded certificates, replaced oldest first once every slot is taken. A
// boot's trust lists hold a handful of certificates.
constexpr size_t KEPT_X509S = 8;

// A filled slot owns one reference to its certificate, apart from those handed to callers. Size
// and digest describe the encoded bytes and together form the lookup key.
struct kept_x509 {
	X509 *x509; // null: empty slot
	UINTN size;
	UINT8 digest[SHA256_DIGEST_LENGTH];
};

struct x509_cache {
	kept_x509 slots[KEPT_X509S];
	size_t next; // the slot the next new certificate takes
};

// Zero-initialised at compile time, so every slot starts empty and no constructor has to run.
constinit x509_cache cache{};

bool digest_of(const UINT8 *bytes, UINTN size, UINT8 *digest)
{
	SHA256_CTX context;
	return SHA256_Init(&context) == 1 && SHA256_Update(&context, bytes, size) == 1 &&
	       SHA256_Final(digest, &context) == 1;
}

bool digests_equal(const UINT8 *a, const UINT8 *b)
{
	// Gathers the differing bits of all 32 bytes without leaving early: 0x5a against 0x5b leaves
	// 0x01 set, and no later byte can clear it.
	UINT8 differ = 0;
	for (size_t i = 0; i < SHA256_DIGEST_LENGTH; i++)
		differ |= a[i] ^ b[i];
	return differ == 0;
}

} // namespace

X509 *decode_trusted_x509(const UINT8 *Cert, UINTN CertSize)
{
	if (!Cert || CertSize > 0x7fffffff)
		return nullptr;
	UINT8 digest[SHA256_DIGEST_LENGTH];
	// A failed digest only turns the cache off for this call; the certificate is still decoded.
	const bool keyed = digest_of(Cert, CertSize, digest);
	if (keyed) {
		for (const kept_x509 &slot : cache.slots)
			if (slot.x509 && slot.size == CertSize && digests_equal(slot.digest, digest))
				return X509_up_ref(slot.x509) == 1 ? slot.x509 : nullptr;
	}
	// d2i_X509 advances the pointer it is given, so it gets a copy.
	const unsigned char *p = Cert;
	X509 *x509 = d2i_X509(nullptr, &p, static_cast<long>(CertSize));
	// Without a digest, or without a second reference to keep, the object serves this
	// one caller only.
	if (!x509 || !keyed || X509_up_ref(x509) != 1)
		return x509;
	// Two references exist by now: the decoder's goes to the caller, the added one to the slot.
	// With next at 7 the index wraps to 0, so a ninth certificate replaces the first. Freeing the
	// old entry drops only the cache's reference; a caller still holding that certificate keeps it
	// alive.
	kept_x509 &slot = cache.slots[cache.next];
	cache.next = (cache.next + 1) % KEPT_X509S;
	if (slot.x509)
		X509_free(slot.x509);
	slot.x509 = x509;
	slot.size = CertSize;
	CopyMem(slot.digest, digest, sizeof(digest));
	return x509;
}

void release_trusted_x509s()
{
	for (kept_x509 &slot : cache.slots)
		if (slot.x509)
			X509_free(slot.x509);
	// Clears the freed pointers and the slot index, so a second call frees nothing and a later
	// decode starts with an empty cache.
	cache = x509_cache{};
}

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
	// The length is big-endian and excludes the four header bytes: 30 82 03 10 announces 0x0310 =
	// 784 bytes, so CertSize must be 788.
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
	x509_ptr x509(decode_trusted_x509(Cert, CertSize));
	if (!x509)
		return false; // a certificate that does not parse passes this test

	// The library returns a newly allocated list, which eku_ptr releases, or null when the
	// certificate has no such extension.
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
	// tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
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
	// Decoded directly rather than through decode_trusted_x509, so a certificate still being shown
	// to a person never enters the cache of trusted ones.
	x509_ptr x509(d2i_X509(nullptr, &p, static_cast<long>(CertSize)));
	// Drained before the checks below, so a failed decode leaves no errors behind either.
	drain_openssl_errors();
	// Trailing bytes would be data nobody was shown.
	if (!x509 || p != Cert + CertSize)
		return false;
	// The names and times are borrowed from x509, so they are turned into text in the caller's
	// buffers before it is released on return.
	format_name(X509_get_subject_name(x509.get()), out->subject, sizeof(out->subject));
	format_name(X509_get_issuer_name(x509.get()), out->issuer, sizeof(out->issuer));
	format_time(X509_get0_notBefore(x509.get()), out->not_before, sizeof(out->not_before));
	format_time(X509_get0_notAfter(x509.get()), out->not_after, sizeof(out->not_after));
	return true;
}
