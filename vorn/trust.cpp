// Trust lists: the walks over signature lists, and the fixed orders in which the deny
// and allow lists are consulted. Every match is measured into PCR 7.

#include "vorn/trust.h"

#include "crypto/authenticode.h"
#include "lib/errlog.h"
#include "lib/variables.h"
#include "tpm/tpm.h"
#include "base/pool.h"
#include "base/safe_math.h"
#include "base/siglist.h"
#include "base/state.h"

#define OPENSSL_API_COMPAT 0x10100000L
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>

UINT32 verification_method = METHOD_NONE;

namespace {

constexpr UINTN SHA256_DIGEST_SIZE = 32;
constexpr UINTN SHA1_DIGEST_SIZE = 20;
constexpr UINTN OWNER_SIZE = sizeof(EFI_GUID);

// One signature list as the walk sees it, after its header was checked against the
// block: entries lie wholly inside the list, so reading them never leaves the block.
struct list_view {
	EFI_SIGNATURE_LIST header;
	const UINT8 *entries;
	UINTN count;
};

// Reads the list at `p` with `remaining` bytes left in the block. Returns false when
// the walk must end: the list header does not fit, or its SignatureListSize is below
// the header's own 28 bytes or beyond what is left. Any other list is stepped over by
// its SignatureListSize whatever its inner fields say, so a malformed list cannot hide
// the lists after it; one whose inner fields do not fit has no entries.
bool next_list(const UINT8 *p, UINTN remaining, list_view *view)
{
	if (remaining < sizeof(EFI_SIGNATURE_LIST))
		return false;
	std::memcpy(&view->header, p, sizeof(view->header));
	const EFI_SIGNATURE_LIST &h = view->header;
	if (h.SignatureListSize < sizeof(EFI_SIGNATURE_LIST) || h.SignatureListSize > remaining)
		return false;
	UINT64 headers = UINT64{sizeof(EFI_SIGNATURE_LIST)} + h.SignatureHeaderSize;
	if (h.SignatureListSize < headers) {
		view->entries = nullptr;
		view->count = 0;
		return true;
	}
	view->entries = p + headers;
	view->count = h.SignatureSize ? (h.SignatureListSize - headers) / h.SignatureSize : 0;
	return true;
}

bool guid_is(const EFI_GUID &a, const EFI_GUID &b)
{
	return std::memcmp(&a, &b, sizeof(a)) == 0;
}

const UINT8 *cert_data(const WIN_CERTIFICATE_EFI_PKCS *cert)
{
	return reinterpret_cast<const UINT8 *>(cert) + WIN_CERTIFICATE_HEADER_SIZE;
}

// The entry lies in the file buffer wherever the certificate table puts it, which may
// be an odd address: dwLength is read through the load helper, never the struct.
UINTN cert_data_size(const WIN_CERTIFICATE_EFI_PKCS *cert)
{
	const UINT32 length = vorn::load_le32(cert);
	return length >= WIN_CERTIFICATE_HEADER_SIZE ? length - WIN_CERTIFICATE_HEADER_SIZE : 0;
}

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

void update_verification_method(UINT32 method)
{
	if (verification_method == METHOD_NONE)
		verification_method = method;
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
	X509 *x509 = d2i_X509(nullptr, &p, static_cast<long>(CertSize));
	if (!x509)
		return false; // a certificate that does not parse passes this test

	bool excluded = false;
	auto *eku = static_cast<EXTENDED_KEY_USAGE *>(X509_get_ext_d2i(x509, NID_ext_key_usage, nullptr, nullptr));
	if (eku) {
		for (int i = 0; i < sk_ASN1_OBJECT_num(eku); i++)
			if (OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)) == nid)
				excluded = true;
		sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
	}
	X509_free(x509);
	return excluded;
}

