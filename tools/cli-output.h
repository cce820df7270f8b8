// SPDX-License-Identifier: BSD-2-Clause
// How both host tools (vorn-tool, vorn-varstore) report: a result as text or, under
// --json, as one JSON document on standard output; a usage error, a refusal or an
// unreadable input as one line on standard error, or under --json as one JSON object
// on standard output with the same exit status.
//
// Exit statuses of both tools: 0 success; 1 refused (or not found); 2 usage; 3 an input
// that cannot be read or is malformed.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace cli {

constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_BAD_INPUT = 3;

// Who speaks: the program ("vorn-tool", with the usage line of its own arguments) and,
// once known, its command (name and usage line). They prefix every message and give a
// usage error its usage line.
void set_program(const char *program, const char *arguments);
void set_speaker(const char *command, const char *arguments);
const char *program();

// Whether --json was asked for: every result and every error is then JSON.
bool json();
void set_json(bool on);

// A usage error: "PROGRAM COMMAND: MESSAGE", the command's usage line and where help is,
// on standard error; under --json {"error": {"code": "usage", "message": ...}}.
// Returns EXIT_USAGE.
int usage_error(const std::string &message);

// An error with exit status `status` and a stable `code` ("refused", "bad-input",
// "not-found", ...): "PROGRAM: MESSAGE" on standard error (after `log`, the lines the
// loader's code printed), or under --json one object on standard output,
// {"error": {"code": ..., "message": ..., "log": [...]}, "exit_status": ...}. Returns
// `status`.
int fail(int status, const char *code, const std::string &message, const std::string &log = {});
// The same with the code of the status: 1 "refused", 2 "usage", 3 "bad-input".
int fail(int status, const std::string &message, const std::string &log = {});

// A warning: "PROGRAM COMMAND: warning: MESSAGE" on standard error, JSON or not.
void warn(const std::string &message);

// A result, as one JSON document on standard output (UTF-8; a lone surrogate or
// invalid byte in a name becomes U+FFFD).
void print_json(const nlohmann::ordered_json &value);

// The lines of a text as a JSON array (for the "log" of an error).
nlohmann::ordered_json lines(const std::string &text);

} // namespace cli
