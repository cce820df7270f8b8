// SPDX-License-Identifier: BSD-2-Clause
// Trust lists and their lookups: is an image forbidden (check_denylist), is it allowed
// (check_allowlist), judged by its Authenticode digests and, optionally, one of its
// embedded signatures against "db", "dbx", the vendor deny list built into the image,
// and the machine owner's lists ("MokListRT", "MokListX") as the key-state import holds
// them in memory.
#pragma once

#include "base/efi.h"

#include <cstddef>

// One entry of an image's attribute-certificate table: the header, then SignedData.
struct WIN_CERTIFICATE_EFI_PKCS {
	UINT32 dwLength; // header included
	UINT16 wRevision;
	UINT16 wCertificateType;
	UINT8 CertData[1];
};
inline constexpr UINTN WIN_CERTIFICATE_HEADER_SIZE = 8;
// The record's size counts one byte of CertData, padded to the header's alignment.
static_assert(sizeof(WIN_CERTIFICATE_EFI_PKCS) == 12);
static_assert(offsetof(WIN_CERTIFICATE_EFI_PKCS, dwLength) == 0);
static_assert(offsetof(WIN_CERTIFICATE_EFI_PKCS, wRevision) == 4);
static_assert(offsetof(WIN_CERTIFICATE_EFI_PKCS, wCertificateType) == 6);
static_assert(offsetof(WIN_CERTIFICATE_EFI_PKCS, CertData) == WIN_CERTIFICATE_HEADER_SIZE);
inline constexpr UINT16 WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002;

enum CHECK_STATUS { DATA_FOUND = 0, DATA_ABSENT = 1, VARIABLE_ABSENT = 2 };

// How the most recent allowed image was allowed.
enum : UINT32 { METHOD_NONE = 0, METHOD_CERT = 1, METHOD_HASH = 2 };

// How a list entry matched an image.
enum : UINT8 {
	MATCH_NONE = 0,
	MATCH_SHA256 = 1,        // the image's SHA-256 digest
	MATCH_SHA1 = 2,          // its SHA-1 digest
	MATCH_CERT = 3,          // a certificate of its signature
	MATCH_SHA1_UNHASHED = 4, // SHA-1 entries that an image without a SHA-1 digest cannot pass
};

// The list that decided a lookup and how: "vendor dbx", "dbx", "MokListX", "db",
// "MokListRT" or "vendor certificate"; no list when none matched.
struct trust_decision {
	const char16_t *list = nullptr;
	UINT8 match = MATCH_NONE;
};

// The trust-list state of the boot (a part of the one state record, vorn/state.h).
struct trust_state {
	UINT32 verification_method = METHOD_NONE;
	// What refused and what allowed the image of the latest verification (each lookup
	// of its signatures and digests in turn): read by the host tools' reports, never by
	// a decision. Cleared when a verification starts.
	trust_decision denied_by{};
	trust_decision allowed_by{};
};
extern trust_state &trust_st;

// `cert`, when given, must hold dwLength bytes (the caller checked them against its
// buffer); sha256hash is 32 bytes, sha1hash 20. A null sha1hash (SHA-1 not computed,
// since lists_hold_sha1_entries said no) allows nothing by SHA-1, and any SHA-1 entry
// found in a deny list then refuses the image.
EFI_STATUS check_denylist(const WIN_CERTIFICATE_EFI_PKCS *cert, const UINT8 *sha256hash, const UINT8 *sha1hash);
EFI_STATUS check_allowlist(const WIN_CERTIFICATE_EFI_PKCS *cert, const UINT8 *sha256hash, const UINT8 *sha1hash);
// Whether check_denylist or check_allowlist would compare a SHA-1 digest with any entry
// today: a SHA-1 entry in the vendor deny list, "dbx", or "db" unless it is ignored.
// When not, a digest pass may leave SHA-1 out.
bool lists_hold_sha1_entries();

// The built-in vendor certificate (vendor_null) as the one trusted certificate for
// `cert`: success sets verification_method to METHOD_CERT and measures the certificate
// into PCR 7 as "vorn"; EFI_NOT_FOUND otherwise, and always without vendor data.
EFI_STATUS check_vendor_cert(const WIN_CERTIFICATE_EFI_PKCS *cert, const UINT8 *sha256hash);

// The walks over one block of signature lists in memory. `dbname` and `guid` name the
// list for the measurement of a match and the debug output.
CHECK_STATUS check_db_hash_in_ram(const UINT8 *lists, UINTN dbsize, const UINT8 *data, int SignatureSize,
				  EFI_GUID CertType, const CHAR16 *dbname, EFI_GUID guid);
CHECK_STATUS check_db_cert_in_ram(const UINT8 *lists, UINTN dbsize, const WIN_CERTIFICATE_EFI_PKCS *data,
				  const UINT8 *hash, const CHAR16 *dbname, EFI_GUID guid);

void update_verification_method(UINT32 method);
// Clears denied_by and allowed_by: a new verification begins.
void clear_trust_decisions();
