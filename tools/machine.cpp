// SPDX-License-Identifier: BSD-2-Clause
// The machine model of the "what would vorn do" subcommands (see machine.h).

#include "tools/machine.h"
#include "tools/output-file.h"

#include "host/firmware/firmware.h"
#include "tools/efivarfs.h"
#include "tools/eventlog.h"
#include "tools/image-file.h"
#include "tools/varstore.h"

#include "base/safe_math.h"
#include "base/siglist.h"
#include "base/vorn_lock.h"
#include "mok/mok.h"
#include "pe/pe.h"
#include "sbat/sbat_level.h"
#include "vorn/policy.h"
#include "vorn/state.h"
#include "vorn/vendor.h"
#include "vorn/vorn.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>

namespace machine {

namespace {

const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;
// The firmware's own switch beside PK: F0A30BC7-AF08-4556-99C4-001009C93A44.
const EFI_GUID secure_boot_enable_guid = {0xf0a30bc7, 0xaf08, 0x4556, {0x99, 0xc4, 0x00, 0x10, 0x09, 0xc9, 0x3a, 0x44}};
constexpr UINT32 VOLATILE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// Larger variable files or efivarfs files are not read.
constexpr uint64_t MAX_INPUT_SIZE = 0x80000000u - 1;

EFI_GUID to_efi_guid(const varstore::Guid &g)
{
	EFI_GUID out;
	static_assert(sizeof out == sizeof g);
	std::memcpy(&out, g.data(), sizeof out);
	return out;
}

bool read_file(const std::string &path, std::vector<uint8_t> &out, std::string *error)
{
	struct stat st {};
	if (stat(path.c_str(), &st) != 0) {
		*error = path + ": " + std::strerror(errno);
		return false;
	}
	if (!S_ISREG(st.st_mode)) {
		*error = path + ": not a regular file";
		return false;
	}
	if (static_cast<uint64_t>(st.st_size) > MAX_INPUT_SIZE) {
		*error = path + ": larger than 2 GiB";
		return false;
	}
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		*error = path + ": " + std::strerror(errno);
		return false;
	}
	out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
	if (in.bad()) {
		*error = path + ": read error";
		return false;
	}
	return true;
}

// A mirror piece's boot-time variable: "MokListRT2" is piece 2 of "MokListRT", which
// mirrors "MokList". Null when `name` is no mirror of the key-state table.
const mok_state_variable *mirrored(const std::u16string &name, const EFI_GUID &guid, unsigned *piece)
{
	for (const mok_state_variable *v = mok_st.mok_state_variables; v->name; v++) {
		std::u16string rt = reinterpret_cast<const char16_t *>(v->rtname);
		if (!fw::guid_equal(guid, *v->vendor_guid) || name.compare(0, rt.size(), rt) != 0)
			continue;
		std::u16string rest = name.substr(rt.size());
		if (rest.empty()) {
			*piece = 0;
			return v;
		}
		// Only key lists are split; pieces count from 1 with no leading zero.
		if (!(v->flags & MOKVAR_KEY_LIST) || rest.size() > 4 || rest[0] == u'0')
			continue;
		unsigned n = 0;
		bool digits = true;
		for (char16_t c : rest) {
			if (c < u'0' || c > u'9')
				digits = false;
			else
				n = n * 10 + static_cast<unsigned>(c - u'0');
		}
		if (digits) {
			*piece = n;
			return v;
		}
	}
	return nullptr;
}

// The list vorn mirrors in place of an empty key list: one SHA-256 entry of zeros owned
// by vorn.
std::vector<uint8_t> placeholder_list()
{
	std::vector<uint8_t> out(sizeof(EFI_SIGNATURE_LIST) + sizeof(EFI_GUID) + 32, 0);
	std::memcpy(out.data(), &EFI_CERT_SHA256_GUID, sizeof(EFI_GUID));
	vorn::store_le32(out.data() + 16, static_cast<UINT32>(out.size()));
	vorn::store_le32(out.data() + 24, sizeof(EFI_GUID) + 32);
	std::memcpy(out.data() + sizeof(EFI_SIGNATURE_LIST), &VORN_LOCK_GUID, sizeof(EFI_GUID));
	return out;
}

// Takes `prefix` off the front of the mirrored key list `name`; an empty rest is no list.
// False when the list does not begin with it.
bool take_prefix(State &state, const std::u16string &name, const std::vector<uint8_t> &prefix)
{
	auto read = std::find(state.lists_from_mirrors.begin(), state.lists_from_mirrors.end(), name);
	if (read == state.lists_from_mirrors.end() || prefix.empty())
		return true;
	auto it = std::find_if(state.variables.begin(), state.variables.end(), [&](const Variable &v) {
		return v.name == name && fw::guid_equal(v.guid, VORN_LOCK_GUID);
	});
	if (it == state.variables.end())
		return true;
	if (it->data.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), it->data.begin()))
		return false;
	it->data.erase(it->data.begin(), it->data.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
	if (it->data.empty())
		state.variables.erase(it);
	state.lists_from_mirrors.erase(read);
	return true;
}

} // namespace

