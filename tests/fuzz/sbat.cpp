// SPDX-License-Identifier: BSD-2-Clause
// SBAT texts: an SbatLevel text and a .sbat section text, separated by the input's
// first NUL byte (a missing NUL leaves the section empty). The level is parsed as the
// variable's content and as a candidate, compared with the built-in levels the way
// start-up decides whether to keep it, and the section is checked against it.

#include "tests/fuzz/harness.h"

#include "sbat/sbat.h"
#include "sbat/sbat_level.h"
#include "host/firmware/firmware.h"
#include "vorn/policy.h"

#include <cstring>

namespace {
constexpr size_t LARGEST_INPUT = 64u << 10;
const EFI_GUID vorn_lock_guid = VORN_LOCK_GUID;
constexpr UINT32 SBAT_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > LARGEST_INPUT)
		return -1;
	const auto *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
	const size_t level_size = nul ? static_cast<size_t>(nul - data) : size;
	const uint8_t *section = nul ? nul + 1 : data + size;
	const size_t section_size = static_cast<size_t>(data + size - section);

	fuzz::run(data, size, [&] {
		// The level as parse_sbat_var_data sees a variable: the text and a NUL after it.
		fuzz::buffer level(data, level_size, 1);
		sbat_var_owner parsed;
		parse_sbat_var_data(&parsed.list, reinterpret_cast<char *>(level.data()), level_size + 1);

		// The same text as the SbatLevel variable (its exact bytes): start-up's decision
		// whether to keep it or write a built-in level, the comparison on its own, then the
		// text as the level in force for the section check.
		const std::vector<uint8_t> variable(data, data + level_size);
		fw::put_variable(u"SbatLevel", vorn_lock_guid, SBAT_ATTRIBUTES, variable);
		set_sbat_uefi_variable(sbat_var_builtin_automatic(), sbat_var_builtin_latest(), secure_mode);
		// A level it applied stays in force (sbat_var) for the boot; this one is done.
		cleanup_sbat_var(&sbat_st.sbat_var);
		fw::put_variable(u"SbatLevel", vorn_lock_guid, SBAT_ATTRIBUTES, variable);
		fuzz::buffer exact(data, level_size);
		preserve_sbat_uefi_variable(exact.data(), level_size, SBAT_ATTRIBUTES, sbat_var_builtin_latest());
		preserve_sbat_uefi_variable(exact.data(), level_size, SBAT_ATTRIBUTES, sbat_var_builtin_automatic());
		nth_sbat_field(reinterpret_cast<const char *>(exact.data()), level_size, 2);

		if (!EFI_ERROR(parse_sbat_var(&sbat_st.sbat_var, nullptr))) {
			fuzz::buffer text(section, section_size);
			verify_sbat_section(reinterpret_cast<char *>(text.data()), section_size);
			if (std::memcmp(text.data(), section, section_size) != 0)
				fuzz::fail("verify_sbat_section modified its input");
			cleanup_sbat_var(&sbat_st.sbat_var);
		}

		// The section parser on its own, with the NUL it requires at the end.
		fuzz::buffer own(section, section_size, 1);
		size_t n = 0;
		sbat_section_entries entries;
		(void)parse_sbat_section(reinterpret_cast<char *>(own.data()), section_size + 1, &n, &entries);
	});
	return 0;
}
