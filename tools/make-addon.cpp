// SPDX-License-Identifier: BSD-2-Clause
// vorn-tool make-addon: writes an unsigned trust add-on, a PE32+ image that carries only
// data sections: its own .sbat, and the SbatLevel texts (.sbata, .sbatl) a
// "revocations.efi" raises the level with or the signature list (.db) a
// "vorn_certificate.efi" adds. The result is read back with the loader's own header
// and SBAT code before it is written, and is ready for the signing service.

#include "tools/command.h"
#include "tools/output-file.h"

#include "lib/errlog.h"
#include "pe/pe.h"
#include "sbat/sbat.h"
#include "base/siglist.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vorn_tool {

namespace {

constexpr uint32_t FILE_ALIGNMENT = 0x200;
constexpr uint32_t SECTION_ALIGNMENT = 0x1000;
constexpr uint32_t OPTIONAL_HEADER_SIZE = 240; // PE32+ with all 16 data directories
constexpr uint32_t SECTION_HEADER_SIZE = 40;
constexpr uint32_t PE_OFFSET = 0x40;
// IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ: read-only data.
constexpr uint32_t DATA_SECTION = 0x00000040 | 0x40000000;

struct Section {
	char name[8];
	std::vector<uint8_t> data;
};

void put16(std::vector<uint8_t> &b, size_t at, uint16_t v)
{
	b[at] = static_cast<uint8_t>(v);
	b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
	put16(b, at, static_cast<uint16_t>(v));
	put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
uint32_t align(uint32_t v, uint32_t to) { return (v + to - 1) / to * to; }

// The image: headers, then each section at the next file and memory alignment. Empty
// when the image would reach MAX_FILE_SIZE, which the loader refuses (each input may be
// nearly that large, so the sums are made in 64 bits and checked before any is used).
std::vector<uint8_t> build_image(uint16_t machine, const std::vector<Section> &sections)
{
	const uint32_t headers =
		align(PE_OFFSET + 4 + 20 + OPTIONAL_HEADER_SIZE + SECTION_HEADER_SIZE * static_cast<uint32_t>(sections.size()),
		      FILE_ALIGNMENT);
	auto align64 = [](uint64_t v, uint64_t to) { return (v + to - 1) / to * to; };
	uint64_t file_end = headers, rva_end = align(headers, SECTION_ALIGNMENT);
	std::vector<uint32_t> raw_at, rvas;
	for (const Section &s : sections) {
		if (s.data.size() > MAX_FILE_SIZE)
			return {};
		raw_at.push_back(static_cast<uint32_t>(file_end));
		rvas.push_back(static_cast<uint32_t>(rva_end));
		file_end += align64(s.data.size(), FILE_ALIGNMENT);
		rva_end += align64(s.data.size(), SECTION_ALIGNMENT);
		if (file_end > MAX_FILE_SIZE || rva_end > MAX_FILE_SIZE)
			return {};
	}
	const uint32_t file_at = static_cast<uint32_t>(file_end), rva = static_cast<uint32_t>(rva_end);
	std::vector<uint8_t> b(file_at, 0);
	put16(b, 0, EFI_IMAGE_DOS_SIGNATURE);
	put32(b, 0x3c, PE_OFFSET);
	size_t at = PE_OFFSET;
	put32(b, at, 0x00004550); // "PE\0\0"
	at += 4;
	put16(b, at + 0, machine);
	put16(b, at + 2, static_cast<uint16_t>(sections.size()));
	put16(b, at + 16, OPTIONAL_HEADER_SIZE);
	// An executable image, large-address aware; it holds no code and no addresses, so
	// it needs no relocations wherever it is loaded (and is not marked as stripped of
	// them, which the loader refuses).
	put16(b, at + 18, 0x0002 | 0x0020);
	at += 20;
	const size_t opt = at;
	put16(b, opt + 0, EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC);
	put32(b, opt + 32, SECTION_ALIGNMENT);
	put32(b, opt + 36, FILE_ALIGNMENT);
	put32(b, opt + 56, rva);     // SizeOfImage
	put32(b, opt + 60, headers); // SizeOfHeaders
	put16(b, opt + 68, 10);      // EFI application
	put16(b, opt + 70, EFI_IMAGE_DLLCHARACTERISTICS_NX_COMPAT);
	put32(b, opt + 108, 16); // NumberOfRvaAndSizes
	at = opt + OPTIONAL_HEADER_SIZE;
	for (size_t i = 0; i < sections.size(); i++, at += SECTION_HEADER_SIZE) {
		const Section &s = sections[i];
		std::memcpy(b.data() + at, s.name, 8);
		put32(b, at + 8, static_cast<uint32_t>(s.data.size()));
		put32(b, at + 12, rvas[i]);
		put32(b, at + 16, align(static_cast<uint32_t>(s.data.size()), FILE_ALIGNMENT));
		put32(b, at + 20, raw_at[i]);
		put32(b, at + 36, DATA_SECTION);
		std::memcpy(b.data() + raw_at[i], s.data.data(), s.data.size());
	}
	return b;
}

// A section's text: the file as it is, ended by one NUL as the loader reads it.
bool text_section(const char *name, const std::string &path, std::vector<Section> &out)
{
	Section s{};
	std::memcpy(s.name, name, std::strlen(name));
	if (!read_input(path.c_str(), s.data))
		return false;
	if (std::find(s.data.begin(), s.data.end(), 0) != s.data.end()) {
		std::fprintf(stderr, "vorn-tool make-addon: %s holds a NUL byte; give the text alone\n", path.c_str());
		return false;
	}
	s.data.push_back(0);
	out.push_back(std::move(s));
	return true;
}

} // namespace

int cmd_make_addon(const Subcommand &self, const Arguments &args)
{
	const std::string output = args.value("--output");
	const std::string sbat = args.value("--sbat"), automatic = args.value("--sbat-automatic"),
			  latest = args.value("--sbat-latest"), db = args.value("--db"), arch = args.value("--arch");
	if (!args.positional.empty() || output.empty() || sbat.empty() || automatic.empty() != latest.empty() ||
	    (automatic.empty() && db.empty())) {
		(void)self;
		return cli::usage_error("give --sbat, --output, and --sbat-automatic with --sbat-latest, or --db, "
					"or both");
	}
	uint16_t machine = image_machine();
	if (arch == "x64")
		machine = 0x8664;
	else if (arch == "aa64")
		machine = 0xAA64;
	else if (!arch.empty()) {
		return cli::usage_error("--arch is x64 or aa64, not " + arch);
	}

	std::vector<Section> sections;
	if (!text_section(".sbat", sbat, sections))
		return EXIT_BAD_INPUT;
	// The .sbat text is taken as it is, without the NUL the level sections end with.
	sections.back().data.pop_back();
	if (!automatic.empty() &&
	    (!text_section(".sbata", automatic, sections) || !text_section(".sbatl", latest, sections)))
		return EXIT_BAD_INPUT;
	if (!db.empty()) {
		Section s{{'.', 'd', 'b'}, {}};
		if (!read_input(db.c_str(), s.data))
			return EXIT_BAD_INPUT;
		// The loader takes the section's first signature list only: one whole list.
		EFI_SIGNATURE_LIST list{};
		if (s.data.size() >= sizeof list)
			std::memcpy(&list, s.data.data(), sizeof list);
		if (s.data.size() < sizeof list || list.SignatureListSize != s.data.size() ||
		    list.SignatureSize <= sizeof(EFI_GUID) ||
		    uint64_t{list.SignatureHeaderSize} + sizeof list > list.SignatureListSize ||
		    (list.SignatureListSize - sizeof list - list.SignatureHeaderSize) % list.SignatureSize != 0) {
			std::fprintf(stderr,
				     "vorn-tool make-addon: %s is not one whole signature list (the add-on's .db "
				     "holds one; vorn takes the first list of it only)\n",
				     db.c_str());
			return EXIT_BAD_INPUT;
		}
		sections.push_back(std::move(s));
	}
	std::vector<uint8_t> image = build_image(machine, sections);
	if (image.empty()) {
		std::fprintf(stderr, "vorn-tool make-addon: the sections make an add-on of 2 GiB or more, which vorn refuses\n");
		return EXIT_BAD_INPUT;
	}

	// Read back as the loader reads an add-on: its headers, then its .sbat.
	const uint16_t own = image_machine();
	set_image_machine(machine);
	image_context context{};
	EFI_STATUS status = read_header(image.data(), static_cast<UINT32>(image.size()), &context);
	const char *step = "read_header";
	char level[] = "vorn-tool-no-component,0\n";
	if (!EFI_ERROR(status))
		status = parse_sbat_var(&sbat_st.sbat_var, level);
	if (!EFI_ERROR(status)) {
		step = "verify_buffer_sbat (the --sbat records)";
		status = verify_buffer_sbat(reinterpret_cast<char *>(image.data()), static_cast<UINT32>(image.size()), &context);
		cleanup_sbat_var(&sbat_st.sbat_var);
	}
	set_image_machine(own);
	if (EFI_ERROR(status)) {
		std::string log = logged_messages();
		std::fprintf(stderr, "%svorn-tool make-addon: vorn would refuse the add-on: %s: %s\n", log.c_str(), step,
			     status_text(status).c_str());
		return EXIT_BAD_INPUT;
	}
	std::string why;
	if (!vorn_tools::write_output(output, image, &why)) {
		std::fprintf(stderr, "vorn-tool make-addon: %s\n", why.c_str());
		return EXIT_BAD_INPUT;
	}
	return 0;
}

} // namespace vorn_tool
