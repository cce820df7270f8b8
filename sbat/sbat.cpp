// SPDX-License-Identifier: BSD-2-Clause
// SBAT checks: parsing the .sbat and SbatLevel texts into records, comparing an
// image's component generations with the level in force, and finding an image's
// .sbat section.

#include "sbat/sbat.h"

#include "lib/errlog.h"
#include "lib/variables.h"
#include "pe/pe.h"
#include "sbat/csv.h"
#include "base/pool.h"
#include "base/safe_math.h"
#include "base/vorn_lock.h"

namespace {

// Copies the NUL-terminated `s` to *dest and moves *dest past the copy's NUL.
const char *copy_string(char **dest, const char *s)
{
	char *start = *dest;
	// The added 1 counts the NUL, so each copy is a complete string and the next begins right
	// behind it. add_column_sizes counts the same way, which is why a block sized by it has room
	// for every copy.
	size_t len = strlena(reinterpret_cast<const CHAR8 *>(s)) + 1;
	CopyMem(start, s, len);
	*dest += len;
	return start;
}

// The rows' string bytes, NULs included, added to *total; false on overflow.
bool add_column_sizes(const csv_row *row, size_t *total)
{
	// The taken columns are the leading ones, so none of the pointers below n_columns is null.
	for (UINT64 i = 0; i < row->n_columns; i++) {
		size_t len = strlena(reinterpret_cast<const CHAR8 *>(row->columns[i]));
		// A row of "sbat" and "1" adds 5 + 2 = 7 bytes.
		if (!vorn::checked_add(*total, len + 1, total))
			return false;
	}
	return true;
}

// A generation from its decimal text: blanks and leading zeros skipped, digits read
// up to the first non-digit, none read giving 0; compared as 16-bit values, so the
// number counts modulo 65536 (unsigned wrap-around keeps that exact).
UINT16 parse_generation(const char *s)
{
	while (*s == ' ' || *s == '\t')
		s++;
	while (*s == '0')
		s++;
	UINT64 value = 0;
	while (*s >= '0' && *s <= '9')
		value = value * 10 + static_cast<UINT64>(*s++ - '0');
	// The cast keeps the low 16 bits: "007x" gives 7, "65535" stays 65535, "65536" gives 0 and
	// "65537" gives 1.
	return static_cast<UINT16>(value);
}

constexpr size_t SECTION_HEADER_SIZE = EFI_IMAGE_SIZEOF_SECTION_HEADER;

} // namespace

