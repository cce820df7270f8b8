// SPDX-License-Identifier: BSD-2-Clause
// vorn-varstore: list, read, write and delete UEFI variables in an OVMF variable file,
// reclaim its space, and write boot entries into it, so that a test machine can be
// prepared (and inspected afterwards) without booting it.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/cli.h"
#include "tools/output-file.h"
#include "tools/varstore.h"
#include "base/build_config.h"
#include "tools/versions.h"

namespace {

// The exit statuses of all vorn tools (cli.h).
using cli::EXIT_BAD_INPUT;
using cli::EXIT_REFUSED;
using cli::EXIT_USAGE;
// Both names share the value of EXIT_REFUSED, so a caller that looks at the exit status alone
// cannot tell a refused write from a missing variable; the message on standard error makes the
// difference.
constexpr int EXIT_ERROR = EXIT_REFUSED;
constexpr int EXIT_NOT_FOUND = EXIT_REFUSED;

const char usage_text[] =
	"usage: vorn-varstore COMMAND VARS-FILE [ARGS]\n"
	"       vorn-varstore COMMAND --help\n"
	"       vorn-varstore --version | --completion bash\n"
	"\n"
	"  list VARS [--all] [--json]              live variables (--all: every record)\n"
	"  get VARS NAME [--guid G] [-o FILE]      data as hex, or raw into FILE (-: standard output;\n"
	"                                          -o is also --output and --out)\n"
	"  get VARS NAME [--guid G] --decode [--json]  each entry of a signature list\n"
	"  set VARS NAME [--guid G] [--attrs N] [--auth [--no-verify]]\n"
	"      (--hex HEX | --file FILE | --string TEXT | --empty)\n"
	"  delete VARS NAME [--guid G]\n"
	"  compact VARS                            drop deleted and torn records (a reclaim)\n"
	"  boot-entry VARS --number HHHH --description TEXT --disk IMAGE --partition N\n"
	"             --path \\EFI\\...\\FILE.efi [--attrs N] [--data-hex HEX] [--no-boot-order]\n"
	"  boot-entry VARS --number HHHH --description TEXT --mac MAC --pci DEV[.FN]\n"
	"             [--ipv4 dhcp|LOCAL,GATEWAY,MASK] [--uri URL] [--attrs N] [--data-hex HEX]\n"
	"             [--no-boot-order]\n"
	"\n"
	"G is a GUID or one of: global, vorn, security (the image-security database). Without\n"
	"--guid, db, dbx, dbt and dbr are taken under the image-security database GUID and\n"
	"every other name (KEK, PK, Boot####, ...) under the global GUID.\n"
	"--attrs defaults to 7 (non-volatile, boot-service and runtime access), and to 3 for\n"
	"vorn's key-state names under the vorn GUID (MokList, MokSBState, SbatLevel, ...). With the\n"
	"append attribute 0x40 the data is added to the end of an existing variable (whose\n"
	"other attributes must match), as the firmware appends; 0x40 itself is not stored.\n"
	"An append to db, dbx, dbt, dbr or KEK takes signature lists and, as the firmware\n"
	"does, drops the entries the variable already holds (same list type, entry size and\n"
	"bytes, owner included) and the lists left empty.\n"
	"An authenticated variable file (.auth: EFI_VARIABLE_AUTHENTICATION_2 header, then\n"
	"the data) given to --file is refused unless --auth asks to store it as the firmware\n"
	"stores an authenticated write: the data after the header, with the time-based\n"
	"attribute (0x20) and the header's time stamp kept in the record. Once a PK is\n"
	"enrolled, the write is checked as the firmware checks it: the time stamp, and the\n"
	"PKCS#7 signature over name, GUID, attributes, time stamp and data against the\n"
	"store's PK (for PK and KEK) or KEK (for db, dbx, dbt, dbr); without a PK these are\n"
	"taken unchecked. A write that does not verify, or an authenticated write to another\n"
	"variable, is refused unless --no-verify stores it unchecked.\n"
	"TEXT is stored as UCS-2 without a terminator. boot-entry writes\n"
	"Boot#### (attributes 1, active, by default) for a file on a GPT partition of a disk\n"
	"image, or for a network interface (MAC 525400123456 or 52:54:00:12:34:56, PCI device\n"
	"and function in hex; IPv4 by DHCP unless given; the URI node holds URL, or is empty\n"
	"for DHCP's), and puts it first in BootOrder.\n"
	"The store is read as the firmware reads it after a power cut: torn headers and\n"
	"half-written records are stepped over, and a write goes after the last record, or,\n"
	"when it does not fit there, into the store reclaimed as the firmware reclaims it.\n"
	"list --json prints a JSON array of objects (name, guid, attributes, size; with --all\n"
	"also state, offset, live and time). get --decode prints each signature list with its\n"
	"type and each entry with its owner and its digest, or a certificate's subject,\n"
	"issuer, serial and SHA-256 fingerprint; --json prints the same as JSON.\n"
	"A variable not found under the GUID asked for is named with the GUIDs it lives under.\n"
	"VARS - reads the store from standard input (list, get); a command that writes the\n"
	"store needs its file. --file - reads the data from standard input.\n"
	"Exit status: 0 success; 1 refused or variable not found; 2 usage; 3 an input file\n"
	"that cannot be read or is malformed.\n";

// The whole help on standard output, or (for missing or extra operands) a usage error.
int usage(FILE *out = stderr)
{
	// Without an argument this is the error path: one line through cli::usage_error, whose status
	// the caller returns. The full text is printed, with status 0, just for usage(stdout), which
	// main calls when help was asked for.
	if (out != stdout)
		return cli::usage_error("missing or extra operands");
	std::fputs(usage_text, out);
	std::fputs(cli::conventions_text, out);
	return 0;
}

// For input that cannot be read or parsed. The status comes back as the result, so a command can
// write "return bad_input(...)"; functions that return an optional drop it and leave the status to
// their caller.
int bad_input(const std::string &message) { return cli::fail(EXIT_BAD_INPUT, message); }

// For a request that was understood but is not carried out, such as a write the store does not
// take or a file that cannot be replaced.
int error(const std::string &message) { return cli::fail(EXIT_ERROR, message); }

// Variable files are a few MiB, and a variable fits in one: anything larger is not
// read at all.
constexpr uint64_t MAX_INPUT_SIZE = 64u << 20;

// A whole input file; nothing for a directory (errno EISDIR), a file larger than
// MAX_INPUT_SIZE (EFBIG) or a file that cannot be read.
std::optional<std::vector<uint8_t>> read_file(const std::string &path)
{
	// Standard input has no size to ask for beforehand, so it is read in chunks of 64 KiB and the
	// limit is tested after each one. At most one chunk beyond MAX_INPUT_SIZE is held before the
	// read is given up.
	if (cli::is_standard_stream(path)) {
		std::vector<uint8_t> out;
		char buffer[1 << 16];
		size_t n;
		while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
			out.insert(out.end(), buffer, buffer + n);
			if (out.size() > MAX_INPUT_SIZE) {
				// errno is set by hand because callers build their message from strerror(errno);
				// without it they would name whatever error came before.
				errno = EFBIG;
				return std::nullopt;
			}
		}
		if (std::ferror(stdin))
			return std::nullopt;
		return out;
	}
	struct stat st {};
	if (stat(path.c_str(), &st) != 0)
		return std::nullopt;
	// Opening a directory as a stream can succeed on Linux and fail only at the first read, which
	// would look like an empty file. Testing here gives the caller EISDIR to report instead.
	if (S_ISDIR(st.st_mode)) {
		errno = EISDIR;
		return std::nullopt;
	}
	// st_size is a length for regular files, so the limit is tested only for those. A file of
	// exactly 64 MiB is still accepted.
	if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > MAX_INPUT_SIZE) {
		errno = EFBIG;
		return std::nullopt;
	}
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return std::nullopt;
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Turns pairs of hex digits into bytes, high digit first. Spaces, colons and line feeds are
// skipped wherever they stand, so "de:ad", "de ad" and "d ead" all give the two bytes de ad. An
// odd number of digits or any other character gives nothing; empty text gives an empty vector,
// which is a valid result.
std::optional<std::vector<uint8_t>> parse_hex(std::string_view text)
{
	std::vector<uint8_t> out;
	// The high digit waiting for its partner, or -1 between bytes. A value of 0 or more after the
	// loop means the text ended in the middle of a byte.
	int hi = -1;
	for (char c : text) {
		int v;
		if (c >= '0' && c <= '9')
			v = c - '0';
		else if (c >= 'a' && c <= 'f')
			v = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			v = c - 'A' + 10;
		else if (c == ' ' || c == ':' || c == '\n')
			continue;
		else
			return std::nullopt;
		if (hi < 0)
			hi = v;
		else {
			out.push_back(static_cast<uint8_t>(hi << 4 | v));
			hi = -1;
		}
	}
	if (hi >= 0)
		return std::nullopt;
	return out;
}

