// vorn-tool: the boot loader's own image code run on the host, for people preparing
// images and trust lists. Each subcommand runs exactly what the loader runs at boot
// (against the firmware stand-in), so its answers are the loader's answers.
//
//   vorn-tool hash FILE      the Authenticode SHA-256 and SHA-1 digests
//   vorn-tool header FILE    the image context and the section table
//   vorn-tool sbat FILE      the image's .sbat records, one CSV line each
//   vorn-tool levels [VORN.EFI]  the SbatLevel texts built into a vorn image
//   vorn-tool verify FILE [--vars STORE | --efivars DIR] [--loader VORN.EFI] [--as CONTEXT] [--db F]...
//                    [--dbx F]... [--mok F]... [--mokx F]... [--vendor-dbx F]...
//                    [--vendor-cert F] [--sbat-level F] [--verbose] [--json]
//                            the loader's verdict on the image on a machine (machine.h)
//                            after the loader's own start-up, in the context --as names
//
// Exit status, the same for every subcommand: 0 success; 1 refused (or, for sbat, no
// .sbat section); 2 usage; 3 an input file that cannot be read or is malformed.

#include "host/firmware/firmware.h"
#include "tools/image-file.h"
#include "tools/machine.h"
#include "tools/report.h"

#include "lib/errlog.h"
#include "pe/pe.h"
#include "sbat/sbat.h"
#include "base/build_config.h"
#include "vorn/policy.h"
#include "base/safe_math.h"
#include "base/siglist.h"
#include "vorn/trust.h"
#include "vorn/image.h"
#include "vorn/second_stage.h"
#include "mok/mok.h"

#include <nlohmann/json.hpp>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <algorithm>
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

using tools::Image;
using tools::section_name;

namespace {

constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_BAD_INPUT = 3;

const char exit_status_text[] = "Exit status: 0 success; 1 refused (sbat: no .sbat section); 2 usage;\n"
				"3 an input file that cannot be read or is malformed.\n";

// The loader refuses files of 2 GiB or more (vorn_verify), and a file buffer's
// length is 32 bits: larger files are refused before they are read.
constexpr uint64_t MAX_FILE_SIZE = 0x80000000u - 1;

// One subcommand's command line: FILE and the options, in any order, "--opt value" or
// "--opt=value"; "--" ends the options.
struct Arguments {
	std::vector<std::string> positional;
	std::vector<std::pair<std::string, std::string>> valued; // in command-line order
	std::vector<std::string> flags;
	bool help = false;

	bool has(const char *flag) const
	{
		for (const std::string &f : flags)
			if (f == flag)
				return true;
		return false;
	}
};

struct Subcommand {
	const char *name;
	const char *arguments;
	const char *summary;
	const char *details;
	std::vector<std::string> valued;
	std::vector<std::string> flags;
	int (*run)(const Subcommand &self, const Arguments &args);
};

int usage(FILE *out);
int subcommand_usage(const Subcommand &s, FILE *out);

// Splits the command line after the subcommand's name; false (reported) on a bad option.
bool parse_arguments(const Subcommand &s, int argc, char **argv, Arguments &out)
{
	auto known = [](const std::vector<std::string> &names, const std::string &name) {
		for (const std::string &n : names)
			if (n == name)
				return true;
		return false;
	};
	bool options = true;
	for (int i = 0; i < argc; i++) {
		std::string a = argv[i];
		if (!options || a.size() < 2 || a[0] != '-') {
			out.positional.push_back(a);
			continue;
		}
		if (a == "--") {
			options = false;
			continue;
		}
		if (a == "-h" || a == "--help") {
			out.help = true;
			continue;
		}
		std::string name = a, value;
		bool inline_value = false;
		if (size_t eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
			name = a.substr(0, eq);
			value = a.substr(eq + 1);
			inline_value = true;
		}
		if (known(s.flags, name) && !inline_value) {
			out.flags.push_back(name);
		} else if (known(s.valued, name)) {
			if (!inline_value) {
				if (i + 1 >= argc) {
					std::fprintf(stderr, "vorn-tool %s: %s needs a file\n", s.name, name.c_str());
					return false;
				}
				value = argv[++i];
			}
			out.valued.emplace_back(name, value);
		} else {
			std::fprintf(stderr, "vorn-tool %s: unknown option '%s'\n", s.name, a.c_str());
			return false;
		}
	}
	return true;
}

// Reads a whole input file after checking what it is: a regular file (or a device or
// pipe of unknown size) of less than 2 GiB. False, with the file named and the reason
// given, when it is not.
bool read_input(const char *path, std::vector<uint8_t> &out)
{
	struct stat st {};
	if (stat(path, &st) != 0) {
		std::fprintf(stderr, "vorn-tool: cannot read %s: %s\n", path, std::strerror(errno));
		return false;
	}
	if (S_ISDIR(st.st_mode)) {
		std::fprintf(stderr, "vorn-tool: %s is a directory, not a file\n", path);
		return false;
	}
	if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > MAX_FILE_SIZE) {
		std::fprintf(stderr, "vorn-tool: %s is larger than the loader's limit of 2 GiB\n", path);
		return false;
	}
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		std::fprintf(stderr, "vorn-tool: cannot read %s: %s\n", path, std::strerror(errno));
		return false;
	}
	out.clear();
	char buffer[1 << 16];
	while (in) {
		in.read(buffer, sizeof buffer);
		out.insert(out.end(), buffer, buffer + in.gcount());
		if (out.size() > MAX_FILE_SIZE) {
			std::fprintf(stderr, "vorn-tool: %s is larger than the loader's limit of 2 GiB\n", path);
			return false;
		}
	}
	if (in.bad()) {
		std::fprintf(stderr, "vorn-tool: cannot read %s\n", path);
		return false;
	}
	return true;
}

// gnu-efi's text for a status, as "%r" prints it.
std::string status_text(EFI_STATUS status)
{
	CHAR16 buffer[64] = {};
	StatusToString(buffer, status);
	return fw::utf8(reinterpret_cast<const char16_t *>(buffer));
}