// Works in two passes over the parsed rows: the first validates them and adds up the string bytes,
// the second fills one block of exactly that size. A single bad row fails the whole text.
// *n_entries is written on success alone, so a caller must not read it after an error.
EFI_STATUS parse_sbat_section(char *section_base, size_t section_size, size_t *n_entries, sbat_section_entries *entriesp)
{
	if (!section_base || !section_size || !n_entries || !entriesp) {
		dprint(u"section_base:0x%lx section_size:0x%lx\n", reinterpret_cast<UINT64>(section_base),
		       static_cast<UINT64>(section_size));
		dprint(u"n_entries:0x%lx entriesp:0x%lx\n", reinterpret_cast<UINT64>(n_entries),
		       reinterpret_cast<UINT64>(entriesp));
		return EFI_INVALID_PARAMETER;
	}
	entriesp->reset();

	csv_list csv;
	// The parser wants the address of the last byte, not one past it, hence the - 1. A
	// section_size of 1 makes both addresses equal, which parse_csv_data refuses.
	EFI_STATUS status = parse_csv_data(section_base, section_base + section_size - 1, SBAT_SECTION_COLUMNS, &csv);
	if (EFI_ERROR(status)) {
		dprint(u"parse_csv_data failed: %r\n", status);
		return status;
	}

	size_t n = 0;
	size_t strings = 0;
	list_for_each_safe(pos, next, &csv.rows)
	{
		const csv_row *row = list_entry(pos, csv_row, list);
		// The parser takes at most six fields and drops what follows the sixth, so too few is the
		// one mismatch left to test. A line without a comma arrives here as a row of 0 columns and
		// fails too.
		if (row->n_columns < SBAT_SECTION_COLUMNS) {
			dprint(u"row->n_columns:%lu SBAT_SECTION_COLUMNS:%lu\n", row->n_columns,
			       static_cast<UINT64>(SBAT_SECTION_COLUMNS));
			return EFI_INVALID_PARAMETER;
		}
		for (size_t i = 0; i < SBAT_SECTION_COLUMNS; i++) {
			if (row->columns[i][0] == '\0') {
				dprint(u"row[%lu].columns[%lu][0] == '\\000'\n", static_cast<UINT64>(n),
				       static_cast<UINT64>(i));
				return EFI_INVALID_PARAMETER;
			}
		}
		if (!add_column_sizes(row, &strings))
			return EFI_INVALID_PARAMETER;
		n++;
	}

	// A text that starts with a NUL or holds nothing but line ends gives no rows. That is a
	// success with an empty array, so callers must accept a null array together with a count of 0.
	if (n == 0) {
		*n_entries = 0;
		return EFI_SUCCESS;
	}

	// One allocation: the n pointers, then the n entries, then the strings.
	size_t records = 0;
	size_t size = 0;
	// With 8-byte pointers two rows need 2 * (8 + 48) = 112 bytes before the strings. The strings
	// come last because they need no alignment, while the pointers and entries do.
	if (!vorn::checked_mul(n, sizeof(sbat_section_entry *) + sizeof(sbat_section_entry), &records) ||
	    !vorn::checked_add(records, strings, &size))
		return EFI_INVALID_PARAMETER;
	// The block stays with this local owner until every entry is filled; the caller's owner
	// receives it in the final move.
	sbat_section_entries entries;
	entries.reset(static_cast<sbat_section_entry **>(AllocateZeroPool(size)));
	if (!entries)
		return EFI_OUT_OF_RESOURCES;

	// The first sum steps over n pointers, the next one over n whole entries; both rely on n being
	// the row count of the first pass.
	auto *entry = reinterpret_cast<sbat_section_entry *>(entries.get() + n);
	char *strtab = reinterpret_cast<char *>(entry + n);
	size_t i = 0;
	list_for_each_safe(pos, next, &csv.rows)
	{
		const csv_row *row = list_entry(pos, csv_row, list);
		entry->component = copy_string(&strtab, row->columns[0]);
		entry->generation = copy_string(&strtab, row->columns[1]);
		entry->vendor = copy_string(&strtab, row->columns[2]);
		entry->package = copy_string(&strtab, row->columns[3]);
		entry->version = copy_string(&strtab, row->columns[4]);
		entry->url = copy_string(&strtab, row->columns[5]);
		// The pointer array follows text order: slot i refers to the entry built from row i.
		entries.get()[i++] = entry++;
	}

	*n_entries = n;
	*entriesp = std::move(entries);
	return EFI_SUCCESS;
}

// A count of 0 leaves the array alone; the owner's destructor releases it later. Calling this
// twice does no harm, since the reset leaves the owner empty.
void cleanup_sbat_section_entries(size_t n, sbat_section_entries *entries)
{
	if (!n || !entries || !*entries)
		return;
	entries->reset();
}

// Validates and measures first, then copies, like parse_sbat_section, but links the entries into a
// list. Everything that can fail comes before the old entries are released, which is what keeps
// the caller's list intact on an error.
EFI_STATUS parse_sbat_var_data(sbat_var_list *entry_list, char *data, size_t datasize)
{
	if (!entry_list || !data || datasize == 0)
		return EFI_INVALID_PARAMETER;

	csv_list csv;
	EFI_STATUS status = parse_csv_data(data, data + datasize - 1, SBAT_VAR_COLUMNS, &csv);
	if (EFI_ERROR(status))
		return status;

	size_t n = 0;
	size_t strings = 0;
	list_for_each_safe(pos, next, &csv.rows)
	{
		const csv_row *row = list_entry(pos, csv_row, list);
		// The third field may be absent but not empty: "sbat,1" is accepted, while "sbat,1,"
		// yields three columns with an empty last one and fails the whole text.
		bool valid = row->n_columns >= 2;
		for (UINT64 i = 0; valid && i < row->n_columns; i++)
			valid = row->columns[i][0] != '\0';
		if (!valid || !add_column_sizes(row, &strings))
			return EFI_INVALID_PARAMETER;
		n++;
	}

	// A text of blank lines only names no component: an empty level, nothing to hold.
	if (n == 0) {
		cleanup_sbat_var(entry_list);
		return EFI_SUCCESS;
	}

	size_t records = 0;
	size_t size = 0;
	if (!vorn::checked_mul(n, sizeof(sbat_var_entry), &records) || !vorn::checked_add(records, strings, &size))
		return EFI_INVALID_PARAMETER;
	auto *entry = static_cast<sbat_var_entry *>(AllocateZeroPool(size));
	if (!entry)
		return EFI_OUT_OF_RESOURCES;

	char *strtab = reinterpret_cast<char *>(entry + n);
	// This must follow the allocation, since it gives up the old level. It also resets the list
	// head that the additions below link to.
	cleanup_sbat_var(entry_list);
	// The first entry sits at the start of the block, so freeing this one pointer releases all
	// entries and their strings.
	entry_list->block = entry;
	list_for_each_safe(pos, next, &csv.rows)
	{
		const csv_row *row = list_entry(pos, csv_row, list);
		entry->component = copy_string(&strtab, row->columns[0]);
		entry->generation = copy_string(&strtab, row->columns[1]);
		// Without a third field the date keeps the null that the zeroed allocation gave it.
		if (row->n_columns > 2)
			entry->date = copy_string(&strtab, row->columns[2]);
		list_add_tail(&entry->list, &entry_list->entries);
		entry++;
	}
	return EFI_SUCCESS;
}

