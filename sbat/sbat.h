// SBAT: the revocation level and the checks of images' .sbat data against it.
#pragma once

#include "base/efi.h"
#include "base/image_context.h"
#include "base/list.h"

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

// Parses a .sbat text of `section_size` bytes whose last byte is a NUL (the text is
// modified in place). On success *entriesp is one pool allocation holding the array
// of *n_entries pointers, the entries and copies of their strings, or null when the
// text has no records; release it with cleanup_sbat_section_entries.
EFI_STATUS parse_sbat_section(char *section_base, size_t section_size, size_t *n_entries,
			      sbat_section_entry ***entriesp);
void cleanup_sbat_section_entries(size_t n, sbat_section_entry **entries);

// Parses an SbatLevel text of `datasize` bytes whose last byte is a NUL (modified in
// place). On success the list is set empty and the entries are linked into it in text
// order; all of them live in one allocation that cleanup_sbat_var releases. Entries
// the list held before are dropped from it, not released.
EFI_STATUS parse_sbat_var_data(list_t *entry_list, char *data, size_t datasize);

// Fills `entries` from the candidate level text, or from the SbatLevel variable when
// the candidate is null. Release the entries with cleanup_sbat_var.
EFI_STATUS parse_sbat_var(list_t *entries, const char *sbat_var_candidate);
void cleanup_sbat_var(list_t *entries);

// Compares .sbat entries with a level: with the one in force (sbat_var), or with a
// given list. verify_single_entry sets *found when the two name the same component.
EFI_STATUS verify_single_entry(const sbat_section_entry *entry,
			       const sbat_var_entry *sbat_var_entry, bool *found);
EFI_STATUS verify_sbat_helper(list_t *local_sbat_var, size_t n, sbat_section_entry **entries);
EFI_STATUS verify_sbat(size_t n, sbat_section_entry **entries);

// Checks a raw .sbat section of SBATSize bytes (not modified) against the level in
// force (sbat_var), or against another level list. An image without SBAT data fails
// a non-empty level unless `missing_ok` (images checked on behalf of a second stage).
extern list_t sbat_var;
EFI_STATUS verify_sbat_section(char *SBATBase, size_t SBATSize, list_t *level = &sbat_var,
			       bool missing_ok = false);

// Finds the .sbat section of the image in its file buffer and checks it against the
// level in force; `missing_ok` as for verify_sbat_section.
EFI_STATUS verify_buffer_sbat(char *data, UINT32 datasize, image_context *context, bool missing_ok = false);

// set_sbat_uefi_variable with the built-in texts.
EFI_STATUS set_sbat_uefi_variable_internal(BOOLEAN (*secure_mode)());