// Reads an unsigned number that must fill the whole text. With base 0 the prefix decides, as in C:
// "0x40" is 64, "64" is 64 and "010" is 8. Callers that want one notation pass 10 or 16. The
// result can be as large as 64 bits, so each caller tests its own upper limit before narrowing it.
std::optional<uint64_t> parse_number(const std::string &text, int base = 0)
{
	if (text.empty())
		return std::nullopt;
	// strtoull reports a number too large for its type through errno and leaves errno alone on
	// success, so an old value has to be cleared first.
	errno = 0;
	char *end = nullptr;
	unsigned long long v = std::strtoull(text.c_str(), &end, base);
	// The end pointer catches trailing characters such as the "x" in "12x". The minus sign needs
	// its own test because strtoull accepts it and returns the negated value, which would turn
	// "-1" into the largest number.
	if (errno != 0 || *end != '\0' || text[0] == '-')
		return std::nullopt;
	return v;
}

// Variable names and descriptions on the command line are ASCII or UTF-8 in the Basic
// Multilingual Plane; UCS-2 has no room for anything else.
std::optional<std::u16string> to_ucs2(const std::string &s)
{
	std::u16string out;
	// Empty text is answered here with an empty string and does not reach ucs2_name. Whether empty
	// is acceptable is the caller's decision: target_of refuses an empty name, while cmd_set takes
	// an empty --string and cmd_boot_entry an empty description.
	if (!s.empty() && !varstore::ucs2_name(s, out))
		return std::nullopt;
	return out;
}

// UTF-8 of a UCS-2/UTF-16 name: a surrogate pair becomes its one character, a lone
// surrogate (no character of its own) U+FFFD.
std::string to_utf8(std::u16string_view s)
{
	std::string out;
	// Writes one code point in one to four bytes: the lead byte carries the top bits and each
	// following byte six more. U+20AC, for example, becomes e2 82 ac.
	auto put = [&](uint32_t c) {
		if (c < 0x80) {
			out.push_back(static_cast<char>(c));
		} else if (c < 0x800) {
			out.push_back(static_cast<char>(0xc0 | c >> 6));
			out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
		} else if (c < 0x10000) {
			out.push_back(static_cast<char>(0xe0 | c >> 12));
			out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
			out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
		} else {
			out.push_back(static_cast<char>(0xf0 | c >> 18));
			out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
			out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
			out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
		}
	};
	for (size_t i = 0; i < s.size(); i++) {
		const char16_t c = s[i];
		// The test for i + 1 keeps a high surrogate at the end of the name from reading past it.
		// For the pair d83d de00 the sum is 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, and the
		// extra i++ steps over the second half.
		if (c >= 0xd800 && c < 0xdc00 && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] < 0xe000) {
			put(0x10000 + ((static_cast<uint32_t>(c) - 0xd800) << 10) + (s[i + 1] - 0xdc00));
			i++;
		} else if (c >= 0xd800 && c < 0xe000) {
			// Reached by a high surrogate without its low half and by a low surrogate on its own.
			// Encoding either directly would give bytes that are not valid UTF-8.
			put(0xfffd);
		} else {
			put(c);
		}
	}
	return out;
}

// A name for list's one-line form: control characters (a line feed would split the
// record) written as \xNN. A backslash stays as it is, as in --json's name.
std::string line_name(std::u16string_view s)
{
	std::string out;
	for (char c : to_utf8(s)) {
		// The conversion to unsigned matters where char is signed: bytes of a multi-byte UTF-8
		// character would be negative, pass the test for < 0x20 and be escaped. As unsigned values
		// they are 0x80 or more and are copied through.
		const auto u = static_cast<unsigned char>(c);
		if (u < 0x20 || u == 0x7f) {
			char b[8];
			std::snprintf(b, sizeof b, "\\x%02X", u);
			out += b;
		} else {
			out.push_back(c);
		}
	}
	return out;
}