// Either source ends up in a private buffer, because the parser overwrites separators. That buffer
// is freed on return, which is fine as parse_sbat_var_data copies the strings it keeps.
EFI_STATUS parse_sbat_var(sbat_var_list *entries, const char *sbat_var_candidate)
{
	if (!entries) {
		dprint(u"entries is NULL\n");
		return EFI_INVALID_PARAMETER;
	}

	vorn::pool_ptr<UINT8> data;
	UINTN datasize = 0;
	EFI_STATUS status;
	if (!sbat_var_candidate) {
		dprint(u"sbat_var_candidate is NULL, reading variable\n");
		// get_variable leaves zero bytes after the data, so data[datasize] is a NUL.
		status = get_variable(W(u"SbatLevel"), &data, &datasize, VORN_LOCK_GUID);
		if (EFI_ERROR(status)) {
			LogError(u"Failed to read SBAT variable\n", status);
			return status;
		}
	} else {
		// An empty candidate passes this point with a size of 0 but fails in the parser, whose
		// range would then be a single byte.
		datasize = strlena(reinterpret_cast<const CHAR8 *>(sbat_var_candidate));
		UINTN bufsize = 0;
		if (!vorn::checked_add<UINTN>(datasize, 1, &bufsize))
			return EFI_INVALID_PARAMETER;
		data.reset(static_cast<UINT8 *>(AllocatePool(bufsize)));
		if (!data)
			return EFI_OUT_OF_RESOURCES;
		CopyMem(data.get(), sbat_var_candidate, bufsize);
	}

	// The range ends at the NUL after the text.
	status = parse_sbat_var_data(entries, reinterpret_cast<char *>(data.get()), datasize + 1);
	if (EFI_ERROR(status)) {
		dprint(u"parse_sbat_var_data() failed datasize: %d\n", static_cast<int>(datasize));
		return status;
	}

	dprint(u"SBAT variable entries:\n");
	list_for_each_safe(pos, next, &entries->entries)
	{
		const sbat_var_entry *entry = list_entry(pos, sbat_var_entry, list);
		// Only the first entry of a level carries a date.
		if (entry->date)
			dprint(u"%a, %a, %a\n", entry->component, entry->generation, entry->date);
		else
			dprint(u"%a, %a\n", entry->component, entry->generation);
	}
	return EFI_SUCCESS;
}

// The entries live inside the block, so resetting the head replaces unlinking them one by one.
// Pointers to entries or their strings are invalid afterwards. A repeated call finds a null block
// and frees nothing.
void cleanup_sbat_var(sbat_var_list *entries)
{
	if (!entries)
		return;
	INIT_LIST_HEAD(&entries->entries);
	if (entries->block)
		FreePool(entries->block);
	entries->block = nullptr;
}

// Relinks each node instead of copying the head, because the outer nodes point back at the address
// of the head they belong to. The two lists must be different: cleaning `to` first would otherwise
// release the entries to be moved.
void move_sbat_var(sbat_var_list *from, sbat_var_list *to)
{
	cleanup_sbat_var(to);
	list_for_each_safe(pos, next, &from->entries)
	{
		list_del(pos);
		list_add_tail(pos, &to->entries);
	}
	to->block = from->block;
	// Clearing the pointer completes the handover; with both lists holding the block, it would be
	// freed twice.
	from->block = nullptr;
}

