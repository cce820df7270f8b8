// SPDX-License-Identifier: BSD-2-Clause
// vorn-tool status: what matters to vorn on a running machine, read from its efivarfs
// directory: Secure Boot and setup mode, the machine-owner state vorn published for the
// running system (MokSBStateRT, the decoded MokListRT and MokListXRT, SbatLevelRT), and
// the key-change requests waiting for KeyWarden at the next boot.

#include "tools/command.h"
#include "tools/output-file.h"
#include "tools/report.h"
#include "tools/varstore.h"

#include "mok/mok.h"
#include "host/firmware/firmware.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn_tool {

namespace {

constexpr size_t GUID_TEXT = 36;

struct Efivar {
	uint32_t attributes = 0;
	std::vector<uint8_t> data;
};

// Every readable variable of the directory by "Name-GUID" (the GUID in upper case). A
// file whose name is no efivarfs name, or no UTF-8, is skipped and named in *skipped:
// one odd file does not hide the rest.
bool read_dir(const std::string &dir, std::map<std::string, Efivar> &out, std::vector<std::string> &skipped)
{
	std::vector<std::string> names;
	std::string why;
	if (!vorn_tools::directory_names(dir, names, &why)) {
		cli::fail(EXIT_BAD_INPUT, why);
		return false;
	}
	for (const std::string &file : names) {
		const std::string shown = report::utf8_text(file);
		std::optional<varstore::Guid> guid;
		if (file.size() > GUID_TEXT + 1 && file[file.size() - GUID_TEXT - 1] == '-')
			guid = varstore::parse_guid(file.substr(file.size() - GUID_TEXT));
		if (!guid || shown != file) {
			skipped.push_back(shown);
			continue;
		}
		std::vector<uint8_t> content;
		if (!read_input((dir + "/" + file).c_str(), content) || content.size() < 4) {
			skipped.push_back(shown);
			continue;
		}
		Efivar v;
		v.attributes = static_cast<uint32_t>(content[0]) | static_cast<uint32_t>(content[1]) << 8 |
			       static_cast<uint32_t>(content[2]) << 16 | static_cast<uint32_t>(content[3]) << 24;
		v.data.assign(content.begin() + 4, content.end());
		out[file.substr(0, file.size() - GUID_TEXT) + varstore::format_guid(*guid)] = std::move(v);
	}
	return true;
}

const std::string GLOBAL = "-" + varstore::format_guid(varstore::GLOBAL_VARIABLE_GUID);
const std::string VORN = "-" + varstore::format_guid(varstore::VORN_LOCK_GUID);

const Efivar *find(const std::map<std::string, Efivar> &vars, const std::string &key)
{
	auto it = vars.find(key);
	return it == vars.end() ? nullptr : &it->second;
}

// A one-byte flag: its value, or nothing when absent or of another size.
std::optional<int> flag(const std::map<std::string, Efivar> &vars, const std::string &key)
{
	const Efivar *v = find(vars, key);
	if (!v || v->data.size() != 1)
		return std::nullopt;
	return v->data[0];
}

// A mirror's data: the variable, then its numbered pieces (NAME1, NAME2, ...) while
// they follow, as vorn splits a mirror too large for one variable.
std::optional<std::vector<uint8_t>> mirror(const std::map<std::string, Efivar> &vars, const std::string &name)
{
	const Efivar *v = find(vars, name + VORN);
	if (!v)
		return std::nullopt;
	std::vector<uint8_t> data = v->data;
	for (int piece = 1;; piece++) {
		const Efivar *p = find(vars, name + std::to_string(piece) + VORN);
		if (!p)
			break;
		data.insert(data.end(), p->data.begin(), p->data.end());
	}
	return data;
}

nlohmann::ordered_json decode(const std::vector<uint8_t> &data, std::string *text)
{
	std::string why;
	auto lists = varstore::parse_signature_lists(data, &why);
	if (!lists) {
		*text += "  (not signature lists: " + why + ")\n";
		return {{"problem", why}};
	}
	nlohmann::ordered_json entries = nlohmann::ordered_json::array();
	for (const auto &list : *lists) {
		const std::string type = varstore::signature_type_name(list.type);
		for (auto e : list.entries) {
			const auto d = varstore::decode_entry(list.type, e);
			nlohmann::ordered_json je = {{"type", type.empty() ? "unknown" : type}};
			std::string line = "  " + (type.empty() ? std::string("unknown") : type);
			if (d.certificate) {
				je["subject"] = d.certificate->subject;
				je["sha256"] = d.certificate->sha256;
				line += " " + d.certificate->subject;
			} else if (!d.digest.empty()) {
				je["digest"] = hex(d.digest.data(), d.digest.size());
				line += " " + je["digest"].get<std::string>();
			}
			if (!d.problem.empty()) {
				je["problem"] = d.problem;
				line += " (" + d.problem + ")";
			}
			*text += report::utf8_text(line) + "\n";
			entries.push_back(std::move(je));
		}
	}
	return entries;
}

std::string on_off(std::optional<int> v, const char *on, const char *off)
{
	return !v ? "unknown (no variable)" : *v ? on : off;
}

} // namespace

