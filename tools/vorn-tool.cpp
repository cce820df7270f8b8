// vorn-tool: the boot loader's own image code run on the host, for people preparing
// images and trust lists. Each subcommand runs exactly what the loader runs at boot
// (against the firmware stand-in), so its answers are the loader's answers.
//
//   vorn-tool hash FILE      the Authenticode SHA-256 and SHA-1 digests
//   vorn-tool header FILE    the image context and the section table
//   vorn-tool sbat FILE      the image's .sbat records, one CSV line each
//   vorn-tool verify FILE [--db F] [--dbx F] [--mok F] [--mokx F] [--vendor-dbx F]
//                    [--vendor-cert F] [--sbat-level F] [--verbose]
//                            the loader's verdict on the image, with the given
//                            signature-list files and SbatLevel text, in secure mode
//
// A refused image prints the loader's own messages on standard error and exits 1;
// a usage error exits 2.

#include "tests/firmware/firmware.h"

#include "lib/errlog.h"
#include "pe/pe.h"
#include "sbat/sbat.h"
#include "vorn/policy.h"
#include "vorn/siglist.h"
#include "vorn/state.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;

struct Subcommand {
	const char *name;
	const char *arguments;
	const char *summary;
	int (*run)(int argc, char **argv); // argv[0] is the subcommand's name
};

int usage(FILE *out);

// Reads a whole file; false (with a message) when it cannot, or when it is too large
// for the loader's 32-bit file sizes.
bool read_image(const char *path, std::vector<uint8_t> &out)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		std::fprintf(stderr, "vorn-tool: cannot read %s: %s\n", path, std::strerror(errno));
		return false;
	}
	out.assign(std::istreambuf_iterator<char>(in), {});
	if (in.bad()) {
		std::fprintf(stderr, "vorn-tool: cannot read %s\n", path);
		return false;
	}
	if (out.size() > std::numeric_limits<UINT32>::max()) {
		std::fprintf(stderr, "vorn-tool: %s is larger than 4 GiB\n", path);
		return false;
	}
	return true;
}

// What the loader printed (its reports), then the status the step returned.
int refused(const char *step, EFI_STATUS status)
{
	std::string text = fw::console_text();
	std::fputs(text.c_str(), stderr);
	std::fprintf(stderr, "vorn-tool: %s failed (status 0x%" PRIx64 ")\n", step, static_cast<uint64_t>(status));
	return EXIT_REFUSED;
}

std::string hex(const uint8_t *data, size_t size)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < size; i++) {
		s += digits[data[i] >> 4];
		s += digits[data[i] & 15];
	}
	return s;
}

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

// Loads FILE (the one argument) and validates its headers: 0 when ready.
int open_image(int argc, char **argv, Image &image)
{
	if (argc != 2)
		return usage(stderr);
	if (!read_image(argv[1], image.file))
		return EXIT_REFUSED;
	EFI_STATUS status = read_header(image.data(), image.size(), &image.context);
	if (EFI_ERROR(status))
		return refused("read_header", status);
	return 0;
}

int cmd_hash(int argc, char **argv)
{
	Image image;
	if (int rc = open_image(argc, argv, image))
		return rc;
	UINT8 sha256[SHA256_DIGEST_SIZE], sha1[SHA1_DIGEST_SIZE];
	EFI_STATUS status = generate_hash(image.data(), image.size(), &image.context, sha256, sha1);
	if (EFI_ERROR(status))
		return refused("generate_hash", status);
	std::printf("sha256 %s\n", hex(sha256, sizeof sha256).c_str());
	std::printf("sha1 %s\n", hex(sha1, sizeof sha1).c_str());
	return 0;
}

