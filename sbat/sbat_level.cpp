// SPDX-License-Identifier: BSD-2-Clause
// The SbatLevel variable and its one-shot update policy (SbatPolicy).

#include "sbat/sbat_level.h"

#include "lib/console.h"
#include "lib/errlog.h"
#include "lib/variables.h"
#include "sbat/sbat.h"
#include "base/pool.h"
#include "base/safe_math.h"
#include "base/vorn_lock.h"

extern "C" char _sbat[];
extern "C" char _esbat[];

namespace {

constexpr UINT32 SBAT_VAR_ATTRS = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

size_t text_length(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

// Byte order comparison of `n` bytes where a byte past a text's end counts as 0, so
// neither side is ever read beyond what it holds.
int compare_bounded(const char *a, const char *a_end, const char *b, const char *b_end, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		auto ca = static_cast<unsigned char>(a + i < a_end ? a[i] : 0);
		auto cb = static_cast<unsigned char>(b + i < b_end ? b[i] : 0);
		if (ca != cb)
			return ca < cb ? -1 : 1;
	}
	return 0;
}

// The text between the first and the second comma of a level's first record.
void generation_field(const char *text, size_t limit, const char **start, size_t *len)
{
	*start = nth_sbat_field(text, limit, 1);
	const char *end = nth_sbat_field(text, limit, 2);
	// nth_sbat_field points just past the second comma, or at the text's end.
	if (end > *start && end[-1] == ',')
		end--;
	*len = static_cast<size_t>(end - *start);
}

// Writes the level text and reads it back. A level stored with the attributes this
// system writes is replaced by a single SetVariable: the firmware's fault-tolerant store
// carries it out whole or not at all, so a power cut leaves the old level or the new
// one. The firmware takes no write with other attributes than a variable has, so only
// a level stored with others is deleted first.
EFI_STATUS store_sbat_level(const char *candidate, size_t length, bool stored, UINTN sbatsize, UINT32 attributes)
{
	EFI_STATUS status;
	if (stored && attributes != SBAT_VAR_ATTRS) {
		dprint(u"%s variable is %d bytes, attributes are 0x%08x\n", W(u"SbatLevel"), static_cast<int>(sbatsize),
		       attributes);
		dprint(u"Deleting %s variable.\n", W(u"SbatLevel"));
		UINT8 empty = 0;
		status = set_variable(W(u"SbatLevel"), VORN_LOCK_GUID, attributes, 0, &empty);
		if (EFI_ERROR(status)) {
			dprint(u"%s variable delete failed %r\n", W(u"SbatLevel"), status);
			return status;
		}
	}

	status = set_variable(W(u"SbatLevel"), VORN_LOCK_GUID, SBAT_VAR_ATTRS, length, const_cast<char *>(candidate));
	if (EFI_ERROR(status)) {
		dprint(u"%s variable writing failed %r\n", W(u"SbatLevel"), status);
		return status;
	}

	vorn::pool_ptr<UINT8> written;
	UINTN written_size = 0;
	status = get_variable(W(u"SbatLevel"), &written, &written_size, VORN_LOCK_GUID);
	if (EFI_ERROR(status)) {
		dprint(u"%s read failed %r\n", W(u"SbatLevel"), status);
		return status;
	}
	if (written_size != length || CompareMem(written.get(), const_cast<char *>(candidate), length) != 0) {
		dprint(u"new sbatsize is %d, expected %d\n", static_cast<int>(written_size), static_cast<int>(length));
		return EFI_INVALID_PARAMETER;
	}
	return EFI_SUCCESS;
}

// Puts a level the store did not take in force for the rest of the boot: the checks
// use its list, and later updates and the runtime mirror use its text. Without the
// memory to do so, the level in force stays the one it was.
void hold_unsaved_level(const char *candidate, size_t length, sbat_var_owner *parsed, bool is_parsed)
{
	if (!is_parsed && EFI_ERROR(parse_sbat_var(&parsed->list, candidate)))
		return;
	UINTN size = 0;
	if (!vorn::checked_add<UINTN>(length, 1, &size))
		return;
	auto *copy = static_cast<char *>(AllocatePool(size));
	if (!copy)
		return;
	CopyMem(copy, const_cast<char *>(candidate), size);
	if (sbat_level_st.unsaved_level)
		FreePool(sbat_level_st.unsaved_level);
	sbat_level_st.unsaved_level = copy;
	move_sbat_var(&parsed->list, &sbat_st.sbat_var);
	dprint(u"%s not stored, in force for this boot\n", W(u"SbatLevel"));
}

} // namespace

