// SPDX-License-Identifier: BSD-2-Clause
// vorn-tool status: what matters to vorn on a running machine, read from its efivarfs
// directory: which vorn booted it (VornVersion), Secure Boot and setup mode, the
// machine-owner state vorn published for the running system (MokSBStateRT, the decoded
// MokListRT and MokListXRT, SbatLevelRT), and the key-change requests waiting for
// KeyWarden at the next boot. From an OVMF variable file, the stored boot-time
// variables in their place.

#include "tools/command.h"
#include "tools/efivarfs.h"
#include "tools/machine.h"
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

struct Efivar {
	uint32_t attributes = 0;
	std::vector<uint8_t> data;
};

std::string key_of(const std::string &name, const varstore::Guid &guid)
{
	return name + "-" + varstore::format_guid(guid);
}

// Every readable variable of the directory by "Name-GUID" (the GUID in upper case). A
// file whose name is no efivarfs name, or no UTF-8, is skipped and named in *skipped,
// and so is one too short for its attributes: one odd file does not hide the rest.
bool read_dir(const std::string &dir, std::map<std::string, Efivar> &out, std::vector<std::string> &skipped)
{
	std::vector<efivarfs::Entry> entries;
	std::string why;
	if (!efivarfs::list(dir, entries, skipped, &why)) {
		cli::fail(EXIT_BAD_INPUT, why);
		return false;
	}
	for (const efivarfs::Entry &e : entries) {
		Efivar v;
		std::optional<uint32_t> attributes;
		if (read_input((dir + "/" + e.file).c_str(), v.data))
			attributes = efivarfs::split_content(v.data);
		if (!attributes) {
			skipped.push_back(e.file);
			continue;
		}
		v.attributes = *attributes;
		out[key_of(fw::utf8(e.name), e.guid)] = std::move(v);
	}
	return true;
}

// Every live variable of an OVMF variable file, and SecureBoot and SetupMode as the
// firmware derives them from it at boot (the file holds neither).
bool read_store(const std::string &path, std::map<std::string, Efivar> &out)
{
	machine::State state;
	std::string why;
	if (!machine::read_store(path, state, &why)) {
		cli::fail(EXIT_BAD_INPUT, why);
		return false;
	}
	auto guid_of = [](const EFI_GUID &g) {
		varstore::Guid out;
		static_assert(sizeof out == sizeof g);
		std::memcpy(out.data(), &g, sizeof g);
		return out;
	};
	for (const machine::Variable &v : state.variables)
		out[key_of(fw::utf8(v.name), guid_of(v.guid))] = {v.attributes, v.data};
	const EFI_GUID global = EFI_GLOBAL_VARIABLE;
	for (const char16_t *name : {u"SecureBoot", u"SetupMode"})
		if (auto value = machine::value_at_boot(state, name, global))
			out[key_of(fw::utf8(name), varstore::GLOBAL_VARIABLE_GUID)] = {6, *value};
	return true;
}

