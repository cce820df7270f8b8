// SPDX-License-Identifier: BSD-2-Clause
// Section names of an image file (see image-file.h).

#include "tools/image-file.h"

#include "base/safe_math.h"
#include "pe/pe.h"

namespace tools {

UINT16 machine_of(const std::vector<uint8_t> &file)
{
	UINT32 pe_offset = 0;
	UINT32 signature = 0;
	UINT16 machine = 0;
	if (!vorn::load_record(file.data(), file.size(), offsetof(EFI_IMAGE_DOS_HEADER, e_lfanew), &pe_offset) ||
	    !vorn::load_record(file.data(), file.size(), pe_offset, &signature) || signature != 0x00004550 ||
	    !vorn::load_record(file.data(), file.size(), UINT64{pe_offset} + 4, &machine))
		return 0;
	return machine;
}

void take_machine_of(const std::vector<uint8_t> &file)
{
	UINT16 machine = machine_of(file);
	if (machine == VORN_MACHINE_X64 || machine == VORN_MACHINE_AA64)
		set_image_machine(machine);
}

// A section's name as the tools show it: the eight bytes of the header, or for a
// "/N" name the long name at offset N of the COFF string table (the table follows the
// symbols; PointerToSymbolTable and NumberOfSymbols are in the file header).
std::string section_name(const Image &image, const UINT8 raw[8])
{
	std::string name;
	for (int k = 0; k < 8 && raw[k]; k++)
		name += (raw[k] >= 0x20 && raw[k] < 0x7F) ? static_cast<char>(raw[k]) : '?';
	if (name.size() < 2 || name[0] != '/')
		return name;
	uint64_t offset = 0;
	for (size_t k = 1; k < name.size(); k++) {
		if (name[k] < '0' || name[k] > '9')
			return name;
		offset = offset * 10 + static_cast<uint64_t>(name[k] - '0');
	}
	const auto *pe = static_cast<const uint8_t *>(image.context.PeHeader);
	uint64_t symbols = vorn::load_le32(pe + 12);
	uint64_t count = vorn::load_le32(pe + 16);
	uint64_t at = symbols + count * 18 + offset;
	if (symbols == 0 || offset < 4 || at >= image.file.size())
		return name;
	std::string resolved;
	for (uint64_t k = at; k < image.file.size() && image.file[k]; k++)
		resolved += (image.file[k] >= 0x20 && image.file[k] < 0x7F) ? static_cast<char>(image.file[k]) : '?';
	return resolved.empty() ? name : resolved;
}

} // namespace tools
