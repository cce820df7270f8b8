// SPDX-License-Identifier: BSD-2-Clause
// How the host tools report (see cli-output.h).

#include "tools/cli-output.h"

#include <cstdio>

namespace cli {

namespace {

// Prints results and errors as text or JSON, guided by state kept for the whole process: the
// program, the command being run and the JSON switch. Set these before reporting, since a message
// reads them when it is printed. The error functions return the exit status, so a caller can
// return the call itself.
const char *program_name = "vorn-tool";
const char *program_arguments = "COMMAND ARGUMENTS";
const char *command_name = nullptr;
const char *command_arguments = nullptr;
bool json_on = false;

// "PROGRAM COMMAND" or "PROGRAM".
std::string who()
{
	std::string s = program_name;
	if (command_name)
		s += std::string(" ") + command_name;
	return s;
}

} // namespace

void set_program(const char *program, const char *arguments)
{
	// Just the pointers are kept, so both strings must outlive every later message.
	program_name = program;
	program_arguments = arguments;
}

void set_speaker(const char *command, const char *arguments)
{
	command_name = command;
	command_arguments = arguments;
}

const char *program() { return program_name; }
bool json() { return json_on; }
void set_json(bool on) { json_on = on; }

int usage_error(const std::string &message)
{
	// The usage line and the help hint are left out of the JSON form.
	if (json_on)
		return fail(EXIT_USAGE, "usage", message);
	std::fprintf(stderr, "%s: %s\n", who().c_str(), message.c_str());
	std::fprintf(stderr, "usage: %s %s\n", who().c_str(), command_name ? command_arguments : program_arguments);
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
	// Any status other than 2 and 3 is reported as "refused".
	const char *code = status == EXIT_USAGE ? "usage" : status == EXIT_BAD_INPUT ? "bad-input" : "refused";
	return fail(status, code, message, log);
}

void warn(const std::string &message) { std::fprintf(stderr, "%s: warning: %s\n", who().c_str(), message.c_str()); }

void print_json(const nlohmann::ordered_json &value)
{
	// Without the replace handler, dump() throws on invalid UTF-8.
	std::printf("%s\n", value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}

nlohmann::ordered_json lines(const std::string &text)
{
	auto out = nlohmann::ordered_json::array();
	// "a\n\nb\n" gives "a", "" and "b": an empty line inside the text is kept, but the final
	// newline adds no entry.
	for (size_t at = 0; at < text.size();) {
		size_t end = text.find('\n', at);
		if (end == std::string::npos)
			end = text.size();
		out.push_back(text.substr(at, end - at));
		at = end + 1;
	}
	return out;
}

} // namespace cli
