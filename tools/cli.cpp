// SPDX-License-Identifier: BSD-2-Clause
// The host tools' command line and output (see cli.h).

#include "tools/cli.h"

#include <algorithm>
#include <cstring>

namespace cli {

const char conventions_text[] =
	"Options may come before or after the operands, as \"--opt value\" or \"--opt=value\"; a long\n"
	"option may be shortened to any prefix that names it alone; \"--\" ends the options; \"-\"\n"
	"is standard input where a file is read and standard output where one is written. An\n"
	"option given twice is refused, but for those that join their files in order. A usage\n"
	"error exits 2. Under --json the result, or the error as {\"error\": {\"code\": ...,\n"
	"\"message\": ...}}, is one JSON object on standard output, with the same exit status.\n";

namespace {

const char *program_name = "vorn-tool";
const char *program_arguments = "COMMAND ARGUMENTS";
const Command *current = nullptr;
bool json_on = false;

const Option help_option{"--help", Value::none, false, 'h'};

// "PROGRAM COMMAND" or "PROGRAM".
std::string who()
{
	std::string s = program_name;
	if (current)
		s += std::string(" ") + current->name;
	return s;
}

// The option `word` (without "=value") names: exact, by alias, else by a prefix that
// names one option alone. nullptr with `*error` set when none or several do.
const Option *find_long(const std::vector<const Option *> &table, const std::string &word, std::string *error)
{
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
	const std::string *v = get(option);
	return v ? *v : std::string();
}

const std::string *Arguments::get(const std::string &option) const
{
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

void set_program(const char *program, const char *arguments)
{
	program_name = program;
	program_arguments = arguments;
}
void set_command(const Command *command) { current = command; }
const char *program() { return program_name; }
bool json() { return json_on; }
void set_json(bool on) { json_on = on; }

int parse(const Command &command, int argc, char **argv, Arguments &out)
{
	set_command(&command);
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
		if (!std::strcmp(o->name, "--json"))
			set_json(true);
	};
	bool options_end = false;
	for (int i = 0; i < argc; i++) {
		const std::string a = argv[i];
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
				for (const Option *t : table)
					if (t->short_name == a[k])
						o = t;
				if (!o) {
					problem = std::string("unknown option '-") + a[k] + "'";
				} else if (o->value == Value::none) {
					take(o, {}, false);
				} else if (k + 1 < a.size()) {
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
	return 0;
}

int usage_error(const std::string &message)
{
	if (json_on)
		return fail(EXIT_USAGE, "usage", message);
	std::fprintf(stderr, "%s: %s\n", who().c_str(), message.c_str());
	std::fprintf(stderr, "usage: %s %s\n", who().c_str(), current ? current->arguments : program_arguments);
	std::fprintf(stderr, "Try '%s --help' for more information.\n", who().c_str());
	return EXIT_USAGE;
}

int fail(int status, const char *code, const std::string &message, const std::string &log)
{
	if (json_on) {
		nlohmann::ordered_json e;
		e["code"] = code;
		e["message"] = message;
		if (!log.empty())
			e["log"] = lines(log);
		nlohmann::ordered_json out;
		out["error"] = e;
		out["exit_status"] = status;
		print_json(out);
	} else {
		std::fputs(log.c_str(), stderr);
		std::fprintf(stderr, "%s: %s\n", program_name, message.c_str());
	}
	return status;
}

int fail(int status, const std::string &message, const std::string &log)
{
	const char *code = status == EXIT_USAGE ? "usage" : status == EXIT_BAD_INPUT ? "bad-input" : "refused";
	return fail(status, code, message, log);
}

void warn(const std::string &message) { std::fprintf(stderr, "%s: warning: %s\n", program_name, message.c_str()); }

void print_json(const nlohmann::ordered_json &value)
{
	std::printf("%s\n", value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

nlohmann::ordered_json lines(const std::string &text)
{
	auto out = nlohmann::ordered_json::array();
	for (size_t at = 0; at < text.size();) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos)
			end = text.size();
		out.push_back(text.substr(at, end - at));
		at = end + 1;
	}
	return out;
}

std::string bash_completion(const char *program, const std::vector<const Command *> &commands)
{
	std::string function = std::string("_") + program;
	std::replace(function.begin(), function.end(), '-', '_');
	auto words_of = [](const char *words) {
		std::string w = words;
		std::replace(w.begin(), w.end(), '|', ' ');
		return w;
	};
	std::string names;
	for (const Command *c : commands)
		names += std::string(names.empty() ? "" : " ") + c->name;
	const std::string top = names + " help --help -h --version -V --completion";
	std::string s;
	s += "# bash completion for " + std::string(program) + ", written by \"" + program +
	     " --completion bash\" from its own option tables.\n";
	s += function + "()\n{\n";
	s += "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} option i operands=0\n";
	s += "    if ((COMP_CWORD == 1)); then\n";
	s += "        COMPREPLY=($(compgen -W \"" + top + "\" -- \"$cur\"))\n        return\n    fi\n";
	s += "    local cmd=${COMP_WORDS[1]}\n";
	s += "    if [[ $cmd == --completion ]]; then\n        COMPREPLY=($(compgen -W bash -- \"$cur\"))\n"
	     "        return\n    fi\n";
	s += "    # --opt=VALUE: bash splits the word at '='.\n";
	s += "    option=$prev\n";
	s += "    if [[ $prev == = ]] && ((COMP_CWORD > 2)); then option=${COMP_WORDS[COMP_CWORD-2]}; fi\n";
	s += "    case \"$cmd:$option\" in\n";
	std::string files, dirs, texts, opts_cases;
	for (const Command *c : commands) {
		std::string opts;
		for (const Option &o : c->options) {
			std::vector<std::string> spellings{o.name};
			if (o.alias)
				spellings.push_back(o.alias);
			if (o.short_name)
				spellings.push_back(std::string("-") + o.short_name);
			for (const std::string &sp : spellings) {
				if (sp.size() > 2 && sp[1] == '-')
					opts += (opts.empty() ? "" : " ") + sp;
				const std::string key = std::string(c->name) + ":" + sp;
				switch (o.value) {
				case Value::file:
					files += (files.empty() ? "" : "|") + key;
					break;
				case Value::directory:
					dirs += (dirs.empty() ? "" : "|") + key;
					break;
				case Value::word:
					s += "    " + key + ")\n        COMPREPLY=($(compgen -W \"" + words_of(o.words) +
					     "\" -- \"$cur\"))\n        return ;;\n";
					break;
				case Value::text:
					texts += (texts.empty() ? "" : "|") + key;
					break;
				case Value::none:
					break;
				}
			}
		}
		opts += opts.empty() ? "--help" : " --help";
		opts_cases += "    " + std::string(c->name) + ") opts=\"" + opts + "\"";
		if (c->operand_words)
			opts_cases += "; words=\"" + words_of(c->operand_words) + "\"";
		opts_cases += " ;;\n";
	}
	if (!files.empty())
		s += "    " + files +
		     ")\n        compopt -o filenames 2>/dev/null\n        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
		     "        return ;;\n";
	if (!dirs.empty())
		s += "    " + dirs +
		     ")\n        compopt -o filenames 2>/dev/null\n        COMPREPLY=($(compgen -d -- \"$cur\"))\n"
		     "        return ;;\n";
	if (!texts.empty())
		s += "    " + texts + ")\n        COMPREPLY=()\n        return ;;\n";
	s += "    esac\n";
	s += "    local opts=\"\" words=\"\"\n    case $cmd in\n" + opts_cases +
	     "    help) COMPREPLY=($(compgen -W \"" + names + "\" -- \"$cur\")); return ;;\n" +
	     "    *) return ;;\n    esac\n";
	s += "    if [[ $cur == -* ]]; then\n        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n        return\n"
	     "    fi\n";
	s += "    # The first operand of a command that takes words (request import|delete|...).\n";
	s += "    for ((i = 2; i < COMP_CWORD; i++)); do\n";
	s += "        [[ ${COMP_WORDS[i]} == -* || ${COMP_WORDS[i]} == = ]] || operands=$((operands + 1))\n";
	s += "    done\n";
	s += "    if [[ -n $words ]] && ((operands == 0)); then\n";
	s += "        COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n        return\n    fi\n";
	s += "    compopt -o filenames 2>/dev/null\n    COMPREPLY=($(compgen -f -- \"$cur\"))\n}\n";
	s += "complete -F " + function + " " + program + "\n";
	return s;
}

} // namespace cli