// The three short names are tried first, then the text is parsed as a written-out GUID. Nothing
// comes back when parse_guid does not accept it, which target_of reports as a usage error.
std::optional<varstore::Guid> guid_arg(const std::string &text)
{
	if (text == "global")
		return varstore::GLOBAL_VARIABLE_GUID;
	if (text == "vorn")
		return varstore::VORN_LOCK_GUID;
	if (text == "security")
		return varstore::IMAGE_SECURITY_DATABASE_GUID;
	return varstore::parse_guid(text);
}

// The GUID of a variable named without --guid: the platform's signature databases are
// kept under the image-security database GUID, everything else under the global one.
varstore::Guid default_guid(const std::string &name)
{
	// The comparison is exact and case-sensitive: "DB" or "db2" falls through to the global GUID.
	for (const char *db : {"db", "dbx", "dbt", "dbr"})
		if (name == db)
			return varstore::IMAGE_SECURITY_DATABASE_GUID;
	return varstore::GLOBAL_VARIABLE_GUID;
}

using Options = cli::Arguments;

// Reads and parses the variable file for a command. When it returns nothing the reason has already
// been printed, so callers just return EXIT_BAD_INPUT.
std::optional<varstore::Store> open_store(const std::string &path)
{
	// A store is a regular file (at the end of its links), read and then replaced whole;
	// a pipe or a device would block the read or be replaced by a file. One that is only
	// read may come from standard input ("-"; main refuses it to a command that writes).
	struct stat st;
	// A directory is let through on purpose, because read_file refuses it with the more exact
	// EISDIR. A path for which stat fails also goes on, and read_file then reports why.
	if (!cli::is_standard_stream(path) && stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
		bad_input(path + " is not a regular file");
		return std::nullopt;
	}
	auto file = read_file(path);
	if (!file) {
		bad_input("cannot read " + (cli::is_standard_stream(path) ? std::string("standard input") : path) + ": " +
			  std::strerror(errno));
		return std::nullopt;
	}
	std::string why;
	// The bytes are moved into the store, so `file` must not be used after this line.
	auto store = varstore::Store::open(std::move(*file), &why);
	if (!store)
		bad_input(path + ": " + why);
	return store;
}

// The store is replaced whole at the end of its links, keeping its mode and owner.
int save(const std::string &path, const varstore::Store &store)
{
	std::string why;
	// The commands change the store in memory only; this call is where the change reaches the
	// file. A command that returns early with an error therefore leaves the file as it was.
	if (!vorn_tools::replace_file(path, store.image(), &why))
		return error(why);
	return 0;
}

// Two lower-case digits per byte without separators, which parse_hex reads back, so the output of
// get can be given to set --hex.
std::string hex_of(std::span<const uint8_t> data)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (uint8_t b : data) {
		s.push_back(digits[b >> 4]);
		s.push_back(digits[b & 15]);
	}
	return s;
}

// The attributes in hex without "0x", for messages put together from strings; the callers add the
// prefix. Eight digits and the terminator are the most a 32-bit value needs, so the buffer is
// large enough.
std::string hex_attributes(uint32_t attributes)
{
	char b[16];
	std::snprintf(b, sizeof b, "%x", attributes);
	return b;
}

// The size of an EFI_VARIABLE_AUTHENTICATION_2 header at the start of `data` (EFI_TIME,
// then a WIN_CERTIFICATE_UEFI_GUID of revision 0x0200, type 0x0EF1 and the PKCS#7
// GUID, whose dwLength covers itself), or 0 when there is none.
size_t auth_header_size(const std::vector<uint8_t> &data)
{
	static const uint8_t pkcs7_guid[16] = {0x9d, 0xd2, 0xaf, 0x4a, 0xdf, 0x68, 0xee, 0x49,
					       0x8a, 0xa9, 0x34, 0x7d, 0x37, 0x56, 0x65, 0xa7};
	// 40 bytes are the 16 of the time stamp and the 24 of the certificate header. The reads below
	// go up to byte 39, so this test has to come first.
	if (data.size() < 40)
		return 0;
	// Fields are put together byte by byte as little-endian, which does not depend on the byte
	// order or alignment rules of the machine the tool runs on.
	auto le16 = [&](size_t at) { return static_cast<uint32_t>(data[at] | data[at + 1] << 8); };
	uint64_t length = le16(16) | static_cast<uint64_t>(le16(18)) << 16;
	if (le16(20) != 0x0200 || le16(22) != 0x0EF1 || std::memcmp(data.data() + 24, pkcs7_guid, 16) != 0)
		return 0;
	// The length counts from byte 16, so it must cover at least its own 24-byte header and end
	// within the data. The subtraction cannot wrap, since there are at least 40 bytes here.
	if (length < 24 || length > data.size() - 16)
		return 0;
	// The time stamp lies outside the certificate's length and is added back. A length of 0x400,
	// for example, gives 1040: the signature is bytes 40 to 1039 and the variable's data starts at
	// byte 1040.
	return static_cast<size_t>(16 + length);
}

// An authenticated write's time stamp (EFI_TIME: year, month, day, hour, minute, second).
std::string time_text(const std::array<uint8_t, 16> &t)
{
	char b[32];
	// The year is stored in two bytes, low byte first: e8 07 is 0x07e8, which prints as 2024. The
	// fields are printed as they are, without a range check, so an all-zero stamp shows as
	// 0000-00-00T00:00:00.
	std::snprintf(b, sizeof b, "%04u-%02u-%02uT%02u:%02u:%02u", t[0] | t[1] << 8, t[2], t[3], t[4], t[5], t[6]);
	return b;
}

// list --json: one object per variable (per record with --all).
int list_json(const varstore::Store &store, bool all)
{
	auto out = nlohmann::json::array();
	for (const auto &r : store.records()) {
		if (!all && !r.live)
			continue;
		nlohmann::json v = {{"name", to_utf8(r.name)},
				    {"guid", varstore::format_guid(r.vendor)},
				    {"attributes", r.attributes},
				    {"size", r.data_size}};
		// The extra fields are added just for --all, so the plain listing keeps its four keys. A
		// time is given only for records with the time-based attribute.
		if (all) {
			v["state"] = varstore::state_name(r.state);
			v["offset"] = r.offset;
			v["live"] = r.live;
			if (r.attributes & varstore::ATTR_TIME_BASED_AUTH)
				v["time"] = time_text(r.timestamp);
		}
		out.push_back(std::move(v));
	}
	// The tools' one JSON writer: a name holding a lone UTF-16 surrogate comes out as U+FFFD.
	cli::print_json(nlohmann::ordered_json(out));
	return 0;
}

