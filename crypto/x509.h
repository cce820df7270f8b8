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
