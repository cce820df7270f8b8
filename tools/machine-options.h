// SPDX-License-Identifier: BSD-2-Clause
// The command-line options that describe a machine to the "what would vorn do"
// subcommands (verify, predict), read into one machine model (machine.h): the variables
// (--vars or --efivars), the loader (--loader), the files beside it (--addon), and the
// lists and levels given over them (--db, --dbx, --mok, --mokx, --vendor-dbx,
// --vendor-cert, --sbat-level).
#pragma once

#include "base/efi.h"
#include "tools/command.h"
#include "tools/machine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vorn_tool {

// The options read_machine takes, then `more`: a subcommand's option table.
std::vector<cli::Option> with_machine_options(std::vector<cli::Option> more);
bool is_machine_option(const std::string &option);

// A file name as vorn finds the file beside itself on the boot volume: printable ASCII,
// UCS-2 there. False for any other name.
bool boot_file_name(const std::string &base, std::u16string &name);

// Builds the machine the options describe: `state` and `loader` (the tool's own build's
// data unless --loader names an image). Returns 0, or the exit status after the message
// (EXIT_USAGE, EXIT_BAD_INPUT); `command` names the subcommand in it.
int read_machine(const char *command, const Arguments &args, machine::State &state, machine::Loader &loader);

// One entry of a signature list.
struct Entry {
	EFI_GUID type;
	size_t list_offset; // of its list in the block
	size_t offset;      // of the entry (owner GUID first)
	size_t size;        // SignatureSize
};

// The entries of a block of signature lists, or (false) the reason in `why` when the
// loader's walk would end before the block does; lists the loader steps over are noted
// in `notes`.
bool walk_lists(const std::vector<uint8_t> &block, std::vector<Entry> &entries, std::string &why,
		std::vector<std::string> *notes = nullptr);

} // namespace vorn_tool