// Warns of each added record that is a second copy of a variable (Record::duplicate):
// `done` says what becomes of it.
void warn_duplicates(const varstore::Store &store, const char *done)
{
	for (const auto &r : store.records())
		if (r.duplicate()) {
			// find() gives the copy the firmware uses; its offset is printed beside the later one
			// so that both can be located in the file.
			const varstore::Record *first = store.find(r.name, r.vendor);
			std::fprintf(stderr,
				     "vorn-varstore: warning: %s-%s has a second added copy at offset 0x%zx (the firmware "
				     "reads the first, at 0x%zx); the store is damaged: %s\n",
				     to_utf8(r.name).c_str(), varstore::format_guid(r.vendor).c_str(), r.offset,
				     first ? first->offset : 0, done);
		}
}

// Prints the store in its record order, as text or through list_json. Nothing is written back, so
// standard input will do as the store.
int cmd_list(const Options &o)
{
	if (o.positional.size() != 1)
		return usage();
	auto store = open_store(o.positional[0]);
	if (!store)
		return EXIT_BAD_INPUT;
	bool all = o.has("--all");
	// The warnings go to standard error and so do not disturb JSON on standard output. They appear
	// with or without --all, since a second copy points to a damaged store either way.
	warn_duplicates(*store, "compact drops the later copy");
	if (o.has("--json"))
		return list_json(*store, all);
	for (const auto &r : store->records()) {
		if (!all && !r.live)
			continue;
		// line_name keeps a record on one line even when the name holds a line feed. list_json
		// uses to_utf8 instead, because the JSON writer does its own escaping.
		std::printf("%s-%s attrs=0x%x size=%zu", line_name(r.name).c_str(),
			    varstore::format_guid(r.vendor).c_str(), r.attributes, r.data_size);
		if (all) {
			std::printf(" state=%s offset=0x%zx%s", varstore::state_name(r.state).c_str(), r.offset,
				    r.live ? " live" : "");
			if (r.attributes & varstore::ATTR_TIME_BASED_AUTH)
				std::printf(" time=%s", time_text(r.timestamp).c_str());
		}
		std::printf("\n");
	}
	if (all) {
		// Headers the firmware steps over alone: writes cut off before the header was whole.
		for (size_t offset : store->torn_headers())
			std::printf("(torn header) offset=0x%zx\n", offset);
		// The firmware's count (deleted and torn records are reclaimable), then what a
		// write can take without a reclaim.
		std::printf("free: %zu bytes (%zu after the last record)\n", store->remaining_bytes(), store->free_bytes());
	}
	return 0;
}

// What identifies a variable: the same name may exist under several GUIDs, so lookups, writes and
// deletions take both parts together.
struct Target {
	std::u16string name;
	varstore::Guid guid;
};

// Reads the operands shared by get, set and delete: the store's path, then the variable's name,
// with --guid as an option. On failure the usage error is already printed and the caller returns
// EXIT_USAGE. The store is not opened here, so bad operands are reported before any file is read.
std::optional<Target> target_of(const Options &o)
{
	if (o.positional.size() != 2) {
		usage();
		return std::nullopt;
	}
	auto name = to_ucs2(o.positional[1]);
	if (!name || name->empty()) {
		cli::usage_error("variable name must be non-empty UCS-2 text");
		return std::nullopt;
	}
	const std::string *g = o.get("--guid");
	auto guid = g ? guid_arg(*g) : default_guid(o.positional[1]);
	// default_guid has a result for every name, so an empty `guid` means that --guid was given and
	// `g` is not null in the message below.
	if (!guid) {
		cli::usage_error("bad GUID " + *g);
		return std::nullopt;
	}
	return Target{*name, *guid};
}

// "NAME not found", and when variables of that name live under other GUIDs, which ones:
// a name given without --guid is looked for under one GUID only.
int not_found(const varstore::Store &store, const Target &t, const std::string &name, const std::string &why)
{
	std::string elsewhere;
	// Deleted and torn records are left out by the test for live, so the hint names only GUIDs
	// under which the variable can really be read.
	for (const auto &r : store.records())
		if (r.live && r.name == t.name && r.vendor != t.guid)
			elsewhere += (elsewhere.empty() ? "" : ", ") + varstore::format_guid(r.vendor);
	std::string message = name + "-" + varstore::format_guid(t.guid) + ": " + why;
	if (!elsewhere.empty())
		message += "; " + name + " exists under " + elsewhere + " (give --guid)";
	return cli::fail(EXIT_NOT_FOUND, "not-found", message);
}

