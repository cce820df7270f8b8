// SPDX-License-Identifier: BSD-2-Clause
// An efivarfs directory's listing, read once for every tool that reads one.

#include "tools/efivarfs.h"

#include "tools/cli-output.h"
#include "tools/output-file.h"
#include "tools/report.h"

#include "base/safe_math.h"

#include <cstdio>

namespace efivarfs {

namespace {

// Sorts a directory's file names into variables and leftovers: list cuts a name at the dash before
// its last 36 characters into a variable name and a GUID, and hands back what does not fit for
// warn_skipped to report. split_content works apart from that, on the contents of one file that
// the caller has already read.
constexpr size_t GUID_TEXT = 36;

} // namespace

bool list(const std::string &dir, std::vector<Entry> &entries, std::vector<std::string> &skipped, std::string *why)
{
	std::vector<std::string> names;
	if (!vorn_tools::directory_names(dir, names, why))
		return false;
	entries.clear();
	skipped.clear();
	for (const std::string &file : names) {
		Entry e;
		std::optional<varstore::Guid> guid;
		// The shortest name accepted has 38 characters: one for the variable's name, the dash and
		// 36 for the GUID. A shorter one leaves guid empty, so the test below stops before its
		// subtraction could wrap around.
		if (file.size() >= GUID_TEXT + 2 && file[file.size() - GUID_TEXT - 1] == '-')
			guid = varstore::parse_guid(file.substr(file.size() - GUID_TEXT));
		if (!guid || !varstore::ucs2_name(file.substr(0, file.size() - GUID_TEXT - 1), e.name)) {
			skipped.push_back(file);
			continue;
		}
		e.file = file;
		e.guid = *guid;
		entries.push_back(std::move(e));
	}
	return true;
}

void warn_skipped(const std::string &dir, const std::vector<std::string> &skipped)
{
	for (const std::string &file : skipped)
		cli::warn("skipped " + report::utf8_text(dir) + "/" + report::utf8_text(file) +
			  ": no readable efivarfs variable (NAME-GUID, UTF-8)");
}

std::optional<uint32_t> split_content(std::vector<uint8_t> &content)
{
	if (content.size() < 4)
		return std::nullopt;
	const uint32_t attributes = vorn::load_le32(content.data());
	// The caller's vector shrinks in place, so a second call would take data for attributes.
	content.erase(content.begin(), content.begin() + 4);
	return attributes;
}

} // namespace efivarfs
