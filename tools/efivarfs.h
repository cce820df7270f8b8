// SPDX-License-Identifier: BSD-2-Clause
// The one reading of an efivarfs directory's listing that the tools share: which files
// are variables ("NAME-GUID", NAME a UCS-2 name in UTF-8, as the kernel shows it), and
// which are not. A file of another name is never a variable vorn reads (its names are
// ASCII), so it is set aside for a warning instead of failing the whole directory.
#pragma once

#include "tools/varstore.h"

#include <string>
#include <vector>

namespace efivarfs {

struct Entry {
	std::string file;    // the file name in the directory
	std::u16string name; // the variable's name
	varstore::Guid guid; // its vendor GUID
};

// The variables of directory `dir` in file-name order, and in *skipped the names of
// the other files (as they are, bytes that may be no UTF-8). False, with the directory
// and the reason in *why, when it cannot be listed.
bool list(const std::string &dir, std::vector<Entry> &entries, std::vector<std::string> &skipped, std::string *why);

// Warns on standard error of each skipped file, as "vorn-tool COMMAND: warning: skipped
// DIR/NAME: ...", the names made valid UTF-8 (report::utf8_text).
void warn_skipped(const std::string &dir, const std::vector<std::string> &skipped);

// The 4 bytes of attributes at the start of an efivarfs file, little-endian; the data
// is what follows them. Null when the content is shorter than the attributes.
std::optional<uint32_t> split_content(std::vector<uint8_t> &content);

} // namespace efivarfs