// get --decode: each signature list of the data and each entry with its owner and, by
// the list's type, its digest or its certificate's names, serial and fingerprint.
int decode_lists(const std::string &name, std::span<const uint8_t> data, bool json)
{
	std::string why;
	auto lists = varstore::parse_signature_lists(data, &why);
	// Data that does not parse as signature lists gives exit status 3, as for a malformed file,
	// and nothing is printed on standard output.
	if (!lists)
		return bad_input(name + " is not a signature list: " + why);
	auto out = nlohmann::json::array();
	// One pass serves both forms: text is printed as the entries are decoded, while JSON is
	// collected and printed once at the end, so that it comes out as a single array.
	for (size_t i = 0; i < lists->size(); ++i) {
		const auto &list = (*lists)[i];
		const std::string type = varstore::signature_type_name(list.type);
		const std::string type_guid = varstore::format_guid(list.type);
		// A list type without a known name is null in JSON and "unknown" in text; type_guid
		// identifies it in both.
		nlohmann::json jl = {{"type", type.empty() ? nlohmann::json(nullptr) : nlohmann::json(type)},
				     {"type_guid", type_guid},
				     {"offset", list.offset},
				     {"header_size", list.header.size()},
				     {"signature_size", list.signature_size},
				     {"entries", nlohmann::json::array()}};
		// signature_size is the size of a whole entry, with the 16-byte owner GUID included: a
		// list of SHA-256 digests shows 48 bytes, 16 for the owner and 32 for the digest.
		if (!json)
			std::printf("list %zu: %s (%s), %zu entr%s of %u bytes\n", i, type.empty() ? "unknown" : type.c_str(),
				    type_guid.c_str(), list.entries.size(), list.entries.size() == 1 ? "y" : "ies",
				    list.signature_size);
		for (auto e : list.entries) {
			const auto d = varstore::decode_entry(list.type, e);
			nlohmann::json je = {{"owner", varstore::format_guid(d.owner)}};
			std::string line = "  owner=" + varstore::format_guid(d.owner);
			if (!d.digest.empty()) {
				je["digest"] = hex_of(d.digest);
				line += " " + type + "=" + hex_of(d.digest);
			}
			if (d.revocation_time) {
				je["revocation_time"] = time_text(*d.revocation_time);
				line += " revoked=" + time_text(*d.revocation_time);
			}
			// For a type that has no name there is no decoding to show, so the raw bytes are given
			// instead.
			if (type.empty()) {
				je["data"] = hex_of(d.data);
				line += " data=" + hex_of(d.data);
			}
			if (d.certificate) {
				je["subject"] = d.certificate->subject;
				je["issuer"] = d.certificate->issuer;
				je["serial"] = d.certificate->serial;
				je["sha256"] = d.certificate->sha256;
			}
			// A problem belongs to one entry: it is noted beside that entry and the loop goes on,
			// so one bad certificate does not hide the rest of the database. The exit status stays
			// 0.
			if (!d.problem.empty()) {
				je["problem"] = d.problem;
				line += " (" + d.problem + ")";
			}
			jl["entries"].push_back(std::move(je));
			if (json)
				continue;
			std::printf("%s\n", line.c_str());
			if (d.certificate)
				std::printf("    subject: %s\n    issuer: %s\n    serial: %s\n    sha256: %s\n",
					    d.certificate->subject.c_str(), d.certificate->issuer.c_str(),
					    d.certificate->serial.c_str(), d.certificate->sha256.c_str());
		}
		out.push_back(std::move(jl));
	}
	if (json)
		cli::print_json(nlohmann::ordered_json(out));
	return 0;
}

// Finds one variable and hands its data to one of three outputs: decode_lists, a raw file or a
// line of hex. The option combinations are checked before the store is opened. A variable without
// data prints an empty line in the hex form.
int cmd_get(const Options &o)
{
	auto t = target_of(o);
	if (!t)
		return EXIT_USAGE;
	if (o.has("--json") && !o.has("--decode")) {
		return cli::usage_error("get --json goes with --decode");
	}
	if (o.has("--decode") && o.get("--output")) {
		return cli::usage_error("get --decode prints, and goes without --output");
	}
	auto store = open_store(o.positional[0]);
	if (!store)
		return EXIT_BAD_INPUT;
	const varstore::Record *r = store->find(t->name, t->guid);
	if (!r)
		return not_found(*store, *t, o.positional[1], "not found");
	auto data = store->data(*r);
	if (o.has("--decode"))
		return decode_lists(o.positional[1], data, o.has("--json"));
	// The option is looked up by its main name; main's table declares -o and --out as other
	// spellings of it.
	if (const std::string *out = o.get("--output")) {
		std::string why;
		if (!vorn_tools::write_output(*out, data, &why))
			return error(why);
		return 0;
	}
	std::printf("%s\n", hex_of(data).c_str());
	return 0;
}