// A different name returns success and leaves *found untouched, so the caller must set it to false
// beforehand and read it to tell "no match" from "passed".
EFI_STATUS verify_single_entry(const sbat_section_entry *entry, const sbat_var_entry *sbat_var_entry, bool *found)
{
	if (strcmpa(reinterpret_cast<const CHAR8 *>(entry->component),
		    reinterpret_cast<const CHAR8 *>(sbat_var_entry->component)) != 0)
		return EFI_SUCCESS;

	dprint(u"component %a has a matching SBAT variable entry, verifying\n", entry->component);
	*found = true;

	UINT16 sbat_gen = parse_generation(entry->generation);
	UINT16 sbat_var_gen = parse_generation(sbat_var_entry->generation);
	// Equal generations pass: a level of 3 refuses 2 and accepts 3 and 4.
	if (sbat_gen < sbat_var_gen) {
		dprint(u"component %a, generation %d, was revoked by %s variable\n", entry->component,
		       static_cast<int>(sbat_gen), W(u"SbatLevel"));
		sbat_refusal &r = sbat_st.refusal;
		r = {};
		r.kind = SBAT_REVOKED;
		// The bound leaves the last byte alone, and the reset above made it zero, so a cut name
		// still ends in a NUL.
		for (size_t k = 0; k + 1 < sizeof r.component && entry->component[k]; k++)
			r.component[k] = entry->component[k];
		r.generation = sbat_gen;
		r.required = sbat_var_gen;
		LogError(u"image did not pass SBAT verification\n");
		return EFI_SECURITY_VIOLATION;
	}
	return EFI_SUCCESS;
}

// Checks the image's entries in order and stops at the first refusal, so the recorded refusal
// describes that component. A component the level does not name passes. `entries` may be null when
// n is 0.
EFI_STATUS verify_sbat_helper(list_t *local_sbat_var, size_t n, sbat_section_entry **entries)
{
	if (!local_sbat_var || (n && !entries))
		return EFI_INVALID_PARAMETER;
	if (list_empty(local_sbat_var)) {
		dprint(u"%s variable not present\n", W(u"SbatLevel"));
		return EFI_SUCCESS;
	}

	EFI_STATUS status = EFI_SUCCESS;
	for (size_t i = 0; i < n && !EFI_ERROR(status); i++) {
		// The first level entry of the component's name decides; later ones with the
		// same name are not consulted.
		bool found = false;
		list_for_each_safe(pos, next, local_sbat_var)
		{
			const sbat_var_entry *level = list_entry(pos, sbat_var_entry, list);
			status = verify_single_entry(entries[i], level, &found);
			// This leaves the inner walk; the outer loop's condition then ends the check on an
			// error or goes on to the next component.
			if (EFI_ERROR(status) || found)
				break;
		}
	}

	dprint(u"finished verifying SBAT data: %r\n", status);
	return status;
}

// Unlike verify_sbat_section, this does not clear sbat_st.refusal first, so after a success the
// record may still describe an earlier check.
EFI_STATUS verify_sbat(size_t n, sbat_section_entry **entries)
{
	return verify_sbat_helper(&sbat_st.sbat_var.entries, n, entries);
}

