// SPDX-License-Identifier: BSD-2-Clause
// Certificate checks over the crypto library that the trust lists need: the DER shape
// of a certificate, the key usage that keeps a certificate from vouching for images,
// and the emptying of the library's error queue after a check.
#pragma once

#include "base/efi.h"

// Empties the crypto library's error queue, so that one check's failures are not
// taken for another's.
void drain_openssl_errors();

// The shape test of a DER certificate: a SEQUENCE with a two-byte length that
// matches the certificate's size.
bool verify_x509(const UINT8 *Cert, UINTN CertSize);
// Whether a certificate's Extended Key Usage lists 1.3.6.1.4.1.2312.16.1.2 (the
// "modsign-eku" usage), which keeps it from vouching for any image.
bool verify_eku(const UINT8 *Cert, UINTN CertSize);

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