int cmd_status(const Subcommand &self, const Arguments &args)
{
	if (!args.positional.empty())
		return subcommand_usage(self, stderr);
	std::string dir = args.value("--efivars");
	if (dir.empty())
		dir = "/sys/firmware/efi/efivars";
	const bool json = args.has("--json");
	std::map<std::string, Efivar> vars;
	std::vector<std::string> skipped;
	if (!read_dir(dir, vars, skipped))
		return EXIT_BAD_INPUT;

	const std::optional<int> secure_boot = flag(vars, "SecureBoot" + GLOBAL);
	const std::optional<int> setup_mode = flag(vars, "SetupMode" + GLOBAL);
	const std::optional<int> insecure = flag(vars, "MokSBStateRT" + VORN);
	const std::optional<int> ignore_db = flag(vars, "MokIgnoreDB" + VORN);
	std::string text;
	text += "Secure Boot: " + on_off(secure_boot, "on", "off") + "\n";
	text += "Setup mode: " + on_off(setup_mode, "yes (no platform key)", "no") + "\n";
	text += "vorn verifies: " +
		std::string(!insecure ? "yes (no MokSBStateRT)" : *insecure ? "no: the owner turned verification off (MokSBStateRT)"
									   : "yes") +
		"\n";
	if (ignore_db)
		text += std::string("The firmware's db: ") + (*ignore_db ? "ignored (MokIgnoreDB)" : "used") + "\n";

	nlohmann::ordered_json out;
	out["efivars"] = report::utf8_text(dir);
	out["secure_boot"] = secure_boot ? nlohmann::ordered_json(*secure_boot != 0) : nullptr;
	out["setup_mode"] = setup_mode ? nlohmann::ordered_json(*setup_mode != 0) : nullptr;
	out["owner_turned_verification_off"] = insecure ? nlohmann::ordered_json(*insecure != 0) : nullptr;
	for (const char *name : {"MokListRT", "MokListXRT"}) {
		auto data = mirror(vars, name);
		if (!data) {
			text += std::string(name) + ": none\n";
			out[name] = nullptr;
			continue;
		}
		text += std::string(name) + ":\n";
		out[name] = decode(*data, &text);
	}
	if (auto level = mirror(vars, "SbatLevelRT")) {
		std::string t(level->begin(), std::find(level->begin(), level->end(), 0));
		text += "SbatLevelRT:\n";
		for (size_t at = 0; at < t.size();) {
			size_t end = t.find('\n', at);
			if (end == std::string::npos)
				end = t.size();
			text += "  " + report::utf8_text(t.substr(at, end - at)) + "\n";
			at = end + 1;
		}
		out["SbatLevelRT"] = report::utf8_text(t);
	} else {
		text += "SbatLevelRT: none\n";
		out["SbatLevelRT"] = nullptr;
	}
	nlohmann::ordered_json pending = nlohmann::ordered_json::array();
	std::string pending_text;
	for (const char16_t *request : mok_requests) {
		const std::string name = fw::utf8(request);
		if (find(vars, name + VORN)) {
			pending.push_back(name);
			pending_text += (pending_text.empty() ? "" : ", ") + name;
		}
	}
	text += "Pending key-change requests (KeyWarden at the next boot): " +
		(pending_text.empty() ? std::string("none") : pending_text) + "\n";
	out["pending_requests"] = pending;
	nlohmann::ordered_json skipped_json = nlohmann::ordered_json::array();
	for (const std::string &s : skipped) {
		std::fprintf(stderr, "vorn-tool status: skipped %s/%s: no readable efivarfs variable (NAME-GUID, UTF-8)\n",
			     report::utf8_text(dir).c_str(), s.c_str());
		skipped_json.push_back(s);
	}
	out["skipped"] = skipped_json;
	if (json)
		cli::print_json(out);
	else
		std::fputs(text.c_str(), stdout);
	return 0;
}

} // namespace vorn_tool
