// SPDX-License-Identifier: BSD-2-Clause
// Machine-owner key state: reads every key-state variable named in one table, deletes
// malformed ones, sets the one-byte policy globals, mirrors each variable into a
// volatile runtime variable for the operating system (splitting key lists that are too
// large for one variable), measures them, publishes the whole as a configuration table,
// and starts KeyWarden when a key-change request is pending.
//
// The trust lookups read what the import holds in memory, never the mirrors: they are
// for the operating system, rebuilt from the boot-service-only variables at every start
// (a planted one is deleted before it is written). One the store will not take is
// shown on the console and logged in PCR 14, since the operating system then reads
// something else under its name.

#include "mok/mok.h"

#include "lib/errlog.h"
#include "lib/variables.h"
#include "tpm/tpm.h"
#include "base/digests.h"
#include "base/pool.h"
#include "base/safe_math.h"
#include "base/siglist.h"
#include "base/vorn_lock.h"

#include <cstring>

namespace {

constexpr UINT32 MIRROR_ATTRS = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINTN ESL_HEADER_SIZE = sizeof(EFI_SIGNATURE_LIST);
constexpr UINTN PAGE_SIZE = 4096;
// Room for the decimal piece number of a continuation variable's name.
constexpr UINTN PIECE_DIGITS = 16;
// Runtime-services revision 2.0, the first with QueryVariableInfo.
constexpr UINT32 UEFI_REVISION_2_0 = 2u << 16;

const UINT8 null_sha256[SHA256_DIGEST_SIZE] = {};

// The key-change requests that KeyWarden acts on, in the order they are tested.
const char16_t *const mok_requests[] = {
	u"MokNew", u"MokSB",   u"MokPW",   u"MokAuth",  u"MokDel",
	u"MokDB",  u"MokXNew", u"MokXDel", u"MokXAuth", u"MokListTrustedNew",
};

} // namespace

// The count in the header covers every entry and the closing one.
static_assert(mok_state{}.mok_state_variables[n_mok_state_variables - 2].name != nullptr);
static_assert(mok_state{}.mok_state_variables[n_mok_state_variables - 1].name == nullptr);

mok_extras categorize_authorized(const mok_state_variable *v)
{
	(void)v;
	return EXTRA_NONE;
}

mok_extras categorize_deauthorized(const mok_state_variable *v)
{
	if (v->builtin_list && v->builtin_list_size && mok_st.*v->builtin_list && mok_st.*v->builtin_list_size)
		return EXTRA_LISTS;
	return EXTRA_NONE;
}

// ---- Mirroring ------------------------------------------------------------------------

EFI_STATUS get_max_var_sz(UINT64 *max_var_szp)
{
	UINT64 max_storage_sz = 0;
	UINT64 remaining_sz = 0;
	UINT64 max_var_sz = 0;

	*max_var_szp = 0;
	UINT32 revision = RT->Hdr.Revision;
	if (revision < UEFI_REVISION_2_0) {
		// QueryVariableInfo came with UEFI 2.0; older tables may not have the entry.
		dprint(u"EFI %d.%d; no RT->QueryVariableInfo().  Using 1024!\n", revision >> 16, revision & 0xffff);
		max_storage_sz = remaining_sz = max_var_sz = 1024;
	} else {
		EFI_STATUS status = RT->QueryVariableInfo(MIRROR_ATTRS, &max_storage_sz, &remaining_sz, &max_var_sz);
		if (EFI_ERROR(status)) {
			report_error(u"Could not get variable storage info: %r\n", status);
			return status;
		}
	}
	dprint(u"max_var_sz:%lx remaining_sz:%lx max_storage_sz:%lx\n", max_var_sz, remaining_sz, max_storage_sz);
	*max_var_szp = remaining_sz < max_var_sz ? remaining_sz : max_var_sz;
	return EFI_SUCCESS;
}

EFI_STATUS mirror_one_esl(const CHAR16 *name, const EFI_GUID *guid, const UINT8 *esl, const UINT8 *first_sig,
			  UINTN howmany, UINT32 sig_size)
{
	EFI_GUID type;
	std::memcpy(&type, esl + offsetof(EFI_SIGNATURE_LIST, SignatureType), sizeof(type));

	vorn::pool_ptr<UINT8> var;
	size_t varsz = 0;
	EFI_STATUS status = variable_create_esl(first_sig, howmany, &type, sig_size, &var, &varsz);
	if (EFI_ERROR(status) || !var || !varsz) {
		// A builder that reports success without a list must not pass for a write.
		if (!EFI_ERROR(status))
			status = EFI_OUT_OF_RESOURCES;
		LogError(u"Couldn't allocate %lu bytes for mok variable \"%s\": %r\n", static_cast<UINT64>(varsz), name,
			 status);
		return status;
	}

	EFI_GUID vendor = *guid;
	status = RT->SetVariable(const_cast<CHAR16 *>(name), &vendor, MIRROR_ATTRS, varsz, var.get());
	if (EFI_ERROR(status))
		LogError(u"Couldn't create mok variable \"%s\": %r\n", name, status);
	return status;
}

