// SPDX-License-Identifier: BSD-2-Clause
// The machine options of verify and predict (see machine-options.h).

#include "tools/machine-options.h"
#include "tools/efivarfs.h"

#include "base/safe_math.h"
#include "base/siglist.h"
#include "base/vorn_lock.h"
#include "mok/mok.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vorn_tool {

namespace {

const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;
// Variables as the firmware keeps them: non-volatile, boot-service and runtime.
constexpr UINT32 NV_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 VOLATILE_ATTRIBUTES = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// A list option, the variable it replaces (none for the vendor deny list, which is the
// loader's), with the attributes the variable is given.
struct ListOption {
	const char *option;
	const char16_t *variable;
	const EFI_GUID *guid;
	UINT32 attributes;
};
const ListOption list_options[] = {
	{"--db", u"db", &EFI_SECURE_BOOT_DB_GUID, NV_ATTRIBUTES},
	{"--dbx", u"dbx", &EFI_SECURE_BOOT_DB_GUID, NV_ATTRIBUTES},
	{"--mok", u"MokList", &VORN_LOCK_GUID, MOK_REQUIRED_ATTRS},
	{"--mokx", u"MokListX", &VORN_LOCK_GUID, MOK_REQUIRED_ATTRS},
	{"--vendor-dbx", nullptr, nullptr, 0},
};

EFI_GUID load_guid(const uint8_t *p)
{
	EFI_GUID g;
	std::memcpy(&g, p, sizeof g);
	return g;
}

// An authenticated variable file (EFI_VARIABLE_AUTHENTICATION_2: a time stamp, then a
// WIN_CERTIFICATE_UEFI_GUID of revision 0x0200, type 0x0EF1, PKCS#7 GUID).
bool is_auth_file(const std::vector<uint8_t> &f)
{
	static const uint8_t pkcs7_guid[16] = {0x9d, 0xd2, 0xaf, 0x4a, 0xdf, 0x68, 0xee, 0x49,
					       0x8a, 0xa9, 0x34, 0x7d, 0x37, 0x56, 0x65, 0xa7};
	return f.size() >= 40 && vorn::load_le16(f.data() + 20) == 0x0200 && vorn::load_le16(f.data() + 22) == 0x0EF1 &&
	       std::memcmp(f.data() + 24, pkcs7_guid, 16) == 0;
}

// The list options join their files in order; the others take one.
const cli::Option machine_options[] = {
	{"--db", cli::Value::file, true},	   {"--dbx", cli::Value::file, true},
	{"--mok", cli::Value::file, true},	   {"--mokx", cli::Value::file, true},
	{"--vendor-dbx", cli::Value::file, true},  {"--vendor-cert", cli::Value::file},
	{"--sbat-level", cli::Value::file},	   {"--vars", cli::Value::file},
	{"--efivars", cli::Value::directory},	   {"--loader", cli::Value::file},
	{"--addon", cli::Value::file, true},
};

} // namespace

std::vector<cli::Option> with_machine_options(std::vector<cli::Option> more)
{
	std::vector<cli::Option> out(std::begin(machine_options), std::end(machine_options));
	out.insert(out.end(), more.begin(), more.end());
	return out;
}

bool boot_file_name(const std::string &base, std::u16string &name)
{
	name.clear();
	for (unsigned char c : base) {
		if (c < 0x20 || c >= 0x7F)
			return false;
		name += static_cast<char16_t>(c);
	}
	return !name.empty();
}

bool is_machine_option(const std::string &option)
{
	return std::any_of(std::begin(machine_options), std::end(machine_options),
			   [&](const cli::Option &o) { return option == o.name; });
}

// The walk ends where the loader's ends: at a list header that does not fit, or a list
// size below its header or beyond the block; the rest of the block would be ignored, so
// such a block is refused. A list whose inner sizes do not fit (header size, entries of
// at least the owner GUID each, a whole number of them) is stepped over by the loader,
// entries and all: that is only noted in `notes`.
bool walk_lists(const std::vector<uint8_t> &block, std::vector<Entry> &entries, std::string &why,
		std::vector<std::string> *notes)
{
	size_t at = 0;
	while (at < block.size()) {
		if (block.size() - at < sizeof(EFI_SIGNATURE_LIST)) {
			why = "truncated signature list header at offset " + std::to_string(at);
			return false;
		}
		const uint8_t *h = block.data() + at;
		uint64_t list_size = vorn::load_le32(h + 16);
		uint64_t header_size = vorn::load_le32(h + 20);
		uint64_t entry_size = vorn::load_le32(h + 24);
		if (list_size > block.size() - at) {
			why = "signature list at offset " + std::to_string(at) + " runs past the end of the file";
			return false;
		}
		if (list_size < sizeof(EFI_SIGNATURE_LIST)) {
			why = "signature list at offset " + std::to_string(at) + " is shorter than its header";
			return false;
		}
		if (list_size < sizeof(EFI_SIGNATURE_LIST) + header_size || entry_size < sizeof(EFI_GUID) ||
		    (list_size - sizeof(EFI_SIGNATURE_LIST) - header_size) % entry_size != 0) {
			if (notes)
				notes->push_back("signature list at offset " + std::to_string(at) +
						 " has inconsistent sizes; the loader steps over it");
		} else {
			EFI_GUID type = load_guid(h);
			for (uint64_t e = at + sizeof(EFI_SIGNATURE_LIST) + header_size; e < at + list_size; e += entry_size)
				entries.push_back({type, at, static_cast<size_t>(e), static_cast<size_t>(entry_size)});
		}
		at += list_size;
	}
	return true;
}