const std::string GLOBAL = "-" + varstore::format_guid(varstore::GLOBAL_VARIABLE_GUID);
const std::string VORN = "-" + varstore::format_guid(varstore::VORN_LOCK_GUID);
// The attributes of vorn's own "VornVersion": volatile, boot-service and runtime access.
constexpr uint32_t VORN_VERSION_ATTRIBUTES = 6;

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
// they follow, as vorn splits a mirror too large for one variable. A boot-time variable
// of a store (`pieces` false) is one variable, never split.
std::optional<std::vector<uint8_t>> mirror(const std::map<std::string, Efivar> &vars, const std::string &name,
					   bool pieces)
{
	const Efivar *v = find(vars, name + VORN);
	if (!v)
		return std::nullopt;
	std::vector<uint8_t> data = v->data;
	for (int piece = 1; pieces; piece++) {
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

// What "VornVersion" says: the fields of "vorn VERSION COMMIT sbat=GENERATION\n", or
// null when it is not in that form (a later format may add fields before the line
// feed; they are not read here).
struct BootRecord {
	std::string version, commit;
	uint32_t generation = 0;
};
constexpr size_t MAX_BOOT_RECORD = 512;
std::optional<BootRecord> parse_boot_record(const std::vector<uint8_t> &data)
{
	if (data.empty() || data.size() > MAX_BOOT_RECORD || data.back() != '\n')
		return std::nullopt;
	std::vector<std::string> fields(1);
	for (size_t i = 0; i + 1 < data.size(); i++) {
		const uint8_t c = data[i];
		if (c == ' ')
			fields.emplace_back();
		else if (c > ' ' && c < 0x7f)
			fields.back() += static_cast<char>(c);
		else
			return std::nullopt;
	}
	if (fields.size() < 4 || fields[0] != "vorn" || fields[3].rfind("sbat=", 0) != 0)
		return std::nullopt;
	for (const std::string &f : fields)
		if (f.empty())
			return std::nullopt;
	const std::string generation = fields[3].substr(5);
	if (generation.empty() || generation.size() > 9 || generation[0] == '0' ||
	    generation.find_first_not_of("0123456789") != std::string::npos)
		return std::nullopt;
	if (fields[2].find_first_not_of("0123456789abcdef") != std::string::npos)
		return std::nullopt;
	return BootRecord{fields[1], fields[2], static_cast<uint32_t>(std::stoul(generation))};
}

// The "Booted by" line and its JSON fields: which vorn published "VornVersion" on this
// boot, or why that is not known. Only vorn's own write has attributes 6 (volatile,
// boot-service and runtime access): vorn replaces any other it finds, so one with other
// attributes is one vorn could not replace, never vorn's.
void booted_by(const std::map<std::string, Efivar> &vars, bool store, std::string *text, nlohmann::ordered_json &out)
{
	const Efivar *v = find(vars, "VornVersion" + VORN);
	std::string problem;
	std::optional<BootRecord> record;
	if (!v) {
		problem = store ? "a variable store holds no volatile variables; ask the running machine"
				: "no VornVersion: not booted by vorn, or by a vorn older than this tool";
	} else if (v->attributes != VORN_VERSION_ATTRIBUTES) {
		char hex_attributes[16];
		std::snprintf(hex_attributes, sizeof hex_attributes, "0x%x", v->attributes);
		problem = std::string("VornVersion has attributes ") + hex_attributes +
			  ", not 0x6: not written by vorn, which replaces any other it can";
	} else if (!(record = parse_boot_record(v->data))) {
		problem = "VornVersion is not in the form vorn writes (vorn VERSION COMMIT sbat=GENERATION)";
	}
	if (v && !record)
		cli::warn(problem);
	if (!record) {
		*text += "Booted by: unknown (" + problem + ")\n";
		out["booted_by"] = nullptr;
		out["booted_by_problem"] = problem;
		return;
	}
	*text += "Booted by: vorn " + record->version + ", commit " + record->commit + ", .sbat generation " +
		 std::to_string(record->generation) + "\n";
	out["booted_by"] = {{"version", record->version},
			    {"commit", record->commit},
			    {"sbat_generation", record->generation}};
	out["booted_by_problem"] = nullptr;
}

} // namespace

int cmd_status(const Subcommand &self, const Arguments &args)
{
	if (!args.positional.empty())
		return subcommand_usage(self, stderr);
	const std::string store = args.value("--vars");
	std::string dir = args.value("--efivars");
	if (!store.empty() && !dir.empty()) {
		return cli::usage_error("--vars and --efivars are two machines; give one");
	}
	if (dir.empty())
		dir = "/sys/firmware/efi/efivars";
	const bool json = args.has("--json");
	std::map<std::string, Efivar> vars;
	std::vector<std::string> skipped;
	if (!store.empty() ? !read_store(store, vars) : !read_dir(dir, vars, skipped))
		return EXIT_BAD_INPUT;
	// A running machine shows what vorn published for it; a variable store (the machine
	// switched off) holds the boot-time variables themselves, as they are stored.
	struct Names {
		const char *switch_name, *ignore_db, *allow, *deny, *level;
	};
	const Names names = store.empty() ? Names{"MokSBStateRT", "MokIgnoreDB", "MokListRT", "MokListXRT", "SbatLevelRT"}
					  : Names{"MokSBState", "MokDBState", "MokList", "MokListX", "SbatLevel"};

	const std::optional<int> secure_boot = flag(vars, "SecureBoot" + GLOBAL);
	const std::optional<int> setup_mode = flag(vars, "SetupMode" + GLOBAL);
	const std::optional<int> insecure = flag(vars, names.switch_name + VORN);
	const std::optional<int> ignore_db = flag(vars, names.ignore_db + VORN);
	const std::string switch_name = names.switch_name, ignore_name = names.ignore_db;
	std::string text;
	text += "Secure Boot: " + on_off(secure_boot, "on", "off") + "\n";
	text += "Setup mode: " + on_off(setup_mode, "yes (no platform key)", "no") + "\n";
	text += "vorn verifies: " +
		(!insecure ? "yes (no " + switch_name + ")"
		 : *insecure ? "no: the owner turned verification off (" + switch_name + ")"
			     : std::string("yes")) +
		"\n";
	if (ignore_db)
		text += "The firmware's db: " + (*ignore_db ? "ignored (" + ignore_name + ")" : std::string("used")) + "\n";

	nlohmann::ordered_json out;
	if (store.empty())
		out["efivars"] = report::utf8_text(dir);
	else
		out["vars"] = report::utf8_text(store);
	booted_by(vars, !store.empty(), &text, out);
	out["secure_boot"] = secure_boot ? nlohmann::ordered_json(*secure_boot != 0) : nullptr;
	out["setup_mode"] = setup_mode ? nlohmann::ordered_json(*setup_mode != 0) : nullptr;
	out["owner_turned_verification_off"] = insecure ? nlohmann::ordered_json(*insecure != 0) : nullptr;
	for (const char *name : {names.allow, names.deny}) {
		auto data = mirror(vars, name, store.empty());
		if (!data) {
			text += std::string(name) + ": none\n";
			out[name] = nullptr;
			continue;
		}
		text += std::string(name) + ":\n";
		out[name] = decode(*data, &text);
	}
	if (auto level = mirror(vars, names.level, store.empty())) {
		std::string t(level->begin(), std::find(level->begin(), level->end(), 0));
		text += std::string(names.level) + ":\n";
		for (size_t at = 0; at < t.size();) {
			size_t end = t.find('\n', at);
			if (end == std::string::npos)
				end = t.size();
			text += "  " + report::utf8_text(t.substr(at, end - at)) + "\n";
			at = end + 1;
		}
		out[names.level] = report::utf8_text(t);
	} else {
		text += std::string(names.level) + ": none\n";
		out[names.level] = nullptr;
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
	efivarfs::warn_skipped(dir, skipped);
	for (const std::string &s : skipped)
		skipped_json.push_back(report::utf8_text(s));
	out["skipped"] = skipped_json;
	if (json)
		cli::print_json(out);
	else
		std::fputs(text.c_str(), stdout);
	return 0;
}

} // namespace vorn_tool