namespace {

// Writes the 76-byte placeholder list (one all-zero SHA-256 entry) as `name`.
EFI_STATUS write_placeholder(const CHAR16 *name, const EFI_GUID *guid)
{
	vorn::pool_ptr<UINT8> list;
	size_t size = 0;
	EFI_STATUS status = variable_create_esl_with_one_signature(null_sha256, sizeof(null_sha256),
								   &EFI_CERT_SHA256_GUID, &VORN_LOCK_GUID, &list, &size);
	if (EFI_ERROR(status))
		return status;
	EFI_GUID vendor = *guid;
	return RT->SetVariable(const_cast<CHAR16 *>(name), &vendor, MIRROR_ATTRS, size, list.get());
}

// The PCR of the machine-owner state's events.
constexpr UINT8 MOK_PCR = 14;
// How much of a mirror's name the event for an unwritten one spells out; every name
// vorn writes, a piece's number included, is shorter.
constexpr UINTN DESCRIBED_NAME_CHARS = 64;
constexpr char UNWRITTEN[] = " could not be written";

// A mirror write the store refused. The operating system then reads something else
// under the name than the state vorn imported and goes by (a variable planted there
// that could not be deleted, or nothing): a kernel that takes the owner's keys or
// revocations from the variable loses them. The loss is shown on the console and
// logged in PCR 14 as an event of its own, described "<name> could not be written" and
// made over what the store holds under the name now (no bytes when nothing can be read
// there), so that a key sealed to PCR 14 and an attestation see it.
void note_unwritten_mirror(const CHAR16 *name, const EFI_GUID &guid, EFI_STATUS status)
{
	// Two lines, each within the firmware console's 80 columns.
	report_error(u"Warning: %s could not be written: %r\n"
		     u"The operating system will not read the key state vorn uses from it\n",
		     name, status);
	char description[DESCRIBED_NAME_CHARS + sizeof(UNWRITTEN)] = {};
	UINTN n = 0;
	for (; name[n] && n < DESCRIBED_NAME_CHARS; n++)
		description[n] = name[n] < 0x80 ? static_cast<char>(name[n]) : '?';
	CopyMem(description + n, UNWRITTEN, sizeof(UNWRITTEN));
	vorn::pool_ptr<UINT8> held;
	UINTN held_size = 0;
	if (EFI_ERROR(get_variable(name, &held, &held_size, guid)))
		held_size = 0;
	// The firmware takes no null address, not even for no bytes. The event's own result
	// is not the mirror's: the warning is on the console whatever the TPM answers.
	const void *hashed = held ? static_cast<const void *>(held.get()) : description;
	(void)tpm_log_event(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(hashed), held_size, MOK_PCR, description);
}

// A mirror write's status, noted when the store refused it.
EFI_STATUS noted(const CHAR16 *name, const EFI_GUID &guid, EFI_STATUS status)
{
	if (EFI_ERROR(status))
		note_unwritten_mirror(name, guid, status);
	return status;
}

// The list the split is cutting: where its entries end and how large each is.
struct split_list {
	const UINT8 *header; // may be unaligned: fields are read with the load helpers
	UINTN end;           // offset in the full data just past the list
	UINT32 sig_size;
};

} // namespace

namespace {

void delete_piece_run(const CHAR16 *rtname, const EFI_GUID &guid, UINT64 from);

} // namespace