// Works in a fixed order: attributes, then the data from its one source, then the signature check,
// then the merge for an append, then the write. The signature covers the data and attributes as
// given, so checking after the merge would compare it with other bytes. The file is replaced only
// when all steps have succeeded.
int cmd_set(const Options &o)
{
	auto t = target_of(o);
	if (!t)
		return EXIT_USAGE;
	// vorn's key-state variables are boot-service variables (3); everything else is
	// stored as the firmware's own (7) unless asked otherwise.
	const bool key_state = varstore::is_key_state(o.positional[1], t->guid);
	// The default is built from bits: 1 for non-volatile plus 2 for boot-service access makes 3,
	// and runtime access adds 4 to make 7. A value from --attrs replaces the whole default and is
	// not combined with it.
	uint32_t attrs = varstore::ATTR_NON_VOLATILE | varstore::ATTR_BOOTSERVICE_ACCESS;
	if (!key_state)
		attrs |= varstore::ATTR_RUNTIME_ACCESS;
	if (const std::string *a = o.get("--attrs")) {
		auto v = parse_number(*a);
		// parse_number returns up to 64 bits; without this limit the cast below would silently
		// drop the upper half.
		if (!v || *v > UINT32_MAX) {
			return cli::usage_error("bad attributes " + *a);
		}
		attrs = static_cast<uint32_t>(*v);
		if (key_state && (attrs & varstore::ATTR_RUNTIME_ACCESS))
			std::fprintf(stderr,
				     "vorn-varstore: warning: vorn's start-up deletes %s stored with runtime access "
				     "(attributes 0x%x): give --attrs 3 for a variable it reads\n",
				     o.positional[1].c_str(), attrs);
	}
	std::vector<uint8_t> data;
	// Holds a value only after an .auth header was read, and so also serves as the mark of an
	// authenticated write for the check and for store->set further down.
	std::optional<std::array<uint8_t, 16>> timestamp;
	std::vector<uint8_t> signature; // an .auth file's PKCS#7 data
	// Counts the data sources given. Each of them fills `data` on its own and a later one would
	// replace an earlier one, so the result is used only after the count has been found to be
	// exactly one.
	int sources = 0;
	if (const std::string *h = o.get("--hex")) {
		auto v = parse_hex(*h);
		if (!v) {
			return cli::usage_error("bad hex data");
		}
		data = *v;
		++sources;
	}
	if (const std::string *f = o.get("--file")) {
		auto v = read_file(*f);
		if (!v)
			return bad_input("cannot read " + *f + ": " + std::strerror(errno));
		data = *v;
		++sources;
		// The header is recognised from the bytes and not from the file's name. Both mismatches
		// are refused: a header without --auth, and --auth without a header.
		if (size_t header = auth_header_size(data)) {
			if (!o.has("--auth"))
				return bad_input(*f + " is an authenticated variable (.auth) file; its header would be "
						      "stored as data: give --auth to store it as an authenticated "
						      "write, or give the data without the header");
			timestamp.emplace();
			std::copy(data.begin(), data.begin() + 16, timestamp->begin());
			// After the time stamp, the WIN_CERTIFICATE_UEFI_GUID's 24-byte header.
			signature.assign(data.begin() + 40, data.begin() + static_cast<std::ptrdiff_t>(header));
			// The erase comes after the time stamp and signature are copied out, since it removes
			// the bytes they come from. What remains in `data` is the variable's content alone.
			data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(header));
			attrs |= varstore::ATTR_TIME_BASED_AUTH;
		} else if (o.has("--auth")) {
			return bad_input(*f + " is not an authenticated variable (.auth) file");
		}
	} else if (o.has("--auth")) {
		return cli::usage_error("--auth goes with --file");
	}
	if (o.has("--no-verify") && !o.has("--auth")) {
		return cli::usage_error("--no-verify goes with --auth");
	}
	if (const std::string *s = o.get("--string")) {
		auto u = to_ucs2(*s);
		if (!u) {
			return cli::usage_error("--string must be UCS-2 text");
		}
		data.clear();
		for (char16_t c : *u) {
			// Each character is written low byte first, as UEFI stores its strings: "Hi" becomes
			// 48 00 69 00, four bytes with no terminator.
			data.push_back(static_cast<uint8_t>(c));
			data.push_back(static_cast<uint8_t>(c >> 8));
		}
		++sources;
	}
	if (o.has("--empty"))
		++sources;
	// A count of zero is refused as well, so storing no data has to be asked for with --empty and
	// cannot happen because an option was forgotten.
	if (sources != 1) {
		return cli::usage_error("give exactly one of --hex, --file, --string, --empty");
	}

	auto store = open_store(o.positional[0]);
	if (!store)
		return EXIT_BAD_INPUT;
	// An authenticated write is checked as the firmware checks it, with the attributes
	// as given (the append attribute included), before anything is merged.
	if (timestamp && !o.has("--no-verify")) {
		std::string detail;
		switch (varstore::check_authenticated_write(*store, t->name, t->guid, attrs, *timestamp, signature, data,
							    &detail)) {
		case varstore::AuthResult::verified:
			break;
		case varstore::AuthResult::setup_mode:
			// Without an enrolled PK there is nothing to check against. The detail is printed as a
			// notice, and the write goes ahead.
			std::fprintf(stderr, "vorn-varstore: %s: %s\n", o.positional[1].c_str(), detail.c_str());
			break;
		case varstore::AuthResult::not_a_key_variable:
		case varstore::AuthResult::refused:
			return error(o.positional[1] + ": " + detail + "; --no-verify stores it unchecked");
		}
	}
	// An appending write adds to the variable's data, under the same attributes.
	if (attrs & varstore::ATTR_APPEND_WRITE) {
		// The append bit has to go before the comparison: the stored record does not carry it, so
		// it would make every comparison fail. With --attrs 0x47, for example, 7 is compared with
		// the record and 7 is stored.
		attrs &= ~varstore::ATTR_APPEND_WRITE;
		std::span<const uint8_t> old;
		// When the variable does not exist, `old` stays empty and the append creates it with the
		// given data.
		if (const varstore::Record *r = store->find(t->name, t->guid)) {
			if (r->attributes != attrs)
				return error(o.positional[1] + ": cannot append with attributes 0x" + hex_attributes(attrs) +
					     " to a variable with attributes 0x" + hex_attributes(r->attributes));
			old = store->data(*r);
		}
		// The firmware keeps a key database as signature lists, and an append to one
		// adds only the entries it does not hold yet.
		if (varstore::is_signature_list_variable(t->name, t->guid)) {
			std::string why;
			auto merged = varstore::append_signature_lists(old, data, &why);
			// The start of the message tells whose data is malformed: the new data is bad input
			// (3), the lists already in the store are a refusal (1). The test depends on the
			// wording of append_signature_lists, so changing that text changes the exit status.
			if (!merged)
				return why.rfind("the appended data", 0) == 0 ? bad_input(o.positional[1] + ": " + why)
									      : error(o.positional[1] + ": " + why);
			data = std::move(*merged);
		} else {
			// Other variables are joined byte for byte, old data first, without looking for
			// repeated content.
			data.insert(data.begin(), old.begin(), old.end());
		}
	}
	std::string why;
	// The null pointer marks an ordinary write; with a time stamp, the record keeps it.
	if (!store->set(t->name, t->guid, attrs, data, &why, timestamp ? &*timestamp : nullptr))
		return error(o.positional[0] + ": " + why);
	return save(o.positional[0], *store);
}

// Removes one variable in memory and saves the store. When remove() fails the file is not
// rewritten, and not_found lists the other GUIDs that hold the name.
int cmd_delete(const Options &o)
{
	auto t = target_of(o);
	if (!t)
		return EXIT_USAGE;
	auto store = open_store(o.positional[0]);
	if (!store)
		return EXIT_BAD_INPUT;
	std::string why;
	if (!store->remove(t->name, t->guid, &why))
		return not_found(*store, *t, o.positional[1], why);
	return save(o.positional[0], *store);
}

// Reclaims the space of the store and writes it back, also when there was nothing to drop.
int cmd_compact(const Options &o)
{
	if (o.positional.size() != 1)
		return usage();
	auto store = open_store(o.positional[0]);
	if (!store)
		return EXIT_BAD_INPUT;
	// The warning has to come before compact(): it walks the records, and afterwards the later
	// copies are no longer there to be named.
	warn_duplicates(*store, "compact dropped the later copy");
	store->compact();
	return save(o.positional[0], *store);
}

// A bad option value of boot-entry: a usage error.
int bad_value(const std::string &message) { return cli::usage_error(message); }

std::optional<std::array<uint8_t, 4>> parse_ipv4(const std::string &text)
{
	std::array<uint8_t, 4> a{};
	size_t at = 0;
	for (int i = 0; i < 4; i++) {
		size_t end = text.find('.', at);
		// The last part runs to the end of the text whatever it contains, so a fifth number is not
		// overlooked: in "1.2.3.4.5" the last part is "4.5", which parse_number refuses at the
		// dot.
		if (i == 3)
			end = text.size();
		if (end == std::string::npos || end == at || end - at > 3)
			return std::nullopt;
		// Base 10 is given explicitly so that a leading zero does not switch to octal: "010" is
		// ten here, while base 0 would make it eight.
		auto v = parse_number(text.substr(at, end - at), 10);
		if (!v || *v > 255)
			return std::nullopt;
		a[i] = static_cast<uint8_t>(*v);
		at = end + 1;
	}
	return a;
}

