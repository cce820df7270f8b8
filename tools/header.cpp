// SPDX-License-Identifier: BSD-2-Clause
// vorn-tool header: the image context the loader reads, DllCharacteristics and the
// section table.

#include "tools/command.h"

#include "lib/errlog.h"
#include "pe/pe.h"
#include "base/safe_math.h"

#include <cstdarg>
#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace vorn_tool {

namespace {

// A section's text up to its first NUL: the bytes both in the file and inside the
// section's virtual size, anything but printable ASCII and line feeds shown as '?'
// (the image may be hostile; its bytes never reach the terminal as they are).
std::string section_text(const Image &image, const EFI_IMAGE_SECTION_HEADER &s)
{
	const size_t file_size = image.file.size();
	// Returning here keeps the subtraction below from wrapping around, since past this point the
	// section's start lies inside the file.
	if (s.PointerToRawData >= file_size)
		return {};
	// Raw data is usually padded to the file alignment and may also be cut short by the end of the
	// file, so the smallest of three sizes wins. With VirtualSize 0x30, SizeOfRawData 0x200,
	// PointerToRawData 0x400 and a file of 0x420 bytes, 0x30 is taken here and 0x20 after the next
	// line.
	size_t size = std::min<size_t>(s.VirtualSize, s.SizeOfRawData);
	size = std::min(size, file_size - s.PointerToRawData);
	std::string text;
	for (size_t i = 0; i < size; i++) {
		const char ch = static_cast<char>(image.file[s.PointerToRawData + i]);
		if (ch == '\0')
			break;
		// Line feeds stay because cmd_header splits this text into lines; tabs and carriage
		// returns become '?' too.
		text += (ch == '\n' || (ch >= 0x20 && ch < 0x7f)) ? ch : '?';
	}
	return text;
}

// The text form's lines; nothing under --json, which prints the same values as one object.
__attribute__((format(printf, 1, 2))) void say(const char *format, ...)
{
	// Callers need no check of their own, but their arguments are still evaluated under --json.
	if (cli::json())
		return;
	va_list ap;
	va_start(ap, format);
	std::vprintf(format, ap);
	va_end(ap);
}

} // namespace