// An image the loader's code could not read or digest: what it printed (its reports),
// then the file, the step and the status.
int malformed(const char *path, const char *step, EFI_STATUS status)
{
	std::string text = fw::console_text();
	std::fputs(text.c_str(), stderr);
	std::fprintf(stderr, "vorn-tool: %s: not an image the loader accepts: %s: %s\n", path, step,
		     status_text(status).c_str());
	return EXIT_BAD_INPUT;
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

// Loads FILE (the one argument) and validates its headers: 0 when ready.
int open_image(const Subcommand &self, const Arguments &args, Image &image)
{
	if (args.positional.size() != 1)
		return subcommand_usage(self, stderr);
	const char *path = args.positional[0].c_str();
	if (!read_input(path, image.file))
		return EXIT_BAD_INPUT;
	EFI_STATUS status = read_header(image.data(), image.size(), &image.context);
	if (EFI_ERROR(status))
		return malformed(path, "read_header", status);
	return 0;
}

int cmd_hash(const Subcommand &self, const Arguments &args)
{
	Image image;
	if (int rc = open_image(self, args, image))
		return rc;
	const char *path = args.positional[0].c_str();
	UINT8 sha256[SHA256_DIGEST_SIZE], sha1[SHA1_DIGEST_SIZE];
	tail_digests tail{};
	EFI_STATUS status = generate_hash(image.data(), image.size(), &image.context, sha256, sha1, &tail);
	if (EFI_ERROR(status))
		return malformed(path, "generate_hash", status);
	std::printf("sha256 %s\n", hex(sha256, sizeof sha256).c_str());
	std::printf("sha1 %s\n", hex(sha1, sizeof sha1).c_str());
	if (tail.present) {
		std::printf("sha256-with-trailing-data %s\n", hex(tail.sha256hash, sizeof tail.sha256hash).c_str());
		std::printf("sha1-with-trailing-data %s\n", hex(tail.sha1hash, sizeof tail.sha1hash).c_str());
		std::fprintf(stderr,
			     "vorn-tool: %s is unsigned and has data after its last section: \"sha256\" and \"sha1\" "
			     "leave that data out (vorn's own digest), the \"-with-trailing-data\" digests include it "
			     "(the firmware's digest, as signing tools compute it); vorn allows the image by either in "
			     "db or MokListRT and refuses it by either in dbx, MokListX or the vendor deny list\n",
			     path);
	}
	return 0;
}

int cmd_header(const Subcommand &self, const Arguments &args)
{
	Image image;
	if (int rc = open_image(self, args, image))
		return rc;
	const image_context &c = image.context;
	// read_header has checked that the whole PE32+ header, directories included, is in the file.
	EFI_IMAGE_DATA_DIRECTORY security{}, reloc{};
	if (!vorn::load_record_at(image.file.data(), image.file.size(), c.SecDir, &security) ||
	    (c.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC &&
	     !vorn::load_record_at(image.file.data(), image.file.size(), c.BaseRelocDir, &reloc)))
		return malformed(args.positional[0].c_str(), "read_header", EFI_UNSUPPORTED);

	std::printf("ImageBase           0x%016" PRIx64 "\n", static_cast<uint64_t>(c.ImageBase));
	std::printf("SizeOfImage         0x%08" PRIx64 "\n", static_cast<uint64_t>(c.SizeOfImage));
	std::printf("EntryPoint          0x%08" PRIx64 "\n", static_cast<uint64_t>(c.EntryPoint));
	std::printf("SizeOfHeaders       0x%08" PRIx64 "\n", static_cast<uint64_t>(c.SizeOfHeaders));
	std::printf("NumberOfSections    %u\n", static_cast<unsigned>(c.NumberOfSections));
	std::printf("SectionAlignment    0x%08x\n", static_cast<unsigned>(c.SectionAlignment));
	std::printf("NumberOfRvaAndSizes %" PRIu64 "\n", static_cast<uint64_t>(c.NumberOfRvaAndSizes));
	std::printf("PeHeader            file offset 0x%08" PRIx64 "\n", image.offset_of(c.PeHeader));
	std::printf("SectionHeaders      file offset 0x%08" PRIx64 "\n", image.offset_of(c.SectionHeaders));
	std::printf("SecDir              VirtualAddress 0x%08x Size 0x%08x\n", security.VirtualAddress, security.Size);
	if (c.NumberOfRvaAndSizes > EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC)
		std::printf("BaseRelocDir        VirtualAddress 0x%08x Size 0x%08x\n", reloc.VirtualAddress, reloc.Size);
	else
		std::printf("BaseRelocDir        (none)\n");

	// The optional header's DllCharacteristics (read_header has checked it is in the file),
	// and what vorn's header check makes of it when the owner's MokPolicy requires NX.
	const auto *pe = static_cast<const uint8_t *>(c.PeHeader);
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
	for (const Flag &f : flags)
		if (dll & f.bit)
			names += std::string(names.empty() ? "" : " ") + f.name;
	std::printf("DllCharacteristics  0x%04x%s%s%s\n", static_cast<unsigned>(dll), names.empty() ? "" : " (",
		    names.c_str(), names.empty() ? "" : ")");
	std::vector<uint8_t> copy = image.file;
	image_context nx{};
	const bool nx_refused = EFI_ERROR(
		read_header(copy.data(), static_cast<UINT32>(copy.size()), &nx, pe_rules{.require_nx = true}));
	ClearErrors();
	std::printf("  MokPolicy NX       %s\n",
		    nx_refused ? "refused when the owner's MokPolicy requires NX (no NX_COMPAT flag)"
			       : "allowed when the owner's MokPolicy requires NX (NX_COMPAT set); its sections are "
				 "then loaded without write-and-execute pages");

	std::printf("\n%-3s %-12s %-10s %-10s %-10s %-10s %s\n", "#", "Name", "VirtAddr", "VirtSize", "RawPtr",
		    "RawSize", "Flags");
	for (UINT16 i = 0; i < c.NumberOfSections; i++) {
		EFI_IMAGE_SECTION_HEADER s{};
		if (!load_section_header(c, i, &s))
			return malformed(args.positional[0].c_str(), "read_header", EFI_UNSUPPORTED);
		std::string name = section_name(image, s.Name);
		std::printf("%-3u %-12s 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x\n", static_cast<unsigned>(i), name.c_str(),
			    s.VirtualAddress, s.VirtualSize, s.PointerToRawData, s.SizeOfRawData, s.Characteristics);
	}
	return 0;
}

// The error-log entries still held: location and message on one line each.
std::string error_log()
{
	std::string out;
	for (UINTN i = 0; i + 1 < errlog_st.nerrs; i += 2)
		out += fw::utf8(reinterpret_cast<const char16_t *>(errlog_st.errs[i])) +
		       fw::utf8(reinterpret_cast<const char16_t *>(errlog_st.errs[i + 1]));
	return out;
}

// The logged messages alone, without their source locations.
std::string logged_messages()
{
	std::string out;
	for (UINTN i = 1; i < errlog_st.nerrs; i += 2)
		out += fw::utf8(reinterpret_cast<const char16_t *>(errlog_st.errs[i]));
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

bool name_is_sbat(const UINT8 name[8]) { return std::memcmp(name, ".sbat\0\0\0", 8) == 0; }

int cmd_sbat(const Subcommand &self, const Arguments &args)
{
	Image image;
	if (int rc = open_image(self, args, image))
		return rc;
	const char *path = args.positional[0].c_str();

	// The loader's own search and parse, against a level that names no component:
	// every shape it refuses is refused here in its words, and nothing is revoked.
	char level[] = "vorn-tool-no-component,0\n";
	EFI_STATUS status = parse_sbat_var(&sbat_st.sbat_var, level);
	if (EFI_ERROR(status))
		return malformed(path, "parse_sbat_var", status);
	status = verify_buffer_sbat(image.data(), image.size(), &image.context);
	cleanup_sbat_var(&sbat_st.sbat_var);

	// verify_buffer_sbat has checked every header and the section's bounds.
	const uint8_t *section = nullptr;
	size_t section_size = 0;
	for (UINT16 i = 0; !EFI_ERROR(status) && i < image.context.NumberOfSections; i++) {
		EFI_IMAGE_SECTION_HEADER h{};
		if (load_section_header(image.context, i, &h) && name_is_sbat(h.Name) && h.SizeOfRawData != 0 &&
		    h.SizeOfRawData >= h.VirtualSize) {
			section = image.file.data() + h.PointerToRawData;
			section_size = h.SizeOfRawData;
		}
	}
	if (EFI_ERROR(status) && !section) {
		// Without a .sbat section the check refuses the image; say so plainly.
		if (errlog_st.nerrs == 0) {
			std::fprintf(stderr, "vorn-tool: %s has no .sbat section\n", path);
			return EXIT_REFUSED;
		}
	}
	if (EFI_ERROR(status)) {
		std::fputs(logged_messages().c_str(), stderr);
		std::fprintf(stderr, "vorn-tool: %s: %s\n", path, status_text(status).c_str());
		return EXIT_BAD_INPUT;
	}

	std::vector<char> text(section, section + section_size);
	text.push_back(0);
	size_t n = 0;
	sbat_section_entries entries;
	status = parse_sbat_section(text.data(), text.size(), &n, &entries);
	if (EFI_ERROR(status)) {
		std::fprintf(stderr, "vorn-tool: %s: Could not parse .sbat section data: %s\n", path,
			     status_text(status).c_str());
		return EXIT_BAD_INPUT;
	}
	for (size_t i = 0; i < n; i++) {
		const sbat_section_entry &e = *entries[i];
		std::printf("%s,%s,%s,%s,%s,%s\n", e.component, e.generation, e.vendor, e.package, e.version, e.url);
	}
	return 0;
}

// The SbatLevel texts built into a vorn image (or into this tool's own build): the
// automatic one start-up writes by default and the latest one SbatPolicy can ask for.
int cmd_levels(const Subcommand &self, const Arguments &args)
{
	if (args.positional.size() > 1)
		return subcommand_usage(self, stderr);
	machine::Loader loader = machine::own_loader();
	std::string why;
	if (args.positional.size() == 1 && !machine::read_loader(args.positional[0], loader, &why)) {
		std::fprintf(stderr, "vorn-tool: %s\n", why.c_str());
		return EXIT_BAD_INPUT;
	}
	// Each text as vorn parses it; one it refuses is malformed input.
	for (const std::string *text : {&loader.level_automatic, &loader.level_latest}) {
		sbat_var_list list{{&list.entries, &list.entries}, nullptr};
		EFI_STATUS status = parse_sbat_var(&list, text->c_str());
		cleanup_sbat_var(&list);
		if (EFI_ERROR(status)) {
			std::fprintf(stderr, "vorn-tool: %s: a built-in level vorn cannot parse: %s\n",
				     loader.source.c_str(), status_text(status).c_str());
			return EXIT_BAD_INPUT;
		}
	}
	std::printf("# automatic (written by default)\n%s", loader.level_automatic.c_str());
	if (loader.level_automatic.empty() || loader.level_automatic.back() != '\n')
		std::printf("\n");
	std::printf("# latest (SbatPolicy 1)\n%s", loader.level_latest.c_str());
	if (loader.level_latest.empty() || loader.level_latest.back() != '\n')
		std::printf("\n");
	return 0;
}

// ---- verify -------------------------------------------------------------------------------

const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;
// Variables as the firmware keeps them: non-volatile, boot-service and runtime.
constexpr UINT32 NV_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// "MokListRT" is the runtime mirror of the machine-owner list: volatile.
constexpr UINT32 MIRROR_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The trust lists of one verification; each option's files concatenated in order.
struct Lists {
	std::vector<uint8_t> db, dbx, mok, mokx, vendor_dbx;
	std::vector<uint8_t> vendor_cert; // DER: the certificate a vendor build carries
	std::vector<uint8_t> sbat_level;  // SbatLevel text
};

struct ListOption {
	const char *option;
	const char *shown; // the list's name in messages and --json
	std::vector<uint8_t> Lists::*member;
};
const ListOption list_options[] = {
	{"--db", "db", &Lists::db},
	{"--dbx", "dbx", &Lists::dbx},
	{"--mok", "MokListRT", &Lists::mok},
	{"--mokx", "MokListX", &Lists::mokx},
	{"--vendor-dbx", "vendor dbx", &Lists::vendor_dbx},
};

void install(const Lists &l)
{
	fw::put_variable(u"db", EFI_SECURE_BOOT_DB_GUID, NV_ATTRIBUTES, l.db);
	fw::put_variable(u"dbx", EFI_SECURE_BOOT_DB_GUID, NV_ATTRIBUTES, l.dbx);
	fw::put_variable(u"MokListRT", VORN_LOCK_GUID, MIRROR_ATTRIBUTES, l.mok);
	fw::put_variable(u"MokListX", VORN_LOCK_GUID, NV_ATTRIBUTES, l.mokx);
	mok_st.vendor_deauthorized_null = l.vendor_dbx.empty() ? nullptr : const_cast<uint8_t *>(l.vendor_dbx.data());
	mok_st.vendor_deauthorized_null_size = static_cast<UINT32>(l.vendor_dbx.size());
	mok_st.vendor_null = l.vendor_cert.empty() ? nullptr : const_cast<uint8_t *>(l.vendor_cert.data());
	mok_st.vendor_null_size = static_cast<UINT32>(l.vendor_cert.size());
}

// One entry of a signature list: its type and its data (after the owner GUID).
struct Entry {
	EFI_GUID type;
	size_t list_offset; // of its list in the block
	size_t offset;      // of the entry (owner GUID first)
	size_t size;        // SignatureSize
};

EFI_GUID load_guid(const uint8_t *p)
{
	EFI_GUID g;
	std::memcpy(&g, p, sizeof g);
	return g;
}

bool same_guid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The entries of a block of signature lists, or the reason it is not one. The walk
// ends where the loader's ends: at a list header that does not fit, or a list size
// below its header or beyond the block; the rest of the block would be ignored, so such
// a block is refused. A list whose inner sizes do not fit (header size, entries of at
// least the owner GUID each, a whole number of them) is stepped over by the loader,
// entries and all: that is only noted in `notes`.
bool walk_lists(const std::vector<uint8_t> &block, std::vector<Entry> &entries, std::string &why,
		std::vector<std::string> *notes = nullptr)
{
	size_t at = 0;
	while (at < block.size()) {
		if (block.size() - at < sizeof(EFI_SIGNATURE_LIST)) {
			why = "truncated signature list header at offset " + std::to_string(at);
			return false;
		}
		const uint8_t *h = block.data() + at;
		uint64_t list_size = vorn::load_le32(h + 16);
		uint64_t header_size = vorn::load_le32(h + 20);
		uint64_t entry_size = vorn::load_le32(h + 24);
		if (list_size > block.size() - at) {
			why = "signature list at offset " + std::to_string(at) + " runs past the end of the file";
			return false;
		}
		if (list_size < sizeof(EFI_SIGNATURE_LIST)) {
			why = "signature list at offset " + std::to_string(at) + " is shorter than its header";
			return false;
		}
		if (list_size < sizeof(EFI_SIGNATURE_LIST) + header_size || entry_size < sizeof(EFI_GUID) ||
		    (list_size - sizeof(EFI_SIGNATURE_LIST) - header_size) % entry_size != 0) {
			if (notes)
				notes->push_back("signature list at offset " + std::to_string(at) +
						 " has inconsistent sizes; the loader steps over it");
		} else {
			EFI_GUID type = load_guid(h);
			for (uint64_t e = at + sizeof(EFI_SIGNATURE_LIST) + header_size; e < at + list_size; e += entry_size)
				entries.push_back({type, at, static_cast<size_t>(e), static_cast<size_t>(entry_size)});
		}
		at += list_size;
	}
	return true;
}

// An authenticated variable file (EFI_VARIABLE_AUTHENTICATION_2: a time stamp, then a
// WIN_CERTIFICATE_UEFI_GUID of revision 0x0200, type 0x0EF1, PKCS#7 GUID).
bool is_auth_file(const std::vector<uint8_t> &f)
{
	static const uint8_t pkcs7_guid[16] = {0x9d, 0xd2, 0xaf, 0x4a, 0xdf, 0x68, 0xee, 0x49,
					       0x8a, 0xa9, 0x34, 0x7d, 0x37, 0x56, 0x65, 0xa7};
	return f.size() >= 40 && vorn::load_le16(f.data() + 20) == 0x0200 && vorn::load_le16(f.data() + 22) == 0x0EF1 &&
	       std::memcmp(f.data() + 24, pkcs7_guid, 16) == 0;
}

// A one-entry list holding `e` of `block`.
std::vector<uint8_t> single_entry_list(const std::vector<uint8_t> &block, const Entry &e)
{
	std::vector<uint8_t> out(sizeof(EFI_SIGNATURE_LIST) + e.size, 0);
	std::memcpy(out.data(), &e.type, sizeof e.type);
	vorn::store_le32(&out[offsetof(EFI_SIGNATURE_LIST, SignatureListSize)], static_cast<uint32_t>(out.size()));
	vorn::store_le32(&out[offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize)], 0);
	vorn::store_le32(&out[offsetof(EFI_SIGNATURE_LIST, SignatureSize)], static_cast<uint32_t>(e.size));
	std::memcpy(out.data() + sizeof(EFI_SIGNATURE_LIST), block.data() + e.offset, e.size);
	return out;
}

std::string x509_name(const X509_NAME *name)
{
	char buffer[512];
	X509_NAME_oneline(name, buffer, sizeof buffer);
	return buffer;
}

// What decided a verdict, for --json: the list, by certificate or by digest, and the
// certificate's names.
struct Decision {
	std::string list;   // empty: unknown, or nothing decided
	std::string method; // "certificate" or "digest"
	std::string subject, issuer;
};

struct VerifyRun {
	std::vector<uint8_t> file;
	Lists lists;
};

// One verification of a fresh copy of the file against `lists`, as the loader runs it.
EFI_STATUS verify_with(const VerifyRun &run, const Lists &lists, bool sbat, UINT8 *sha256, UINT8 *sha1)
{
	install(lists);
	std::vector<uint8_t> copy = run.file;
	image_context context{};
	auto *data = reinterpret_cast<char *>(copy.data());
	auto size = static_cast<UINT32>(copy.size());
	EFI_STATUS status = read_header(data, size, &context);
	if (EFI_ERROR(status))
		return status;
	return sbat ? verify_buffer(data, static_cast<int>(size), &context, sha256, sha1)
		    : verify_buffer_authenticode(data, static_cast<int>(size), &context, sha256, sha1);
}

// The certificate of `block` (entries of list `member`) that on its own gives `wanted`:
// tried one at a time, the other lists left as they are.
bool find_certificate(const VerifyRun &run, std::vector<uint8_t> Lists::*member, bool wanted_success, Decision &d)
{
	const std::vector<uint8_t> &block = run.lists.*member;
	std::vector<Entry> entries;
	std::string why;
	if (!walk_lists(block, entries, why))
		return false;
	for (const Entry &e : entries) {
		if (!same_guid(e.type, EFI_CERT_X509_GUID))
			continue;
		Lists trial = run.lists;
		trial.*member = single_entry_list(block, e);
		UINT8 sha256[SHA256_DIGEST_SIZE], sha1[SHA1_DIGEST_SIZE];
		EFI_STATUS status = verify_with(run, trial, false, sha256, sha1);
		ClearErrors();
		if ((status == EFI_SUCCESS) != wanted_success)
			continue;
		const unsigned char *der = block.data() + e.offset + sizeof(EFI_GUID);
		X509 *cert = d2i_X509(nullptr, &der, static_cast<long>(e.size - sizeof(EFI_GUID)));
		if (cert) {
			d.subject = x509_name(X509_get_subject_name(cert));
			d.issuer = x509_name(X509_get_issuer_name(cert));
			X509_free(cert);
		}
		return true;
	}
	return false;
}

// The case an image is checked in, and the road vorn takes for it.
enum class Context { second_stage, protocol, add_on, keywarden };
struct ContextName {
	const char *name;
	Context context;
};
const ContextName contexts[] = {
	{"second-stage", Context::second_stage},
	{"protocol", Context::protocol},
	{"add-on", Context::add_on},
	{"keywarden", Context::keywarden},
};
const char *context_name(Context c)
{
	for (const ContextName &n : contexts)
		if (n.context == c)
			return n.name;
	return "";
}

// The verdict vorn gives on the image in `context`:
//  - the second stage and KeyWarden are read and started by start_image: the header under
//    the owner's rules (MokPolicy), verification in secure mode with SBAT, and the load;
//    the pages of a loaded image are given back;
//  - a second stage asks through vorn_lock's verify (a kernel, a payload): the lists, and
//    SBAT data only if the image has some;
//  - a trust add-on is checked by verify_image: as a second stage, without the load.
EFI_STATUS check_in_context(Image &image, Context context)
{
	// vorn's own loaded-image record, as read_image takes it.
	second_stage_st.vorn_li = fw::loaded_image();
	switch (context) {
	case Context::second_stage:
	case Context::keywarden: {
		EFI_IMAGE_ENTRY_POINT entry = nullptr;
		EFI_PHYSICAL_ADDRESS address = 0;
		UINTN pages = 0;
		EFI_STATUS status =
			handle_image(image.data(), image.size(), second_stage_st.vorn_li, &entry, &address, &pages);
		if (!EFI_ERROR(status) && pages)
			BS->FreePages(address, pages);
		return status;
	}
	case Context::protocol:
		return policy_st.vorn_lock_interface.verify(image.data(), image.size());
	case Context::add_on: {
		image_context c{};
		return verify_image(image.data(), image.size(), second_stage_st.vorn_li, &c);
	}
	}
	return EFI_INVALID_PARAMETER;
}

int cmd_verify(const Subcommand &self, const Arguments &args)
{
	if (args.positional.size() != 1)
		return subcommand_usage(self, stderr);
	const char *path = args.positional[0].c_str();
	const bool verbose_output = args.has("--verbose");
	const bool json = args.has("--json");

	Context context = Context::second_stage;
	for (const auto &[option, value] : args.valued) {
		if (option != "--as")
			continue;
		auto it = std::find_if(std::begin(contexts), std::end(contexts),
				       [&](const ContextName &n) { return value == n.name; });
		if (it == std::end(contexts)) {
			std::fprintf(stderr,
				     "vorn-tool verify: --as takes second-stage, protocol, add-on or keywarden, not '%s'\n",
				     value.c_str());
			return EXIT_USAGE;
		}
		context = it->context;
	}

	// The machine: its variables (a store, a live machine's, or none), the single
	// variables given over them, and the loader's built-in data.
	machine::State state;
	machine::Loader loader = machine::own_loader();
	std::string vars, efivars, loader_path;
	for (const auto &[option, value] : args.valued) {
		if (option == "--vars")
			vars = value;
		else if (option == "--efivars")
			efivars = value;
		else if (option == "--loader")
			loader_path = value;
	}
	if (!vars.empty() && !efivars.empty()) {
		std::fprintf(stderr, "vorn-tool verify: --vars and --efivars are two machines; give one\n");
		return EXIT_USAGE;
	}
	std::string why;
	if (!vars.empty() && !machine::read_store(vars, state, &why)) {
		std::fprintf(stderr, "vorn-tool: %s\n", why.c_str());
		return EXIT_BAD_INPUT;
	}
	if (!efivars.empty() && !machine::read_efivars(efivars, state, &why)) {
		std::fprintf(stderr, "vorn-tool: %s\n", why.c_str());
		return EXIT_BAD_INPUT;
	}
	if (!loader_path.empty() && !machine::read_loader(loader_path, loader, &why)) {
		std::fprintf(stderr, "vorn-tool: %s\n", why.c_str());
		return EXIT_BAD_INPUT;
	}
	if (vars.empty() && efivars.empty()) {
		// No machine given: one in Secure Boot's user mode with nothing else set.
		machine::set(state, u"SecureBoot", global_guid, MIRROR_ATTRIBUTES, {1});
		machine::set(state, u"SetupMode", global_guid, MIRROR_ATTRIBUTES, {0});
	}

	VerifyRun run;
	Lists given;
	std::vector<std::string> given_options;
	for (const auto &[option, file] : args.valued) {
		if (option == "--vars" || option == "--efivars" || option == "--as" || option == "--loader")
			continue;
		std::vector<uint8_t> data;
		if (!read_input(file.c_str(), data))
			return EXIT_BAD_INPUT;
		given_options.push_back(option);
		if (option == "--sbat-level") {
			given.sbat_level.insert(given.sbat_level.end(), data.begin(), data.end());
			continue;
		}
		if (option == "--vendor-cert") {
			given.vendor_cert = data;
			continue;
		}
		for (const ListOption &l : list_options) {
			if (option != l.option)
				continue;
			std::vector<Entry> entries;
			if (is_auth_file(data)) {
				std::fprintf(stderr,
					     "vorn-tool: %s (%s): an authenticated variable (.auth) file, not a "
					     "signature list; give the signature list it carries\n",
					     file.c_str(), option.c_str());
				return EXIT_BAD_INPUT;
			}
			std::vector<std::string> notes;
			if (!walk_lists(data, entries, why, &notes)) {
				std::fprintf(stderr, "vorn-tool: %s (%s): not a signature list: %s\n", file.c_str(),
					     option.c_str(), why.c_str());
				return EXIT_BAD_INPUT;
			}
			for (const std::string &note : notes)
				std::fprintf(stderr, "vorn-tool: %s (%s): %s\n", file.c_str(), option.c_str(),
					     note.c_str());
			std::vector<uint8_t> &block = given.*l.member;
			block.insert(block.end(), data.begin(), data.end());
		}
	}
	if (!read_input(path, run.file))
		return EXIT_BAD_INPUT;

	// A given list replaces the machine's variable (each option's files in order); the
	// owner's lists are given as the boot-time variables the key-state import reads.
	auto given_option = [&](const char *option) {
		return std::find(given_options.begin(), given_options.end(), option) != given_options.end();
	};
	if (given_option("--db"))
		machine::set(state, u"db", EFI_SECURE_BOOT_DB_GUID, NV_ATTRIBUTES, given.db);
	if (given_option("--dbx"))
		machine::set(state, u"dbx", EFI_SECURE_BOOT_DB_GUID, NV_ATTRIBUTES, given.dbx);
	if (given_option("--mok"))
		machine::set(state, u"MokList", VORN_LOCK_GUID, MOK_REQUIRED_ATTRS, given.mok);
	if (given_option("--mokx"))
		machine::set(state, u"MokListX", VORN_LOCK_GUID, MOK_REQUIRED_ATTRS, given.mokx);
	if (given_option("--sbat-level"))
		machine::set(state, u"SbatLevel", VORN_LOCK_GUID, MOK_REQUIRED_ATTRS, given.sbat_level);
	if (given_option("--vendor-cert"))
		loader.vendor_cert = given.vendor_cert;
	if (given_option("--vendor-dbx"))
		loader.vendor_dbx = given.vendor_dbx;

	// vorn's start-up on that machine, as at boot; its messages are kept apart from the
	// verification's.
	errlog_st.verbose = 1;
	machine::install(state);
	const machine::StartUp started = machine::start_up(loader);
	const std::string start_up_console = fw::console_text();
	const std::string start_up_log = error_log();
	ClearErrors();
	fw::clear_console_log();
	if (EFI_ERROR(started.status)) {
		errlog_st.verbose = 0;
		std::fputs(start_up_console.c_str(), stderr);
		std::printf("vorn stops the machine at start-up: %s: %s\n", started.stop_reason.c_str(),
			    status_text(started.status).c_str());
		return EXIT_REFUSED;
	}
	const bool secure = secure_mode();

	// The lists in force after start-up, for finding what decided (--json).
	auto variable = [](const std::u16string &name, const EFI_GUID &guid) {
		const fw::Variable *v = fw::find_variable(name, guid);
		return v ? v->data : std::vector<uint8_t>{};
	};
	run.lists.db = variable(u"db", EFI_SECURE_BOOT_DB_GUID);
	run.lists.dbx = variable(u"dbx", EFI_SECURE_BOOT_DB_GUID);
	run.lists.mokx = variable(u"MokListX", VORN_LOCK_GUID);
	run.lists.mok = variable(u"MokListRT", VORN_LOCK_GUID);
	for (int piece = 1;; piece++) {
		const fw::Variable *v = fw::find_variable(u"MokListRT" + fw::u16(std::to_string(piece)), VORN_LOCK_GUID);
		if (!v)
			break;
		run.lists.mok.insert(run.lists.mok.end(), v->data.begin(), v->data.end());
	}
	run.lists.vendor_cert = loader.vendor_cert;
	run.lists.vendor_dbx = loader.vendor_dbx;

	// With verbose output the loader prints its error log before it clears it on a
	// rejection; those lines are picked out of the console below.
	UINT8 sha256[SHA256_DIGEST_SIZE] = {}, sha1[SHA1_DIGEST_SIZE] = {};
	tail_digests tail{};
	bool readable = false;
	EFI_STATUS status;
	{
		Image image;
		image.file = run.file;
		status = read_header(image.data(), image.size(), &image.context);
		if (!EFI_ERROR(status)) {
			readable = true;
			// The digests as the loader computes them, for the report (no lookups).
			image_context hashed = image.context; // generate_hash may fill in the section table
			if (EFI_ERROR(generate_hash(image.data(), image.size(), &hashed, sha256, sha1, &tail)))
				tail.present = FALSE;
			fw::clear_console_log();
			ClearErrors();
			clear_trust_decisions();
			sbat_st.refusal = {};
			status = check_in_context(image, context);
		}
	}
	const std::string console = fw::console_text();
	std::string log;
	{
		std::istringstream lines(console);
		for (std::string line; std::getline(lines, line);)
			if (is_log_line(line))
				log += line + "\n";
		for (char c : error_log())
			if (c != '\r')
				log += c;
	}
	ClearErrors();

	// What vorn's code recorded while it decided, before anything else runs it again.
	report::Outcome outcome;
	outcome.status = status;
	outcome.readable = readable;
	outcome.secure = secure;
	outcome.insecure_mode = mok_st.user_insecure_mode != 0;
	outcome.nx_required = image_rules().require_nx;
	outcome.denied_by = trust_st.denied_by;
	outcome.allowed_by = trust_st.allowed_by;
	outcome.sbat = sbat_st.refusal;
	if (readable) {
		// The header as the owner's rules read it, and whether there is a certificate table.
		Image image;
		image.file = run.file;
		outcome.nx_header_refused =
			EFI_ERROR(read_header(image.data(), image.size(), &image.context, image_rules()));
		ClearErrors();
		image_context plain{};
		EFI_IMAGE_DATA_DIRECTORY security{};
		outcome.signed_image = !EFI_ERROR(read_header(image.data(), image.size(), &plain)) &&
				       vorn::load_record_at(image.file.data(), image.file.size(), plain.SecDir, &security) &&
				       security.Size != 0;
	}

	// The deciding certificate's names: the entry of the deciding list that alone gives
	// the verdict, tried one at a time; the vendor certificate is its own.
	Decision decision;
	const trust_decision &decided = status == EFI_SUCCESS ? outcome.allowed_by : outcome.denied_by;
	if (readable && decided.list && decided.match == MATCH_CERT) {
		const std::string list = report::list_name(decided);
		struct Member {
			const char *list;
			std::vector<uint8_t> Lists::*member;
		};
		const Member members[] = {{"db", &Lists::db},
					  {"MokListRT", &Lists::mok},
					  {"dbx", &Lists::dbx},
					  {"MokListX", &Lists::mokx},
					  {"vendor dbx", &Lists::vendor_dbx}};
		if (list == "vendor certificate") {
			const unsigned char *der = run.lists.vendor_cert.data();
			if (X509 *cert = d2i_X509(nullptr, &der, static_cast<long>(run.lists.vendor_cert.size()))) {
				decision.subject = x509_name(X509_get_subject_name(cert));
				decision.issuer = x509_name(X509_get_issuer_name(cert));
				X509_free(cert);
			}
		}
		for (const Member &m : members)
			if (list == m.list)
				find_certificate(run, m.member, status == EFI_SUCCESS, decision);
		outcome.subject = decision.subject;
	}
	const report::Reason reason = report::explain(outcome);

	errlog_st.verbose = 0;
	cleanup_sbat_var(&sbat_st.sbat_var);
	mok_st.vendor_deauthorized_null = nullptr;
	mok_st.vendor_deauthorized_null_size = 0;
	mok_st.vendor_null = nullptr;
	mok_st.vendor_null_size = 0;

	// The owner's rules refuse with EFI_UNSUPPORTED (no NX flag, a writable and
	// executable section), which otherwise means an image vorn cannot load.
	int rc = 0;
	if (!readable)
		rc = EXIT_BAD_INPUT;
	else if (status == EFI_SECURITY_VIOLATION || status == EFI_ACCESS_DENIED || status == EFI_NOT_FOUND ||
		 (status == EFI_UNSUPPORTED && outcome.nx_required))
		rc = EXIT_REFUSED;
	else if (EFI_ERROR(status))
		rc = EXIT_BAD_INPUT;

	if (json) {
		using report::utf8_text;
		nlohmann::ordered_json out;
		out["file"] = utf8_text(path);
		out["verdict"] = status == EFI_SUCCESS ? "allowed" : "refused";
		out["status"] = status_text(status);
		out["exit_status"] = rc;
		out["reason"] = reason.code;
		out["reason_text"] = utf8_text(reason.text);
		out["context"] = context_name(context);
		nlohmann::ordered_json machine_json;
		machine_json["source"] = state.source;
		if (!state.source_path.empty())
			machine_json["path"] = utf8_text(state.source_path);
		machine_json["secure_mode"] = secure;
		out["machine"] = machine_json;
		out["loader"] = {{"source", utf8_text(loader.source)}};
		if (decided.list) {
			nlohmann::ordered_json by;
			by["list"] = report::list_name(decided);
			by["method"] = report::method_name(decided);
			if (!decision.subject.empty()) {
				by["subject"] = utf8_text(decision.subject);
				by["issuer"] = utf8_text(decision.issuer);
			}
			out[status == EFI_SUCCESS ? "allowed_by" : "denied_by"] = by;
		} else if (outcome.allowed_by.list) {
			// Allowed by the lists, refused after them (SBAT, the load).
			out["allowed_by"] = {{"list", report::list_name(outcome.allowed_by)},
					     {"method", report::method_name(outcome.allowed_by)}};
		}
		if (readable) {
			nlohmann::ordered_json digests;
			digests["sha256"] = hex(sha256, 32);
			digests["sha1"] = hex(sha1, 20);
			if (tail.present) {
				digests["sha256_with_trailing_data"] = hex(tail.sha256hash, 32);
				digests["sha1_with_trailing_data"] = hex(tail.sha1hash, 20);
			}
			out["digests"] = digests;
			const bool sbat_refused = outcome.sbat.kind != SBAT_NOT_REFUSED;
			out["sbat"] = status == EFI_SUCCESS ? "passed" : sbat_refused ? "refused" : "not reached";
			if (outcome.sbat.kind == SBAT_REVOKED)
				out["sbat_refusal"] = {{"component", utf8_text(outcome.sbat.component)},
						       {"generation", outcome.sbat.generation},
						       {"required", outcome.sbat.required}};
		}
		nlohmann::ordered_json lines = nlohmann::ordered_json::array();
		std::istringstream in(log);
		for (std::string line; std::getline(in, line);)
			lines.push_back(utf8_text(line));
		out["log"] = lines;
		std::printf("%s\n", out.dump(2).c_str());
	} else {
		std::printf("%s\n", status_text(status).c_str());
		if (rc != 0 || !secure)
			std::printf("%s\n", reason.text.c_str());
		if (verbose_output)
			std::fputs(log.c_str(), stdout);
	}
	if (!readable)
		std::fprintf(stderr, "vorn-tool: %s: not an image the loader accepts: read_header: %s\n", path,
			     status_text(status).c_str());
	if (verbose_output) {
		std::fputs(start_up_console.c_str(), stderr);
		std::fputs(start_up_log.c_str(), stderr);
		std::fputs(console.c_str(), stderr);
	}
	return rc;
}

const Subcommand subcommands[] = {
	{"hash",
	 "FILE",
	 "print the Authenticode SHA-256 and SHA-1 digests",
	 "Prints \"sha256 HEX\" and \"sha1 HEX\": the loader's digests of the image. For an unsigned\n"
	 "image with data after its last section, also \"sha256-with-trailing-data HEX\" and\n"
	 "\"sha1-with-trailing-data HEX\": the firmware's digests, which take in that data; the\n"
	 "loader honours entries made with either.\n",
	 {},
	 {},
	 cmd_hash},
	{"header",
	 "FILE",
	 "print the image context, DllCharacteristics and the section table",
	 "DllCharacteristics is shown with its flags named and what the owner's NX rule\n"
	 "(MokPolicy) makes of it. Long section names (\"/4\" in the header) are shown resolved\n"
	 "from the string table.\n",
	 {},
	 {},
	 cmd_header},
	{"sbat",
	 "FILE",
	 "print the .sbat records as CSV",
	 "Prints each record of the image's .sbat section as one line of six fields, or the\n"
	 "loader's refusal of the section.\n",
	 {},
	 {},
	 cmd_sbat},
	{"levels",
	 "[VORN.EFI]",
	 "print the SbatLevel texts built into a vorn image",
	 "Prints the two levels of the image's .sbatlevel section, each after a comment line:\n"
	 "the automatic one, which start-up writes unless a newer level is stored, and the latest\n"
	 "one, which SbatPolicy can ask for. Without VORN.EFI, this tool's own build's levels.\n",
	 {},
	 {},
	 cmd_levels},
	{"verify",
	 "FILE [--vars STORE | --efivars DIR] [--loader VORN.EFI] [--as CONTEXT] [--db F] [--dbx F] [--mok F] [--mokx F] [--vendor-dbx F] "
	 "[--vendor-cert F] [--sbat-level F] [--verbose] [--json]",
	 "the loader's verdict on a machine, after its own start-up",
	 "The machine's variables come from an OVMF variable store (--vars), a running system's\n"
	 "efivarfs directory (--efivars; the runtime mirrors stand for the boot-time lists, a\n"
	 "split MokListRT is joined), or nothing (Secure Boot on). The files of --db, --dbx,\n"
	 "--mok and --mokx are EFI signature lists (as sbsiglist or efisiglist make them) that\n"
	 "replace \"db\", \"dbx\", \"MokList\" and \"MokListX\"; --vendor-dbx and --vendor-cert (DER)\n"
	 "stand for the deny list and certificate built into the loader; --sbat-level gives the\n"
	 "stored SbatLevel text. An option given twice joins its files in order. --loader takes\n"
	 "the vendor certificate, vendor deny list, built-in levels and .sbat of a built vorn\n"
	 "image (signed or not) instead of this tool's own build's.\n"
	 "The loader's start-up runs on that machine (the built-in SbatLevel, the key-state\n"
	 "import with MokPolicy, MokDBState, MokSBState, the Secure Boot state), then the image\n"
	 "is checked as --as says: second-stage (default), protocol (what a second stage asks\n"
	 "through the loader's protocol), add-on or keywarden.\n"
	 "Prints the verdict as the status text (\"Success\", \"Security Policy Violation\", ...),\n"
	 "then after a refusal one line naming what decided it; --verbose adds the loader's error\n"
	 "log, and its debug output on standard error. --json prints instead one JSON object\n"
	 "(valid UTF-8): file, verdict, status, exit_status, reason (a stable code), reason_text,\n"
	 "context, machine, loader, allowed_by or denied_by (list, method \"certificate\" or\n"
	 "\"digest\", a certificate's subject and issuer), digests, sbat, sbat_refusal, log.\n",
	 {"--db", "--dbx", "--mok", "--mokx", "--vendor-dbx", "--vendor-cert", "--sbat-level", "--vars", "--efivars",
	  "--as", "--loader"},
	 {"--verbose", "--json"},
	 cmd_verify},
};

int subcommand_usage(const Subcommand &s, FILE *out)
{
	std::fprintf(out, "usage: vorn-tool %s %s\n\n%s.\n\n%s\n%s", s.name, s.arguments, s.summary, s.details,
		     exit_status_text);
	return out == stdout ? 0 : EXIT_USAGE;
}

int usage(FILE *out)
{
	std::fprintf(out, "usage: vorn-tool COMMAND ARGUMENTS\n       vorn-tool COMMAND --help\n\n");
	for (const Subcommand &s : subcommands)
		std::fprintf(out, "  vorn-tool %s %s\n      %s\n", s.name, s.arguments, s.summary);
	std::fprintf(out, "\nOptions may come before or after FILE, as \"--opt value\" or \"--opt=value\".\n%s",
		     exit_status_text);
	return out == stdout ? 0 : EXIT_USAGE;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage(stderr);
	std::string first = argv[1];
	if (first == "-h" || first == "--help")
		return usage(stdout);
	if (first == "--version") {
		std::printf("vorn-tool %s\n", VORN_VERSION_STRING);
		return 0;
	}
	if (first == "help") {
		if (argc == 2)
			return usage(stdout);
		for (const Subcommand &s : subcommands)
			if (argv[2] == std::string(s.name))
				return subcommand_usage(s, stdout);
	}

	for (const Subcommand &s : subcommands) {
		if (first != s.name)
			continue;
		Arguments args;
		if (!parse_arguments(s, argc - 2, argv + 2, args))
			return subcommand_usage(s, stderr);
		if (args.help)
			return subcommand_usage(s, stdout);
		// The image code runs against a fresh stand-in machine, as in the unit tests.
		fw::reset();
		InitializeLib(fw::image_handle(), fw::system_table());
		int rc = s.run(s, args);
		ClearErrors();
		return rc;
	}
	std::fprintf(stderr, "vorn-tool: unknown command '%s'\n", argv[1]);
	return usage(stderr);
}
