// SPDX-License-Identifier: BSD-2-Clause
// The machine-owner key state as an operating system or a damaged store may leave it:
// the input is a machine setting byte, then records of variables under vorn's GUID
// (name index, attributes, little-endian 16-bit length, data). The import then runs as
// at start-up. Afterwards the published state must be consistent: the configuration
// table lies within its pages and ends with a zero header, the mirror pieces that the
// operating system reads are all volatile (nothing planted survives but what the store
// refuses to delete), and the import fails only for our own shortage, whatever the
// variables held.

#include "tests/fuzz/harness.h"

#include "lib/errlog.h"
#include "mok/mok.h"
#include "base/safe_math.h"
#include "base/vorn_lock.h"
#include "vorn/second_stage.h"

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0 || size > LARGEST_INPUT)
		return -1;
	const uint8_t setting = data[0];

	fuzz::run(data, size, [&] {
		fw::set_variable_limits(1u << 20, variable_limits[setting % 3]);
		if (setting & 0x4)
			fw::set_runtime_revision((1u << 16) | 10);
		if (setting & 0x8)
			fw::fail_query_variable_info(EFI_UNSUPPORTED);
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
		// Nothing a store holds fails the import (and so stops the boot): only our own
		// shortage, on the run with a failing allocation.
		EFI_STATUS status = import_mok_state(fw::image_handle(), start_image);
		if (EFI_ERROR(status) && status != EFI_OUT_OF_RESOURCES)
			fuzz::fail("the import failed on what the store held");
		check_table();
		check_mirror_pieces(u"MokListRT");
		check_mirror_pieces(u"MokListXRT");
		release_key_state();
	});
	return 0;
}
