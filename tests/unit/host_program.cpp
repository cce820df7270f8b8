// SPDX-License-Identifier: BSD-2-Clause
// Builds the host-runnable test images described in host_program.h.

#include "tests/unit/host_program.h"

#include "tests/unit/pe_builder.h"

#include <cstring>

namespace host_program {

std::vector<uint8_t> image(entry_fn entry)
{
	std::vector<uint8_t> code = {0xff, 0x25, 0x00, 0x00, 0x00, 0x00}; // jmp *0(%rip)
	const auto target = reinterpret_cast<uint64_t>(entry);
	for (int i = 0; i < 8; i++)
		code.push_back(static_cast<uint8_t>(target >> (8 * i)));
	code.resize(0x200, 0xcc);

	static const char sbat_text[] = "sbat,1,SBAT Version,sbat,1,none\nvorn-test,1,vorn,vorn-test,1,none\n";
	pe_builder::Image img;
	img.entry_point = 0x1000;
	img.sections.push_back({.name = ".text", .data = code, .virtual_address = 0x1000, .characteristics = 0x60000020});
	std::vector<uint8_t> sbat(sbat_text, sbat_text + std::strlen(sbat_text));
	img.sections.push_back({.name = ".sbat", .data = sbat, .virtual_address = 0x2000, .characteristics = 0x40000040});
	return img.build();
}

} // namespace host_program