namespace {

// Whether check_db_hash_in_ram would compare a digest of `digest_size` bytes and type
// CertType with any entry of these lists: the same walk and the same tests, without
// the digest.
bool hash_entries_in_ram(const UINT8 *lists, UINTN dbsize, const EFI_GUID &CertType, UINTN digest_size)
{
	if (!lists)
		return false;
	list_view list{};
	for (UINTN remaining = dbsize; next_list(lists, remaining, &list);
	     remaining -= list.header.SignatureListSize, lists += list.header.SignatureListSize) {
		if (guid_is(list.header.SignatureType, CertType) &&
		    list.header.SignatureSize >= OWNER_SIZE + digest_size && list.count > 0)
			return true;
	}
	return false;
}

// The same for a variable's lists; a variable that cannot be read has none, as for
// check_db_hash. `status` says why it was not read.
bool hash_entries_in(const CHAR16 *dbname, EFI_GUID guid, const EFI_GUID &CertType, UINTN digest_size,
		     EFI_STATUS *status)
{
	vorn::pool_ptr<UINT8> db;
	UINTN dbsize = 0;
	*status = get_variable(dbname, db.out(), &dbsize, guid);
	if (EFI_ERROR(*status))
		return false;
	return hash_entries_in_ram(db.get(), dbsize, CertType, digest_size);
}

// Whether a later lookup in the variable may meet SHA-1 entries: it has some, or it
// could not be read now for another reason than being absent or empty (a lookup may
// yet read it).
bool may_hold_sha1_entries(const CHAR16 *dbname, EFI_GUID guid)
{
	EFI_STATUS status = EFI_SUCCESS;
	if (hash_entries_in(dbname, guid, EFI_CERT_SHA1_GUID, SHA1_DIGEST_SIZE, &status))
		return true;
	return EFI_ERROR(status) && status != EFI_NOT_FOUND && status != EFI_PROTOCOL_ERROR;
}

} // namespace

CHECK_STATUS check_db_hash_in_ram(const UINT8 *lists, UINTN dbsize, const UINT8 *data,
				  int SignatureSize, EFI_GUID CertType, const CHAR16 *dbname,
				  EFI_GUID guid)
{
	if (!lists || SignatureSize <= 0)
		return DATA_ABSENT;
	auto digest_size = static_cast<UINTN>(SignatureSize);
	list_view list{};
	for (UINTN remaining = dbsize; next_list(lists, remaining, &list);
	     remaining -= list.header.SignatureListSize, lists += list.header.SignatureListSize) {
		// A list whose entries cannot hold an owner and a digest is never matched.
		if (!guid_is(list.header.SignatureType, CertType) ||
		    list.header.SignatureSize < OWNER_SIZE + digest_size)
			continue;
		const UINT8 *entry = list.entries;
		for (UINTN i = 0; i < list.count; i++, entry += list.header.SignatureSize) {
			if (std::memcmp(entry + OWNER_SIZE, data, digest_size) == 0) {
				tpm_measure_variable(dbname, guid, list.header.SignatureSize, entry);
				return DATA_FOUND;
			}
		}
	}
	return DATA_ABSENT;
}

CHECK_STATUS check_db_cert_in_ram(const UINT8 *lists, UINTN dbsize,
				  const WIN_CERTIFICATE_EFI_PKCS *data, const UINT8 *hash,
				  const CHAR16 *dbname, EFI_GUID guid)
{
	if (!lists || !data)
		return DATA_ABSENT;
	int counter = 0;
	list_view list{};
	for (UINTN remaining = dbsize; next_list(lists, remaining, &list);
	     remaining -= list.header.SignatureListSize, lists += list.header.SignatureListSize) {
		if (!guid_is(list.header.SignatureType, EFI_CERT_X509_GUID))
			continue;
		// Only the first entry of each list is a candidate; it must exist in full.
		if (list.count == 0 || list.header.SignatureSize < OWNER_SIZE)
			continue;
		const UINT8 *entry = list.entries;
		const UINT8 *cert = entry + OWNER_SIZE;
		UINTN cert_size = list.header.SignatureSize - OWNER_SIZE;

		dprint(u"trying to verify cert %d (%s)\n", counter++, dbname);
		if (!verify_x509(cert, cert_size)) {
			if (verbose) {
				console_print(W(u"Not a DER encoded x.509 Certificate"));
				dprint(u"cert:\n");
				dhexdump(cert, cert_size);
			}
			continue;
		}
		if (verify_eku(cert, cert_size))
			continue;

		drain_openssl_errors();
		if (AuthenticodeVerify(cert_data(data), cert_data_size(data), cert, cert_size, hash,
				       SHA256_DIGEST_SIZE)) {
			dprint(u"AuthenticodeVerify() succeeded: %d\n", 1);
			tpm_measure_variable(dbname, guid, list.header.SignatureSize, entry);
			drain_openssl_errors();
			return DATA_FOUND;
		}
		LogError(u"AuthenticodeVerify(): %d\n", 0);
	}
	return DATA_ABSENT;
}