bool take_vendor_lists(State &state, const Loader &loader, std::string *error)
{
	if (take_prefix(state, u"MokListX", loader.vendor_dbx))
		return true;
	*error = state.source_path + ": \"MokListXRT\" does not begin with the built-in deny list of the loader " +
		 loader.source + ": a vorn with other built-in lists wrote it, so which of its lists are the owner's "
				 "\"MokListX\" is not known";
	return false;
}

AddonLists take_addon_lists(State &state, std::string *error)
{
	if (!mok_st.user_cert || !mok_st.user_cert_size ||
	    std::find(state.lists_from_mirrors.begin(), state.lists_from_mirrors.end(), u"MokList") ==
		    state.lists_from_mirrors.end())
		return AddonLists::kept;
	const std::vector<uint8_t> lists(mok_st.user_cert, mok_st.user_cert + mok_st.user_cert_size);
	if (take_prefix(state, u"MokList", lists))
		return AddonLists::taken;
	*error = state.source_path + ": \"MokListRT\" does not begin with the lists of this machine's certificate "
				     "add-ons: the add-ons differ from those of the boot that wrote it, so which of its "
				     "lists are the owner's \"MokList\" is not known";
	return AddonLists::unknown;
}

void restart()
{
	fw::reset();
	reset_vorn_state();
	InitializeLib(fw::image_handle(), fw::system_table());
}

