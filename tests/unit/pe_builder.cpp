// SPDX-License-Identifier: BSD-2-Clause
// The test PE builder and the fixture helpers around the signing tools.

#include "tests/unit/pe_builder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <sys/wait.h>

namespace pe_builder {

namespace {

// Rounds up to a multiple of `a`, which need not be a power of two: 0x278 with 0x200 gives 0x400.
// An alignment of 0 returns the value unchanged instead of dividing by zero. The sum v + a - 1 has
// to fit in 32 bits.
uint32_t align_up(uint32_t v, uint32_t a) { return a ? (v + a - 1) / a * a : v; }

void put64(std::vector<uint8_t> &f, size_t o, uint64_t v)
{
	// Low half first, for little-endian order; put32 enlarges the vector where needed.
	put32(f, o, static_cast<uint32_t>(v));
	put32(f, o + 4, static_cast<uint32_t>(v >> 32));
}

// Only ever enlarges, with zeros, so fields can be written in any order without cutting off what
// is already there.
void grow(std::vector<uint8_t> &f, size_t size)
{
	if (f.size() < size)
		f.resize(size, 0);
}

} // namespace

// Writing past the end extends the vector, so a header can be built from an empty one.
void put16(std::vector<uint8_t> &f, size_t o, uint16_t v)
{
	grow(f, o + 2);
	f[o] = static_cast<uint8_t>(v);
	f[o + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t> &f, size_t o, uint32_t v)
{
	put16(f, o, static_cast<uint16_t>(v));
	put16(f, o + 2, static_cast<uint16_t>(v >> 16));
}

uint32_t get32(const std::vector<uint8_t> &f, size_t o)
{
	// Reading does not grow the vector: at() throws when fewer than four bytes are left. The top
	// byte is widened first, because shifting it as an int could reach the sign bit.
	return f.at(o) | (f.at(o + 1) << 8) | (f.at(o + 2) << 16) | (static_cast<uint32_t>(f.at(o + 3)) << 24);
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
	std::vector<uint8_t> out(size);
	// The shifts below turn 0 into 0 for good, so the added constant keeps seed 0 from giving
	// nothing but zero bytes.
	uint32_t x = seed * 2654435761u + 12345;
	for (auto &b : out) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		b = static_cast<uint8_t>(x);
	}
	return out;
}

Image simple_image(uint32_t size, uint32_t seed)
{
	Image img;
	Section text{.name = ".text", .data = pattern(size, seed), .characteristics = 0x60000020};
	// The next seed gives this section different contents from .text, so mixing up the two shows
	// in the bytes.
	Section data{.name = ".data", .data = pattern(size, seed + 1), .characteristics = 0xC0000040};
	img.sections = {text, data};
	return img;
}

std::vector<uint8_t> win_certificate(const std::vector<uint8_t> &payload)
{
	std::vector<uint8_t> out;
	// Counts the 8-byte header and the payload but not the padding: a payload of 5 bytes gives
	// length 13 in an entry of 16 bytes.
	uint32_t length = static_cast<uint32_t>(8 + payload.size());
	put32(out, 0, length);
	put16(out, 4, 0x0200);
	put16(out, 6, 0x0002);
	out.insert(out.end(), payload.begin(), payload.end());
	out.resize(align_up(length, 8), 0);
	return out;
}

// Lays the file out in order: headers, sections, trailing bytes, certificate table. Each optional
// field replaces the computed value as it stands, unchecked, which is how a test gets an
// inconsistent image. `layout_out` may be null; otherwise it receives the offsets really used.
std::vector<uint8_t> Image::build(Layout *layout_out) const
{
	Layout l;
	std::vector<uint8_t> f;
	l.pe_offset = mz ? e_lfanew : 0;
	// The 4-byte signature and the 20-byte file header come before the optional header.
	l.optional_header = l.pe_offset + 24;
	// 112 fixed bytes and 8 for each directory, so 16 directories give 240. The section table
	// starts right behind whatever size is used here.
	uint16_t soh = size_of_optional_header.value_or(static_cast<uint16_t>(112 + 8 * number_of_rva_and_sizes));
	l.section_table = l.optional_header + soh;
	uint32_t headers_end = l.section_table + 40 * static_cast<uint32_t>(sections.size());
	l.size_of_headers = size_of_headers.value_or(align_up(headers_end, file_alignment ? file_alignment : 0x200));
	// Makes room for the section table and for 16 directories even if the header declares fewer.
	// The plain f[...] writes below do not grow the vector and rely on this.
	grow(f, std::max(headers_end, std::max(l.size_of_headers, l.optional_header + 112 + 8 * 16)));

	if (mz) {
		f[0] = 'M';
		f[1] = 'Z';
		put32(f, 0x3C, e_lfanew);
	}
	uint32_t p = l.pe_offset;
	f[p] = static_cast<uint8_t>(signature[0]);
	f[p + 1] = static_cast<uint8_t>(signature[1]);
	put16(f, p + 4, machine);
	put16(f, p + 6, number_of_sections.value_or(static_cast<uint16_t>(sections.size())));
	put16(f, p + 20, soh);
	put16(f, p + 22, characteristics);
	uint32_t o = l.optional_header;
	put16(f, o + 0, magic);
	put32(f, o + 16, entry_point);
	put64(f, o + 24, image_base);
	put32(f, o + 32, section_alignment);
	put32(f, o + 36, file_alignment);
	put32(f, o + 60, l.size_of_headers);
	put32(f, o + 64, checksum);
	put16(f, o + 68, 10); // EFI application
	put16(f, o + 70, dll_characteristics);
	put32(f, o + 108, number_of_rva_and_sizes);

	// Sections: file positions after the headers, addresses after the headers' pages.
	uint32_t salign = section_alignment ? section_alignment : 0x1000;
	// An alignment of 0 is written to the header as it is; the fallback serves only to place the
	// sections.
	uint32_t falign = file_alignment ? file_alignment : 0x200;
	uint32_t raw = l.size_of_headers;
	uint32_t va = align_up(l.size_of_headers, salign);
	uint32_t image_end = va;
	l.sections_end = static_cast<uint32_t>(f.size());
	for (size_t i = 0; i < sections.size(); i++) {
		const Section &s = sections[i];
		// `raw` and `va` run along as the next free file position and address, and an override
		// takes the place of either for this section only.
		uint32_t ptr = s.pointer_to_raw_data.value_or(raw);
		uint32_t rsize = s.size_of_raw_data.value_or(static_cast<uint32_t>(s.data.size()));
		uint32_t vaddr = s.virtual_address.value_or(va);
		// At least 1, so that an empty section still takes up an address range and the next one
		// does not share its start.
		uint32_t vsize = s.virtual_size.value_or(std::max<uint32_t>(static_cast<uint32_t>(s.data.size()), 1));
		uint32_t h = l.section_table + 40 * static_cast<uint32_t>(i);
		// A name of eight characters fills the field without a terminator, and a longer one is
		// cut.
		for (size_t c = 0; c < 8 && c < s.name.size(); c++)
			f[h + c] = static_cast<uint8_t>(s.name[c]);
		put32(f, h + 8, vsize);
		put32(f, h + 12, vaddr);
		put32(f, h + 16, rsize);
		put32(f, h + 20, ptr);
		put32(f, h + 36, s.characteristics);
		if (!s.data.empty()) {
			grow(f, ptr + s.data.size());
			std::copy(s.data.begin(), s.data.end(), f.begin() + ptr);
		}
		l.raw_offsets.push_back(ptr);
		// Follows the declared size, not the data: a larger size lengthens the file with zeros,
		// and a smaller one on the last section cuts its data off.
		l.sections_end = std::max(l.sections_end, ptr + rsize);
		// The maximum keeps an overridden position from moving the next section back: 0x400 +
		// 0x123 leads to 0x600 with an alignment of 0x200.
		raw = std::max(raw, align_up(ptr + rsize, falign));
		va = std::max(va, align_up(vaddr + vsize, salign));
		image_end = std::max(image_end, vaddr + vsize);
	}
	grow(f, l.sections_end);
	f.resize(l.sections_end);
	put32(f, o + 56, size_of_image.value_or(align_up(std::max(image_end, headers_end + 40), salign)));

	f.insert(f.end(), trailing.begin(), trailing.end());
	// No padding is added, so the length of `trailing` decides how the table is aligned.
	l.certificate_table = static_cast<uint32_t>(f.size());
	f.insert(f.end(), certificate_table.begin(), certificate_table.end());

	std::array<DataDirectory, 16> dirs = directories;
	// Unlike the other directories, entry 4 holds a file offset and not an address. An explicit
	// `security` is applied afterwards and wins, even without a table.
	if (!certificate_table.empty())
		dirs[4] = {l.certificate_table, static_cast<uint32_t>(certificate_table.size())};
	if (security)
		dirs[4] = *security;
	// Stops at the declared header size, because the section table begins there: a size of 152
	// leaves room for entries 0 to 4 only.
	for (uint32_t i = 0; i < 16 && 112 + 8 * i + 8 <= soh; i++) {
		put32(f, o + 112 + 8 * i, dirs[i].virtual_address);
		put32(f, o + 112 + 8 * i + 4, dirs[i].size);
	}
	if (layout_out)
		*layout_out = l;
	return f;
}

// ---- Files and tools ------------------------------------------------------------------

namespace {

struct TempDir {
	std::string path;
	TempDir()
	{
		// A writable array, because mkdtemp replaces the X's in place.
		char templ[] = "/tmp/vorn-pe-XXXXXX";
		if (!mkdtemp(templ))
			throw std::runtime_error("mkdtemp failed");
		path = templ;
	}
	~TempDir()
	{
		// The overload with an error code is used because an exception must not leave a
		// destructor.
		std::error_code ec;
		std::filesystem::remove_all(path, ec);
	}
};

} // namespace

const std::string &fixture_dir()
{
	// Created on first use and removed with its contents at normal program exit, so returned paths
	// stay valid until then.
	static TempDir dir;
	return dir.path;
}

std::vector<uint8_t> read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw std::runtime_error("cannot read " + path);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::vector<uint8_t> &data)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
	if (!out)
		throw std::runtime_error("cannot write " + path);
}

