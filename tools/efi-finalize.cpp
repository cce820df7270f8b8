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
// With --relocations ELF (the shared object the image was converted from), it also
// writes the ELF dynamic relocations as a PE base-relocation table in a new .reloc
// section, which the firmware applies when it loads the image, so that the image need
// not relocate itself. The ELF object must be one for the image's machine (x86-64 for
// an x86-64 image, AArch64 for an AArch64 one), and every relocation must be the
// machine's RELATIVE one (R_X86_64_RELATIVE, R_AARCH64_RELATIVE), patch eight bytes
// that lie inside a carried section that is not executable, and find there the
// address it names (the link's base is 0, as the PE ImageBase): the firmware then adds
// the same load offset that the ELF relocation would have added. Any other type is
// refused by its name: it has no PE form the firmware would apply.
//
// The same ELF object names the image's zero-initialised data, [_bss, _ebss), which the
// linker script puts at the end of .data and which the image's entry zeroes before
// anything reads it. objcopy carries those zeros in the file, where the firmware reads
// and hashes them at every boot; here they are left out: the section's raw data ends at
// the range's start (rounded up to FileAlignment), its VirtualSize stays, and a PE
// loader zero-fills the rest. The range must end its section, one that is writable and
// not executable, hold nothing but zeros, and no relocation may patch a place in it
// (the entry's zeroing would undo it).
//
// usage: efi-finalize [--relocations ELF] IMAGE

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr uint16_t IMAGE_FILE_RELOCS_STRIPPED = 0x0001;
constexpr uint16_t IMAGE_DLLCHARACTERISTICS_NX_COMPAT = 0x0100;
constexpr uint32_t IMAGE_SCN_CNT_INITIALIZED_DATA = 0x00000040;
constexpr uint32_t IMAGE_SCN_MEM_DISCARDABLE = 0x02000000;
constexpr uint32_t IMAGE_SCN_MEM_EXECUTE = 0x20000000;
constexpr uint32_t IMAGE_SCN_MEM_READ = 0x40000000;
constexpr uint32_t IMAGE_SCN_MEM_WRITE = 0x80000000;
constexpr unsigned IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
constexpr uint16_t IMAGE_REL_BASED_ABSOLUTE = 0;
constexpr uint16_t IMAGE_REL_BASED_DIR64 = 10;
constexpr uint32_t PAGE = 4096;

constexpr uint32_t SHT_SYMTAB = 2;
constexpr uint32_t SHT_RELA = 4;
constexpr uint64_t SHF_ALLOC = 2;
constexpr unsigned IMAGE_DIRECTORY_ENTRY_SECURITY = 4;

// A relocation type's number and the name its ABI gives it.
struct relocation_type {
	uint32_t type;
	const char *name;
};
// What the relocations of an ELF object for one machine mean here: the PE Machine of
// its images, its "no relocation" and RELATIVE types, and the names of the other
// dynamic relocation types a link can leave, for the refusal's message.
struct elf_machine {
	uint16_t pe_machine;
	uint16_t e_machine;
	const char *name;
	uint32_t none, relative;
	const char *relative_name;
	const relocation_type *others;
	size_t nothers;
};
constexpr relocation_type x86_64_types[] = {
	{1, "R_X86_64_64"},        {5, "R_X86_64_COPY"},      {6, "R_X86_64_GLOB_DAT"},
	{7, "R_X86_64_JUMP_SLOT"}, {16, "R_X86_64_DTPMOD64"}, {17, "R_X86_64_DTPOFF64"},
	{18, "R_X86_64_TPOFF64"},  {36, "R_X86_64_TLSDESC"},  {37, "R_X86_64_IRELATIVE"},
};
constexpr relocation_type aarch64_types[] = {
	{257, "R_AARCH64_ABS64"},        {1024, "R_AARCH64_COPY"},         {1025, "R_AARCH64_GLOB_DAT"},
	{1026, "R_AARCH64_JUMP_SLOT"},   {1028, "R_AARCH64_TLS_DTPMOD64"}, {1029, "R_AARCH64_TLS_DTPREL64"},
	{1030, "R_AARCH64_TLS_TPREL64"}, {1031, "R_AARCH64_TLSDESC"},      {1032, "R_AARCH64_IRELATIVE"},
};
constexpr elf_machine elf_machines[] = {
	{0x8664, 62, "x86-64", 0, 8, "R_X86_64_RELATIVE", x86_64_types, std::size(x86_64_types)},
	{0xaa64, 183, "AArch64", 0, 1027, "R_AARCH64_RELATIVE", aarch64_types, std::size(aarch64_types)},
};

