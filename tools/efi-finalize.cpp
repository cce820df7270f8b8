// efi-finalize: the last build step of vornx64.efi. objcopy cannot set PE
// DllCharacteristics, so this marks the image NX-compatible, refuses an image that
// breaks the memory-protection rules a first-stage loader is held to (a section both
// writable and executable, or one not on a 4 KiB boundary), and rewrites the PE
// checksum for the changed header.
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

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: efi-finalize IMAGE\n");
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
	if (rd32(b, pe) != 0x00004550 || rd16(b, pe + 4) != 0x8664)
		return fail(path, "not an x86-64 PE image");
	size_t opt = pe + 24;
	if (rd16(b, opt) != 0x20b)
		return fail(path, "not PE32+");
	uint16_t nsec = rd16(b, pe + 6);
	size_t sec = opt + rd16(b, pe + 20);
	if (sec > b.size() || (b.size() - sec) / 40 < nsec)
		return fail(path, "truncated section table");
	if (rd32(b, opt + 32) != 4096)
		return fail(path, "section alignment is not 4 KiB");

	for (unsigned i = 0; i < nsec; i++) {
		size_t h = sec + 40 * i;
		char name[9] = {};
		std::memcpy(name, &b[h], 8);
		uint32_t va = rd32(b, h + 12);
		uint32_t flags = rd32(b, h + 36);
		if (va % 4096)
			return fail(path, std::string("section ") + name + " is not 4 KiB aligned");
		if ((flags & IMAGE_SCN_MEM_WRITE) && (flags & IMAGE_SCN_MEM_EXECUTE))
			return fail(path, std::string("section ") + name + " is writable and executable");
	}

	wr16(b, opt + 70, rd16(b, opt + 70) | IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
	wr32(b, opt + 64, 0);
	wr32(b, opt + 64, pe_checksum(b));

	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
	if (!out)
		return fail(path, "cannot write");
	return 0;
}