BootEntryFound boot_entry(const State &state, BootEntry &entry, std::string *error,
			  const std::vector<uint8_t> *started_from)
{
	// BootNext first, then BootOrder: the firmware tries them in turn.
	std::vector<std::pair<uint16_t, const char *>> candidates;
	if (const Variable *next = find(state, u"BootNext", global_guid)) {
		if (next->data.size() != 2) {
			*error = "\"BootNext\" holds " + std::to_string(next->data.size()) + " bytes, not a 2-byte entry number";
			return BootEntryFound::unreadable;
		}
		candidates.emplace_back(vorn::load_le16(next->data.data()), "BootNext");
	}
	if (const Variable *order = find(state, u"BootOrder", global_guid)) {
		if (order->data.size() % 2) {
			*error = "\"BootOrder\" holds an odd number of bytes, not a list of 2-byte entry numbers";
			return BootEntryFound::unreadable;
		}
		for (size_t i = 0; i + 1 < order->data.size(); i += 2)
			candidates.emplace_back(vorn::load_le16(order->data.data() + i), "BootOrder");
	}
	if (candidates.empty())
		return BootEntryFound::none;
	// The device path the firmware started vorn from, without its end node.
	std::vector<uint8_t> started;
	if (started_from && started_from->size() >= 4)
		started.assign(started_from->begin(), started_from->end() - 4);
	for (const auto &[number, chosen_by] : candidates) {
		char name[16];
		std::snprintf(name, sizeof name, "Boot%04X", number);
		const Variable *v = find(state, fw::u16(name), global_guid);
		if (!v) {
			entry.passed_over.push_back(std::string(name) + " (" + chosen_by + "), which does not exist");
			continue;
		}
		// EFI_LOAD_OPTION: Attributes, FilePathListLength, the NUL-terminated
		// description, the device paths, then the optional data.
		const std::vector<uint8_t> &d = v->data;
		if (d.size() < 6) {
			*error = std::string(name) + " is shorter than a load option's header";
			return BootEntryFound::unreadable;
		}
		const uint32_t attributes = vorn::load_le32(d.data());
		const uint16_t paths = vorn::load_le16(d.data() + 4);
		std::u16string description;
		size_t at = 6;
		for (;; at += 2) {
			if (!vorn::range_in(d.size(), at, 2)) {
				*error = std::string(name) + ": its description has no terminating zero";
				return BootEntryFound::unreadable;
			}
			const auto c = static_cast<char16_t>(vorn::load_le16(d.data() + at));
			if (!c)
				break;
			description += c;
		}
		at += 2;
		if (!vorn::range_in(d.size(), at, paths)) {
			*error = std::string(name) + ": its device paths run past the end of the variable";
			return BootEntryFound::unreadable;
		}
		// From BootOrder the firmware starts only active entries of the boot category (an
		// application entry such as its own set-up menu is not booted); BootNext is taken
		// as it is.
		constexpr uint32_t LOAD_OPTION_CATEGORY_MASK = 0x1F00;
		if (std::string(chosen_by) == "BootOrder" &&
		    (!(attributes & LOAD_OPTION_ACTIVE) || (attributes & LOAD_OPTION_CATEGORY_MASK)))
			continue;
		const std::span<const uint8_t> path = std::span(d).subspan(at, paths);
		if (!started.empty()) {
			// The entry's first device path, up to its first end node, must be part of
			// the one vorn was started from: a whole-device entry is its start, a
			// short-form one its end.
			size_t length = 0;
			while (vorn::range_in(path.size(), length, 4) && path[length] != 0x7F) {
				const uint16_t node = vorn::load_le16(&path[length + 2]);
				if (node < 4)
					break;
				length += node;
			}
			const auto first = path.first(std::min(length, path.size()));
			if (first.empty() || std::search(started.begin(), started.end(), first.begin(), first.end()) ==
						     started.end()) {
				entry.passed_over.push_back(std::string(name) + " (" + chosen_by + ", \"" +
							    fw::utf8(description) +
							    "\"), which does not lead to where the logged boot started vorn");
				entry.failed_before++;
				continue;
			}
		}
		entry.name = name;
		entry.chosen_by = chosen_by;
		entry.description = description;
		entry.file = eventlog::device_path_file(path);
		if (!entry.file.empty() && entry.file.front() != u'\\')
			entry.file = u"\\" + entry.file;
		entry.optional_data.assign(d.begin() + static_cast<std::ptrdiff_t>(at + paths), d.end());
		return BootEntryFound::found;
	}
	*error = started.empty() ? "no active boot entry is named by \"BootNext\" or \"BootOrder\""
				 : "no boot entry of \"BootNext\" or \"BootOrder\" leads to the device the logged boot "
				   "started vorn from";
	return BootEntryFound::unreadable;
}

void set(State &state, const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, std::vector<uint8_t> data)
{
	for (Variable &v : state.variables) {
		if (v.name == name && fw::guid_equal(v.guid, guid)) {
			v.attributes = attributes;
			v.data = std::move(data);
			return;
		}
	}
	state.variables.push_back({name, guid, attributes, std::move(data)});
}

const Variable *find(const State &state, const std::u16string &name, const EFI_GUID &guid)
{
	for (const Variable &v : state.variables)
		if (v.name == name && fw::guid_equal(v.guid, guid))
			return &v;
	return nullptr;
}

bool read_store(const std::string &path, State &state, std::string *error)
{
	std::vector<uint8_t> file;
	if (!read_file(path, file, error))
		return false;
	std::string why;
	std::optional<varstore::Store> store = varstore::Store::open(std::move(file), &why);
	if (!store) {
		*error = path + ": not an OVMF variable store: " + why;
		return false;
	}
	for (const varstore::Record &r : store->records()) {
		if (!r.live)
			continue;
		std::span<const uint8_t> data = store->data(r);
		set(state, r.name, to_efi_guid(r.vendor), r.attributes, std::vector<uint8_t>(data.begin(), data.end()));
	}
	state.source = "store";
	state.source_path = path;
	state.derive_secure_boot = true;
	return true;
}