EFI_STATUS mirror_mok_db(const CHAR16 *name, const EFI_GUID *guid, const UINT8 *FullData, UINTN FullDataSize,
			 BOOLEAN only_first)
{
	UINT64 max_var_sz = 0;
	EFI_STATUS status = get_max_var_sz(&max_var_sz);
	if (EFI_ERROR(status) && status != EFI_UNSUPPORTED) {
		LogError(u"Could not get maximum variable size: %r", status);
		return status;
	}

	// The largest size the store reports is what one variable's name and data may take
	// together (the firmware keeps its record header out of it), so the name counts.
	const UINT64 whole_name_size = (static_cast<UINT64>(StrLen(name)) + 1) * sizeof(CHAR16);
	const bool fits = FullDataSize <= max_var_sz && whole_name_size <= max_var_sz - FullDataSize;
	if (fits || status == EFI_UNSUPPORTED) {
		if (!only_first)
			return EFI_SUCCESS;
		EFI_GUID vendor = *guid;
		return noted(name, *guid,
			     RT->SetVariable(const_cast<CHAR16 *>(name), &vendor, MIRROR_ATTRS, FullDataSize,
					     const_cast<UINT8 *>(FullData)));
	}

	// The full pass names its pieces "<name><i>"; the minimal pass writes `name` alone.
	vorn::pool_ptr<CHAR16> namen;
	UINTN namen_sz = 0;
	if (!only_first) {
		namen_sz = (StrLen(name) + PIECE_DIGITS + 1) * sizeof(CHAR16);
		namen.reset(static_cast<CHAR16 *>(AllocateZeroPool(namen_sz)));
		if (!namen) {
			LogError(u"Could not allocate %lu bytes", static_cast<UINT64>(namen_sz));
			return EFI_OUT_OF_RESOURCES;
		}
	}

	UINTN pos = 0;
	split_list list{};
	bool in_list = false;
	UINT64 i = 0;
	bool wrote = false;
	EFI_STATUS first_failure = EFI_SUCCESS;
	status = EFI_SUCCESS;

	// Every entry is mirrored, up to the last one: the walk ends only at the end of the
	// data, or at a list that cannot be read (its header does not fit, or its size is 0,
	// smaller than its header or larger than what is left).
	while (pos < FullDataSize) {
		if (!in_list || pos >= list.end) {
			UINTN left = 0;
			if (!vorn::checked_sub(FullDataSize, pos, &left) || left < ESL_HEADER_SIZE)
				break;
			const UINT8 *h = FullData + pos;
			UINT32 list_size = vorn::load_le32(h + offsetof(EFI_SIGNATURE_LIST, SignatureListSize));
			UINT32 sig_size = vorn::load_le32(h + offsetof(EFI_SIGNATURE_LIST, SignatureSize));
			if (list_size == 0 || sig_size == 0 || list_size < ESL_HEADER_SIZE || list_size > left)
				break;
			list = {.header = h, .end = pos + list_size, .sig_size = sig_size};
			in_list = true;
			// The entries are taken to begin right after the list header.
			pos += ESL_HEADER_SIZE;
		}

		const CHAR16 *var_name = name;
		if (!only_first) {
			mirror_piece_name(namen.get(), namen_sz, name, i);
			var_name = namen.get();
		}

		status = get_max_var_sz(&max_var_sz);
		if (EFI_ERROR(status)) {
			LogError(u"Could not get maximum variable size: %r", status);
			return status;
		}

		UINT64 name_size = (static_cast<UINT64>(StrLen(var_name)) + 1) * sizeof(CHAR16);
		UINT64 room = 0;
		if (!vorn::checked_sub<UINT64>(max_var_sz, name_size, &room))
			room = 0;
		UINTN howmany = 0;
		if (room > ESL_HEADER_SIZE) {
			UINT64 in_list_left = (list.end - pos) / list.sig_size;
			UINT64 fit = (room - ESL_HEADER_SIZE) / list.sig_size;
			howmany = static_cast<UINTN>(in_list_left < fit ? in_list_left : fit);
		}
		if (howmany == 0) {
			// No entry of this list fits one variable: the list is passed over.
			pos = list.end;
			continue;
		}
		UINTN piece_size = howmany * list.sig_size;

		if (!only_first && i == 0) {
			// The minimal pass wrote this piece as `name` itself.
			pos += piece_size;
			i = 1;
			continue;
		}

		EFI_STATUS written = mirror_one_esl(var_name, guid, list.header, FullData + pos, howmany, list.sig_size);
		if (EFI_ERROR(written) && !only_first && del_variable(var_name, *guid) == EFI_SUCCESS) {
			// A variable left under the piece's name (one the stale-piece pass did not
			// find, when its walk of the store ended early) is replaced by this piece.
			written = mirror_one_esl(var_name, guid, list.header, FullData + pos, howmany, list.sig_size);
		}
		if (EFI_ERROR(written)) {
			LogError(u"Could not mirror mok variable \"%s\": %r\n", var_name, written);
			report_error(u"Failed to set %s: %r\n", name, written);
			note_unwritten_mirror(var_name, *guid, written);
			if (only_first)
				return written;
			// The later pieces are still written: a piece name the store refuses (one
			// held by a variable it will not delete) must not hide the entries after it.
			if (!EFI_ERROR(first_failure))
				first_failure = written;
		}
		pos += piece_size;
		wrote = true;
		if (only_first)
			break;
		i++;
	}

	if (only_first && !wrote)
		status = noted(name, *guid, write_placeholder(name, guid));
	// A reader of the pieces goes on from the last piece to the next name that is missing: the
	// pieces there (left when the stale-piece pass could not walk the whole store) are
	// deleted, so that what the operating system reads is this split alone.
	if (!only_first && i != 0)
		delete_piece_run(name, *guid, i);
	if (EFI_ERROR(first_failure))
		return first_failure;
	return status;
}

