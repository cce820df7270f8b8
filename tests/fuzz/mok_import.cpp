// SPDX-License-Identifier: BSD-2-Clause
// The machine-owner key state as an operating system or a damaged store may leave it:
// the input is a machine setting byte, then records of variables under vorn's GUID
// (name index, attributes, little-endian 16-bit length, data). The import then runs as
// at start-up. Afterwards the published state must be consistent: the configuration
// table lies within its pages and ends with a zero header, the mirror pieces that the
// operating system reads are all volatile (nothing planted survives but what the store
// refuses to delete), and the import fails only for our own shortage, whatever the
// variables held. And whatever was planted beside them, the owner's lists are in force:
// every SHA-256 entry of the owner's "MokList" (the variable as the import keeps it, with
// the attributes only boot services give) allows an image of that digest, every one of
// the owner's "MokListX" refuses it, and so does the certificate of the signed test image
// that setting bits 4 and 5 put first in the owner's lists, for that image's signature.

#include "tests/fuzz/harness.h"

#include "lib/errlog.h"
#include "mok/mok.h"
#include "vorn/trust.h"
#include "base/siglist.h"
#include "base/safe_math.h"
#include "base/vorn_lock.h"
#include "vorn/second_stage.h"

#include <cstring>
#include <string>

namespace {

constexpr size_t LARGEST_INPUT = 64u << 10;

// Key-state variables, their mirrors (some of them split), and the request names.
const char16_t *const names[] = {
	u"MokList",          u"MokListX",    u"MokSBState",   u"MokDBState",        u"SbatLevel",
	u"MokListTrusted",   u"MokPolicy",   u"MokListRT",    u"MokListRT1",        u"MokListRT2",
	u"MokListXRT",       u"MokListXRT1", u"MokSBStateRT", u"MokIgnoreDB",       u"SbatLevelRT",
	u"MokListTrustedRT", u"MokPolicyRT", u"MokNew",       u"MokListTrustedNew",
};
constexpr size_t NAMES = sizeof(names) / sizeof(names[0]);

const UINT64 variable_limits[] = {1024, 4096, 32 * 1024};

// Frees what the import keeps for the whole boot: the entries' data and the table.
void release_key_state()
{
	for (size_t i = 0; i < n_mok_state_variables; i++) {
		if (mok_st.mok_state_variables[i].data)
			FreePool(mok_st.mok_state_variables[i].data);
		mok_st.mok_state_variables[i].data = nullptr;
		mok_st.mok_state_variables[i].data_size = 0;
	}
	void *table = fw::configuration_table(MOK_VARIABLE_STORE);
	if (table)
		BS->FreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(table), fw::page_count(table));
}

void check_table()
{
	const auto *p = static_cast<const uint8_t *>(fw::configuration_table(MOK_VARIABLE_STORE));
	if (!p)
		return;
	if (fw::page_memory_type(p) != EfiRuntimeServicesData)
		fuzz::fail("the configuration table is not runtime-services data");
	const uint64_t limit = static_cast<uint64_t>(fw::page_count(p)) * 4096;
	uint64_t at = 0;
	for (;;) {
		if (!vorn::range_in(limit, at, MOK_CONFIG_HEADER_SIZE))
			fuzz::fail("the configuration table runs past its pages");
		if (p[at + MOK_CONFIG_NAME_SIZE - 1] != 0)
			fuzz::fail("a configuration table name is not terminated");
		const uint64_t size = vorn::load_le64(p + at + MOK_CONFIG_NAME_SIZE);
		if (size == 0)
			return;
		if (!vorn::range_in(limit, at + MOK_CONFIG_HEADER_SIZE, size))
			fuzz::fail("a configuration table entry runs past its pages");
		at += MOK_CONFIG_HEADER_SIZE + size;
	}
}