int cmd_header(int argc, char **argv)
{
	Image image;
	if (int rc = open_image(argc, argv, image))
		return rc;
	const image_context &c = image.context;
	EFI_IMAGE_DATA_DIRECTORY security = load_data_directory(c.SecDir);
	EFI_IMAGE_DATA_DIRECTORY reloc{};
	if (c.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC)
		reloc = load_data_directory(c.BaseRelocDir);

	std::printf("ImageBase           0x%016" PRIx64 "\n", static_cast<uint64_t>(c.ImageBase));
	std::printf("SizeOfImage         0x%08" PRIx64 "\n", static_cast<uint64_t>(c.SizeOfImage));
	std::printf("EntryPoint          0x%08" PRIx64 "\n", static_cast<uint64_t>(c.EntryPoint));
	std::printf("SizeOfHeaders       0x%08" PRIx64 "\n", static_cast<uint64_t>(c.SizeOfHeaders));
	std::printf("NumberOfSections    %u\n", static_cast<unsigned>(c.NumberOfSections));
	std::printf("SectionAlignment    0x%08x\n", static_cast<unsigned>(c.SectionAlignment));
	std::printf("NumberOfRvaAndSizes %" PRIu64 "\n", static_cast<uint64_t>(c.NumberOfRvaAndSizes));
	std::printf("PeHeader            file offset 0x%08" PRIx64 "\n", image.offset_of(c.PeHeader));
	std::printf("SectionHeaders      file offset 0x%08" PRIx64 "\n", image.offset_of(c.SectionHeaders));
	std::printf("SecDir              VirtualAddress 0x%08x Size 0x%08x\n", security.VirtualAddress,
		    security.Size);
	if (c.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC)
		std::printf("BaseRelocDir        VirtualAddress 0x%08x Size 0x%08x\n", reloc.VirtualAddress,
			    reloc.Size);
	else
		std::printf("BaseRelocDir        (none)\n");

	std::printf("\n%-3s %-8s %-10s %-10s %-10s %-10s %s\n", "#", "Name", "VirtAddr", "VirtSize", "RawPtr",
		    "RawSize", "Flags");
	const auto *table = static_cast<const uint8_t *>(c.SectionHeaders);
	for (UINT16 i = 0; i < c.NumberOfSections; i++) {
		EFI_IMAGE_SECTION_HEADER s = load_section_header(table + i * EFI_IMAGE_SIZEOF_SECTION_HEADER);
		char name[9] = {};
		for (int k = 0; k < 8; k++)
			name[k] = (s.Name[k] >= 0x20 && s.Name[k] < 0x7F) ? static_cast<char>(s.Name[k]) : (s.Name[k] ? '?' : 0);
		std::printf("%-3u %-8s 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x\n", static_cast<unsigned>(i), name,
			    s.VirtualAddress, s.VirtualSize, s.PointerToRawData, s.SizeOfRawData, s.Characteristics);
	}
	return 0;
}

// gnu-efi's text for a status, as "%r" prints it.
std::string status_text(EFI_STATUS status)
{
	CHAR16 buffer[64] = {};
	StatusToString(buffer, status);
	return fw::utf8(reinterpret_cast<const char16_t *>(buffer));
}

// The error-log entries still held: location and message on one line each.
std::string error_log()
{
	std::string out;
	for (UINTN i = 0; i + 1 < nerrs; i += 2)
		out += fw::utf8(reinterpret_cast<const char16_t *>(errs[i])) +
		       fw::utf8(reinterpret_cast<const char16_t *>(errs[i + 1]));
	return out;
}

// The logged messages alone, without their source locations.
std::string logged_messages()
{
	std::string out;
	for (UINTN i = 1; i < nerrs; i += 2)
		out += fw::utf8(reinterpret_cast<const char16_t *>(errs[i]));
	return out;
}

// Whether a console line is an error-log entry as PrintErrors writes it,
// "file:line function() message"; debug lines have a colon before the function.
bool is_log_line(const std::string &line)
{
	size_t colon = line.find(':');
	if (colon == std::string::npos || colon == 0 || line.find(' ') < colon)
		return false;
	size_t digits = colon + 1;
	while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9')
		digits++;
	if (digits == colon + 1 || digits >= line.size() || line[digits] != ' ')
		return false;
	size_t call = line.find("() ", digits + 1);
	size_t space = line.find(' ', digits + 1);
	return call != std::string::npos && space == call + 2 && call > digits + 1;
}

bool name_is_sbat(const UINT8 name[8])
{
	return std::memcmp(name, ".sbat\0\0\0", 8) == 0;
}

