// SPDX-License-Identifier: BSD-2-Clause
// What every vorn-tool subcommand shares: the exit statuses, the parsed command line,
// reading input files as the loader would take them, and the loader's status texts and
// error log.
#pragma once

#include "base/efi.h"
#include "tools/image-file.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vorn_tool {

using tools::Image;

constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_BAD_INPUT = 3;

// The exit statuses, as the usage texts give them.
extern const char exit_status_text[];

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

	// The value of the last `option` given, or "" without one.
	std::string value(const char *option) const
	{
		std::string out;
		for (const auto &[name, v] : valued)
			if (name == option)
				out = v;
		return out;
	}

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

// The subcommand's usage on `out`: exit status 0 on standard output, else 2.
int subcommand_usage(const Subcommand &s, FILE *out);

// Reads a whole input file after checking what it is: a regular file (or a device or
// pipe of unknown size) of less than 2 GiB. False, with the file named and the reason
// given, when it is not.
bool read_input(const char *path, std::vector<uint8_t> &out);
// gnu-efi's text for a status, as "%r" prints it.
std::string status_text(EFI_STATUS status);
// An image the loader's code could not read or digest: what it printed (its reports),
// then the file, the step and the status. Returns EXIT_BAD_INPUT.
int malformed(const char *path, const char *step, EFI_STATUS status);
std::string hex(const uint8_t *data, size_t size);
// Loads FILE (the one argument) and validates its headers: 0 when ready.
int open_image(const Subcommand &self, const Arguments &args, Image &image);
// The error-log entries still held: location and message on one line each.
std::string error_log();
// The logged messages alone, without their source locations.
std::string logged_messages();
// Whether a console line is an error-log entry as PrintErrors writes it.
bool is_log_line(const std::string &line);

// The subcommands (one file each).
int cmd_hash(const Subcommand &self, const Arguments &args);
int cmd_header(const Subcommand &self, const Arguments &args);
int cmd_sbat(const Subcommand &self, const Arguments &args);
int cmd_levels(const Subcommand &self, const Arguments &args);
int cmd_verify(const Subcommand &self, const Arguments &args);
int cmd_predict(const Subcommand &self, const Arguments &args);
int cmd_request(const Subcommand &self, const Arguments &args);
int cmd_make_addon(const Subcommand &self, const Arguments &args);
int cmd_status(const Subcommand &self, const Arguments &args);

} // namespace vorn_tool