const elf_machine *machine_of_pe(uint16_t pe_machine)
{
	for (const elf_machine &m : elf_machines)
		if (m.pe_machine == pe_machine)
			return &m;
	return nullptr;
}

// "R_AARCH64_GLOB_DAT (1025)", or the number alone for a type not in the table.
std::string relocation_type_name(const elf_machine &m, uint32_t type)
{
	for (size_t i = 0; i < m.nothers; i++)
		if (m.others[i].type == type)
			return std::string(m.others[i].name) + " (" + std::to_string(type) + ")";
	return std::to_string(type);
}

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
uint64_t rd64(const std::vector<uint8_t> &b, size_t o) { return rd32(b, o) | uint64_t(rd32(b, o + 4)) << 32; }

std::string hex(uint64_t v)
{
	char text[19];
	std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
	return text;
}

// A range [offset, offset + length) inside a buffer of `size` bytes, without overflow.
bool within(uint64_t offset, uint64_t length, uint64_t size) { return offset <= size && length <= size - offset; }

std::vector<uint8_t> read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The places the ELF object's dynamic relocations patch (sorted), each with the address
// it names (its addend), from every allocated SHT_RELA section. The object must be
// one for machine `m`, the image's. An empty reason on success.
struct elf_relocation {
	uint64_t offset;
	uint64_t addend;
};
std::string read_elf_relocations(const std::vector<uint8_t> &e, const elf_machine &m, std::vector<elf_relocation> &out)
{
	if (e.size() < 64 || std::memcmp(e.data(), "\x7f" "ELF", 4) != 0)
		return "not an ELF file";
	if (e[4] != 2 || e[5] != 1 || rd16(e, 18) != m.e_machine)
		return std::string("not a little-endian ELF64 object for ") + m.name + ", the image's machine";
	uint64_t shoff = rd64(e, 40);
	uint16_t shentsize = rd16(e, 58), shnum = rd16(e, 60);
	if (shentsize != 64 || !within(shoff, uint64_t{shnum} * 64, e.size()))
		return "truncated ELF section table";
	for (unsigned i = 0; i < shnum; i++) {
		size_t h = size_t(shoff) + 64 * size_t{i};
		if (rd32(e, h + 4) != SHT_RELA || !(rd64(e, h + 8) & SHF_ALLOC))
			continue;
		uint64_t offset = rd64(e, h + 24), size = rd64(e, h + 32), entsize = rd64(e, h + 56);
		if (entsize != 24 || size % 24 || !within(offset, size, e.size()))
			return "malformed relocation section";
		for (uint64_t r = offset; r < offset + size; r += 24) {
			uint64_t info = rd64(e, size_t(r) + 8);
			uint32_t type = uint32_t(info);
			if (type == m.none)
				continue;
			if (type != m.relative)
				return "relocation of type " + relocation_type_name(m, type) + " at " +
				       hex(rd64(e, size_t(r))) + ": only " + m.relative_name + " has a PE form";
			out.push_back({rd64(e, size_t(r)), rd64(e, size_t(r) + 16)});
		}
	}
	std::sort(out.begin(), out.end(), [](const elf_relocation &a, const elf_relocation &b) { return a.offset < b.offset; });
	return "";
}