int read_machine(const char *command, const Arguments &args, machine::State &state, machine::Loader &loader)
{
	loader = machine::own_loader();
	const std::string vars = args.value("--vars"), efivars = args.value("--efivars"),
			  loader_path = args.value("--loader");
	if (!vars.empty() && !efivars.empty()) {
		(void)command;
		return cli::usage_error("--vars and --efivars are two machines; give one");
	}
	std::string why;
	if ((!vars.empty() && !machine::read_store(vars, state, &why)) ||
	    (!efivars.empty() && !machine::read_efivars(efivars, state, &why)) ||
	    (!loader_path.empty() && !machine::read_loader(loader_path, loader, &why))) {
		return cli::fail(EXIT_BAD_INPUT, why);
	}
	efivarfs::warn_skipped(efivars, state.skipped);
	if (vars.empty() && efivars.empty()) {
		// No machine given: one in Secure Boot's user mode with nothing else set.
		machine::set(state, u"SecureBoot", global_guid, VOLATILE_ATTRIBUTES, {1});
		machine::set(state, u"SetupMode", global_guid, VOLATILE_ATTRIBUTES, {0});
	}

	// Each option's files joined in order; a given list replaces the machine's variable,
	// the owner's lists given as the boot-time variables the key-state import reads.
	struct Given {
		bool given = false;
		std::vector<uint8_t> data;
	};
	Given lists[std::size(list_options)], vendor_cert, sbat_level;
	for (const auto &[option, file] : args.valued) {
		if (option == "--vars" || option == "--efivars" || option == "--loader" || !is_machine_option(option))
			continue;
		std::vector<uint8_t> data;
		if (!read_input(file.c_str(), data))
			return EXIT_BAD_INPUT;
		if (option == "--addon") {
			// Beside vorn under its own file name, which says what vorn takes it for.
			std::u16string name;
			if (!boot_file_name(file.substr(file.find_last_of('/') + 1), name)) {
				return cli::fail(EXIT_BAD_INPUT, file + " (--addon): the file name must be ASCII");
			}
			state.boot_files.emplace_back(name, std::move(data));
			continue;
		}
		Given *target = option == "--vendor-cert" ? &vendor_cert : option == "--sbat-level" ? &sbat_level : nullptr;
		for (size_t i = 0; i < std::size(list_options); i++) {
			if (option != list_options[i].option)
				continue;
			if (is_auth_file(data)) {
				return cli::fail(EXIT_BAD_INPUT, file + " (" + option +
									 "): an authenticated variable (.auth) file, not "
									 "a signature list; give the signature list it "
									 "carries");
			}
			std::vector<Entry> entries;
			std::vector<std::string> notes;
			if (!walk_lists(data, entries, why, &notes)) {
				return cli::fail(EXIT_BAD_INPUT,
						 file + " (" + option + "): not a signature list: " + why);
			}
			for (const std::string &note : notes)
				cli::warn(file + " (" + option + "): " + note);
			target = &lists[i];
		}
		target->given = true;
		target->data.insert(target->data.end(), data.begin(), data.end());
	}
	for (size_t i = 0; i < std::size(list_options); i++) {
		const ListOption &l = list_options[i];
		if (lists[i].given && l.variable) {
			machine::set(state, l.variable, *l.guid, l.attributes, lists[i].data);
			// The list given is the owner's as it is, whatever its mirror held.
			std::erase(state.lists_from_mirrors, l.variable);
			std::erase_if(state.inexact, [&](const auto &n) { return n.first == l.variable; });
		}
		else if (lists[i].given)
			loader.vendor_dbx = lists[i].data;
	}
	if (sbat_level.given)
		machine::set(state, u"SbatLevel", VORN_LOCK_GUID, MOK_REQUIRED_ATTRS, sbat_level.data);
	if (vendor_cert.given)
		loader.vendor_cert = vendor_cert.data;
	if (!machine::take_vendor_lists(state, loader, &why)) {
		return cli::fail(EXIT_REFUSED, why);
	}
	return 0;
}

} // namespace vorn_tool