// The device path of a network boot entry from --mac, --pci, --ipv4 and --uri.
std::optional<std::vector<uint8_t>> network_path(const Options &o)
{
	const std::string *mac = o.get("--mac"), *pci = o.get("--pci");
	if (!mac || !pci) {
		bad_value("a network entry needs --mac and --pci");
		return std::nullopt;
	}
	varstore::NetworkBoot boot;
	std::string digits;
	// Taking out the colons first lets both notations pass through the same parser, and the size
	// test then requires exactly six bytes.
	for (char c : *mac)
		if (c != ':')
			digits.push_back(c);
	auto mac_bytes = parse_hex(digits);
	if (!mac_bytes || mac_bytes->size() != 6) {
		bad_value("--mac takes six bytes in hex");
		return std::nullopt;
	}
	std::copy(mac_bytes->begin(), mac_bytes->end(), boot.mac.begin());
	const size_t dot = pci->find('.');
	// Without a dot the whole text is the device and the function is 0: "3" is device 3, function
	// 0, and "1f.6" is device 31, function 6. A dot with nothing after it is refused, because
	// parse_number does not take empty text.
	auto device = parse_number(pci->substr(0, dot), 16);
	auto function = dot == std::string::npos ? std::optional<uint64_t>(0) : parse_number(pci->substr(dot + 1), 16);
	if (!device || !function || *device > 0x1f || *function > 7) {
		bad_value("--pci takes a device (0 to 1f) and an optional .function (0 to 7) in hex");
		return std::nullopt;
	}
	boot.pci_device = static_cast<uint8_t>(*device);
	boot.pci_function = static_cast<uint8_t>(*function);
	if (const std::string *ip = o.get("--ipv4"); ip && *ip != "dhcp") {
		// When there is no first comma the second search is skipped: npos + 1 would wrap to 0 and
		// start again from the beginning. A third comma ends up in the mask, where parse_ipv4
		// refuses it.
		const size_t c1 = ip->find(','), c2 = c1 == std::string::npos ? c1 : ip->find(',', c1 + 1);
		std::optional<std::array<uint8_t, 4>> local, gateway, mask;
		if (c2 != std::string::npos) {
			local = parse_ipv4(ip->substr(0, c1));
			gateway = parse_ipv4(ip->substr(c1 + 1, c2 - c1 - 1));
			mask = parse_ipv4(ip->substr(c2 + 1));
		}
		// Covers a missing comma and a bad address with one message, since the three values stay
		// empty when the text could not be split.
		if (!local || !gateway || !mask) {
			bad_value("--ipv4 takes dhcp or LOCAL,GATEWAY,MASK");
			return std::nullopt;
		}
		boot.ipv4 = varstore::Ipv4Static{*local, *gateway, *mask};
	}
	if (const std::string *u = o.get("--uri"))
		boot.uri = *u;
	auto dp = varstore::network_boot_path(boot);
	// An empty path is how network_boot_path reports that it could not build one.
	if (dp.empty()) {
		bad_value("the URI is too long for a device path node");
		return std::nullopt;
	}
	return dp;
}

// Builds the load option from the options, then opens the store and sets the Boot#### variable
// and, unless told otherwise, BootOrder. Both changes are made in memory and saved together at the
// end, so a BootOrder that does not fit leaves no half-made entry in the file.
int cmd_boot_entry(const Options &o)
{
	if (o.positional.size() != 1)
		return usage();
	const std::string *num = o.get("--number"), *desc = o.get("--description"), *disk = o.get("--disk"),
			  *part = o.get("--partition"), *path = o.get("--path");
	// Any one of the four network options selects the network form; the disk options are then
	// refused. Otherwise all three disk options are required, so a mixture of the two forms is a
	// usage error.
	const bool network = o.get("--mac") || o.get("--pci") || o.get("--ipv4") || o.get("--uri");
	if (!num || !desc || (network ? (disk || part || path) : (!disk || !part || !path)))
		return usage();
	auto number = parse_number(*num, 16);
	// The length is tested beside the value, so "1" is refused and "0001" has to be written,
	// matching the four digits in the variable's name.
	if (!number || num->size() != 4 || *number > 0xffff)
		return bad_value("--number takes four hexadecimal digits");
	std::optional<uint64_t> partition;
	if (!network) {
		partition = parse_number(*part, 10);
		// Partition numbers count from 1, so 0 is refused here, before the disk image is opened.
		if (!partition || *partition == 0 || *partition > UINT32_MAX)
			return bad_value("bad partition number " + *part);
	}
	uint32_t attrs = 1; // LOAD_OPTION_ACTIVE
	if (const std::string *a = o.get("--attrs")) {
		auto v = parse_number(*a);
		if (!v || *v > UINT32_MAX)
			return bad_value("bad attributes " + *a);
		attrs = static_cast<uint32_t>(*v);
	}
	std::vector<uint8_t> optional_data;
	if (const std::string *h = o.get("--data-hex")) {
		auto v = parse_hex(*h);
		if (!v)
			return bad_value("bad hex data");
		optional_data = *v;
	}
	auto description = to_ucs2(*desc);
	if (!description)
		return bad_value("the description must be UCS-2 text");
	std::vector<uint8_t> device_path;
	std::string why;
	if (network) {
		auto dp = network_path(o);
		// network_path has already printed its message, so only the status is left to return.
		if (!dp)
			return EXIT_USAGE;
		device_path = *dp;
	} else {
		auto file_path = to_ucs2(*path);
		if (!file_path || file_path->empty() || file_path->size() > 1024)
			return bad_value("the path must be UCS-2 text of up to 1024 characters");
		// fopen can open a directory for reading on Linux, and the failure would then show up
		// later as an unreadable partition table. This gives the plain reason first.
		struct stat st {};
		if (stat(disk->c_str(), &st) == 0 && S_ISDIR(st.st_mode))
			return bad_input("cannot read " + *disk + ": " + std::strerror(EISDIR));
		FILE *d = std::fopen(disk->c_str(), "rb");
		if (!d)
			return bad_input("cannot read " + *disk + ": " + std::strerror(errno));
		// The reader answers true only when the whole length was read, so a truncated image counts
		// as a failed read. It holds the FILE pointer `d` and must not be called after the fclose
		// below.
		varstore::DiskReader reader = [d](uint64_t offset, size_t length, uint8_t *out) {
			return fseeko(d, static_cast<off_t>(offset), SEEK_SET) == 0 &&
			       std::fread(out, 1, length, d) == length;
		};
		auto gpt = varstore::read_gpt_partition(reader, static_cast<uint32_t>(*partition), &why);
		std::fclose(d);
		if (!gpt)
			return bad_input(*disk + ": " + why);
		device_path = varstore::file_on_partition_path(*gpt, *file_path);
	}

	auto store = open_store(o.positional[0]);
	if (!store)
		return EXIT_BAD_INPUT;
	char name[9];
	// The number is written with upper-case digits, as UEFI names these variables: 1a becomes
	// Boot001A. The limit of 0xffff tested above keeps the name to eight characters, which with
	// the terminator fill the array exactly.
	std::snprintf(name, sizeof name, "Boot%04X", static_cast<unsigned>(*number));
	std::u16string var(name, name + 8);

	auto option = varstore::load_option(attrs, *description, device_path, optional_data);
	uint32_t boot_attrs =
		varstore::ATTR_NON_VOLATILE | varstore::ATTR_BOOTSERVICE_ACCESS | varstore::ATTR_RUNTIME_ACCESS;
	if (!store->set(var, varstore::GLOBAL_VARIABLE_GUID, boot_attrs, option, &why))
		return error(o.positional[0] + ": " + why);
	if (!o.has("--no-boot-order")) {
		std::vector<uint8_t> order;
		// A store without BootOrder is no error: `order` stays empty and the new list is made from
		// this entry alone. The old list is copied into a vector before the store is changed
		// again.
		if (const auto *r = store->find(u"BootOrder", varstore::GLOBAL_VARIABLE_GUID)) {
			auto old = store->data(*r);
			order.assign(old.begin(), old.end());
		}
		order = varstore::boot_order_with_first(order, static_cast<uint16_t>(*number));
		if (!store->set(u"BootOrder", varstore::GLOBAL_VARIABLE_GUID, boot_attrs, order, &why))
			return error(o.positional[0] + ": " + why);
	}
	return save(o.positional[0], *store);
}

} // namespace