// The zero-initialised range [begin, end) of the image's addresses; empty when the ELF
// object names none.
struct zero_range {
	uint64_t begin = 0, end = 0;
	bool empty() const { return begin == end; }
};

// The values of the symbols _bss and _ebss in the ELF object's symbol table: both or
// neither. An empty reason on success.
std::string read_zero_range(const std::vector<uint8_t> &e, zero_range &out)
{
	uint64_t shoff = rd64(e, 40);
	uint16_t shnum = rd16(e, 60);
	bool have_begin = false, have_end = false;
	for (unsigned i = 0; i < shnum; i++) {
		size_t h = size_t(shoff) + 64 * size_t{i};
		if (rd32(e, h + 4) != SHT_SYMTAB)
			continue;
		uint64_t offset = rd64(e, h + 24), size = rd64(e, h + 32), entsize = rd64(e, h + 56);
		uint32_t link = rd32(e, h + 40);
		if (entsize != 24 || size % 24 || !within(offset, size, e.size()) || link >= shnum)
			return "malformed symbol table";
		size_t s = size_t(shoff) + 64 * size_t{link};
		uint64_t names = rd64(e, s + 24), names_size = rd64(e, s + 32);
		if (!within(names, names_size, e.size()))
			return "malformed symbol table";
		for (uint64_t y = offset; y < offset + size; y += 24) {
			uint32_t name = rd32(e, size_t(y));
			if (name >= names_size)
				return "malformed symbol table";
			const char *text = reinterpret_cast<const char *>(&e[size_t(names + name)]);
			size_t room = size_t(names_size - name);
			if (strnlen(text, room) == room)
				return "malformed symbol table";
			if (!std::strcmp(text, "_bss")) {
				have_begin = true;
				out.begin = rd64(e, size_t(y) + 8);
			} else if (!std::strcmp(text, "_ebss")) {
				have_end = true;
				out.end = rd64(e, size_t(y) + 8);
			}
		}
	}
	if (have_begin != have_end)
		return "names only one of _bss and _ebss";
	if (out.begin > out.end)
		return "_ebss lies before _bss";
	return "";
}

