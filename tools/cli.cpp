// SPDX-License-Identifier: BSD-2-Clause
// The host tools' command-line parser (see cli.h).

#include "tools/cli.h"

#include <algorithm>
#include <cstring>

namespace cli {

// Turns a command's words into an Arguments by looking each option up in that command's table.
// Long options go through find_long, short ones through a scan of the table, and both end in one
// lambda that records them under their full name, whatever spelling was typed. Callers therefore
// query value(), get() and has() with the full name. Reading goes on after an error, and the first
// one is reported at the end.
const char conventions_text[] =
	"Options may come before or after the operands, as \"--opt value\" or \"--opt=value\"; a long\n"
	"option may be shortened to any prefix that names it alone; \"--\" ends the options; \"-\"\n"
	"is standard input where a file is read and standard output where one is written. An\n"
	"option given twice is refused, but for those that join their files in order. A usage\n"
	"error exits 2. Under --json the result, or the error as {\"error\": {\"code\": ...,\n"
	"\"message\": ...}}, is one JSON object on standard output, with the same exit status.\n";

namespace {

// parse() recognises this entry by its address, so it must stay a single object; unlike other
// flags, it may be repeated.
const Option help_option{"--help", Value::none, false, 'h'};

// The option `word` (without "=value") names: exact, by alias, else by a prefix that
// names one option alone. nullptr with `*error` set when none or several do.
const Option *find_long(const std::vector<const Option *> &table, const std::string &word, std::string *error)
{
	// Exact spellings are tried first, so "--out" still works when "--output" exists as well.
	for (const Option *o : table)
		if (word == o->name || (o->alias && word == o->alias))
			return o;
	std::vector<const Option *> matches;
	for (const Option *o : table) {
		const bool by_name = std::strncmp(o->name, word.c_str(), word.size()) == 0;
		const bool by_alias = o->alias && std::strncmp(o->alias, word.c_str(), word.size()) == 0;
		if ((by_name || by_alias) && std::find(matches.begin(), matches.end(), o) == matches.end())
			matches.push_back(o);
	}
	// The length test keeps a bare "--", as in "--=x", from counting as a prefix of every long
	// option.
	if (matches.size() == 1 && word.size() > 2)
		return matches[0];
	if (matches.size() > 1 && word.size() > 2) {
		std::sort(matches.begin(), matches.end(),
			  [](const Option *a, const Option *b) { return std::strcmp(a->name, b->name) < 0; });
		std::string names;
		for (const Option *o : matches)
			names += std::string(names.empty() ? "" : ", ") + o->name;
		*error = "option '" + word + "' is ambiguous (" + names + ")";
	} else {
		*error = "unknown option '" + word + "'";
	}
	return nullptr;
}

const char *value_needed(Value v)
{
	switch (v) {
	case Value::file:
		return "a file";
	case Value::directory:
		return "a directory";
	default:
		return "a value";
	}
}

} // namespace

std::string Arguments::value(const char *option) const
{
	// An absent option and one given an empty value look alike here; get() tells them apart by
	// returning nullptr for the absent one.
	const std::string *v = get(option);
	return v ? *v : std::string();
}

const std::string *Arguments::get(const std::string &option) const
{
	// The last occurrence wins when an option was repeated. The result points into valued, so it
	// holds only until that list changes.
	const std::string *out = nullptr;
	for (const auto &[name, v] : valued)
		if (name == option)
			out = &v;
	return out;
}

bool Arguments::has(const std::string &flag) const
{
	return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

int parse(const Command &command, int argc, char **argv, Arguments &out)
{
	// Comes first so that a usage error below already carries this command's name and usage line.
	set_speaker(command.name, command.arguments);
	std::vector<const Option *> table;
	for (const Option &o : command.options)
		table.push_back(&o);
	table.push_back(&help_option);

	std::string error; // the first error; the rest of the line is still read for --json
	auto take = [&](const Option *o, const std::string &value, bool has_value) {
		const bool seen = o->value == Value::none ? out.has(o->name) : out.get(o->name) != nullptr;
		if (seen && !o->list && o != &help_option && error.empty())
			error = std::string(o->name) + " given more than once";
		if (o == &help_option)
			out.help = true;
		else if (has_value)
			out.valued.emplace_back(o->name, value);
		else if (!seen)
			out.flags.push_back(o->name);
		// Switched on as soon as it is met, so in "--bogus --json" the earlier error is still
		// reported as JSON.
		if (!std::strcmp(o->name, "--json"))
			set_json(true);
	};
	bool options_end = false;
	for (int i = 0; i < argc; i++) {
		const std::string a = argv[i];
		// Empty and one-character words are operands too, which also makes a[1] valid further
		// down.
		if (options_end || a == "-" || a.size() < 2 || a[0] != '-') {
			out.positional.push_back(a);
			continue;
		}
		if (a == "--") {
			options_end = true;
			continue;
		}
		std::string problem;
		if (a[1] == '-') {
			// Only the first "=" splits the word: "--set=a=b" gives the option "--set" and the
			// value "a=b".
			const size_t eq = a.find('=');
			const std::string word = a.substr(0, eq);
			const Option *o = find_long(table, word, &problem);
			if (o && o->value == Value::none && eq != std::string::npos)
				problem = std::string(o->name) + " takes no value";
			else if (o && o->value != Value::none && eq == std::string::npos && i + 1 >= argc)
				problem = std::string(o->name) + " needs " + value_needed(o->value);
			else if (o && o->value != Value::none)
				take(o, eq != std::string::npos ? a.substr(eq + 1) : std::string(argv[++i]), true);
			else if (o)
				take(o, {}, false);
		} else {
			// A cluster of short options; one that takes a value takes the rest of the
			// word, or the next word.
			for (size_t k = 1; k < a.size() && problem.empty(); k++) {
				const Option *o = nullptr;
				// The last match wins, and help_option is last in the table, so -h means help
				// whatever the command defines.
				for (const Option *t : table)
					if (t->short_name == a[k])
						o = t;
				if (!o) {
					problem = std::string("unknown option '-") + a[k] + "'";
				} else if (o->value == Value::none) {
					take(o, {}, false);
				} else if (k + 1 < a.size()) {
					// With -v a flag and -o taking a value, "-vofile" sets -v and gives -o the
					// value "file".
					take(o, a.substr(k + 1), true);
					break;
				} else if (i + 1 < argc) {
					take(o, argv[++i], true);
				} else {
					problem = std::string("-") + a[k] + " (" + o->name + ") needs " + value_needed(o->value);
				}
			}
		}
		if (error.empty())
			error = problem;
	}
	if (!error.empty())
		return usage_error(error);
	// Zero is also returned when help was asked for, so the caller has to look at out.help.
	return 0;
}

} // namespace cli
