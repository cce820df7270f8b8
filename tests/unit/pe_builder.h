// SPDX-License-Identifier: BSD-2-Clause
// A small PE32+ file builder for tests: a valid x86-64 image by default, with every
// header field that the header checks and the digest look at open to change, sections
// at chosen or automatic positions, bytes after the sections and an attribute
// certificate table. Also the helpers the tests share to run the signing tools.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pe_builder {

struct DataDirectory {
	uint32_t virtual_address = 0;
	uint32_t size = 0;
};

struct Section {
	std::string name = ".data";
	std::vector<uint8_t> data;
	// Unset: laid out after the previous section (file and memory), sized from data.
	std::optional<uint32_t> virtual_address, virtual_size;
	std::optional<uint32_t> pointer_to_raw_data, size_of_raw_data;
	uint32_t characteristics = 0x40000040; // initialised data, readable
};

// Where the last build put things.
struct Layout {
	uint32_t pe_offset = 0;       // "PE\0\0"
	uint32_t optional_header = 0; // pe_offset + 24
	uint32_t section_table = 0;
	uint32_t size_of_headers = 0;
	uint32_t sections_end = 0; // end of the last section's raw data in the file
	uint32_t certificate_table = 0;
	std::vector<uint32_t> raw_offsets;
};

struct Image {
	bool mz = true;
	uint32_t e_lfanew = 0x80;
	std::array<char, 2> signature = {'P', 'E'};
	uint16_t machine = 0x8664;
	uint16_t magic = 0x20B;
	uint16_t characteristics = 0x0022; // executable, large address aware
	uint16_t dll_characteristics = 0x0100;
	uint32_t section_alignment = 0x1000;
	uint32_t file_alignment = 0x200;
	uint64_t image_base = 0;
	uint32_t entry_point = 0x1000;
	uint32_t checksum = 0;
	uint32_t number_of_rva_and_sizes = 16;
	std::optional<uint16_t> size_of_optional_header; // default 112 + 8 * directories
	std::optional<uint16_t> number_of_sections;      // default sections.size()
	std::optional<uint32_t> size_of_image;
	std::optional<uint32_t> size_of_headers;
	std::array<DataDirectory, 16> directories{};
	std::vector<Section> sections;
	std::vector<uint8_t> trailing;          // after the last section's data
	std::vector<uint8_t> certificate_table; // after `trailing`; directory 4 points at it
	std::optional<DataDirectory> security;  // directory 4 as given, whatever the table

	std::vector<uint8_t> build(Layout *layout = nullptr) const;
};

// An image with a code and a data section of `size` bytes each, filled with a
// repeatable pattern (seeded by `seed`).
Image simple_image(uint32_t size = 0x400, uint32_t seed = 1);
std::vector<uint8_t> pattern(size_t size, uint32_t seed);

// A WIN_CERTIFICATE (revision 2, PKCS#7 type) holding `payload`, padded to 8 bytes.
std::vector<uint8_t> win_certificate(const std::vector<uint8_t> &payload);

void put16(std::vector<uint8_t> &file, size_t offset, uint16_t value);
void put32(std::vector<uint8_t> &file, size_t offset, uint32_t value);
uint32_t get32(const std::vector<uint8_t> &file, size_t offset);

// ---- Files and tools ------------------------------------------------------------------
// A directory of this test process for generated fixtures, removed at exit.
const std::string &fixture_dir();
std::vector<uint8_t> read_file(const std::string &path);
void write_file(const std::string &path, const std::vector<uint8_t> &data);
// Runs a shell command; returns its exit status and (if wanted) its standard output.
int run(const std::string &command, std::string *output = nullptr);
// The snakeoil key decrypted into fixture_dir(), and its certificate.
const std::string &signing_key();
const std::string &signing_cert();
// Signs `in` into `out` with osslsigncode (-h sha256 or sha1), nesting when asked.
bool osslsign(const std::string &in, const std::string &out, const std::string &digest, bool nest = false);
// The "Calculated message digest" lines of `osslsigncode verify`, lower case, one per
// signature in the file.
std::vector<std::string> calculated_digests(const std::string &file);
std::string hex(const uint8_t *data, size_t size);

} // namespace pe_builder