int cmd_sbat(int argc, char **argv)
{
	Image image;
	if (int rc = open_image(argc, argv, image))
		return rc;

	// The loader's own search and parse, against a level that names no component:
	// every shape it refuses is refused here in its words, and nothing is revoked.
	char level[] = "vorn-tool-no-component,0\n";
	EFI_STATUS status = parse_sbat_var(&sbat_var, level);
	if (EFI_ERROR(status))
		return refused("parse_sbat_var", status);
	status = verify_buffer_sbat(image.data(), image.size(), &image.context);
	cleanup_sbat_var(&sbat_var);

	// verify_buffer_sbat has checked every header and the section's bounds.
	const auto *table = static_cast<const uint8_t *>(image.context.SectionHeaders);
	const uint8_t *section = nullptr;
	size_t section_size = 0;
	for (UINT16 i = 0; !EFI_ERROR(status) && i < image.context.NumberOfSections; i++) {
		EFI_IMAGE_SECTION_HEADER h = load_section_header(table + i * EFI_IMAGE_SIZEOF_SECTION_HEADER);
		if (name_is_sbat(h.Name) && h.SizeOfRawData != 0 && h.SizeOfRawData >= h.VirtualSize) {
			section = image.file.data() + h.PointerToRawData;
			section_size = h.SizeOfRawData;
		}
	}
	if (EFI_ERROR(status) && !section) {
		// Without a .sbat section the check refuses the image; say so plainly.
		if (nerrs == 0) {
			std::fprintf(stderr, "vorn-tool: %s has no .sbat section\n", argv[1]);
			return EXIT_REFUSED;
		}
	}
	if (EFI_ERROR(status)) {
		std::fputs(logged_messages().c_str(), stderr);
		std::fprintf(stderr, "vorn-tool: %s: %s\n", argv[1], status_text(status).c_str());
		return EXIT_REFUSED;
	}

	std::vector<char> text(section, section + section_size);
	text.push_back(0);
	size_t n = 0;
	sbat_section_entry **entries = nullptr;
	status = parse_sbat_section(text.data(), text.size(), &n, &entries);
	if (EFI_ERROR(status)) {
		std::fprintf(stderr, "vorn-tool: %s: Could not parse .sbat section data: %s\n", argv[1],
			     status_text(status).c_str());
		return EXIT_REFUSED;
	}
	for (size_t i = 0; i < n; i++) {
		const sbat_section_entry &e = *entries[i];
		std::printf("%s,%s,%s,%s,%s,%s\n", e.component, e.generation, e.vendor, e.package, e.version, e.url);
	}
	cleanup_sbat_section_entries(n, entries);
	return 0;
}

// The trust data `verify` puts in place, read from the files named on its command line.
struct TrustFiles {
	std::vector<uint8_t> vendor_dbx;
	std::vector<uint8_t> vendor_cert;
	std::string sbat_level;
	bool have_sbat_level = false;
	bool verbose = false;
};