bool read_efivars(const std::string &dir, State &state, std::string *error)
{
	std::vector<efivarfs::Entry> entries;
	if (!efivarfs::list(dir, entries, state.skipped, error))
		return false;

	// Mirror pieces by the boot-time variable they stand for, in piece order.
	struct Pieces {
		const mok_state_variable *variable;
		std::map<unsigned, std::vector<uint8_t>> data;
	};
	std::vector<Pieces> mirrors;
	for (efivarfs::Entry &e : entries) {
		const std::string path = dir + "/" + e.file;
		const std::u16string &name = e.name;
		std::vector<uint8_t> data;
		if (!read_file(path, data, error))
			return false;
		const std::optional<uint32_t> attributes = efivarfs::split_content(data);
		if (!attributes) {
			*error = path + ": shorter than the 4 bytes of attributes an efivarfs file starts with";
			return false;
		}
		EFI_GUID g = to_efi_guid(e.guid);
		unsigned piece = 0;
		if (const mok_state_variable *v = mirrored(name, g, &piece)) {
			auto it = std::find_if(mirrors.begin(), mirrors.end(),
					       [&](const Pieces &p) { return p.variable == v; });
			if (it == mirrors.end()) {
				mirrors.push_back({v, {}});
				it = mirrors.end() - 1;
			}
			it->data[piece] = std::move(data);
			continue;
		}
		set(state, name, g, *attributes, std::move(data));
	}
	// The pieces are joined from the first up to the first one missing, as vorn walks
	// them; the boot-time variable has the attributes the import requires of it. A
	// variable of the boot-time name seen in the directory (it should not be visible)
	// is kept as it is.
	for (const Pieces &p : mirrors) {
		const mok_state_variable *v = p.variable;
		const std::u16string name = reinterpret_cast<const char16_t *>(v->name);
		const std::string rtname = v->rtname_ascii;
		if (!p.data.count(0) || find(state, name, *v->vendor_guid))
			continue;
		std::vector<uint8_t> joined;
		unsigned pieces = 0;
		for (; p.data.count(pieces); pieces++)
			joined.insert(joined.end(), p.data.at(pieces).begin(), p.data.at(pieces).end());
		if (v->flags & MOKVAR_INVERTED) {
			// vorn writes this mirror only when the variable is absent, and then as 01.
			if (joined != std::vector<uint8_t>{1}) {
				*error = dir + ": \"" + rtname + "\" holds " + std::to_string(joined.size()) +
					 " bytes other than the single byte 01 vorn writes there";
				return false;
			}
			continue;
		}
		if (v->flags & MOKVAR_KEY_LIST) {
			if (pieces > 1)
				state.inexact.emplace_back(name, "\"" + rtname + "\" is split over " + std::to_string(pieces) +
							" variables: vorn cut the lists of \"" + v->name_ascii +
							"\" into pieces at that boot, so the bytes it measures are not known");
			// The placeholder of an empty list stands for no list at all.
			if (joined == placeholder_list())
				continue;
			state.lists_from_mirrors.push_back(name);
		}
		set(state, name, *v->vendor_guid, MOK_REQUIRED_ATTRS, std::move(joined));
	}
	for (const mok_state_variable *v = mok_st.mok_state_variables; v->name; v++) {
		const std::u16string name = reinterpret_cast<const char16_t *>(v->name);
		const bool seen = std::any_of(mirrors.begin(), mirrors.end(),
					      [&](const Pieces &p) { return p.variable == v && p.data.count(0); });
		if (seen)
			continue;
		if (v->flags & MOKVAR_KEY_LIST) {
			*error = dir + ": no \"" + v->rtname_ascii +
				 "\": vorn writes it at every boot (a placeholder list when it is empty), so this is "
				 "not the efivarfs of a machine vorn booted";
			return false;
		}
		if ((v->flags & MOKVAR_INVERTED) && !find(state, name, *v->vendor_guid)) {
			// Its contents are never read, only whether it is there.
			set(state, name, *v->vendor_guid, MOK_REQUIRED_ATTRS, {1});
			state.assumptions.push_back(std::string("\"") + v->name_ascii + "\" is taken as set: its mirror \"" +
						    v->rtname_ascii + "\" is absent, as vorn leaves it when the variable is set");
		}
	}
	if (!find(state, u"SecureBoot", global_guid)) {
		*error = dir + ": no \"SecureBoot\" variable: not the efivarfs of a booted UEFI machine";
		return false;
	}
	state.source = "efivars";
	state.source_path = dir;
	return true;
}

