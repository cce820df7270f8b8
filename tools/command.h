// SPDX-License-Identifier: BSD-2-Clause
// What every vorn-tool subcommand shares: the exit statuses, the parsed command line
// (cli.h), reading input files as the loader would take them, and the loader's status
// texts and error log.
#pragma once

#include "base/efi.h"
#include "tools/cli.h"
#include "tools/image-file.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace vorn_tool {

using tools::Image;

using cli::EXIT_BAD_INPUT;
using cli::EXIT_REFUSED;
using cli::EXIT_USAGE;

// The exit statuses, as the usage texts give them.
extern const char exit_status_text[];

// The loader refuses files of 2 GiB or more (vorn_verify), and a file buffer's
// length is 32 bits: larger files are refused before they are read.
constexpr uint64_t MAX_FILE_SIZE = 0x80000000u - 1;

// One subcommand's command line, parsed by its option table (cli.h).
using cli::Arguments;

// A subcommand: its name, usage line, summary and options (the parser's table), the
// text of its --help and what runs it.
struct Subcommand : cli::Command {
	const char *details;
	int (*run)(const Subcommand &self, const Arguments &args);
};

// The subcommand's help on standard output (exit status 0), or on `stderr` a usage
// error for missing or extra operands (cli::usage_error, 2).
int subcommand_usage(const Subcommand &s, FILE *out);

// Reads a whole input file after checking what it is: a regular file (or a device or
// pipe of unknown size) of less than 2 GiB. False, with the file named and the reason
// given, when it is not. "-" is standard input.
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