int run(const std::string &command, std::string *output)
{
	// Standard error is always dropped. With `output`, standard output is appended to whatever the
	// string already holds.
	std::string cmd = command + (output ? " 2>/dev/null" : " >/dev/null 2>&1");
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return -1;
	char buf[4096];
	size_t n;
	// Reads to the end even if nobody wants the text, so the command has closed its output before
	// pclose waits for it.
	while ((n = fread(buf, 1, sizeof buf, p)) > 0)
		if (output)
			output->append(buf, n);
	int status = pclose(p);
	// A command that did not exit by itself, for instance one killed by a signal, gives -1, the
	// same as a failed popen.
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string &signing_cert()
{
	static const std::string cert = VORN_OVMF_SNAKEOIL_CERT;
	return cert;
}

const std::string &signing_key()
{
	// Decrypted once per process into the fixture directory and removed along with it. If this
	// throws, the next call tries again.
	static const std::string key = [] {
		std::string path = fixture_dir() + "/snakeoil.key";
		if (run(std::string("openssl pkey -in ") + VORN_OVMF_SNAKEOIL_KEY + " -passin pass:snakeoil -out " +
			path) != 0)
			throw std::runtime_error("cannot decrypt the snakeoil key");
		return path;
	}();
	return key;
}

bool osslsign(const std::string &in, const std::string &out, const std::string &digest, bool nest)
{
	// Removed first, so a failed signing run cannot leave an older file that looks like its
	// result.
	std::filesystem::remove(out);
	// The names go into a shell command unquoted, so they must not contain spaces or characters
	// special to the shell.
	std::string cmd = "osslsigncode sign -certs " + signing_cert() + " -key " + signing_key() + " -h " + digest +
			  (nest ? " -nest" : "") + " -in " + in + " -out " + out;
	return run(cmd) == 0;
}

std::vector<std::string> calculated_digests(const std::string &file)
{
	std::string text;
	// verify exits non-zero for an untrusted signer; the digests are printed anyway.
	run("osslsigncode verify -in " + file, &text);
	std::vector<std::string> out;
	std::istringstream lines(text);
	std::string line;
	const std::string key = "Calculated message digest";
	while (std::getline(lines, line)) {
		// True for every line that does not begin with the key. A file with several signatures
		// gives one entry per matching line, in the order printed; no match gives an empty vector.
		if (line.rfind(key, 0) != 0)
			continue;
		std::string value = line.substr(line.find(':') + 1);
		std::string digest;
		// Dropping everything but hexadecimal digits and lowering their case gives the same form
		// as hex(), so the two can be compared as strings.
		for (char c : value)
			if (std::isxdigit(static_cast<unsigned char>(c)))
				digest += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
		out.push_back(digest);
	}
	return out;
}

std::string hex(const uint8_t *data, size_t size)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < size; i++) {
		// High half first, with leading zeros kept: 0x0a becomes "0a".
		s += digits[data[i] >> 4];
		s += digits[data[i] & 15];
	}
	return s;
}

} // namespace pe_builder