namespace {

// SetupMode and SecureBoot as the firmware sets them at boot from an OVMF store: setup
// mode without a PK, Secure Boot with a PK unless SecureBootEnable (the firmware's own
// switch) is 0.
std::pair<uint8_t, uint8_t> derived_modes(const State &state)
{
	const Variable *pk = find(state, u"PK", global_guid);
	const Variable *enable = find(state, u"SecureBootEnable", secure_boot_enable_guid);
	const bool user_mode = pk && !pk->data.empty();
	const bool enabled = user_mode && (!enable || enable->data.empty() || enable->data[0] != 0);
	return {static_cast<uint8_t>(user_mode ? 0 : 1), static_cast<uint8_t>(enabled ? 1 : 0)};
}

} // namespace

std::optional<std::vector<uint8_t>> value_at_boot(const State &state, const std::u16string &name, const EFI_GUID &guid)
{
	if (state.derive_secure_boot && fw::guid_equal(guid, global_guid) && (name == u"SetupMode" || name == u"SecureBoot")) {
		const auto [setup, secure] = derived_modes(state);
		return std::vector<uint8_t>{name == u"SetupMode" ? setup : secure};
	}
	if (const Variable *v = find(state, name, guid))
		return v->data;
	return std::nullopt;
}

void install(const State &state)
{
	for (const Variable &v : state.variables)
		fw::put_variable(v.name, v.guid, v.attributes, v.data);
	if (!state.derive_secure_boot)
		return;
	const auto [setup, secure] = derived_modes(state);
	fw::put_variable(u"SetupMode", global_guid, VOLATILE_ATTRIBUTES, {setup});
	fw::put_variable(u"SecureBoot", global_guid, VOLATILE_ATTRIBUTES, {secure});
}

Loader own_loader()
{
	Loader l;
	read_vendor_cert_table();
	if (mok_st.vendor_null && mok_st.vendor_null_size)
		l.vendor_cert.assign(mok_st.vendor_null, mok_st.vendor_null + mok_st.vendor_null_size);
	if (mok_st.vendor_deauthorized_null && mok_st.vendor_deauthorized_null_size)
		l.vendor_dbx.assign(mok_st.vendor_deauthorized_null,
				    mok_st.vendor_deauthorized_null + mok_st.vendor_deauthorized_null_size);
	l.level_automatic = sbat_var_builtin_automatic();
	l.level_latest = sbat_var_builtin_latest();
	builtin_data own = own_builtin_data();
	l.sbat.assign(own.sbat, own.sbat + own.sbat_size);
	return l;
}