CHECK_STATUS check_db_hash(const CHAR16 *dbname, EFI_GUID guid, const UINT8 *data, int SignatureSize,
			   EFI_GUID CertType)
{
	vorn::pool_ptr<UINT8> db;
	UINTN dbsize = 0;
	if (EFI_ERROR(get_variable(dbname, db.out(), &dbsize, guid)))
		return VARIABLE_ABSENT;
	return check_db_hash_in_ram(db.get(), dbsize, data, SignatureSize, CertType, dbname, guid);
}

CHECK_STATUS check_db_cert(const CHAR16 *dbname, EFI_GUID guid, const WIN_CERTIFICATE_EFI_PKCS *data,
			   const UINT8 *hash)
{
	vorn::pool_ptr<UINT8> db;
	UINTN dbsize = 0;
	if (EFI_ERROR(get_variable(dbname, db.out(), &dbsize, guid)))
		return VARIABLE_ABSENT;
	return check_db_cert_in_ram(db.get(), dbsize, data, hash, dbname, guid);
}

namespace {

// The machine-owner allow list is a mirror that the key-state import rebuilds at every
// start: "MokListRT", and when it was too large for one variable its continuation
// variables "MokListRT1", "MokListRT2", ... Each piece is walked in turn until one is
// missing. Mirrors are volatile: a non-volatile variable under such a name was not
// written by the import (an operating system can plant one) and ends the walk unread.
template <typename Walk>
CHECK_STATUS walk_mirror(const CHAR16 *name, EFI_GUID guid, Walk walk)
{
	CHECK_STATUS result = VARIABLE_ABSENT;
	CHAR16 piece[64];
	for (UINT64 i = 0;; i++) {
		const CHAR16 *var = name;
		if (i != 0) {
			mirror_piece_name(piece, sizeof(piece), name, i);
			var = piece;
		}
		vorn::pool_ptr<UINT8> db;
		UINTN dbsize = 0;
		UINT32 attributes = 0;
		if (EFI_ERROR(get_variable_attr(var, db.out(), &dbsize, guid, &attributes)))
			return result;
		if (attributes & EFI_VARIABLE_NON_VOLATILE) {
			dprint(u"ignoring non-volatile %s\n", var);
			return result;
		}
		result = walk(db.get(), dbsize);
		if (result == DATA_FOUND)
			return result;
	}
}

} // namespace

CHECK_STATUS check_mirror_hash(const CHAR16 *dbname, EFI_GUID guid, const UINT8 *data,
			       int SignatureSize, EFI_GUID CertType)
{
	return walk_mirror(dbname, guid, [&](const UINT8 *lists, UINTN size) {
		return check_db_hash_in_ram(lists, size, data, SignatureSize, CertType, dbname, guid);
	});
}

CHECK_STATUS check_mirror_cert(const CHAR16 *dbname, EFI_GUID guid,
			       const WIN_CERTIFICATE_EFI_PKCS *data, const UINT8 *hash)
{
	return walk_mirror(dbname, guid, [&](const UINT8 *lists, UINTN size) {
		return check_db_cert_in_ram(lists, size, data, hash, dbname, guid);
	});
}

