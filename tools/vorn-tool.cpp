// vorn-tool: the boot loader's own image code run on the host, for people preparing
// images and trust lists. Each subcommand runs exactly what the loader runs at boot
// (against the firmware stand-in), so its answers are the loader's answers.
//
//   vorn-tool hash FILE      the Authenticode SHA-256 and SHA-1 digests
//   vorn-tool header FILE    the image context and the section table
//
// A refused image prints the loader's own messages on standard error and exits 1;
// a usage error exits 2.

#include "tests/firmware/firmware.h"

#include "lib/errlog.h"
#include "pe/pe.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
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

// New subcommands (sbat, verify) go here.
const Subcommand subcommands[] = {
	{"hash", "FILE", "print the Authenticode SHA-256 and SHA-1 digests", cmd_hash},
	{"header", "FILE", "print the image context and the section table", cmd_header},
};

int usage(FILE *out)
{
	std::fprintf(out, "usage: vorn-tool COMMAND ARGUMENTS\n\n");
	for (const Subcommand &s : subcommands)
		std::fprintf(out, "  vorn-tool %-12s %s\n", (std::string(s.name) + " " + s.arguments).c_str(), s.summary);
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