namespace {

// The longest name a continuation piece can have: the mirror's name, up to 20 decimal
// digits of a 64-bit piece number, and the terminator.
constexpr UINTN PIECE_NAME_CHARS = 64;
// The longest variable name the walk over the store reads; a longer one cannot be a
// piece, but the walk must read it to go on past it.
constexpr UINTN LONGEST_WALKED_NAME = 64 * 1024;
// Where the probe of pieces by number gives up on a firmware that answers for every
// name: far more pieces than any store holds (the walk over names stops at four times
// as many variables).
constexpr UINT64 MOST_PIECES_PROBED = 65536;


// Whether `name` is "<rtname><n>" with n a decimal number from 1 up, written without
// leading zeros: a name the split writes and the operating system reads.
bool is_piece_name(const CHAR16 *name, const CHAR16 *rtname)
{
	UINTN n = StrLen(rtname);
	if (StrnCmp(name, rtname, n) != 0)
		return false;
	const CHAR16 *digit = name + n;
	if (*digit < u'1' || *digit > u'9')
		return false;
	UINTN digits = 0;
	for (; *digit; digit++)
		if (*digit < u'0' || *digit > u'9' || ++digits > 20)
			return false;
	return true;
}

// The continuation pieces of `rtname` found in the store, as fixed-size name slots.
class piece_names {
public:
	UINTN count() const { return count_; }
	const CHAR16 *at(UINTN i) const { return slots_.get() + i * PIECE_NAME_CHARS; }

	bool add(const CHAR16 *name)
	{
		UINTN old_size = 0, new_size = 0;
		if (!vorn::checked_mul<UINTN>(count_, PIECE_NAME_CHARS * sizeof(CHAR16), &old_size) ||
		    !vorn::checked_add<UINTN>(old_size, PIECE_NAME_CHARS * sizeof(CHAR16), &new_size) ||
		    !slots_.grow(old_size, new_size))
			return false;
		StrnCpy(slots_.get() + count_ * PIECE_NAME_CHARS, name, PIECE_NAME_CHARS - 1);
		count_++;
		return true;
	}

private:
	vorn::pool_ptr<CHAR16> slots_;
	UINTN count_ = 0;
};

// Whether the minimal pass deletes the continuation pieces of this entry's mirror.
bool drops_stale_pieces(const mok_state_variable &v)
{
	return v.rtname && (v.flags & MOKVAR_KEY_LIST) && (v.flags & MOKVAR_DELETE_MIRROR_FIRST);
}

// The continuation pieces found in the store for each entry of the key-state table
// whose mirror is rebuilt from scratch (drops_stale_pieces), by one walk of the store:
// a walk costs one firmware call per variable in the store, so the import makes it once
// for all of them, before the first piece is deleted. An entry whose list could not
// take a name (our own shortage) collects no more, as a walk of its own would have
// ended there.
struct stale_pieces {
	piece_names found[n_mok_state_variables];
	bool collecting[n_mok_state_variables] = {};
};

// Walks every variable name in the store once and collects, for each of the `count`
// entries of `table` (at most n_mok_state_variables) that drops_stale_pieces, the
// continuation pieces of its mirror under its GUID, wherever the gaps between them lie. The walk ends early when the store cannot
// be walked further (an error, a name longer than any we read, our own shortage):
// what was found by then is still returned.
void find_pieces(const mok_state_variable *table, UINTN count, stale_pieces *pieces)
{
	for (UINTN i = 0; i < count; i++)
		pieces->collecting[i] = drops_stale_pieces(table[i]);
	UINTN capacity = PIECE_NAME_CHARS * sizeof(CHAR16);
	vorn::pool_ptr<CHAR16> name(static_cast<CHAR16 *>(AllocateZeroPool(capacity)));
	if (!name)
		return;
	EFI_GUID at_guid = {};
	// Bounded too, against a firmware whose walk never ends.
	for (UINT64 walked = 0; walked < MOST_PIECES_PROBED * 4; walked++) {
		UINTN size = capacity;
		EFI_STATUS status = RT->GetNextVariableName(&size, name.get(), &at_guid);
		if (status == EFI_BUFFER_TOO_SMALL) {
			if (size <= capacity || size > LONGEST_WALKED_NAME || !name.grow(capacity, size))
				return;
			capacity = size;
			status = RT->GetNextVariableName(&size, name.get(), &at_guid);
		}
		if (EFI_ERROR(status))
			return;
		// The firmware's answer need not be terminated within the buffer.
		if (size < sizeof(CHAR16) || size > capacity || name.get()[size / sizeof(CHAR16) - 1] != 0)
			return;
		if (StrLen(name.get()) >= PIECE_NAME_CHARS)
			continue;
		for (UINTN i = 0; i < count; i++) {
			if (!pieces->collecting[i] || std::memcmp(&at_guid, table[i].vendor_guid, sizeof(at_guid)) != 0 ||
			    !is_piece_name(name.get(), W(table[i].rtname)))
				continue;
			if (!pieces->found[i].add(name.get()))
				pieces->collecting[i] = false;
		}
	}
}

// The pieces the running import found for the entries of mok_st's table; null outside
// an import (an entry mirrored on its own walks the store for itself).
const stale_pieces *import_pieces = nullptr;

// Deletes the continuation variables "<rtname>1", "<rtname>2", ... left from an
// earlier start, or planted, whatever gaps lie between them: only this boot's split
// may be read as the mirror's pieces. The names are collected first, so that the
// store does not change under its own walk.
void delete_stale_pieces(const mok_state_variable *v)
{
	const piece_names *found = nullptr;
	stale_pieces own;
	const mok_state_variable *table = mok_st.mok_state_variables;
	if (import_pieces && v >= table && v < table + n_mok_state_variables) {
		found = &import_pieces->found[v - table];
	} else {
		find_pieces(v, 1, &own);
		found = &own.found[0];
	}
	for (UINTN i = 0; i < found->count(); i++) {
		EFI_STATUS status = del_variable(found->at(i), *v->vendor_guid);
		dprint(u"deleting stale \"%s\" => %r\n", found->at(i), status);
	}
	// Should the walk have ended early (our own shortage, a firmware that cannot walk
	// on), the pieces from 1 up are deleted as well, up to the first one that is not
	// there: a reader of the pieces stops there (the full pass deletes the run
	// after its own last piece in the same way).
	delete_piece_run(W(v->rtname), *v->vendor_guid, 1);
}

// Deletes the pieces "<rtname><from>", "<rtname><from + 1>", ... up to the first one
// that is not there. A piece the store refuses to delete does not end this.
void delete_piece_run(const CHAR16 *rtname, const EFI_GUID &guid, UINT64 from)
{
	CHAR16 piece[PIECE_NAME_CHARS];
	for (UINT64 i = from; i <= MOST_PIECES_PROBED; i++) {
		mirror_piece_name(piece, sizeof(piece), rtname, i);
		UINTN size = 0;
		EFI_GUID probe = guid;
		if (RT->GetVariable(piece, &probe, nullptr, &size, nullptr) == EFI_NOT_FOUND)
			return;
		EFI_STATUS status = del_variable(piece, guid);
		dprint(u"deleting stale \"%s\" => %r\n", piece, status);
	}
}

bool add_size(UINTN *total, UINTN more) { return vorn::checked_add<UINTN>(*total, more, total); }

} // namespace

