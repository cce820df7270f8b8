// SPDX-License-Identifier: BSD-2-Clause
// How the host tools write files: a store or a regular file is replaced whole (a
// temporary beside it, synced, then renamed over it, with the old file's mode and
// owner), at the end of its links, so that a failed write never leaves it half written
// and a link stays a link; an output that is no regular file (a terminal, a pipe, the
// standard-output device link) is written through, and "-" is standard output. Also
// the one listing of a directory the tools read (an efivarfs directory).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorn_tools {

// Replaces the regular file at `path` (or at the end of the links `path` names; a new
// file when none is there) with `data`. Refuses a target that is not a regular file
// (a device, a pipe, a directory) and one whose owner it could not keep. On failure
// the old file is left as it was and `*why` says why.
bool replace_file(const std::string &path, std::span<const uint8_t> data, std::string *why);

// Writes an output file: "-" is standard output, a target that exists and is no
// regular file is written through, anything else is replaced as replace_file does.
bool write_output(const std::string &path, std::span<const uint8_t> data, std::string *why);

// The names in directory `dir` but "." and "..", sorted. False, with the directory and
// the reason in *why, when it cannot be read.
bool directory_names(const std::string &dir, std::vector<std::string> &out, std::string *why);

} // namespace vorn_tools