EFI_STATUS check_denylist(const WIN_CERTIFICATE_EFI_PKCS *cert, const UINT8 *sha256hash,
			  const UINT8 *sha1hash)
{
	// The vendor deny list is measured as if it were "dbx".
	const CHAR16 *vendor_name = W(u"dbx");
	if (check_db_hash_in_ram(vendor_deauthorized_null, vendor_deauthorized_null_size, sha256hash,
				 SHA256_DIGEST_SIZE, EFI_CERT_SHA256_GUID, vendor_name,
				 EFI_SECURE_BOOT_DB_GUID) == DATA_FOUND) {
		LogError(u"binary sha256hash found in vendor dbx\n");
		return EFI_SECURITY_VIOLATION;
	}
	if (sha1hash && check_db_hash_in_ram(vendor_deauthorized_null, vendor_deauthorized_null_size, sha1hash,
					     SHA1_DIGEST_SIZE, EFI_CERT_SHA1_GUID, vendor_name,
					     EFI_SECURE_BOOT_DB_GUID) == DATA_FOUND) {
		LogError(u"binary sha1hash found in vendor dbx\n");
		return EFI_SECURITY_VIOLATION;
	}
	// Without a SHA-1 digest no SHA-1 entry can be ruled out: one refuses the image.
	if (!sha1hash && hash_entries_in_ram(vendor_deauthorized_null, vendor_deauthorized_null_size,
					     EFI_CERT_SHA1_GUID, SHA1_DIGEST_SIZE)) {
		LogError(u"binary sha1hash not computed, vendor dbx has SHA-1 entries\n");
		return EFI_SECURITY_VIOLATION;
	}
	if (cert && check_db_cert_in_ram(vendor_deauthorized_null, vendor_deauthorized_null_size, cert,
					 sha256hash, vendor_name, EFI_SECURE_BOOT_DB_GUID) == DATA_FOUND) {
		LogError(u"cert sha256hash found in vendor dbx\n");
		return EFI_SECURITY_VIOLATION;
	}
	if (check_db_hash(W(u"dbx"), EFI_SECURE_BOOT_DB_GUID, sha256hash, SHA256_DIGEST_SIZE,
			  EFI_CERT_SHA256_GUID) == DATA_FOUND) {
		LogError(u"binary sha256hash found in system dbx\n");
		return EFI_SECURITY_VIOLATION;
	}
	if (sha1hash && check_db_hash(W(u"dbx"), EFI_SECURE_BOOT_DB_GUID, sha1hash, SHA1_DIGEST_SIZE,
				      EFI_CERT_SHA1_GUID) == DATA_FOUND) {
		LogError(u"binary sha1hash found in system dbx\n");
		return EFI_SECURITY_VIOLATION;
	}
	EFI_STATUS read_status = EFI_SUCCESS;
	if (!sha1hash &&
	    hash_entries_in(W(u"dbx"), EFI_SECURE_BOOT_DB_GUID, EFI_CERT_SHA1_GUID, SHA1_DIGEST_SIZE, &read_status)) {
		LogError(u"binary sha1hash not computed, system dbx has SHA-1 entries\n");
		return EFI_SECURITY_VIOLATION;
	}
	if (cert && check_db_cert(W(u"dbx"), EFI_SECURE_BOOT_DB_GUID, cert, sha256hash) == DATA_FOUND) {
		LogError(u"cert sha256hash found in system dbx\n");
		return EFI_SECURITY_VIOLATION;
	}
	if (check_db_hash(W(u"MokListX"), VORN_LOCK_GUID, sha256hash, SHA256_DIGEST_SIZE,
			  EFI_CERT_SHA256_GUID) == DATA_FOUND) {
		LogError(u"binary sha256hash found in Mok dbx\n");
		return EFI_SECURITY_VIOLATION;
	}
	if (cert && check_db_cert(W(u"MokListX"), VORN_LOCK_GUID, cert, sha256hash) == DATA_FOUND) {
		LogError(u"cert sha256hash found in Mok dbx\n");
		return EFI_SECURITY_VIOLATION;
	}
	drain_openssl_errors();
	return EFI_SUCCESS;
}