EFI_STATUS mirror_one_mok_variable(mok_state_variable *v, BOOLEAN only_first)
{
	// Data assembled by an earlier pass already holds the built-in and add-on lists.
	const bool key_list = v->flags & MOKVAR_KEY_LIST;
	const bool add_lists = key_list && !v->assembled;
	mok_extras addend_category = v->categorize ? v->categorize(v) : EXTRA_NONE;
	const bool add_builtin = add_lists && addend_category == EXTRA_LISTS && v->builtin_list &&
				 v->builtin_list_size && mok_st.*v->builtin_list;
	const bool add_user = add_lists && v->user_cert_ref && v->user_cert_size_ref && mok_st.*v->user_cert_ref;

	UINTN FullDataSize = 0;
	bool sized = true;
	if (add_builtin)
		sized = sized && add_size(&FullDataSize, mok_st.*v->builtin_list_size);
	if (add_user)
		sized = sized && add_size(&FullDataSize, mok_st.*v->user_cert_size_ref);
	sized = sized && add_size(&FullDataSize, v->data_size);

	UINT8 *FullData = nullptr;
	UINTN alloc = 0;
	if (sized && FullDataSize == v->data_size && FullDataSize != 0) {
		// Nothing to add: the entry's own buffer is the full data.
		FullData = v->data;
		v->data = nullptr;
		v->data_size = 0;
	} else if (FullDataSize != 0 || !sized) {
		// The smallest whole number of pages above the data and one list header.
		if (sized && (!add_size(&alloc, FullDataSize) || !add_size(&alloc, ESL_HEADER_SIZE + 1) ||
			      !vorn::checked_align_up<UINTN>(alloc, PAGE_SIZE, &alloc)))
			sized = false;
		if (sized)
			FullData = static_cast<UINT8 *>(AllocateZeroPool(alloc));
		if (!FullData) {
			report_error(u"Failed to allocate %lu bytes for %s\n", static_cast<UINT64>(FullDataSize),
				     W(v->name));
			return EFI_OUT_OF_RESOURCES;
		}
		UINTN at = 0;
		if (add_builtin && mok_st.*v->builtin_list_size) {
			CopyMem(FullData + at, mok_st.*v->builtin_list, mok_st.*v->builtin_list_size);
			at += mok_st.*v->builtin_list_size;
		}
		if (add_user && mok_st.*v->user_cert_size_ref) {
			CopyMem(FullData + at, mok_st.*v->user_cert_ref, mok_st.*v->user_cert_size_ref);
			at += mok_st.*v->user_cert_size_ref;
		}
		if (v->data && v->data_size)
			CopyMem(FullData + at, v->data, v->data_size);
	}

	if (key_list && FullDataSize == 0) {
		size_t placeholder_size = 0;
		vorn::pool_ptr<UINT8> placeholder;
		EFI_STATUS status =
			variable_create_esl_with_one_signature(null_sha256, sizeof(null_sha256), &EFI_CERT_SHA256_GUID,
							       &VORN_LOCK_GUID, &placeholder, &placeholder_size);
		if (EFI_ERROR(status)) {
			report_error(u"Failed to allocate %lu bytes for %s\n", static_cast<UINT64>(FullDataSize),
				     W(v->name));
			return status;
		}
		// Nothing was assembled (the size is 0), so FullData held nothing to release.
		FullData = placeholder.release();
		FullDataSize = placeholder_size;
	}

	EFI_STATUS write_status = EFI_SUCCESS;
	if (FullDataSize) {
		if (key_list) {
			write_status = mirror_mok_db(W(v->rtname), v->vendor_guid, FullData, FullDataSize, only_first);
		} else if (only_first) {
			EFI_GUID vendor = *v->vendor_guid;
			write_status = noted(W(v->rtname), vendor,
					     RT->SetVariable(W(v->rtname), &vendor, MIRROR_ATTRS, FullDataSize, FullData));
		}
	}

	// Measured once, in the first pass, whatever the write's result.
	// Both events are made when both are asked for; the first failure is the result.
	EFI_STATUS measure_status = EFI_SUCCESS;
	if (only_first && FullDataSize) {
		if (v->flags & MOKVAR_MEASURE)
			measure_status = tpm_measure_variable(W(v->name), *v->vendor_guid, FullDataSize, FullData);
		if (v->flags & MOKVAR_LOG) {
			EFI_STATUS status = tpm_log_event(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(FullData),
							  FullDataSize, static_cast<UINT8>(v->pcr), v->name_ascii);
			if (!EFI_ERROR(measure_status))
				measure_status = status;
		}
	}

	// The entry keeps what was assembled, also after a failed write or measurement: the
	// state globals and the configuration table do not depend on the TPM or the store.
	if (v->data && v->data != FullData)
		FreePool(v->data);
	v->data = FullData;
	v->data_size = FullDataSize;
	v->assembled = true;

	if (EFI_ERROR(write_status))
		report_error(u"Could not create %s: %r\n", W(v->rtname), write_status);
	return measure_status;
}