int cmd_header(const Subcommand &self, const Arguments &args)
{
	Image image;
	if (int rc = open_image(self, args, image))
		return rc;
	const image_context &c = image.context;
	// read_header has checked that the whole PE32+ header, directories included, is in the file.
	EFI_IMAGE_DATA_DIRECTORY security{}, reloc{};
	// A directory exists only when the count exceeds its index: base relocation is index 5, so it
	// is read from a count of 6 up. Otherwise reloc stays zeroed and is shown as absent below.
	if (!load_security_directory(c, image.file.data(), image.file.size(), &security) ||
	    (c.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC &&
	     !vorn::load_record_at(image.file.data(), image.file.size(), c.BaseRelocDir, &reloc)))
		return malformed(args.positional[0].c_str(), "read_header", EFI_UNSUPPORTED);

	const UINT16 machine = tools::machine_of(image.file);
	// ordered_json keeps insertion order, so the order of the assignments below is the order of
	// the printed keys.
	nlohmann::ordered_json out;
	out["file"] = args.positional[0];
	out["machine"] = machine == VORN_MACHINE_AA64 ? "aa64" : "x64";
	out["machine_value"] = machine;
	out["image_base"] = static_cast<uint64_t>(c.ImageBase);
	out["size_of_image"] = static_cast<uint64_t>(c.SizeOfImage);
	out["entry_point"] = static_cast<uint64_t>(c.EntryPoint);
	out["size_of_headers"] = static_cast<uint64_t>(c.SizeOfHeaders);
	out["number_of_sections"] = c.NumberOfSections;
	out["section_alignment"] = c.SectionAlignment;
	out["number_of_rva_and_sizes"] = static_cast<uint64_t>(c.NumberOfRvaAndSizes);
	// offset_of subtracts the start of image.file, so it only holds for pointers into that buffer,
	// as the context's are.
	out["pe_header_offset"] = image.offset_of(c.PeHeader);
	out["section_headers_offset"] = image.offset_of(c.SectionHeaders);
	// An absent directory becomes null, which keeps it distinct from one that is present with
	// address and size zero.
	auto directory = [](bool present, const EFI_IMAGE_DATA_DIRECTORY &d) {
		return present ? nlohmann::ordered_json{{"virtual_address", d.VirtualAddress}, {"size", d.Size}}
			       : nlohmann::ordered_json(nullptr);
	};
	out["security_directory"] = directory(c.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY, security);
	out["base_relocation_directory"] =
		directory(c.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC, reloc);
	say("Machine             0x%04x (%s)\n", static_cast<unsigned>(machine),
		    machine == VORN_MACHINE_AA64 ? "aa64" : "x64");
	say("ImageBase           0x%016" PRIx64 "\n", static_cast<uint64_t>(c.ImageBase));
	say("SizeOfImage         0x%08" PRIx64 "\n", static_cast<uint64_t>(c.SizeOfImage));
	say("EntryPoint          0x%08" PRIx64 "\n", static_cast<uint64_t>(c.EntryPoint));
	say("SizeOfHeaders       0x%08" PRIx64 "\n", static_cast<uint64_t>(c.SizeOfHeaders));
	say("NumberOfSections    %u\n", static_cast<unsigned>(c.NumberOfSections));
	say("SectionAlignment    0x%08x\n", static_cast<unsigned>(c.SectionAlignment));
	say("NumberOfRvaAndSizes %" PRIu64 "\n", static_cast<uint64_t>(c.NumberOfRvaAndSizes));
	say("PeHeader            file offset 0x%08" PRIx64 "\n", image.offset_of(c.PeHeader));
	say("SectionHeaders      file offset 0x%08" PRIx64 "\n", image.offset_of(c.SectionHeaders));
	if (c.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_SECURITY)
		say("SecDir              VirtualAddress 0x%08x Size 0x%08x\n", security.VirtualAddress,
			    security.Size);
	else
		say("SecDir              (none)\n");
	if (c.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC)
		say("BaseRelocDir        VirtualAddress 0x%08x Size 0x%08x\n", reloc.VirtualAddress, reloc.Size);
	else
		say("BaseRelocDir        (none)\n");

	// The optional header's DllCharacteristics (read_header has checked it is in the file),
	// and what vorn's header check makes of it when the owner's MokPolicy requires NX.
	const auto *pe = static_cast<const uint8_t *>(c.PeHeader);
	// The optional header starts 24 bytes after the PE header: 4 of signature and 20 of file
	// header. The field lies 70 bytes into it, so this reads at pe + 94.
	const UINT16 dll = vorn::load_le16(pe + 24 + offsetof(EFI_IMAGE_OPTIONAL_HEADER64, DllCharacteristics));
	struct Flag {
		UINT16 bit;
		const char *name;
	};
	static const Flag flags[] = {
		{0x0020, "HIGH_ENTROPY_VA"}, {0x0040, "DYNAMIC_BASE"}, {0x0080, "FORCE_INTEGRITY"},
		{0x0100, "NX_COMPAT"},       {0x0200, "NO_ISOLATION"}, {0x0400, "NO_SEH"},
		{0x0800, "NO_BIND"},         {0x1000, "APPCONTAINER"}, {0x2000, "WDM_DRIVER"},
		{0x4000, "GUARD_CF"},        {0x8000, "TERMINAL_SERVER_AWARE"},
	};
	std::string names;
	auto flag_names = nlohmann::ordered_json::array();
	// Names come out in table order: 0x0160 gives "HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT". A bit
	// without a table entry shows only in the hex value.
	for (const Flag &f : flags)
		if (dll & f.bit) {
			names += std::string(names.empty() ? "" : " ") + f.name;
			flag_names.push_back(f.name);
		}
	out["dll_characteristics"] = dll;
	out["dll_characteristics_flags"] = flag_names;
	say("DllCharacteristics  0x%04x%s%s%s\n", static_cast<unsigned>(dll), names.empty() ? "" : " (",
		    names.c_str(), names.empty() ? "" : ")");
	// The trial check gets its own bytes and its own context, so it cannot disturb image.context,
	// which c refers to and whose pointers lead into image.file.
	std::vector<uint8_t> copy = image.file;
	image_context nx{};
	const bool nx_refused = EFI_ERROR(
		read_header(copy.data(), static_cast<UINT32>(copy.size()), &nx, pe_rules{.require_nx = true}));
	// A refusal in the trial is a result to report, not a failure of this command, so the errors
	// it logged are dropped.
	ClearErrors();
	out["refused_when_nx_required"] = nx_refused;
	say("  MokPolicy NX       %s\n",
		    nx_refused ? "refused when the owner's MokPolicy requires NX (no NX_COMPAT flag)"
			       : "allowed when the owner's MokPolicy requires NX (NX_COMPAT set); its sections are "
				 "then loaded without write-and-execute pages");

	std::vector<std::string> identification;
	auto sections = nlohmann::ordered_json::array();
	say("\n%-3s %-12s %-10s %-10s %-10s %-10s %s\n", "#", "Name", "VirtAddr", "VirtSize", "RawPtr",
		    "RawSize", "Flags");
	for (UINT16 i = 0; i < c.NumberOfSections; i++) {
		EFI_IMAGE_SECTION_HEADER s{};
		// In text form the rows before a bad header are already out; under --json nothing has been
		// printed yet, so no partial object appears.
		if (!load_section_header(c, i, &s))
			return malformed(args.positional[0].c_str(), "read_header", EFI_UNSUPPORTED);
		std::string name = section_name(image, s.Name);
		say("%-3u %-12s 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x\n", static_cast<unsigned>(i), name.c_str(),
			    s.VirtualAddress, s.VirtualSize, s.PointerToRawData, s.SizeOfRawData, s.Characteristics);
		sections.push_back({{"name", name},
				    {"virtual_address", s.VirtualAddress},
				    {"virtual_size", s.VirtualSize},
				    {"raw_pointer", s.PointerToRawData},
				    {"raw_size", s.SizeOfRawData},
				    {"characteristics", s.Characteristics}});
		// ".data.ident" has 11 characters and cannot fit the header's eight bytes, so it matches
		// only because section_name resolves "/N" names. ".openssl" fills the eight bytes exactly,
		// without a NUL.
		if (name == ".data.ident" || name == ".openssl")
			identification.push_back(section_text(image, s));
	}
	out["sections"] = sections;
	// The build's identification texts: vorn's own and the OpenSSL it carries.
	auto ident_lines = nlohmann::ordered_json::array();
	// Empty lines are dropped here as in the text form below, so both forms list the same lines.
	for (const std::string &text : identification)
		for (const auto &line : cli::lines(text))
			if (!line.get<std::string>().empty())
				ident_lines.push_back(line);
	out["identification"] = ident_lines;
	if (cli::json())
		cli::print_json(out);
	if (!identification.empty()) {
		say("\nIdentification\n");
		for (const std::string &text : identification)
			for (size_t at = 0; at < text.size();) {
				// For "a\n\nb" the passes find end at 1, 2 and 4: "a" is printed, the empty line
				// skipped, then "b" printed with the text's end standing in for a line feed.
				size_t end = text.find('\n', at);
				if (end == std::string::npos)
					end = text.size();
				if (end > at)
					say("  %s\n", text.substr(at, end - at).c_str());
				// Stepping past the line feed guarantees progress; after the last line this may be
				// size + 1, which also ends the loop.
				at = end + 1;
			}
	}
	// An image refused under NX still exits with 0, since that answer is part of the output.
	return 0;
}

} // namespace vorn_tool