EFI_STATUS verify_sbat_section(char *SBATBase, size_t SBATSize, list_t *level, bool missing_ok)
{
	sbat_st.refusal = {};
	// Tested before the section data, so an image without SBAT data is refused just when there is
	// a level to meet. `level` itself must not be null.
	if (list_empty(level))
		return EFI_SUCCESS;

	if (!SBATBase || SBATSize == 0) {
		dprint(u"No .sbat section data\n");
		if (missing_ok)
			return EFI_SUCCESS;
		sbat_st.refusal.kind = SBAT_MISSING;
		return EFI_SECURITY_VIOLATION;
	}

	size_t size = 0;
	if (!vorn::checked_add<size_t>(SBATSize, 1, &size)) {
		dprint(u"SBATSize + 1 would overflow\n");
		return EFI_SECURITY_VIOLATION;
	}

	// The parser writes into its text and needs a NUL at the end: work on a copy.
	vorn::pool_ptr<char> sbat_data(static_cast<char *>(AllocatePool(size)));
	if (!sbat_data) {
		console_print(W(u"Failed to allocate .sbat section buffer\n"));
		return EFI_OUT_OF_RESOURCES;
	}
	CopyMem(sbat_data.get(), SBATBase, SBATSize);
	sbat_data.get()[SBATSize] = '\0';

	size_t n = 0;
	sbat_section_entries entries;
	// The size includes the added NUL: 100 section bytes are parsed as 101. A parse error fails
	// the check but leaves the refusal kind at SBAT_NOT_REFUSED, so the returned status decides,
	// not the record.
	EFI_STATUS status = parse_sbat_section(sbat_data.get(), size, &n, &entries);
	if (EFI_ERROR(status)) {
		report_error(u"Could not parse .sbat section data: %r\n", status);
		return status;
	}

	dprint(u"SBAT section data\n");
	for (size_t i = 0; i < n; i++)
		dprint(u"%a, %a, %a, %a, %a, %a\n", entries[i]->component, entries[i]->generation, entries[i]->vendor,
		       entries[i]->package, entries[i]->version, entries[i]->url);

	return verify_sbat_helper(level, n, entries.get()); // the entries go with their owner
}

// Walks the whole section table even after a match, so that a second usable .sbat section is
// noticed, then passes the one found to verify_sbat_section.
EFI_STATUS verify_buffer_sbat(char *data, UINT32 datasize, image_context *context, bool missing_ok)
{
	if (!data || !context)
		return EFI_INVALID_PARAMETER;

	// All eight bytes of the name field are compared, zero padding included, so a longer name such
	// as ".sbat2" does not match.
	static constexpr char sbat_name[8] = {'.', 's', 'b', 'a', 't', '\0', '\0', '\0'};
	const auto buffer = reinterpret_cast<uintptr_t>(data);
	const auto table = reinterpret_cast<uintptr_t>(context->SectionHeaders);
	char *sbat_base = nullptr;
	size_t sbat_size = 0;

	for (UINT16 i = 0; i < context->NumberOfSections; i++) {
		// The header's 40 bytes must lie within the file buffer.
		uintptr_t header = 0;
		EFI_IMAGE_SECTION_HEADER sh;
		// The header < buffer test must come before the subtraction, which would wrap otherwise.
		// With the table at file offset 0x200, section 2 has its header at 0x200 + 2 * 40 = 0x250.
		if (!vorn::checked_add<uintptr_t>(table, uintptr_t{i} * SECTION_HEADER_SIZE, &header) ||
		    header < buffer || !vorn::load_record(data, datasize, header - buffer, &sh)) {
			report_error(u"Section exceeds bounds of image\n");
			return EFI_UNSUPPORTED;
		}

		if (CompareMem(sh.Name, sbat_name, sizeof(sbat_name)) != 0)
			continue;
		if (sbat_base) {
			report_error(u"Image has multiple SBAT sections\n");
			return EFI_UNSUPPORTED;
		}
		if (sh.NumberOfRelocations != 0 || sh.PointerToRelocations != 0) {
			report_error(u"SBAT section has relocations\n");
			return EFI_UNSUPPORTED;
		}
		// Such a section is passed over as if absent: a raw size of 0x200 serves a virtual size of
		// 0x180, but not one of 0x300. It does not count towards the duplicate test either.
		if (sh.SizeOfRawData == 0 || sh.SizeOfRawData < sh.VirtualSize)
			continue;

		// The raw size counts the zero fill up to the file alignment; the parser
		// stops at the first NUL.
		auto *base = static_cast<char *>(ImageAddress(data, datasize, sh.PointerToRawData));
		dprint(u"sbat section base:0x%lx size:0x%lx\n", reinterpret_cast<UINT64>(base),
		       static_cast<UINT64>(sh.SizeOfRawData));
		// The full raw range has to fit the file buffer, not just its first byte, since
		// verify_sbat_section copies all of it.
		if (!base || !vorn::range_in(datasize, sh.PointerToRawData, sh.SizeOfRawData)) {
			report_error(u"Section exceeds bounds of image\n");
			return EFI_UNSUPPORTED;
		}
		sbat_base = base;
		sbat_size = sh.SizeOfRawData;
	}

	// With no section found this passes null and 0, and verify_sbat_section decides from the level
	// and missing_ok whether that is a refusal.
	return verify_sbat_section(sbat_base, sbat_size, &sbat_st.sbat_var.entries, missing_ok);
}