EFI_STATUS maybe_mirror_one_mok_variable(mok_state_variable *v, EFI_STATUS ret, BOOLEAN only_first)
{
	if (!v->rtname)
		return ret;

	if (only_first && (v->flags & MOKVAR_DELETE_MIRROR_FIRST)) {
		EFI_STATUS status = del_variable(W(v->rtname), *v->vendor_guid);
		dprint(u"LibDeleteVariable(\"%s\",...) => %r\n", W(v->rtname), status);
		if (v->flags & MOKVAR_KEY_LIST)
			delete_stale_pieces(v);
	}

	EFI_STATUS status = mirror_one_mok_variable(v, only_first);
	if (EFI_ERROR(status)) {
		ret = status;
		report_error(u"Could not create %s: %r\n", W(v->rtname), status);
	}
	return ret;
}

// ---- Import ---------------------------------------------------------------------------

EFI_STATUS import_one_mok_state(mok_state_variable *v, BOOLEAN only_first)
{
	EFI_STATUS ret = EFI_SUCCESS;
	bool delete_it = false;

	dprint(u"importing mok state for \"%s\"\n", W(v->name));

	if (!v->data && !v->data_size) {
		v->assembled = false;
		UINT32 attrs = 0;
		vorn::pool_ptr<UINT8> data;
		EFI_STATUS status = get_variable_attr(W(v->name), &data, &v->data_size, *v->vendor_guid, &attrs);
		// Kept by the entry for the whole boot.
		v->data = data.release();
		if (status == EFI_NOT_FOUND) {
			v->data = nullptr;
			v->data_size = 0;
			if (v->flags & MOKVAR_INVERTED) {
				v->data = static_cast<UINT8 *>(AllocateZeroPool(4));
				if (!v->data) {
					report_error(u"Out of memory\n");
					return EFI_OUT_OF_RESOURCES;
				}
				v->data[0] = 1;
				v->data_size = 1;
			}
		} else if (status == EFI_OUT_OF_RESOURCES) {
			// Our own shortage says nothing about the variable: it is kept, and the
			// entry fails instead of losing the machine owner's keys. Its old mirror
			// is still replaced below.
			report_error(u"Could not verify %s: %r\n", W(v->name), status);
			v->data = nullptr;
			v->data_size = 0;
			ret = status;
		} else if (EFI_ERROR(status)) {
			report_error(u"Could not verify %s: %r\n", W(v->name), status);
			v->data = nullptr;
			v->data_size = 0;
			delete_it = true;
		} else {
			if (!(attrs & v->required_attrs)) {
				report_error(u"Variable %s is missing attributes:\n", W(v->name));
				report_error(u"  0x%08x should have 0x%08x set.\n", attrs, v->required_attrs);
				delete_it = true;
			}
			if (attrs & v->forbidden_attrs) {
				report_error(u"Variable %s has incorrect attribute:\n", W(v->name));
				report_error(u"  0x%08x should not have 0x%08x set.\n", attrs, v->forbidden_attrs);
				delete_it = true;
			}
			if (v->flags & MOKVAR_INVERTED) {
				FreePool(v->data);
				v->data = nullptr;
				v->data_size = 0;
			}
		}
	}

	if (delete_it) {
		report_error(u"Deleting bad variable %s\n", W(v->name));
		EFI_STATUS status = del_variable(W(v->name), *v->vendor_guid);
		// A variable the store will not delete (a time-authenticated one, which an
		// operating system can create under any name) is reported and left: its data
		// is dropped here, so nothing of it is in force, and stopping the machine for
		// it would stop every later boot too.
		if (EFI_ERROR(status))
			report_error(u"Failed to erase %s\n", W(v->name));
		if (v->data)
			FreePool(v->data);
		v->data = nullptr;
		v->data_size = 0;
	}

	ret = maybe_mirror_one_mok_variable(v, ret, only_first);

	if (v->data && v->data_size == 1 && v->state)
		mok_st.*v->state = v->data[0];

	dprint(u"returning %r\n", ret);
	return ret;
}