const char *sbat_var_builtin_automatic()
{
	return reinterpret_cast<const char *>(&sbat_var_payload_header) + sbat_var_payload_header.previous;
}

const char *sbat_var_builtin_latest()
{
	return reinterpret_cast<const char *>(&sbat_var_payload_header) + sbat_var_payload_header.latest;
}

const char *nth_sbat_field(const char *str, size_t limit, int n)
{
	size_t i = 0;
	for (; n > 0 && i < limit && str[i] != '\0'; i++)
		if (str[i] == ',')
			n--;
	return str + i;
}

bool preserve_sbat_uefi_variable(const UINT8 *sbat, UINTN sbatsize, UINT32 attributes, const char *sbat_var)
{
	if ((attributes & ~static_cast<UINT32>(EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)) != SBAT_VAR_ATTRS)
		return false;

	const auto *current = reinterpret_cast<const char *>(sbat);
	constexpr size_t base_len = sizeof(SBAT_VAR_ORIGINAL) - 1;
	if (sbatsize < base_len || CompareMem(const_cast<char *>(current), const_cast<char *>("sbat,"), 5) != 0)
		return false;

	size_t candidate_limit = text_length(sbat_var) + 1;
	const char *cur_gen = nullptr, *new_gen = nullptr;
	size_t cur_len = 0, new_len = 0;
	generation_field(current, sbatsize, &cur_gen, &cur_len);
	generation_field(sbat_var, candidate_limit, &new_gen, &new_len);
	if (cur_len > new_len)
		return true;
	if (cur_len == new_len &&
	    compare_bounded(cur_gen, current + sbatsize, new_gen, sbat_var + candidate_limit, cur_len) > 0)
		return true;

	const char *cur_date = nth_sbat_field(current, sbatsize, 2);
	const char *new_date = nth_sbat_field(sbat_var, candidate_limit, 2);
	return compare_bounded(cur_date, current + sbatsize, new_date, sbat_var + candidate_limit, 10) >= 0;
}

bool take_one_shot_policy(const CHAR16 *name, const CHAR16 *reset_failed, UINT8 *policy)
{
	vorn::pool_ptr<UINT8> data;
	UINTN size = 0;
	if (EFI_ERROR(get_variable(name, &data, &size, VORN_LOCK_GUID)))
		return false;
	// get_variable leaves zero bytes after the data: an empty one reads as 0.
	*policy = data.get()[0];
	EFI_STATUS status = del_variable(name, VORN_LOCK_GUID);
	if (EFI_ERROR(status))
		report_error(u"%s: %r\n", reset_failed, status);
	return true;
}