// Pieces the import could not delete are the time-authenticated ones; any other
// non-volatile piece is one it left behind.
void check_mirror_pieces(const std::u16string &name)
{
	const fw::Variable *v = fw::find_variable(name, VORN_LOCK_GUID);
	for (int i = 1; v; i++) {
		if ((v->attributes & EFI_VARIABLE_NON_VOLATILE) &&
		    !(v->attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS))
			fuzz::fail("a non-volatile mirror piece survived the import");
		std::u16string piece = name;
		for (char c : std::to_string(i))
			piece += static_cast<char16_t>(c);
		v = fw::find_variable(piece, VORN_LOCK_GUID);
	}
}

// The owner's list `name` as the import keeps it: only with the attributes that only boot
// services give (one the running system could have written counts for nothing).
std::vector<uint8_t> owners_list(const char16_t *name)
{
	const fw::Variable *v = fw::find_variable(name, VORN_LOCK_GUID);
	if (!v || !(v->attributes & MOK_REQUIRED_ATTRS) || (v->attributes & MOK_FORBIDDEN_ATTRS))
		return {};
	return v->data;
}

// A list of a block, as the lookups walk it: lists follow each other by their size
// while the header fits and the size lies within what is left; a list whose header
// sizes do not fit has no entries.
struct List {
	EFI_GUID type;
	std::vector<std::vector<uint8_t>> entries; // each: owner, then data
};
std::vector<List> walk(const std::vector<uint8_t> &block)
{
	std::vector<List> out;
	size_t at = 0;
	while (block.size() - at >= sizeof(EFI_SIGNATURE_LIST)) {
		const uint8_t *h = block.data() + at;
		const uint64_t list_size = vorn::load_le32(h + 16), header = vorn::load_le32(h + 20);
		const uint64_t entry_size = vorn::load_le32(h + 24);
		if (list_size < sizeof(EFI_SIGNATURE_LIST) || list_size > block.size() - at)
			break;
		List l;
		std::memcpy(&l.type, h, sizeof(l.type));
		if (entry_size && sizeof(EFI_SIGNATURE_LIST) + header <= list_size) {
			for (uint64_t e = sizeof(EFI_SIGNATURE_LIST) + header; e + entry_size <= list_size; e += entry_size)
				l.entries.emplace_back(h + e, h + e + entry_size);
		}
		out.push_back(std::move(l));
		at += list_size;
	}
	return out;
}

bool same_guid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// Every SHA-256 entry the lookups compare (owner and a full digest), and whether a list
// has `cert` as its first certificate (the only one a certificate lookup tries).
std::vector<std::vector<uint8_t>> sha256_digests(const std::vector<List> &lists)
{
	std::vector<std::vector<uint8_t>> out;
	for (const List &l : lists)
		for (const auto &e : l.entries)
			if (same_guid(l.type, EFI_CERT_SHA256_GUID) && e.size() >= 16 + 32)
				out.emplace_back(e.begin() + 16, e.begin() + 16 + 32);
	return out;
}
bool first_certificate_is(const std::vector<List> &lists, const std::vector<uint8_t> &cert)
{
	for (const List &l : lists)
		if (same_guid(l.type, EFI_CERT_X509_GUID) && !l.entries.empty() && l.entries[0].size() >= 16 &&
		    std::vector<uint8_t>(l.entries[0].begin() + 16, l.entries[0].end()) == cert)
			return true;
	return false;
}

// The certificate of the signed test image's signer chain that the fixed "db.esl" holds:
// the first entry of its one list, without the owner.
std::vector<uint8_t> fixed_certificate(const std::vector<uint8_t> &esl)
{
	std::vector<List> lists = walk(esl);
	if (lists.empty() || lists[0].entries.empty() || lists[0].entries[0].size() <= 16)
		fuzz::fail("db.esl holds no certificate");
	return std::vector<uint8_t>(lists[0].entries[0].begin() + 16, lists[0].entries[0].end());
}