EFI_STATUS check_vendor_cert(const WIN_CERTIFICATE_EFI_PKCS *cert, const UINT8 *sha256hash)
{
	if (!cert || !vendor_null || vendor_null_size == 0)
		return EFI_NOT_FOUND;
	// The same tests a certificate in an allow list passes before it may vouch.
	if (!verify_x509(vendor_null, vendor_null_size) || verify_eku(vendor_null, vendor_null_size))
		return EFI_NOT_FOUND;
	drain_openssl_errors();
	if (!AuthenticodeVerify(cert_data(cert), cert_data_size(cert), vendor_null, vendor_null_size,
				sha256hash, SHA256_DIGEST_SIZE)) {
		LogError(u"AuthenticodeVerify(vendor_cert): %d\n", 0);
		return EFI_NOT_FOUND;
	}
	dprint(u"AuthenticodeVerify(vendor_cert) succeeded\n");
	verification_method = METHOD_CERT;
	tpm_measure_variable(W(u"vorn"), VORN_LOCK_GUID, vendor_null_size, vendor_null);
	drain_openssl_errors();
	return EFI_SUCCESS;
}

EFI_STATUS check_allowlist(const WIN_CERTIFICATE_EFI_PKCS *cert, const UINT8 *sha256hash,
			   const UINT8 *sha1hash)
{
	if (!ignore_db) {
		if (check_db_hash(W(u"db"), EFI_SECURE_BOOT_DB_GUID, sha256hash, SHA256_DIGEST_SIZE,
				  EFI_CERT_SHA256_GUID) == DATA_FOUND) {
			update_verification_method(METHOD_HASH);
			return EFI_SUCCESS;
		}
		LogError(u"check_db_hash(db, sha256hash) != DATA_FOUND\n");
		// Without a SHA-1 digest, no SHA-1 entry can allow the image.
		if (sha1hash && check_db_hash(W(u"db"), EFI_SECURE_BOOT_DB_GUID, sha1hash, SHA1_DIGEST_SIZE,
					      EFI_CERT_SHA1_GUID) == DATA_FOUND) {
			verification_method = METHOD_HASH;
			return EFI_SUCCESS;
		}
		LogError(u"check_db_hash(db, sha1hash) != DATA_FOUND\n");
		if (cert) {
			if (check_db_cert(W(u"db"), EFI_SECURE_BOOT_DB_GUID, cert, sha256hash) == DATA_FOUND) {
				verification_method = METHOD_CERT;
				return EFI_SUCCESS;
			}
			LogError(u"check_db_cert(db, sha256hash) != DATA_FOUND\n");
		}
	}

	if (check_mirror_hash(W(u"MokListRT"), VORN_LOCK_GUID, sha256hash, SHA256_DIGEST_SIZE,
			      EFI_CERT_SHA256_GUID) == DATA_FOUND) {
		verification_method = METHOD_HASH;
		return EFI_SUCCESS;
	}
	LogError(u"check_db_hash(MokListRT, sha256hash) != DATA_FOUND\n");
	if (cert) {
		if (check_mirror_cert(W(u"MokListRT"), VORN_LOCK_GUID, cert, sha256hash) == DATA_FOUND) {
			verification_method = METHOD_CERT;
			return EFI_SUCCESS;
		}
		LogError(u"check_db_cert(MokListRT, sha256hash) != DATA_FOUND\n");
	}
	return EFI_NOT_FOUND;
}

bool lists_hold_sha1_entries()
{
	// The lists check_denylist and check_allowlist look a SHA-1 digest up in.
	return hash_entries_in_ram(vendor_deauthorized_null, vendor_deauthorized_null_size, EFI_CERT_SHA1_GUID,
				   SHA1_DIGEST_SIZE) ||
	       may_hold_sha1_entries(W(u"dbx"), EFI_SECURE_BOOT_DB_GUID) ||
	       (!ignore_db && may_hold_sha1_entries(W(u"db"), EFI_SECURE_BOOT_DB_GUID));
}