namespace {

mok_state_variable *find_entry(const char16_t *name)
{
	for (mok_state_variable *v = mok_st.mok_state_variables; v->name; v++)
		if (StrCmp(W(v->name), W(name)) == 0)
			return v;
	return nullptr;
}

// Reads an entry's variable as the import keeps it. EFI_NOT_FOUND when it is absent or
// when the import would delete it (unreadable, attributes against the entry's rules):
// such a variable puts nothing in force. Our own shortage is EFI_OUT_OF_RESOURCES.
EFI_STATUS read_kept_variable(const mok_state_variable &v, vorn::pool_ptr<UINT8> *data, UINTN *size)
{
	UINT32 attrs = 0;
	EFI_STATUS status = get_variable_attr(W(v.name), data, size, *v.vendor_guid, &attrs);
	if (status == EFI_OUT_OF_RESOURCES)
		return status;
	if (EFI_ERROR(status) || !(attrs & v.required_attrs) || (attrs & v.forbidden_attrs)) {
		data->reset();
		*size = 0;
		return EFI_NOT_FOUND;
	}
	return EFI_SUCCESS;
}

} // namespace

EFI_STATUS import_mok_early_state()
{
	if (mok_state_variable *v = find_entry(u"MokDBState")) {
		vorn::pool_ptr<UINT8> data;
		UINTN size = 0;
		if (read_kept_variable(*v, &data, &size) == EFI_SUCCESS && size == 1)
			mok_st.ignore_db = data.get()[0];
	}
	// The import finds the data in the entry and mirrors it instead of reading the
	// variable again.
	mok_state_variable *v = find_entry(u"MokListX");
	if (!v || v->data || v->data_size)
		return EFI_SUCCESS;
	vorn::pool_ptr<UINT8> data;
	UINTN size = 0;
	EFI_STATUS status = read_kept_variable(*v, &data, &size);
	if (status == EFI_OUT_OF_RESOURCES)
		return status;
	if (status == EFI_SUCCESS) {
		v->data = data.release();
		v->data_size = size;
		v->assembled = false;
	}
	return EFI_SUCCESS;
}

mok_imported_data imported_mok_data(const char16_t *name)
{
	const mok_state_variable *v = find_entry(name);
	if (!v || !v->data)
		return {};
	return {v->data, v->data_size};
}

BOOLEAN check_var(const CHAR16 *name)
{
	UINT8 data[4];
	UINTN size = sizeof(data);
	EFI_GUID guid = VORN_LOCK_GUID;
	EFI_STATUS status = RT->GetVariable(const_cast<CHAR16 *>(name), &guid, nullptr, &size, data);
	return status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL;
}