// The PE base-relocation blocks for `relocations`: one block per 4 KiB page, a DIR64
// entry per place, padded to a multiple of four bytes with an ABSOLUTE entry.
std::vector<uint8_t> base_relocation_table(const std::vector<elf_relocation> &relocations)
{
	std::vector<uint8_t> t;
	for (size_t i = 0; i < relocations.size();) {
		uint32_t page = uint32_t(relocations[i].offset) & ~(PAGE - 1);
		size_t block = t.size();
		t.resize(block + 8);
		wr32(t, block, page);
		for (; i < relocations.size() && (uint32_t(relocations[i].offset) & ~(PAGE - 1)) == page; i++) {
			t.resize(t.size() + 2);
			wr16(t, t.size() - 2, uint16_t(IMAGE_REL_BASED_DIR64 << 12 | (relocations[i].offset & (PAGE - 1))));
		}
		if ((t.size() - block) % 4) {
			t.resize(t.size() + 2);
			wr16(t, t.size() - 2, IMAGE_REL_BASED_ABSOLUTE);
		}
		wr32(t, block + 4, uint32_t(t.size() - block));
	}
	return t;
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

// Each relocation against the PE image: its eight bytes outside the zero-initialised
// data and inside the raw data of a section that is not executable, holding the
// address the relocation names, which lies inside the image. The PE's ImageBase must
// be the link's base, 0.
std::string check_relocations(const std::vector<uint8_t> &b, size_t opt, size_t sec, unsigned nsec,
			      const std::vector<elf_relocation> &relocations, const zero_range &zeros)
{
	if (rd64(b, opt + 24) != 0)
		return "ImageBase is not 0, the base the image was linked at";
	uint64_t size_of_image = rd32(b, opt + 56);
	for (const elf_relocation &r : relocations) {
		if (r.offset < zeros.end && r.offset + 8 > zeros.begin)
			return "relocation at " + hex(r.offset) + " patches the zero-initialised data [" +
			       hex(zeros.begin) + ", " + hex(zeros.end) + "), which the image zeroes at its entry";
		bool found = false;
		for (unsigned i = 0; i < nsec && !found; i++) {
			size_t h = sec + 40 * i;
			uint64_t virtual_size = rd32(b, h + 8), va = rd32(b, h + 12);
			uint64_t raw_size = rd32(b, h + 16), raw_pointer = rd32(b, h + 20);
			if (r.offset < va || r.offset - va >= virtual_size)
				continue;
			found = true;
			uint64_t at = r.offset - va;
			if (!within(at, 8, std::min(virtual_size, raw_size)) || !within(raw_pointer + at, 8, b.size()))
				return "relocation at " + hex(r.offset) + " is not inside its section's data";
			if (rd32(b, h + 36) & IMAGE_SCN_MEM_EXECUTE)
				return "relocation at " + hex(r.offset) + " patches code";
			if (r.addend > size_of_image)
				return "relocation at " + hex(r.offset) + " names an address outside the image";
			if (rd64(b, size_t(raw_pointer + at)) != r.addend)
				return "relocation at " + hex(r.offset) +
				       " does not find the address it names in the image";
		}
		if (!found)
			return "relocation at " + hex(r.offset) + " is outside every section of the image";
	}
	return "";
}

// Leaves the zero-initialised range out of the file: the raw data of the section it
// ends stops at its start, rounded up to FileAlignment, and the sections and the
// symbol table after it move down. An empty reason on success.
std::string carry_off_zero_range(std::vector<uint8_t> &b, size_t pe, size_t opt, size_t sec, unsigned nsec,
				 const zero_range &zeros)
{
	if (zeros.empty())
		return "";
	size_t h = 0;
	bool found = false;
	for (unsigned i = 0; i < nsec && !found; i++) {
		h = sec + 40 * i;
		uint64_t va = rd32(b, h + 12), virtual_size = rd32(b, h + 8);
		found = zeros.begin >= va && zeros.begin - va < virtual_size;
	}
	if (!found)
		return "the zero-initialised data at " + hex(zeros.begin) + " is outside every section";
	uint64_t va = rd32(b, h + 12), virtual_size = rd32(b, h + 8);
	uint64_t raw_size = rd32(b, h + 16), raw_pointer = rd32(b, h + 20);
	uint32_t flags = rd32(b, h + 36);
	if (zeros.end != va + virtual_size)
		return "the zero-initialised data [" + hex(zeros.begin) + ", " + hex(zeros.end) +
		       ") does not end its section, which ends at " + hex(va + virtual_size);
	if (!(flags & IMAGE_SCN_MEM_WRITE) || (flags & IMAGE_SCN_MEM_EXECUTE))
		return "the zero-initialised data is in a section that is not writable data";
	if (!within(raw_pointer, raw_size, b.size()) || raw_size < virtual_size)
		return "the zero-initialised data's section is not all in the file";
	for (uint64_t at = zeros.begin - va; at < virtual_size; at++)
		if (b[size_t(raw_pointer + at)] != 0)
			return "the zero-initialised data holds a non-zero byte at " + hex(va + at);
	size_t directory = opt + 112 + 8 * IMAGE_DIRECTORY_ENTRY_SECURITY;
	if (rd32(b, opt + 108) > IMAGE_DIRECTORY_ENTRY_SECURITY && (rd32(b, directory) || rd32(b, directory + 4)))
		return "the image is signed already";
	uint64_t file_alignment = rd32(b, opt + 36);
	if (file_alignment == 0 || file_alignment & (file_alignment - 1))
		return "FileAlignment is not a power of two";
	uint64_t keep = (zeros.begin - va + file_alignment - 1) & ~(file_alignment - 1);
	if (keep >= raw_size)
		return "";
	uint64_t cut_at = raw_pointer + keep, cut = raw_size - keep;
	for (unsigned i = 0; i < nsec; i++) {
		size_t o = sec + 40 * i;
		uint64_t p = rd32(b, o + 20), n = rd32(b, o + 16);
		if (o == h || n == 0)
			continue;
		if (p < raw_pointer + raw_size && p + n > raw_pointer)
			return "the raw data of two sections overlap";
		if (p >= raw_pointer + raw_size)
			wr32(b, o + 20, uint32_t(p - cut));
	}
	size_t symbols = rd32(b, pe + 12); // PointerToSymbolTable
	if (symbols >= raw_pointer + raw_size)
		wr32(b, pe + 12, uint32_t(symbols - cut));
	b.erase(b.begin() + std::ptrdiff_t(cut_at), b.begin() + std::ptrdiff_t(cut_at + cut));
	wr32(b, h + 16, uint32_t(keep));
	uint32_t initialized = rd32(b, opt + 8); // SizeOfInitializedData
	wr32(b, opt + 8, initialized > cut ? uint32_t(initialized - cut) : 0);
	return "";
}

// A section header for the base-relocation table after the last one, at the end of the
// image's address space; its data is placed by place_relocation_section. The data
// directory and the sizes in the optional header describe it.
std::string add_relocation_section_header(std::vector<uint8_t> &b, size_t pe, size_t opt, size_t sec,
					  size_t data_start, size_t table_size)
{
	uint16_t nsec = rd16(b, pe + 6);
	for (unsigned i = 0; i < nsec; i++)
		if (!std::memcmp(&b[sec + 40 * i], ".reloc\0\0", 8))
			return "the image has a .reloc section already";
	if (rd32(b, opt + 108) <= IMAGE_DIRECTORY_ENTRY_BASERELOC)
		return "no base-relocation data directory";
	size_t directory = opt + 112 + 8 * IMAGE_DIRECTORY_ENTRY_BASERELOC;
	if (rd32(b, directory) != 0 || rd32(b, directory + 4) != 0)
		return "the image has a base-relocation table already";
	size_t h = sec + 40 * size_t{nsec};
	if (data_start > b.size() || h > data_start || data_start - h < 40)
		return "no room for another section header";
	for (size_t i = h; i < h + 40; i++)
		if (b[i] != 0)
			return "header padding is not empty";
	uint32_t size_of_image = rd32(b, opt + 56), file_alignment = rd32(b, opt + 36);
	if (size_of_image % PAGE || file_alignment == 0 || file_alignment & (file_alignment - 1))
		return "SizeOfImage or FileAlignment is not aligned";
	uint32_t raw_size = uint32_t((table_size + file_alignment - 1) & ~size_t{file_alignment - 1});
	std::memcpy(&b[h], ".reloc\0\0", 8);
	wr32(b, h + 8, uint32_t(table_size));
	wr32(b, h + 12, size_of_image);
	wr32(b, h + 16, raw_size);
	wr32(b, h + 36, IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_DISCARDABLE);
	wr16(b, pe + 6, uint16_t(nsec + 1));
	// objcopy marks an image without a .reloc section as one that cannot be moved.
	wr16(b, pe + 22, uint16_t(rd16(b, pe + 22) & ~IMAGE_FILE_RELOCS_STRIPPED));
	wr32(b, opt + 8, rd32(b, opt + 8) + raw_size); // SizeOfInitializedData
	wr32(b, opt + 56, size_of_image + uint32_t((table_size + PAGE - 1) & ~size_t{PAGE - 1}));
	wr32(b, directory, size_of_image);
	wr32(b, directory + 4, uint32_t(table_size));
	return "";
}

// The table's data right after the other sections' data (their end rounded up to
// FileAlignment); a symbol table that follows them moves behind it.
void place_relocation_section(std::vector<uint8_t> &b, size_t pe, size_t h, const std::vector<uint8_t> &table)
{
	size_t opt = pe + 24, sec = opt + rd16(b, pe + 20);
	uint32_t file_alignment = rd32(b, opt + 36), raw_size = rd32(b, h + 16);
	size_t end = 0;
	for (size_t s = sec; s < h; s += 40)
		end = std::max(end, size_t{rd32(b, s + 20)} + rd32(b, s + 16));
	end = (end + file_alignment - 1) & ~size_t{file_alignment - 1};
	if (end > b.size())
		b.resize(end);
	std::vector<uint8_t> data(table);
	data.resize(raw_size);
	b.insert(b.begin() + std::ptrdiff_t(end), data.begin(), data.end());
	wr32(b, h + 20, uint32_t(end));
	size_t symbols = rd32(b, pe + 12);
	if (symbols >= end)
		wr32(b, pe + 12, uint32_t(symbols + raw_size));
}

} // namespace

