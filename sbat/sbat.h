// SPDX-License-Identifier: BSD-2-Clause
// SBAT: the revocation level and the checks of images' .sbat data against it.
#pragma once

#include "base/efi.h"
#include "base/image_context.h"
#include "base/list.h"
#include "base/pool.h"

#include <cstddef>

inline constexpr size_t SBAT_SECTION_COLUMNS = 6;
inline constexpr size_t SBAT_VAR_COLUMNS = 3;

// One record of a .sbat section text.
struct sbat_section_entry {
	const char *component;
	const char *generation;
	const char *vendor;
	const char *package;
	const char *version;
	const char *url;
};

// One record of an SbatLevel text; `date` is null on lines with two fields.
struct sbat_var_entry {
	const char *component;
	const char *generation;
	const char *date;
	list_t list;
};

// The entry array of a .sbat text: one pool allocation holding the array of pointers,
// the entries and copies of their strings, freed when its owner goes.
class sbat_section_entries : public vorn::pool_ptr<sbat_section_entry *> {
public:
	sbat_section_entry *operator[](size_t i) const { return get()[i]; }
};

// Parses a .sbat text of `section_size` bytes whose last byte is a NUL (the text is
// modified in place). On success *entriesp owns the array of *n_entries pointers, or
// is empty when the text has no records; on failure it is empty too.
EFI_STATUS parse_sbat_section(char *section_base, size_t section_size, size_t *n_entries, sbat_section_entries *entriesp);
// Releases an entry array before its owner goes, when both the count and the array
// are set.
void cleanup_sbat_section_entries(size_t n, sbat_section_entries *entries);

// A list of SbatLevel entries in text order and the one pool block that holds them
// and copies of their strings (null while the list is empty). The list owns its
// block: cleanup_sbat_var unlinks the entries and frees it. Plain data, so that the
// level in force (sbat_var) is a global without a constructor; a scope that parses a
// level of its own holds it in an sbat_var_owner.
struct sbat_var_list {
	list_t entries;
	sbat_var_entry *block;
};

// Parses an SbatLevel text of `datasize` bytes whose last byte is a NUL (modified in
// place). On success the entries the list held are released and the new ones linked
// into it in text order, in one block the list then owns; on failure the list is left
// as it was.
EFI_STATUS parse_sbat_var_data(sbat_var_list *entry_list, char *data, size_t datasize);

// Fills `entries` from the candidate level text, or from the SbatLevel variable when
// the candidate is null. Release the entries with cleanup_sbat_var.
EFI_STATUS parse_sbat_var(sbat_var_list *entries, const char *sbat_var_candidate);
// Unlinks every entry and frees the list's block; the list is left empty.
void cleanup_sbat_var(sbat_var_list *entries);
// Hands the entries of `from` and their block to `to`, whose own entries are released;
// `from` is left empty.
void move_sbat_var(sbat_var_list *from, sbat_var_list *to);

// A level list owned by a scope: released on every return unless handed on with
// move_sbat_var.
class sbat_var_owner {
public:
	sbat_var_list list;

	sbat_var_owner() : list{{&list.entries, &list.entries}, nullptr} {}
	sbat_var_owner(const sbat_var_owner &) = delete;
	sbat_var_owner &operator=(const sbat_var_owner &) = delete;
	~sbat_var_owner() { cleanup_sbat_var(&list); }
};

// Compares .sbat entries with a level: with the one in force (sbat_var), or with a
// given list. verify_single_entry sets *found when the two name the same component.
EFI_STATUS verify_single_entry(const sbat_section_entry *entry, const sbat_var_entry *sbat_var_entry, bool *found);
EFI_STATUS verify_sbat_helper(list_t *local_sbat_var, size_t n, sbat_section_entry **entries);
EFI_STATUS verify_sbat(size_t n, sbat_section_entry **entries);

// Why the latest SBAT check refused an image.
enum : UINT8 {
	SBAT_NOT_REFUSED = 0,
	SBAT_REVOKED = 1, // a component's generation is below the level's
	SBAT_MISSING = 2, // no SBAT data while a level is in force
};
struct sbat_refusal {
	UINT8 kind = SBAT_NOT_REFUSED;
	char component[64] = {}; // the revoked component's name, cut to 63 bytes
	UINT16 generation = 0;   // the image's generation of it
	UINT16 required = 0;     // the level's generation
};

// The SBAT state of the boot (a part of the one state record, vorn/state.h).
struct sbat_state {
	// The SbatLevel entries in force and the block that holds them; the empty list
	// points at itself.
	sbat_var_list sbat_var = {{&sbat_var.entries, &sbat_var.entries}, nullptr};
	// What refused the image of the latest verify_sbat_section: read by the host
	// tools' reports, never by a decision.
	sbat_refusal refusal{};
};
extern sbat_state &sbat_st;

// Checks a raw .sbat section of SBATSize bytes (not modified) against the level in
// force (sbat_var), or against another level list. An image without SBAT data fails
// a non-empty level unless `missing_ok` (images checked on behalf of a second stage).
EFI_STATUS verify_sbat_section(char *SBATBase, size_t SBATSize, list_t *level = &sbat_st.sbat_var.entries,
			       bool missing_ok = false);

// Finds the .sbat section of the image in its file buffer and checks it against the
// level in force; `missing_ok` as for verify_sbat_section.
EFI_STATUS verify_buffer_sbat(char *data, UINT32 datasize, image_context *context, bool missing_ok = false);