bool read_loader(const std::string &path, Loader &loader, std::string *error)
{
	tools::Image image;
	if (!read_file(path, image.file, error))
		return false;
	const std::string not_vorn = path + ": not a vorn image: ";
	// The loader's own architecture decides which images it runs.
	tools::take_machine_of(image.file);
	EFI_STATUS status = read_header(image.data(), image.size(), &image.context);
	if (EFI_ERROR(status)) {
		*error = not_vorn + "the loader's header check refuses it";
		return false;
	}

	struct Wanted {
		const char *name;
		size_t min_size;
		std::vector<uint8_t> data;
		bool found = false;
	};
	// .sbatlevel: a zero word, the two offsets, and at least one byte of text each.
	Wanted wanted[] = {{".vendor_cert", sizeof(cert_table_t), {}}, {".sbatlevel", 12, {}}, {".sbat", 1, {}}};
	for (UINT16 i = 0; i < image.context.NumberOfSections; i++) {
		EFI_IMAGE_SECTION_HEADER h{};
		if (!load_section_header(image.context, i, &h)) {
			*error = not_vorn + "its section table runs past the end of the file";
			return false;
		}
		const std::string name = tools::section_name(image, h.Name);
		for (Wanted &w : wanted) {
			if (name != w.name)
				continue;
			if (w.found) {
				*error = not_vorn + "it has two " + name + " sections";
				return false;
			}
			// The section's contents: its virtual size, as far as the file holds it.
			uint64_t size = h.VirtualSize ? std::min<uint64_t>(h.VirtualSize, h.SizeOfRawData) : h.SizeOfRawData;
			if (!vorn::range_in(image.file.size(), h.PointerToRawData, size)) {
				*error = not_vorn + "its " + name + " section runs past the end of the file";
				return false;
			}
			if (size < w.min_size) {
				*error = not_vorn + "its " + name + " section is too short";
				return false;
			}
			auto first = image.file.begin() + static_cast<std::ptrdiff_t>(h.PointerToRawData);
			w.data.assign(first, first + static_cast<std::ptrdiff_t>(size));
			w.found = true;
		}
	}
	for (const Wanted &w : wanted) {
		if (!w.found) {
			*error = not_vorn + "it has no " + w.name + " section";
			return false;
		}
	}

	// The vendor table, read by vorn's own reader (which treats a stretch outside the
	// section as empty) from a copy aligned for it.
	const std::vector<uint8_t> &vendor = wanted[0].data;
	std::vector<uint32_t> aligned((vendor.size() + 3) / 4);
	std::memcpy(aligned.data(), vendor.data(), vendor.size());
	read_vendor_cert_table(reinterpret_cast<const cert_table_t *>(aligned.data()), vendor.size());
	loader.vendor_cert.assign(mok_st.vendor_null, mok_st.vendor_null + mok_st.vendor_null_size);
	loader.vendor_dbx.assign(mok_st.vendor_deauthorized_null,
				 mok_st.vendor_deauthorized_null + mok_st.vendor_deauthorized_null_size);
	mok_st.vendor_null = mok_st.vendor_deauthorized_null = nullptr;
	mok_st.vendor_null_size = mok_st.vendor_deauthorized_null_size = 0;

	// The level texts: offsets counted from the offset pair, which follows a zero word;
	// each text ends with a NUL inside the section.
	const std::vector<uint8_t> &levels = wanted[1].data;
	auto level_text = [&](size_t at, std::string &out) {
		uint64_t offset = vorn::load_le32(levels.data() + at);
		uint64_t start = 4 + offset;
		if (start >= levels.size())
			return false;
		auto end = std::find(levels.begin() + static_cast<std::ptrdiff_t>(start), levels.end(), 0);
		if (end == levels.end())
			return false;
		out.assign(levels.begin() + static_cast<std::ptrdiff_t>(start), end);
		return true;
	};
	if (!level_text(4, loader.level_automatic) || !level_text(8, loader.level_latest)) {
		*error = not_vorn + "its .sbatlevel texts run past their section";
		return false;
	}

	// The .sbat text up to its NUL fill, without its final line feed (as vorn checks its own).
	std::vector<uint8_t> &sbat = wanted[2].data;
	sbat.erase(std::find(sbat.begin(), sbat.end(), 0), sbat.end());
	if (!sbat.empty() && sbat.back() == '\n')
		sbat.pop_back();
	loader.sbat.assign(sbat.begin(), sbat.end());
	loader.source = path;
	return true;
}

StartUp start_up(const State &state, Loader &loader)
{
	mok_st.vendor_null = loader.vendor_cert.empty() ? nullptr : loader.vendor_cert.data();
	mok_st.vendor_null_size = static_cast<UINT32>(loader.vendor_cert.size());
	mok_st.vendor_deauthorized_null = loader.vendor_dbx.empty() ? nullptr : loader.vendor_dbx.data();
	mok_st.vendor_deauthorized_null_size = static_cast<UINT32>(loader.vendor_dbx.size());

	policy_st.vorn_lock_interface.verify = vorn_verify;
	policy_st.vorn_lock_interface.hash = vorn_hash;
	policy_st.vorn_lock_interface.read_header = vorn_read_header;
	// vorn as the firmware starts it from a boot volume, where it looks for its add-ons.
	EFI_HANDLE volume = fw::add_volume();
	fw::set_image_path(state.loader_path, volume);
	fw::set_load_options(state.load_options);
	const std::u16string directory = state.loader_path.substr(0, state.loader_path.find_last_of(u'\\') + 1);
	for (const auto &[name, data] : state.boot_files)
		fw::add_file(volume, directory + name, data);
	startup_st.systab = fw::system_table();
	startup_st.global_image_handle = fw::image_handle();

	builtin_data builtin{.level_automatic = loader.level_automatic.c_str(),
			     .level_latest = loader.level_latest.c_str(),
			     .sbat = loader.sbat.data(),
			     .sbat_size = loader.sbat.size()};
	UINTN reason = 0;
	StartUp out;
	out.status = vorn_start_up(builtin, &reason);
	if (EFI_ERROR(out.status))
		out.stop_reason = fw::utf8(reinterpret_cast<const char16_t *>(stop_reason_text(reason)));
	return out;
}

} // namespace machine
