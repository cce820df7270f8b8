// SPDX-License-Identifier: BSD-2-Clause
// The parts every vorn-tool subcommand shares (see command.h).

#include "tools/command.h"

#include "host/firmware/firmware.h"
#include "lib/errlog.h"
#include "pe/pe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn_tool {

const char exit_status_text[] = "Exit status: 0 success; 1 refused (sbat: no .sbat section; predict: no\n"
				"prediction); 2 usage; 3 an input file that cannot be read or is malformed.\n";

// Reads a whole input file after checking what it is: a regular file (or a device or
// pipe of unknown size, or "-", standard input) of less than 2 GiB. False, with the file
// named and the reason given, when it is not.
bool read_input(const char *path, std::vector<uint8_t> &out)
{
	const bool standard_input = cli::is_standard_stream(path);
	const std::string name = standard_input ? "standard input" : path;
	auto refuse = [](const std::string &message) {
		cli::fail(EXIT_BAD_INPUT, message);
		return false;
	};
	const std::string too_large = name + " is larger than the loader's limit of 2 GiB";
	struct stat st {};
	if ((standard_input ? fstat(STDIN_FILENO, &st) : stat(path, &st)) != 0)
		return refuse("cannot read " + name + ": " + std::strerror(errno));
	if (S_ISDIR(st.st_mode))
		return refuse(name + " is a directory, not a file");
	if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > MAX_FILE_SIZE)
		return refuse(too_large);
	std::FILE *in = standard_input ? stdin : std::fopen(path, "rb");
	if (!in)
		return refuse("cannot read " + name + ": " + std::strerror(errno));
	out.clear();
	char buffer[1 << 16];
	size_t n;
	bool large = false;
	while (!large && (n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
		out.insert(out.end(), buffer, buffer + n);
		large = out.size() > MAX_FILE_SIZE;
	}
	const bool failed = std::ferror(in) != 0;
	const int read_errno = errno;
	if (!standard_input)
		std::fclose(in);
	if (large)
		return refuse(too_large);
	if (failed)
		return refuse("cannot read " + name + ": " + std::strerror(read_errno));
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
	return cli::fail(EXIT_BAD_INPUT,
			 std::string(path) + ": not an image the loader accepts: " + step + ": " + status_text(status),
			 fw::console_text());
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
	tools::take_machine_of(image.file);
	EFI_STATUS status = read_header(image.data(), image.size(), &image.context);
	if (EFI_ERROR(status))
		return malformed(path, "read_header", status);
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

} // namespace vorn_tool