// Describes each command in a table that serves both the parser and the bash completion, answers
// the options that need no command, and then runs the command named by the first argument. The
// command's result becomes the exit status.
int main(int argc, char **argv)
{
	cli::set_program("vorn-varstore", "COMMAND VARS-FILE [ARGS]");
	using cli::Value;
	const cli::Option guid{"--guid", Value::word, false, 0, nullptr, "global|vorn|security"};
	const cli::Option attrs{"--attrs", Value::text};
	const cli::Command list{"list", "VARS [--all] [--json]", "list the variables", {{"--all"}, {"--json"}}};
	const cli::Command get{"get",
			       "VARS NAME [--guid G] [-o FILE] [--decode [--json]]",
			       "print a variable's data, or write it to a file",
			       {guid, {"--output", Value::file, false, 'o', "--out"}, {"--decode"}, {"--json"}}};
	const cli::Command set{"set",
			       "VARS NAME [--guid G] [--attrs N] [--auth [--no-verify]] (--hex HEX | --file FILE | "
			       "--string TEXT | --empty)",
			       "write a variable",
			       {guid,
				attrs,
				{"--hex", Value::text},
				{"--file", Value::file},
				{"--string", Value::text},
				{"--empty"},
				{"--auth"},
				{"--no-verify"}}};
	const cli::Command remove{"delete", "VARS NAME [--guid G]", "delete a variable", {guid}};
	const cli::Command compact{"compact", "VARS", "drop deleted and torn records", {}};
	const cli::Command boot_entry{"boot-entry",
				      "VARS --number HHHH --description TEXT (--disk IMAGE --partition N --path PATH | "
				      "--mac MAC --pci DEV[.FN] [--ipv4 dhcp|LOCAL,GATEWAY,MASK] [--uri URL]) "
				      "[--attrs N] [--data-hex HEX] [--no-boot-order]",
				      "write a boot entry and put it first in BootOrder",
				      {{"--number", Value::text},
				       {"--description", Value::text},
				       {"--disk", Value::file},
				       {"--partition", Value::text},
				       {"--path", Value::text},
				       attrs,
				       {"--data-hex", Value::text},
				       {"--mac", Value::text},
				       {"--pci", Value::text},
				       {"--ipv4", Value::text},
				       {"--uri", Value::text},
				       {"--no-boot-order"}}};
	// Ties a command's description to the function that runs it. The pointers refer to the local
	// objects above, which live as long as main runs.
	struct Entry {
		const cli::Command *command;
		int (*run)(const Options &);
		// Must be true for any command that calls save(): it is what keeps "-" from being taken as
		// the path of a store to be replaced.
		bool writes; // the store is written back
	};
	const Entry commands[] = {
		{&list, cmd_list, false},	   {&get, cmd_get, false},	   {&set, cmd_set, true},
		{&remove, cmd_delete, true},	   {&compact, cmd_compact, true}, {&boot_entry, cmd_boot_entry, true},
	};

	if (argc >= 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "help")))
		return usage(stdout);
	if (argc >= 2 && (!std::strcmp(argv[1], "--version") || !std::strcmp(argv[1], "-V"))) {
		std::printf("vorn-varstore %s\n", VORN_VERSION_STRING);
		tools::print_openssl_versions();
		return 0;
	}
	// The completion is generated from the same table as the dispatch below, so a command added
	// there is completed too.
	if (argc >= 2 && !std::strcmp(argv[1], "--completion")) {
		if (argc != 3 || std::strcmp(argv[2], "bash") != 0)
			return cli::usage_error("--completion takes bash");
		std::vector<const cli::Command *> table;
		for (const Entry &e : commands)
			table.push_back(e.command);
		std::fputs(cli::bash_completion("vorn-varstore", table).c_str(), stdout);
		return 0;
	}
	if (argc < 2)
		return cli::usage_error("give a command");
	for (const Entry &e : commands) {
		if (std::strcmp(argv[1], e.command->name) != 0)
			continue;
		Options o;
		// The parser gets the arguments after the command word. A status other than 0 ends the
		// program here, before the command sees any options.
		if (int rc = cli::parse(*e.command, argc - 2, argv + 2, o))
			return rc;
		if (o.help)
			return usage(stdout);
		// An empty operand list is passed on, since the command itself reports missing operands.
		// The test comes after the one for --help, so help is still given when "-" stands beside
		// it.
		if (e.writes && !o.positional.empty() && cli::is_standard_stream(o.positional[0]))
			return cli::usage_error("the store is written back: give its file, not -");
		return e.run(o);
	}
	return cli::usage_error(std::string("unknown command '") + argv[1] + "'");
}
