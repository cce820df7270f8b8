// SPDX-License-Identifier: BSD-2-Clause
// The command line of both host tools (vorn-tool, vorn-varstore): one option table per
// command, one parser, and the bash completions made from the same tables. How they
// report is in cli-output.h.
//
// The rule, the same in both tools: options may come before or after the operands, as
// "--opt value" or "--opt=value" (a short option as "-o value" or "-ovalue"); "--" ends
// the options; "-" alone is an operand (standard input where a file is read, standard
// output where one is written). A long option may be shortened to any prefix that names
// one option alone; an ambiguous prefix is refused with the options it could mean. An
// option that takes one value, or a flag, given twice is refused; a list option joins
// its values in order. -h/--help is every command's.
#pragma once

#include "tools/cli-output.h"

#include <string>
#include <utility>
#include <vector>

namespace cli {

// The rule above in the words of the tools' help texts.
extern const char conventions_text[];

// What an option takes: nothing (a flag), or a value of a kind the shell completions
// offer (a file, a directory, one of fixed words, anything).
enum class Value { none, file, directory, word, text };

struct Option {
	const char *name;           // "--db"
	Value value = Value::none;
	bool list = false;          // may be given more than once; the values join in order
	char short_name = 0;        // 'o' for -o
	const char *alias = nullptr; // a second long spelling ("--out" for "--output")
	const char *words = nullptr; // Value::word: the words, separated by '|'
};

struct Command {
	const char *name;
	const char *arguments; // the operands and options, as the usage line shows them
	const char *summary;
	std::vector<Option> options; // --help is added by the parser
	// Completion of the operands: the words of the first operand ("import|delete|..."),
	// or nullptr for files.
	const char *operand_words = nullptr;
};

// One command's parsed command line.
struct Arguments {
	std::vector<std::string> positional;
	std::vector<std::pair<std::string, std::string>> valued; // in command-line order
	std::vector<std::string> flags;
	bool help = false;

	// The value of `option` (its last, for a list option), or "" without one.
	std::string value(const char *option) const;
	// The value of `option`, or nullptr when it is not given.
	const std::string *get(const std::string &option) const;
	bool has(const std::string &flag) const;
};

// Parses argv[0..argc) (the words after the command's name) by `command`'s table. The
// whole line is read before an error is reported, so that --json anywhere on it makes
// a usage error JSON. Returns 0, or EXIT_USAGE after reporting the error.
int parse(const Command &command, int argc, char **argv, Arguments &out);

// Whether a path names standard input or output ("-").
inline bool is_standard_stream(const std::string &path) { return path == "-"; }

// A bash completion script for `program` and its commands, from their option tables:
// commands, options, and for an option's value files, directories or its words.
std::string bash_completion(const char *program, const std::vector<const Command *> &commands);

} // namespace cli
