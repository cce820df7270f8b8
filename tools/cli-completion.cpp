// SPDX-License-Identifier: BSD-2-Clause
// The bash completion scripts of the host tools, written from their option tables (see
// cli.h), so that a completion offers what the parser takes and nothing else.

#include "tools/cli.h"

#include <algorithm>

namespace cli {

// Builds the whole bash script as one string, in the order bash will run it. The loop over the
// commands writes the branches for options with a word list and sets aside what must come later:
// the shared branches, option lists and operand words. The finished function tries the command
// word, then the value of the preceding option, then option names, then operand words, and falls
// back to file names. A stage that applies returns, so their order decides which wins.
std::string bash_completion(const char *program, const std::vector<const Command *> &commands)
{
	std::string function = std::string("_") + program;
	// A program called vorn-tool gets the function _vorn_tool, while the closing "complete" line
	// still registers it under its own name.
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
		std::string opts, valued;
		for (const Option &o : c->options) {
			std::vector<std::string> spellings{o.name};
			if (o.alias)
				spellings.push_back(o.alias);
			if (o.short_name)
				spellings.push_back(std::string("-") + o.short_name);
			for (const std::string &sp : spellings) {
				// Only long spellings are offered; a short one such as -o still goes into valued
				// and the case keys, so its value is completed too.
				if (sp.size() > 2 && sp[1] == '-')
					opts += (opts.empty() ? "" : " ") + sp;
				const std::string key = std::string(c->name) + ":" + sp;
				if (o.value != Value::none)
					valued += " " + sp;
				switch (o.value) {
				case Value::file:
					files += (files.empty() ? "" : "|") + key;
					break;
				case Value::directory:
					dirs += (dirs.empty() ? "" : "|") + key;
					break;
				case Value::word:
					// The word list differs per option, so this branch is written at once; file,
					// directory and text options are joined with "|" into one branch per kind.
					// o.words must not be null here.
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
		// parse() adds --help to every command's table by itself, so c->options need not list it.
		opts += opts.empty() ? "--help" : " --help";
		// Spaces surround every spelling, as in " --out -o ", so the script's search for " $w "
		// matches whole words only.
		opts_cases += "    " + std::string(c->name) + ") opts=\"" + opts + "\" valued=\"" + valued + " \"";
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
	s += "    local opts=\"\" words=\"\" valued=\"\" w\n    case $cmd in\n" + opts_cases +
	     "    help) COMPREPLY=($(compgen -W \"" + names + "\" -- \"$cur\")); return ;;\n" +
	     "    *) return ;;\n    esac\n";
	s += "    if [[ $cur == -* ]]; then\n        COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n        return\n"
	     "    fi\n";
	s += "    # The first operand of a command that takes words (request import|delete|...): the\n"
	     "    # words before it are options and their values (\"--opt value\", \"--opt\" \"=\" \"value\").\n";
	s += "    for ((i = 2; i < COMP_CWORD; i++)); do\n";
	s += "        w=${COMP_WORDS[i]}\n";
	s += "        if [[ $w == = ]]; then\n            i=$((i + 1))\n";
	s += "        elif [[ $valued == *\" $w \"* ]]; then\n";
	// If "=" comes next, the value is skipped by the "=" branch on the following pass: "--out = f"
	// takes i through 2 and 3, then on to 5. For "--out f", i moves from 2 to 4.
	s += "            [[ ${COMP_WORDS[i+1]} == = ]] || i=$((i + 1))\n";
	s += "        elif [[ $w != -* ]]; then\n            operands=$((operands + 1))\n        fi\n";
	s += "    done\n";
	s += "    if [[ -n $words ]] && ((operands == 0)); then\n";
	s += "        COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n        return\n    fi\n";
	s += "    compopt -o filenames 2>/dev/null\n    COMPREPLY=($(compgen -f -- \"$cur\"))\n}\n";
	s += "complete -F " + function + " " + program + "\n";
	return s;
}

} // namespace cli