EFI_STATUS set_sbat_uefi_variable(const char *sbat_var_automatic, const char *sbat_var_latest, BOOLEAN (*secure_mode)())
{
	const char *candidate = nullptr;
	bool reset_sbat = false;
	bool policy_known = sbat_level_st.sbat_policy != POLICY_NOTREAD;

	if (!policy_known) {
		policy_known = take_one_shot_policy(W(u"SbatPolicy"), W(u"Could not reset SBAT Policy"),
						    &sbat_level_st.sbat_policy);
		if (!policy_known)
			dprint(u"Default sbat policy: automatic\n");
	}

	if (policy_known) {
		switch (sbat_level_st.sbat_policy) {
		case POLICY_LATEST:
			dprint(u"Custom sbat policy: latest\n");
			candidate = sbat_var_latest;
			break;
		case POLICY_AUTOMATIC:
			dprint(u"Custom sbat policy: automatic\n");
			candidate = sbat_var_automatic;
			break;
		case POLICY_RESET:
			if (secure_mode()) {
				console_print(W(u"Cannot reset SBAT policy: Secure Boot is enabled.\n"));
				candidate = sbat_var_automatic;
			} else {
				dprint(u"Custom SBAT policy: reset OK\n");
				candidate = SBAT_VAR_ORIGINAL;
				reset_sbat = true;
			}
			break;
		default:
			// The placeholder is part of the message as users have always seen it.
			console_error(W(u"SBAT policy state %llu is invalid"), EFI_INVALID_PARAMETER);
			break;
		}
	}

	if (!candidate) {
		if (secure_mode()) {
			candidate = sbat_var_automatic;
		} else {
			candidate = SBAT_VAR_ORIGINAL;
			reset_sbat = true;
		}
	}

	vorn::pool_ptr<UINT8> sbat;
	UINTN sbatsize = 0;
	UINT32 attributes = 0;
	EFI_STATUS status = get_variable_attr(W(u"SbatLevel"), &sbat, &sbatsize, VORN_LOCK_GUID, &attributes);
	const bool stored = !EFI_ERROR(status);
	if (!stored)
		dprint(u"SBAT read failed %r\n", status);
	// Our own shortage says nothing about the stored level: it may be newer than the
	// candidate, so nothing is written over it.
	if (status == EFI_OUT_OF_RESOURCES)
		return status;

	// The candidate is weighed against the level in force: a level the store refused
	// earlier in this boot when there is one, else the stored level.
	const UINT8 *current = stored ? sbat.get() : nullptr;
	UINTN current_size = sbatsize;
	UINT32 current_attributes = attributes;
	if (sbat_level_st.unsaved_level) {
		current = reinterpret_cast<const UINT8 *>(sbat_level_st.unsaved_level);
		current_size = text_length(sbat_level_st.unsaved_level);
		current_attributes = SBAT_VAR_ATTRS;
	}

	sbat_var_owner candidate_level;
	bool candidate_parsed = false;
	if (current) {
		if (preserve_sbat_uefi_variable(current, current_size, current_attributes, candidate) && !reset_sbat) {
			dprint(u"preserving %s variable it is %d bytes, attributes are 0x%08x\n", W(u"SbatLevel"),
			       static_cast<int>(current_size), current_attributes);
			return EFI_SUCCESS;
		}

		dprint(u"vorn SBAT reparse before application\n");
		// The candidate is parsed beside the level in force, which stays whole until
		// the candidate is applied.
		status = parse_sbat_var(&candidate_level.list, candidate);
		if (EFI_ERROR(status)) {
			dprint(u"proposed SbatLevel failed to parse\n");
			return status;
		}
		candidate_parsed = true;

		status = verify_sbat_section(_sbat, static_cast<size_t>(_esbat - _sbat - 1), &candidate_level.list.entries);
		if (EFI_ERROR(status)) {
			console_countdown(W(u"New SbatLevel would self-revoke current vorn. Not applied"),
					  W(u"Press any key to continue"), 10);
			return status;
		}
	}

	size_t length = text_length(candidate);
	status = store_sbat_level(candidate, length, stored, sbatsize, attributes);
	if (EFI_ERROR(status)) {
		// Not stored, or not as asked: the store keeps what it had (or, after the
		// delete of a level with other attributes, nothing). The candidate has passed
		// the rules that let it replace the level in force, so it is in force for the
		// rest of the boot all the same, and the next boot writes it again. A reset
		// lowers the level on purpose and is not held.
		if (!reset_sbat)
			hold_unsaved_level(candidate, length, &candidate_level, candidate_parsed);
		return status;
	}
	dprint(u"%s variable initialization succeeded\n", W(u"SbatLevel"));
	if (sbat_level_st.unsaved_level) {
		FreePool(sbat_level_st.unsaved_level);
		sbat_level_st.unsaved_level = nullptr;
	}
	if (candidate_parsed)
		move_sbat_var(&candidate_level.list, &sbat_st.sbat_var);
	return EFI_SUCCESS;
}