int main(int argc, char **argv)
{
	const char usage[] = "usage: efi-finalize [--relocations ELF] IMAGE\n"
			     "Marks the PE image NX-compatible, refuses W+X or unaligned sections, moves a\n"
			     "stripped image's section-name table into its headers, and rewrites the checksum.\n"
			     "--relocations ELF: adds the ELF object's dynamic relocations as the image's PE\n"
			     "base-relocation table (.reloc), after checking each against the image, and\n"
			     "leaves the zero-initialised data it names ([_bss, _ebss)) out of the file.\n"
			     "Exit status: 0 success; 1 refused or cannot be written; 2 usage.\n";
	if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
		std::fputs(usage, stdout);
		return 0;
	}
	std::string elf_path;
	if (argc == 4 && !std::strcmp(argv[1], "--relocations"))
		elf_path = argv[2];
	else if (argc != 2) {
		std::fputs(usage, stderr);
		return 2;
	}
	std::string path = argv[argc - 1];
	std::vector<uint8_t> b = read_file(path);
	if (b.size() < 0x40 || rd16(b, 0) != 0x5a4d)
		return fail(path, "not an MZ image");
	size_t pe = rd32(b, 0x3c);
	if (pe > b.size() || b.size() - pe < 24 + 112)
		return fail(path, "truncated PE header");
	// The machines of the two builds: x86-64 and AArch64.
	if (rd32(b, pe) != 0x00004550 || !machine_of_pe(rd16(b, pe + 4)))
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

	std::vector<uint8_t> relocation_table;
	if (!elf_path.empty()) {
		std::vector<uint8_t> elf = read_file(elf_path);
		std::vector<elf_relocation> relocations;
		std::string why = read_elf_relocations(elf, *machine_of_pe(rd16(b, pe + 4)), relocations);
		if (!why.empty())
			return fail(elf_path, why);
		zero_range zeros;
		why = read_zero_range(elf, zeros);
		if (!why.empty())
			return fail(elf_path, why);
		why = check_relocations(b, opt, sec, nsec, relocations, zeros);
		if (!why.empty())
			return fail(path, why);
		relocation_table = base_relocation_table(relocations);
		why = add_relocation_section_header(b, pe, opt, sec, data_start, relocation_table.size());
		if (!why.empty())
			return fail(path, why);
		// The sections objcopy wrote; the new .reloc has no data yet.
		why = carry_off_zero_range(b, pe, opt, sec, nsec, zeros);
		if (!why.empty())
			return fail(path, why);
		nsec = rd16(b, pe + 6);
	}

	std::string why = move_string_table(b, pe, sec + 40 * size_t{nsec}, data_start);
	if (!why.empty())
		return fail(path, why);
	if (!relocation_table.empty())
		place_relocation_section(b, pe, sec + 40 * (size_t{nsec} - 1), relocation_table);

	wr16(b, opt + 70, rd16(b, opt + 70) | IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
	wr32(b, opt + 64, 0);
	wr32(b, opt + 64, pe_checksum(b));

	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
	if (!out)
		return fail(path, "cannot write");
	return 0;
}
