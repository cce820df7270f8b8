// SPDX-License-Identifier: BSD-2-Clause
// Certificate checks over the crypto library that the trust lists need: the DER shape
// of a certificate, the key usage that keeps a certificate from vouching for images,
// and the emptying of the library's error queue after a check.
#pragma once

#include "base/efi.h"

typedef struct x509_st X509;

// Empties the crypto library's error queue, so that one check's failures are not
// taken for another's.
void drain_openssl_errors();

// The shape test of a DER certificate: a SEQUENCE with a two-byte length that
// matches the certificate's size.
bool verify_x509(const UINT8 *Cert, UINTN CertSize);
// Whether a certificate's Extended Key Usage lists 1.3.6.1.4.1.2312.16.1.2 (the
// "modsign-eku" usage), which keeps it from vouching for any image.
bool verify_eku(const UINT8 *Cert, UINTN CertSize);

// The decoded form of a trusted DER certificate (a certificate of "db", of the
// machine-owner list or the built-in vendor certificate), with a reference the caller
// releases with X509_free; null when the bytes do not decode. A certificate is decoded
// once and kept while the same bytes come back: each call takes the SHA-256 digest of
// the bytes it is given (the variable they came from is read afresh by the caller every
// time) and hands out the kept object of equal bytes.
X509 *decode_trusted_x509(const UINT8 *Cert, UINTN CertSize);
// Drops every kept certificate. For the end of the program (fini_openssl).
void release_trusted_x509s();

// What a person is shown of a certificate before trusting it: subject and issuer as
// one-line names ("/CN=.../O=..."), and the validity period as "YYYY-MM-DD HH:MM:SS
// UTC". Texts are 8-bit, cut to their buffers and always terminated.
struct x509_description {
	char subject[256];
	char issuer[256];
	char not_before[32];
	char not_after[32];
};
// False when the bytes are not exactly one DER certificate the library can read.
bool describe_x509(const UINT8 *Cert, UINTN CertSize, x509_description *out);
