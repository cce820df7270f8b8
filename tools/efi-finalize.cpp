// SPDX-License-Identifier: BSD-2-Clause
// efi-finalize: the last build step of vornx64.efi and vornaa64.efi. objcopy cannot set PE
// DllCharacteristics, so this marks the image NX-compatible, refuses an image that
// breaks the memory-protection rules a first-stage loader is held to (a section both
// writable and executable, or one not on a 4 KiB boundary), moves the table of long
// section names into the headers, and rewrites the PE checksum for the changed header.
//
// objcopy --strip-all leaves no symbols, but still writes the COFF string table after
// the last section, because the names ".data.ident", ".sbatlevel" and ".vendor_cert"
// are longer than a section header's eight bytes and live there. Data after the last
// section is outside every section: signing tools warn about it, and the firmware's
// digest of an unsigned image includes it. The table is a few dozen bytes, so it goes
// into the zero padding between the section table and the first section's data
// (covered by SizeOfHeaders), PointerToSymbolTable names its new place, and the file
// ends with the last section.
//
// usage: efi-finalize IMAGE

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint16_t IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;
constexpr uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;

uint32_t rd32(const std::vector<uint8_t> &b, size_t o)
{
	return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (uint32_t(b[o + 3]) << 24);
}
uint16_t rd16(const std::vector<uint8_t> &b, size_t o) { return uint16_t(b[o] | (b[o + 1] << 8)); }
void wr16(std::vector<uint8_t> &b, size_t o, uint16_t v)
{
	b[o] = uint8_t(v);
	b[o + 1] = uint8_t(v >> 8);
}
void wr32(std::vector<uint8_t> &b, size_t o, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b[o + i] = uint8_t(v >> (8 * i));
}

// The PE image checksum: 16-bit one's-complement-style sum of the file with the
// checksum field zeroed first, folded, plus the file length.
uint32_t pe_checksum(const std::vector<uint8_t> &b)
{
	uint64_t sum = 0;
	for (size_t i = 0; i < b.size(); i += 2) {
		uint16_t w = b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0);
		sum += w;
		sum = (sum & 0xffff) + (sum >> 16);
	}
	sum = (sum & 0xffff) + (sum >> 16);
	return uint32_t(sum + b.size());
}

int fail(const std::string &path, const std::string &why)
{
	std::fprintf(stderr, "efi-finalize: %s: %s\n", path.c_str(), why.c_str());
	return 1;
}

// Moves a string table at the end of the file (when no symbols precede it) into the
// header padding from `table_end` up to `data_start`, and cuts the file after the
// last section. An empty reason on success (also when there is no table at all).
std::string move_string_table(std::vector<uint8_t> &b, size_t pe, size_t table_end, size_t data_start)
{
	size_t symbols = rd32(b, pe + 12);  // PointerToSymbolTable
	size_t nsymbols = rd32(b, pe + 16); // NumberOfSymbols
	// Not stripped (the test images keep their symbols): left as objcopy wrote it.
	if (symbols == 0 || nsymbols != 0)
		return "";
	if (symbols > b.size() || b.size() - symbols < 4)
		return "string table outside the file";
	size_t length = rd32(b, symbols);
	if (length != b.size() - symbols)
		return "string table does not end the file";
	size_t at = (table_end + 7) & ~size_t{7};
	if (data_start > b.size() || at > data_start || data_start - at < length)
		return "no room for the section-name table in the headers";
	for (size_t i = table_end; i < data_start; i++)
		if (b[i] != 0)
			return "header padding is not empty";
	std::memcpy(&b[at], &b[symbols], length);
	b.resize(symbols);
	wr32(b, pe + 12, uint32_t(at));
	return "";
}

} // namespace

int main(int argc, char **argv)
{
	const char usage[] = "usage: efi-finalize IMAGE\n"
			     "Marks the PE image NX-compatible, refuses W+X or unaligned sections, moves a\n"
			     "stripped image's section-name table into its headers, and rewrites the checksum.\n"
			     "Exit status: 0 success; 1 refused or cannot be written; 2 usage.\n";
	if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
		std::fputs(usage, stdout);
		return 0;
	}
	if (argc != 2) {
		std::fputs(usage, stderr);
		return 2;
	}
	std::string path = argv[1];
	std::ifstream in(path, std::ios::binary);
	std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	if (b.size() < 0x40 || rd16(b, 0) != 0x5a4d)
		return fail(path, "not an MZ image");
	size_t pe = rd32(b, 0x3c);
	if (pe > b.size() || b.size() - pe < 24 + 112)
		return fail(path, "truncated PE header");
	// The machines of the two builds: x86-64 and AArch64.
	if (rd32(b, pe) != 0x00004550 || (rd16(b, pe + 4) != 0x8664 && rd16(b, pe + 4) != 0xaa64))
		return fail(path, "not an x86-64 or AArch64 PE image");
	size_t opt = pe + 24;
	if (rd16(b, opt) != 0x20b)
		return fail(path, "not PE32+");
	uint16_t nsec = rd16(b, pe + 6);
	size_t sec = opt + rd16(b, pe + 20);
	if (sec > b.size() || (b.size() - sec) / 40 < nsec)
		return fail(path, "truncated section table");
	if (rd32(b, opt + 32) != 4096)
		return fail(path, "section alignment is not 4 KiB");

	size_t data_start = rd32(b, opt + 60); // SizeOfHeaders
	for (unsigned i = 0; i < nsec; i++) {
		size_t h = sec + 40 * i;
		char name[9] = {};
		std::memcpy(name, &b[h], 8);
		uint32_t va = rd32(b, h + 12);
		uint32_t raw_size = rd32(b, h + 16);
		uint32_t raw_pointer = rd32(b, h + 20);
		uint32_t flags = rd32(b, h + 36);
		if (raw_size != 0 && raw_pointer < data_start)
			data_start = raw_pointer;
		if (va % 4096)
			return fail(path, std::string("section ") + name + " is not 4 KiB aligned");
		if ((flags & IMAGE_SCN_MEM_WRITE) && (flags & IMAGE_SCN_MEM_EXECUTE))
			return fail(path, std::string("section ") + name + " is writable and executable");
	}

	std::string why = move_string_table(b, pe, sec + 40 * size_t{nsec}, data_start);
	if (!why.empty())
		return fail(path, why);

	wr16(b, opt + 70, rd16(b, opt + 70) | IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
	wr32(b, opt + 64, 0);
	wr32(b, opt + 64, pe_checksum(b));

	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
	if (!out)
		return fail(path, "cannot write");
	return 0;
}