void check_owners_lists(const std::vector<uint8_t> &mok, const std::vector<uint8_t> &mokx,
			const std::vector<uint8_t> &cert)
{
	const std::vector<uint8_t> sha1(20, 0);
	const auto &sig = fuzz::data_file("signature.bin");
	const auto &image_sha256 = fuzz::data_file("image.sha256");
	fuzz::buffer signature(sig.data(), sig.size());
	const auto *win_cert = reinterpret_cast<const WIN_CERTIFICATE_EFI_PKCS *>(signature.data());
	const std::vector<List> allow = walk(mok), deny = walk(mokx);
	for (const auto &d : sha256_digests(allow))
		if (check_allowlist(nullptr, d.data(), sha1.data()) != EFI_SUCCESS)
			fuzz::fail("a digest of the owner's MokList does not allow its image");
	for (const auto &d : sha256_digests(deny))
		if (check_denylist(nullptr, d.data(), sha1.data()) != EFI_SECURITY_VIOLATION)
			fuzz::fail("a digest of the owner's MokListX does not refuse its image");
	if (first_certificate_is(allow, cert) && check_allowlist(win_cert, image_sha256.data(), sha1.data()) != EFI_SUCCESS)
		fuzz::fail("a certificate of the owner's MokList does not allow the image it signed");
	if (first_certificate_is(deny, cert) &&
	    check_denylist(win_cert, image_sha256.data(), sha1.data()) != EFI_SECURITY_VIOLATION)
		fuzz::fail("a certificate of the owner's MokListX does not refuse the image it signed");
	ClearErrors();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0 || size > LARGEST_INPUT)
		return -1;
	const uint8_t setting = data[0];
	const std::vector<uint8_t> &db_esl = fuzz::data_file("db.esl");
	const std::vector<uint8_t> cert = fixed_certificate(db_esl);
	int runs = 0;

	fuzz::run(data, size, [&] {
		// The second run has an allocation fail somewhere, the checks' own included.
		const bool first_run = ++runs == 1;
		fw::set_variable_limits(1u << 20, variable_limits[setting % 3]);
		if (setting & 0x4)
			fw::set_runtime_revision((1u << 16) | 10);
		if (setting & 0x8)
			fw::fail_query_variable_info(EFI_UNSUPPORTED);
		// The owner's lists as KeyWarden stores them, which the input may replace.
		if (setting & 0x10)
			fw::put_variable(u"MokList", VORN_LOCK_GUID, MOK_REQUIRED_ATTRS, db_esl);
		if (setting & 0x20)
			fw::put_variable(u"MokListX", VORN_LOCK_GUID, MOK_REQUIRED_ATTRS, db_esl);
		for (size_t at = 1; at + 4 <= size;) {
			const char16_t *name = names[data[at] % NAMES];
			// Bit 3 plants a time-authenticated variable, which only its own key can
			// change or delete.
			UINT32 attributes = data[at + 1] & 0x7;
			if (data[at + 1] & 0x8)
				attributes |= EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
			size_t length = vorn::load_le16(data + at + 2);
			at += 4;
			if (length > size - at)
				length = size - at;
			fw::put_variable(name, VORN_LOCK_GUID, attributes,
					 std::vector<uint8_t>(data + at, data + at + length));
			at += length;
		}
		const std::vector<uint8_t> mok = owners_list(u"MokList"), mokx = owners_list(u"MokListX");
		// Nothing a store holds fails the import (and so stops the boot): only our own
		// shortage, on the run with a failing allocation.
		EFI_STATUS status = import_mok_state(fw::image_handle(), start_image);
		if (first_run && !EFI_ERROR(status))
			check_owners_lists(mok, mokx, cert);
		if (EFI_ERROR(status) && status != EFI_OUT_OF_RESOURCES)
			fuzz::fail("the import failed on what the store held");
		check_table();
		check_mirror_pieces(u"MokListRT");
		check_mirror_pieces(u"MokListXRT");
		release_key_state();
	});
	return 0;
}
