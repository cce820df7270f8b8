// SPDX-License-Identifier: BSD-2-Clause
// An image file as the host tools hold it: the bytes and the image context read_header
// made of them, and section names as the tools show them.
#pragma once

#include "base/efi.h"
#include "base/image_context.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

// The file and its image context, as the loader sees them before any later step.
struct Image {
	std::vector<uint8_t> file;
	image_context context{};

	char *data() { return reinterpret_cast<char *>(file.data()); }
	UINT32 size() const { return static_cast<UINT32>(file.size()); }
	uint64_t offset_of(const void *p) const
	{
		return static_cast<uint64_t>(static_cast<const uint8_t *>(p) - file.data());
	}
};

// The Machine field of a PE file's header; 0 when the file holds none (shorter than the
// legacy header, or no PE signature where e_lfanew points).
UINT16 machine_of(const std::vector<uint8_t> &file);

// The tools answer for either build of the loader: this makes the header check's Machine
// rule that of the build which runs `file`'s architecture (set_image_machine), when it
// is x86-64 or AArch64. Any other value leaves the rule as it was, so that the file is
// refused as the loader refuses it.
void take_machine_of(const std::vector<uint8_t> &file);

// A section's name: the eight bytes of the header, or for a "/N" name the long name at
// offset N of the COFF string table.
std::string section_name(const Image &image, const UINT8 raw[8]);

} // namespace tools