EFI_STATUS check_mok_request(EFI_HANDLE image_handle, image_starter start)
{
	for (const char16_t *request : mok_requests) {
		if (!check_var(W(request)))
			continue;
		EFI_STATUS status = start(image_handle, W(KEYWARDEN));
		if (EFI_ERROR(status)) {
			report_error(u"Failed to start KeyWarden: %r\n", status);
			return status;
		}
		return EFI_SUCCESS;
	}
	return EFI_SUCCESS;
}

namespace {

// Publishes every entry that holds data as one block of runtime memory: per entry a
// 256-byte name and a little-endian u64 size, then the data; a zero header ends it.
// The block is never freed: it is there for the operating system.
void install_mok_config_table(UINTN config_sz)
{
	UINTN total = 0;
	UINTN pages = 0;
	if (!vorn::checked_add<UINTN>(config_sz, MOK_CONFIG_HEADER_SIZE, &total) ||
	    !vorn::checked_align_up<UINTN>(total, PAGE_SIZE, &total)) {
		console_print(W(u"Allocating %lu pages for mok config table failed: %r\n"), static_cast<UINT64>(0),
			      EFI_OUT_OF_RESOURCES);
		return;
	}
	pages = total / PAGE_SIZE;

	EFI_PHYSICAL_ADDRESS address = 0;
	EFI_STATUS status = BS->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, pages, &address);
	if (EFI_ERROR(status) || address == 0) {
		console_print(W(u"Allocating %lu pages for mok config table failed: %r\n"), static_cast<UINT64>(pages),
			      status);
		return;
	}
	auto *table = reinterpret_cast<UINT8 *>(address);
	ZeroMem(table, pages * PAGE_SIZE);

	UINT8 *p = table;
	for (UINTN i = 0; mok_st.mok_state_variables[i].name; i++) {
		const mok_state_variable *v = &mok_st.mok_state_variables[i];
		if (!v->data || !v->data_size)
			continue;
		UINT8 header[MOK_CONFIG_HEADER_SIZE] = {};
		// At most 255 characters of the name: byte 255 stays zero.
		for (UINTN c = 0; c < MOK_CONFIG_NAME_SIZE - 1 && v->rtname_ascii[c]; c++)
			header[c] = static_cast<UINT8>(v->rtname_ascii[c]);
		vorn::store_le64(header + MOK_CONFIG_NAME_SIZE, v->data_size);
		CopyMem(p, header, sizeof(header));
		p += sizeof(header);
		CopyMem(p, v->data, v->data_size);
		p += v->data_size;
	}
	// The closing header is already zero.

	EFI_GUID guid = MOK_VARIABLE_STORE;
	status = BS->InstallConfigurationTable(&guid, table);
	if (EFI_ERROR(status))
		console_print(W(u"Couldn't install MoK configuration table\n"));
}

} // namespace

EFI_STATUS import_mok_state(EFI_HANDLE image_handle, image_starter start)
{
	EFI_STATUS ret = EFI_SUCCESS;

	mok_st.user_insecure_mode = 0;
	mok_st.ignore_db = 0;
	mok_st.trust_mok_list = 0;

	dprint(u"importing minimal mok state variables\n");
	// One walk of the store finds the stale pieces of every mirror the first pass
	// rebuilds; it is made before that pass deletes any of them.
	stale_pieces pieces;
	UINTN entries = 0;
	while (entries < n_mok_state_variables && mok_st.mok_state_variables[entries].name)
		entries++;
	find_pieces(mok_st.mok_state_variables, entries, &pieces);
	import_pieces = &pieces;
	UINTN config_sz = 0;
	bool config_fits = true;
	for (UINTN i = 0; mok_st.mok_state_variables[i].name; i++) {
		mok_state_variable *v = &mok_st.mok_state_variables[i];
		EFI_STATUS status = import_one_mok_state(v, TRUE);
		if (EFI_ERROR(status))
			ret = status;
		if (v->data && v->data_size) {
			config_fits = config_fits && add_size(&config_sz, v->data_size) &&
				      add_size(&config_sz, MOK_CONFIG_HEADER_SIZE);
		}
	}

	import_pieces = nullptr;

	if (config_sz && config_fits)
		install_mok_config_table(config_sz);

	dprint(u"importing full mok state variables\n");
	for (UINTN i = 0; mok_st.mok_state_variables[i].name; i++)
		(void)import_one_mok_state(&mok_st.mok_state_variables[i], FALSE);

	dprint(u"checking mok request\n");
	// A request KeyWarden could not act on (it is missing, refused or failed) stays in
	// the store for a later boot; check_mok_request reported it, and this boot goes on
	// with the state imported above.
	EFI_STATUS efi_status = check_mok_request(image_handle, start);
	dprint(u"mok returned %r\n", efi_status);
	return ret;
}