int cmd_verify(int argc, char **argv)
{
	if (argc < 2)
		return usage(stderr);
	const char *path = argv[1];
	TrustFiles trust;
	const EFI_GUID global = EFI_GLOBAL_VARIABLE;
	// Variables as the firmware keeps them: non-volatile, boot-service and runtime.
	const UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
				  EFI_VARIABLE_RUNTIME_ACCESS;
	struct ListOption {
		const char *option;
		const char16_t *variable;
		const EFI_GUID *guid;
		UINT32 attributes;
	};
	// "MokListRT" is the runtime mirror of the machine-owner list: volatile.
	const UINT32 mirror = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
	const ListOption lists[] = {
		{"--db", u"db", &EFI_SECURE_BOOT_DB_GUID, attributes},
		{"--dbx", u"dbx", &EFI_SECURE_BOOT_DB_GUID, attributes},
		{"--mok", u"MokListRT", &VORN_LOCK_GUID, mirror},
		{"--mokx", u"MokListX", &VORN_LOCK_GUID, attributes},
	};
	for (int i = 2; i < argc; i++) {
		std::string option = argv[i];
		if (option == "--verbose") {
			trust.verbose = true;
			continue;
		}
		if (i + 1 >= argc) {
			std::fprintf(stderr, "vorn-tool: %s needs a file\n", option.c_str());
			return usage(stderr);
		}
		std::vector<uint8_t> data;
		if (!read_image(argv[++i], data))
			return EXIT_REFUSED;
		bool known = false;
		for (const ListOption &l : lists)
			if (option == l.option) {
				fw::put_variable(l.variable, *l.guid, l.attributes, data);
				known = true;
			}
		if (option == "--vendor-dbx") {
			trust.vendor_dbx = data;
			known = true;
		} else if (option == "--vendor-cert") {
			trust.vendor_cert = data;
			known = true;
		} else if (option == "--sbat-level") {
			trust.sbat_level.assign(data.begin(), data.end());
			trust.have_sbat_level = true;
			known = true;
		}
		if (!known) {
			std::fprintf(stderr, "vorn-tool: unknown option '%s'\n", option.c_str());
			return usage(stderr);
		}
	}

	fw::put_variable(u"SecureBoot", global, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {1});
	fw::put_variable(u"SetupMode", global, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, {0});
	vendor_deauthorized_null = trust.vendor_dbx.empty() ? nullptr : trust.vendor_dbx.data();
	vendor_deauthorized_null_size = static_cast<UINT32>(trust.vendor_dbx.size());
	vendor_null = trust.vendor_cert.empty() ? nullptr : trust.vendor_cert.data();
	vendor_null_size = static_cast<UINT32>(trust.vendor_cert.size());
	if (trust.have_sbat_level) {
		// parse_sbat_var copies the text up to its first NUL.
		EFI_STATUS status = parse_sbat_var(&sbat_var, trust.sbat_level.c_str());
		if (EFI_ERROR(status)) {
			std::fprintf(stderr, "vorn-tool: the SbatLevel text cannot be parsed: %s\n",
				     status_text(status).c_str());
			return EXIT_REFUSED;
		}
	}
	if (!secure_mode()) {
		std::fprintf(stderr, "vorn-tool: secure mode could not be set up\n");
		return EXIT_REFUSED;
	}

	Image image;
	EFI_STATUS status = EFI_SUCCESS;
	if (!read_image(path, image.file))
		return EXIT_REFUSED;
	// With verbose output the loader prints its error log before it clears it on a
	// rejection; those lines are picked out of the console below.
	verbose = 1;
	fw::clear_console_log();
	status = read_header(image.data(), image.size(), &image.context);
	if (!EFI_ERROR(status)) {
		UINT8 sha256[SHA256_DIGEST_SIZE], sha1[SHA1_DIGEST_SIZE];
		status = verify_buffer(image.data(), static_cast<int>(image.size()), &image.context, sha256, sha1);
	}
	verbose = 0;
	cleanup_sbat_var(&sbat_var);
	vendor_deauthorized_null = nullptr;
	vendor_deauthorized_null_size = 0;
	vendor_null = nullptr;
	vendor_null_size = 0;

	std::printf("%s\n", status_text(status).c_str());
	std::istringstream console(fw::console_text());
	for (std::string line; std::getline(console, line);)
		if (is_log_line(line))
			std::printf("%s\n", line.c_str());
	std::fputs(error_log().c_str(), stdout);
	if (trust.verbose)
		std::fputs(fw::console_text().c_str(), stderr);
	return EFI_ERROR(status) ? EXIT_REFUSED : 0;
}

const Subcommand subcommands[] = {
	{"hash", "FILE", "print the Authenticode SHA-256 and SHA-1 digests", cmd_hash},
	{"header", "FILE", "print the image context and the section table", cmd_header},
	{"sbat", "FILE", "print the .sbat records as CSV", cmd_sbat},
	{"verify", "FILE [--db F] [--dbx F] [--mok F] [--mokx F] [--vendor-dbx F] [--vendor-cert F] [--sbat-level F] [--verbose]",
	 "the loader's verdict in secure mode, with the given trust lists", cmd_verify},
};

int usage(FILE *out)
{
	std::fprintf(out, "usage: vorn-tool COMMAND ARGUMENTS\n\n");
	for (const Subcommand &s : subcommands)
		std::fprintf(out, "  vorn-tool %s %s\n      %s\n", s.name, s.arguments, s.summary);
	return out == stdout ? 0 : EXIT_USAGE;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage(stderr);
	if (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "help"))
		return usage(stdout);

	// The image code runs against a fresh stand-in machine, as in the unit tests.
	fw::reset();
	InitializeLib(fw::image_handle(), fw::system_table());
	for (const Subcommand &s : subcommands)
		if (!std::strcmp(argv[1], s.name)) {
			int rc = s.run(argc - 1, argv + 1);
			ClearErrors();
			return rc;
		}
	std::fprintf(stderr, "vorn-tool: unknown command '%s'\n", argv[1]);
	return usage(stderr);
}
