// SPDX-License-Identifier: BSD-2-Clause
// Trust lists: the walks over signature lists, and the fixed orders in which the deny
// and allow lists are consulted. Every match is measured into PCR 7.

#include "vorn/trust.h"

#include "crypto/authenticode.h"
#include "crypto/x509.h"
#include "lib/errlog.h"
#include "lib/variables.h"
#include "tpm/tpm.h"
#include "base/digests.h"
#include "base/pool.h"
#include "base/safe_math.h"
#include "base/siglist.h"
#include "base/vorn_lock.h"
#include "mok/mok.h"

#include <cstring>

namespace {

constexpr UINTN OWNER_SIZE = sizeof(EFI_GUID);

// One signature list as the walk sees it, after its header was checked against the
// block: entries lie wholly inside the list, so reading them never leaves the block.
struct list_view {
	EFI_SIGNATURE_LIST header;
	const UINT8 *entries;
	UINTN count;
	UINTN rest; // bytes of the block after this list
};

// Reads the list at `p` with `remaining` bytes left in the block. Returns false when
// the walk must end: the list header does not fit, or its SignatureListSize is below
// the header's own 28 bytes or beyond what is left. Any other list is stepped over by
// its SignatureListSize whatever its inner fields say, so a malformed list cannot hide
// the lists after it; one whose inner fields do not fit has no entries.
bool next_list(const UINT8 *p, UINTN remaining, list_view *view)
{
	if (!vorn::load_record(p, remaining, 0, &view->header))
		return false;
	const EFI_SIGNATURE_LIST &h = view->header;
	if (h.SignatureListSize < sizeof(EFI_SIGNATURE_LIST) ||
	    !vorn::checked_sub<UINTN>(remaining, h.SignatureListSize, &view->rest))
		return false;
	UINT64 headers = UINT64{sizeof(EFI_SIGNATURE_LIST)} + h.SignatureHeaderSize;
	UINT64 entries_size = 0;
	if (!vorn::checked_sub<UINT64>(h.SignatureListSize, headers, &entries_size)) {
		view->entries = nullptr;
		view->count = 0;
		return true;
	}
	view->entries = p + headers;
	view->count = h.SignatureSize ? entries_size / h.SignatureSize : 0;
	return true;
}

bool guid_is(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

const UINT8 *cert_data(const WIN_CERTIFICATE_EFI_PKCS *cert)
{
	return reinterpret_cast<const UINT8 *>(cert) + WIN_CERTIFICATE_HEADER_SIZE;
}

// The entry lies in the file buffer wherever the certificate table puts it, which may
// be an odd address: dwLength is read through the load helper, never the struct.
UINTN cert_data_size(const WIN_CERTIFICATE_EFI_PKCS *cert)
{
	UINTN size = 0;
	return vorn::checked_sub<UINTN>(vorn::load_le32(cert), WIN_CERTIFICATE_HEADER_SIZE, &size) ? size : 0;
}

} // namespace

void update_verification_method(UINT32 method)
{
	if (trust_st.verification_method == METHOD_NONE)
		trust_st.verification_method = method;
}

namespace {

// Whether check_db_hash_in_ram would compare a SHA-1 digest with any entry of these
// lists: the same walk and the same tests, without the digest.
bool sha1_entries_in_ram(const UINT8 *lists, UINTN dbsize)
{
	if (!lists)
		return false;
	list_view list{};
	for (UINTN remaining = dbsize; next_list(lists, remaining, &list);
	     remaining = list.rest, lists += list.header.SignatureListSize) {
		if (guid_is(list.header.SignatureType, EFI_CERT_SHA1_GUID) &&
		    vorn::sum_within<UINTN>(OWNER_SIZE, SHA1_DIGEST_SIZE, list.header.SignatureSize) && list.count > 0)
			return true;
	}
	return false;
}

} // namespace

CHECK_STATUS check_db_hash_in_ram(const UINT8 *lists, UINTN dbsize, const UINT8 *data, int SignatureSize,
				  EFI_GUID CertType, const CHAR16 *dbname, EFI_GUID guid)
{
	if (!lists || SignatureSize <= 0)
		return DATA_ABSENT;
	auto digest_size = static_cast<UINTN>(SignatureSize);
	list_view list{};
	for (UINTN remaining = dbsize; next_list(lists, remaining, &list);
	     remaining = list.rest, lists += list.header.SignatureListSize) {
		// A list whose entries cannot hold an owner and a digest is never matched.
		if (!guid_is(list.header.SignatureType, CertType) ||
		    !vorn::sum_within<UINTN>(OWNER_SIZE, digest_size, list.header.SignatureSize))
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

CHECK_STATUS check_db_cert_in_ram(const UINT8 *lists, UINTN dbsize, const WIN_CERTIFICATE_EFI_PKCS *data,
				  const UINT8 *hash, const CHAR16 *dbname, EFI_GUID guid)
{
	if (!lists || !data)
		return DATA_ABSENT;
	int counter = 0;
	list_view list{};
	for (UINTN remaining = dbsize; next_list(lists, remaining, &list);
	     remaining = list.rest, lists += list.header.SignatureListSize) {
		if (!guid_is(list.header.SignatureType, EFI_CERT_X509_GUID))
			continue;
		// Only the first entry of each list is a candidate; it must exist in full.
		UINTN cert_size = 0;
		if (list.count == 0 || !vorn::checked_sub<UINTN>(list.header.SignatureSize, OWNER_SIZE, &cert_size))
			continue;
		const UINT8 *entry = list.entries;
		const UINT8 *cert = entry + OWNER_SIZE;

		dprint(u"trying to verify cert %d (%s)\n", counter++, dbname);
		if (!verify_x509(cert, cert_size)) {
			if (errlog_st.verbose) {
				console_print(W(u"Not a DER encoded x.509 Certificate"));
				dprint(u"cert:\n");
				dhexdump(cert, cert_size);
			}
			continue;
		}
		if (verify_eku(cert, cert_size))
			continue;

		drain_openssl_errors();
		if (AuthenticodeVerify(cert_data(data), cert_data_size(data), cert, cert_size, hash, SHA256_DIGEST_SIZE)) {
			dprint(u"AuthenticodeVerify() succeeded: %d\n", 1);
			tpm_measure_variable(dbname, guid, list.header.SignatureSize, entry);
			drain_openssl_errors();
			return DATA_FOUND;
		}
		LogError(u"AuthenticodeVerify(): %d\n", 0);
	}
	return DATA_ABSENT;
}

namespace {

// A variable holding signature lists, read afresh for each lookup and handed to `walk`.
template <typename Walk>
CHECK_STATUS walk_variable(const CHAR16 *name, EFI_GUID guid, Walk walk)
{
	vorn::pool_ptr<UINT8> db;
	UINTN dbsize = 0;
	if (EFI_ERROR(get_variable(name, &db, &dbsize, guid)))
		return VARIABLE_ABSENT;
	return walk(db.get(), dbsize);
}

} // namespace

namespace {

// What one lookup step searches: the vendor deny list built into the image, a variable
// read afresh for the step, or the lists the key-state import holds in memory for an
// entry. The machine owner's lists are never read from the store: the import judged
// the variables there (one with the runtime bit puts nothing in force) and the mirrors
// are for the operating system, so that no record the running system planted, and no
// write the store refused, changes what is trusted or refused.
enum class list_source { built_in, variable, imported };
// What it looks for: one of the image's digests, or a certificate that vouches for the
// signature (a step of this kind is made only when a signature was given).
enum class match_kind { sha256, sha1, cert };

// One step of the deny or allow order. `list` and `guid` name the variable; for the
// built-in list they are what its matches are measured as.
struct lookup_step {
	list_source source;
	const char16_t *list;
	const EFI_GUID *guid;
	match_kind match;
	// Deny order: logged on a match. Allow order: logged on a miss.
	const char16_t *message;
	// Deny order, SHA-1 steps: logged when the image's SHA-1 digest was not computed
	// and the list holds SHA-1 entries, which then refuse the image.
	const char16_t *unhashed_message = nullptr;
	// Allow order only: the step belongs to "db" and is left out under ignore_db.
	bool uses_db = false;
	// Allow order only: how verification_method is set on a match; the first step
	// keeps an earlier method, every other one overwrites it.
	UINT32 method = METHOD_NONE;
	bool keep_earlier_method = false;
	// An imported source: the key-state entry whose data is searched. `list` is then
	// the name its matches are measured and reported as.
	const char16_t *entry = nullptr;
};

// The messages are logged as format texts, so none may hold a conversion.
template <size_t N>
constexpr bool plain_messages(const lookup_step (&steps)[N])
{
	for (const lookup_step &step : steps)
		for (const char16_t *c = step.message; *c; c++)
			if (*c == u'%')
				return false;
	for (const lookup_step &step : steps)
		for (const char16_t *c = step.unhashed_message; c && *c; c++)
			if (*c == u'%')
				return false;
	return true;
}

// The vendor deny list is measured as if it were "dbx". "MokListX" holds no SHA-1
// digests.
constexpr lookup_step DENY_STEPS[] = {
	{list_source::built_in, u"dbx", &EFI_SECURE_BOOT_DB_GUID, match_kind::sha256,
	 u"binary sha256hash found in vendor dbx\n"},
	{list_source::built_in, u"dbx", &EFI_SECURE_BOOT_DB_GUID, match_kind::sha1,
	 u"binary sha1hash found in vendor dbx\n", u"binary sha1hash not computed, vendor dbx has SHA-1 entries\n"},
	{list_source::built_in, u"dbx", &EFI_SECURE_BOOT_DB_GUID, match_kind::cert, u"cert sha256hash found in vendor dbx\n"},
	{list_source::variable, u"dbx", &EFI_SECURE_BOOT_DB_GUID, match_kind::sha256,
	 u"binary sha256hash found in system dbx\n"},
	{list_source::variable, u"dbx", &EFI_SECURE_BOOT_DB_GUID, match_kind::sha1,
	 u"binary sha1hash found in system dbx\n", u"binary sha1hash not computed, system dbx has SHA-1 entries\n"},
	{list_source::variable, u"dbx", &EFI_SECURE_BOOT_DB_GUID, match_kind::cert, u"cert sha256hash found in system dbx\n"},
	{list_source::imported, u"MokListX", &VORN_LOCK_GUID, match_kind::sha256, u"binary sha256hash found in Mok dbx\n",
	 nullptr, false, METHOD_NONE, false, u"MokListX"},
	{list_source::imported, u"MokListX", &VORN_LOCK_GUID, match_kind::cert, u"cert sha256hash found in Mok dbx\n",
	 nullptr, false, METHOD_NONE, false, u"MokListX"},
};
static_assert(plain_messages(DENY_STEPS));

// The allow order consults neither trust_mok_list nor the machine-owner policy bits, and
// never the built-in vendor certificate.
constexpr lookup_step ALLOW_STEPS[] = {
	{list_source::variable, u"db", &EFI_SECURE_BOOT_DB_GUID, match_kind::sha256,
	 u"check_db_hash(db, sha256hash) != DATA_FOUND\n", nullptr, true, METHOD_HASH, true},
	{list_source::variable, u"db", &EFI_SECURE_BOOT_DB_GUID, match_kind::sha1,
	 u"check_db_hash(db, sha1hash) != DATA_FOUND\n", nullptr, true, METHOD_HASH},
	{list_source::variable, u"db", &EFI_SECURE_BOOT_DB_GUID, match_kind::cert,
	 u"check_db_cert(db, sha256hash) != DATA_FOUND\n", nullptr, true, METHOD_CERT},
	{list_source::imported, u"MokListRT", &VORN_LOCK_GUID, match_kind::sha256,
	 u"check_db_hash(MokListRT, sha256hash) != DATA_FOUND\n", nullptr, false, METHOD_HASH, false, u"MokList"},
	{list_source::imported, u"MokListRT", &VORN_LOCK_GUID, match_kind::cert,
	 u"check_db_cert(MokListRT, sha256hash) != DATA_FOUND\n", nullptr, false, METHOD_CERT, false, u"MokList"},
};
static_assert(plain_messages(ALLOW_STEPS));

// Makes one step's lookup. A certificate step is only made with a signature.
CHECK_STATUS look_up(const lookup_step &step, const WIN_CERTIFICATE_EFI_PKCS *cert, const UINT8 *sha256hash,
		     const UINT8 *sha1hash)
{
	const CHAR16 *name = W(step.list);
	const EFI_GUID guid = *step.guid;
	// What the step matches, in one block of signature lists.
	auto walk = [&](const UINT8 *lists, UINTN size) {
		if (step.match == match_kind::cert)
			return check_db_cert_in_ram(lists, size, cert, sha256hash, name, guid);
		if (step.match == match_kind::sha256)
			return check_db_hash_in_ram(lists, size, sha256hash, SHA256_DIGEST_SIZE, EFI_CERT_SHA256_GUID,
						    name, guid);
		return check_db_hash_in_ram(lists, size, sha1hash, SHA1_DIGEST_SIZE, EFI_CERT_SHA1_GUID, name, guid);
	};
	switch (step.source) {
	case list_source::built_in:
		return walk(mok_st.vendor_deauthorized_null, mok_st.vendor_deauthorized_null_size);
	case list_source::variable:
		return walk_variable(name, guid, walk);
	case list_source::imported: {
		const mok_imported_data lists = imported_mok_data(step.entry);
		return walk(lists.data, lists.size);
	}
	}
	return DATA_ABSENT;
}

// Whether a SHA-1 step's list holds SHA-1 entries that a lookup would compare. For a
// variable, `read_status` says whether it could be read; one that cannot has none, as
// for the lookup itself.
bool holds_sha1_entries(const lookup_step &step, EFI_STATUS *read_status)
{
	*read_status = EFI_SUCCESS;
	if (step.source == list_source::built_in)
		return sha1_entries_in_ram(mok_st.vendor_deauthorized_null, mok_st.vendor_deauthorized_null_size);
	if (step.source == list_source::imported) {
		const mok_imported_data lists = imported_mok_data(step.entry);
		return sha1_entries_in_ram(lists.data, lists.size);
	}
	vorn::pool_ptr<UINT8> db;
	UINTN dbsize = 0;
	*read_status = get_variable(W(step.list), &db, &dbsize, *step.guid);
	return !EFI_ERROR(*read_status) && sha1_entries_in_ram(db.get(), dbsize);
}

// Whether a SHA-1 step's list may meet a SHA-1 digest, before the digest pass: it has
// SHA-1 entries, or its variable could not be read now for another reason than being
// absent or empty (a lookup may yet read it).
bool may_meet_sha1(const lookup_step &step)
{
	EFI_STATUS status = EFI_SUCCESS;
	return holds_sha1_entries(step, &status) ||
	       (EFI_ERROR(status) && status != EFI_NOT_FOUND && status != EFI_PROTOCOL_ERROR);
}

// A step's list as reports name it: the built-in one is "vendor dbx".
const char16_t *decided_list(const lookup_step &step)
{
	return step.source == list_source::built_in ? u"vendor dbx" : step.list;
}

UINT8 match_of(const lookup_step &step)
{
	switch (step.match) {
	case match_kind::sha256:
		return MATCH_SHA256;
	case match_kind::sha1:
		return MATCH_SHA1;
	case match_kind::cert:
		return MATCH_CERT;
	}
	return MATCH_NONE;
}

} // namespace

void clear_trust_decisions()
{
	trust_st.denied_by = {};
	trust_st.allowed_by = {};
}

EFI_STATUS check_denylist(const WIN_CERTIFICATE_EFI_PKCS *cert, const UINT8 *sha256hash, const UINT8 *sha1hash)
{
	for (const lookup_step &step : DENY_STEPS) {
		if (step.match == match_kind::cert && !cert)
			continue;
		// Without a SHA-1 digest no SHA-1 entry can be ruled out: one refuses the image.
		if (step.match == match_kind::sha1 && !sha1hash) {
			EFI_STATUS read_status = EFI_SUCCESS;
			if (holds_sha1_entries(step, &read_status)) {
				LogError(step.unhashed_message);
				trust_st.denied_by = {decided_list(step), MATCH_SHA1_UNHASHED};
				return EFI_SECURITY_VIOLATION;
			}
			continue;
		}
		if (look_up(step, cert, sha256hash, sha1hash) == DATA_FOUND) {
			LogError(step.message);
			trust_st.denied_by = {decided_list(step), match_of(step)};
			return EFI_SECURITY_VIOLATION;
		}
	}
	drain_openssl_errors();
	return EFI_SUCCESS;
}

EFI_STATUS check_vendor_cert(const WIN_CERTIFICATE_EFI_PKCS *cert, const UINT8 *sha256hash)
{
	if (!cert || !mok_st.vendor_null || mok_st.vendor_null_size == 0)
		return EFI_NOT_FOUND;
	// The same tests a certificate in an allow list passes before it may vouch.
	if (!verify_x509(mok_st.vendor_null, mok_st.vendor_null_size) ||
	    verify_eku(mok_st.vendor_null, mok_st.vendor_null_size))
		return EFI_NOT_FOUND;
	drain_openssl_errors();
	if (!AuthenticodeVerify(cert_data(cert), cert_data_size(cert), mok_st.vendor_null, mok_st.vendor_null_size,
				sha256hash, SHA256_DIGEST_SIZE)) {
		LogError(u"AuthenticodeVerify(vendor_cert): %d\n", 0);
		return EFI_NOT_FOUND;
	}
	dprint(u"AuthenticodeVerify(vendor_cert) succeeded\n");
	trust_st.verification_method = METHOD_CERT;
	trust_st.allowed_by = {u"vendor certificate", MATCH_CERT};
	tpm_measure_variable(W(u"vorn"), VORN_LOCK_GUID, mok_st.vendor_null_size, mok_st.vendor_null);
	drain_openssl_errors();
	return EFI_SUCCESS;
}

EFI_STATUS check_allowlist(const WIN_CERTIFICATE_EFI_PKCS *cert, const UINT8 *sha256hash, const UINT8 *sha1hash)
{
	for (const lookup_step &step : ALLOW_STEPS) {
		if ((step.uses_db && mok_st.ignore_db) || (step.match == match_kind::cert && !cert))
			continue;
		// Without a SHA-1 digest, no SHA-1 entry can allow the image.
		if (step.match == match_kind::sha1 && !sha1hash) {
			LogError(step.message);
			continue;
		}
		if (look_up(step, cert, sha256hash, sha1hash) == DATA_FOUND) {
			trust_st.allowed_by = {decided_list(step), match_of(step)};
			if (step.keep_earlier_method)
				update_verification_method(step.method);
			else
				trust_st.verification_method = step.method;
			return EFI_SUCCESS;
		}
		LogError(step.message);
	}
	return EFI_NOT_FOUND;
}

bool lists_hold_sha1_entries()
{
	// The SHA-1 steps of the deny and allow orders, in their order.
	for (const lookup_step &step : DENY_STEPS)
		if (step.match == match_kind::sha1 && may_meet_sha1(step))
			return true;
	for (const lookup_step &step : ALLOW_STEPS)
		if (step.match == match_kind::sha1 && !(step.uses_db && mok_st.ignore_db) && may_meet_sha1(step))
			return true;
	return false;
}
