// SPDX-License-Identifier: BSD-2-Clause
// vorn-tool predict: the events vorn will measure on the next boot of a machine, and
// with the firmware's event log of a boot the PCR 4, 7 and 14 values the machine will
// have when vorn starts its second stage. vorn's own start-up and the start of the
// second stage (read, verify, measure, load) run on the machine model (machine.h) with
// the stand-in's TPM 2.0 recording; the firmware's part of the log is replayed as it is,
// its event for vorn recomputed from --loader, and vorn's part replaced by the
// prediction (eventlog.h).

#include "tools/command.h"
#include "tools/output-file.h"
#include "tools/eventlog.h"
#include "tools/firmware-pcr7.h"
#include "tools/machine-options.h"
#include "tools/machine.h"
#include "tools/report.h"

#include "host/firmware/firmware.h"
#include "host/firmware/tcg.h"
#include "keywarden/keywarden.h"
#include "base/safe_math.h"
#include "lib/errlog.h"
#include "mok/mok.h"
#include "pe/pe.h"
#include "tpm/tcg_protocols.h"
#include "vorn/load-options.h"
#include "vorn/policy.h"
#include "vorn/second_stage.h"

#include <nlohmann/json.hpp>
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/sha.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vorn_tool {

namespace {

using eventlog::Bank;
using eventlog::Event;

const std::vector<uint32_t> PREDICTED_PCRS = {4, 7, 14};
// Without a log the digests are shown in the banks a TPM 2.0 usually has.
const std::vector<Bank> DEFAULT_BANKS = {{eventlog::TPM_ALG_SHA1, 20}, {eventlog::TPM_ALG_SHA256, 32}};
// The firmware's action before it starts a boot option's program.
constexpr char CALLING_BOOT_OPTION[] = "Calling EFI Application from Boot Option";

// The bytes vorn's Authenticode pass feeds SHA-256, in order, while `recording` is set.
// The linker routes the image code's SHA256_Update calls through __wrap_SHA256_Update
// (vorn-tool.cmake), so the tool takes the digest in the other banks of a log over
// exactly the ranges vorn's own code chooses.
bool recording = false;
std::vector<uint8_t> recorded;

} // namespace
} // namespace vorn_tool

extern "C" int __real_SHA256_Update(SHA256_CTX *context, const void *data, size_t length);
extern "C" int __wrap_SHA256_Update(SHA256_CTX *context, const void *data, size_t length)
{
	if (vorn_tool::recording && length) {
		const auto *p = static_cast<const uint8_t *>(data);
		vorn_tool::recorded.insert(vorn_tool::recorded.end(), p, p + length);
	}
	return __real_SHA256_Update(context, data, length);
}

namespace vorn_tool {
namespace {

// The digests a firmware's TPM 2.0 service computes for an image it is handed with the
// PE/COFF flag, per algorithm: the Authenticode digest with any data after the last
// section included (for an unsigned image), as vorn computes it. Empty for a file vorn's
// header check refuses.
std::map<uint16_t, std::vector<uint8_t>> firmware_image_digests(const std::vector<uint8_t> &file)
{
	if (file.empty() || file.size() > MAX_FILE_SIZE)
		return {};
	std::vector<uint8_t> copy = file;
	image_context context{};
	auto *data = reinterpret_cast<char *>(copy.data());
	auto size = static_cast<UINT32>(copy.size());
	UINT8 sha256[SHA256_DIGEST_SIZE], sha1[SHA1_DIGEST_SIZE];
	tail_digests tail{};
	if (EFI_ERROR(read_header(data, size, &context)))
		return {};
	// The digests with the tail continue from a copy of the first pair's state, after
	// every range of the first pair: the recorded stream is the one the firmware hashes.
	recorded.clear();
	recording = true;
	const EFI_STATUS status = generate_hash(data, size, &context, sha256, sha1, &tail);
	recording = false;
	std::vector<uint8_t> stream = std::move(recorded);
	recorded.clear();
	if (EFI_ERROR(status))
		return {};
	const UINT8 *s256 = tail.present ? tail.sha256hash : sha256;
	if (eventlog::hash(eventlog::TPM_ALG_SHA256, stream) != std::vector<uint8_t>(s256, s256 + SHA256_DIGEST_SIZE))
		return {}; // not the stream vorn hashed: nothing is guessed
	std::map<uint16_t, std::vector<uint8_t>> out;
	for (uint16_t a : {eventlog::TPM_ALG_SHA1, eventlog::TPM_ALG_SHA256, eventlog::TPM_ALG_SHA384,
			   eventlog::TPM_ALG_SHA512})
		out[a] = eventlog::hash(a, stream);
	return out;
}

// The digests of one event in every bank; the banks that cannot be computed are named
// in *missing.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> event_digests(const std::vector<Bank> &banks, bool pe_image,
								      const std::vector<uint8_t> &hashed,
								      std::vector<uint16_t> *missing)
{
	std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
	std::map<uint16_t, std::vector<uint8_t>> image;
	if (pe_image)
		image = firmware_image_digests(hashed);
	for (const Bank &b : banks) {
		std::vector<uint8_t> d;
		if (!pe_image)
			d = eventlog::hash(b.algorithm, hashed);
		else if (image.count(b.algorithm))
			d = image[b.algorithm];
		if (d.empty()) {
			if (std::find(missing->begin(), missing->end(), b.algorithm) == missing->end())
				missing->push_back(b.algorithm);
			d.assign(b.digest_size, 0);
		}
		out.emplace_back(b.algorithm, std::move(d));
	}
	return out;
}

bool is_text_event(const Event &e, uint32_t pcr, uint32_t type, const char *text)
{
	return e.pcr == pcr && e.type == type && e.data.size() == std::strlen(text) &&
	       std::memcmp(e.data.data(), text, e.data.size()) == 0;
}

// The firmware's PCR 4 event for vorn: the first program it measured after it called
// the last boot option before vorn's first PCR 14 event (vorn is the only one to use
// PCR 14 before its second stage). Nothing, with the reason, when the log does not show
// where the firmware's part ends.
std::optional<size_t> find_loader_event(const std::vector<Event> &events, size_t *calling_at, std::string *why)
{
	size_t first_14 = events.size();
	for (size_t i = 0; i < events.size(); i++) {
		if (events[i].pcr == 14 && events[i].type != eventlog::EV_NO_ACTION) {
			first_14 = i;
			break;
		}
	}
	std::optional<size_t> calling;
	for (size_t i = 0; i < first_14; i++)
		if (is_text_event(events[i], 4, eventlog::EV_EFI_ACTION, CALLING_BOOT_OPTION))
			calling = i;
	if (!calling) {
		*why = std::string("the log holds no firmware event \"") + CALLING_BOOT_OPTION +
		       "\" (PCR 4, EV_EFI_ACTION) before vorn's events: its firmware part cannot be separated "
		       "from vorn's";
		return std::nullopt;
	}
	*calling_at = *calling;
	for (size_t i = *calling + 1; i < first_14; i++)
		if (events[i].pcr == 4 && events[i].type == eventlog::EV_EFI_BOOT_SERVICES_APPLICATION_TYPE)
			return i;
	*why = "the log holds no PCR 4 EV_EFI_BOOT_SERVICES_APPLICATION event for the program the firmware "
	       "started from its boot option: its firmware part cannot be separated from vorn's";
	return std::nullopt;
}

// The firmware's boot attempts before vorn in its part of the log: each boot option it
// starts that returns leaves its "Calling" action and then a "Returning" one in PCR 4;
// the last "Calling" is vorn's. The logged boot's failed attempts are made `failures`:
// the last ones taken off, or more added just before the events of vorn's own start (its
// authority and image), where the firmware measures them. False, with the reason, when
// an attempt taken off measured anything of its own.
constexpr char RETURNING_FROM_BOOT_OPTION[] = "Returning from EFI Application from Boot Option";

bool set_failed_attempts(std::vector<Event> &part, size_t failures, const std::vector<Bank> &banks,
			 std::vector<uint16_t> &missing, std::vector<std::string> &notes, std::string *why)
{
	auto is_calling = [](const Event &e) { return is_text_event(e, 4, eventlog::EV_EFI_ACTION, CALLING_BOOT_OPTION); };
	auto is_returning = [](const Event &e) {
		return is_text_event(e, 4, eventlog::EV_EFI_ACTION, RETURNING_FROM_BOOT_OPTION);
	};
	size_t logged = static_cast<size_t>(std::count_if(part.begin(), part.end(), is_returning));
	if (logged == failures)
		return true;
	if (logged > failures)
		notes.push_back("the firmware started " + std::to_string(logged) +
				" boot options that returned before vorn on the logged boot, and is taken to start " +
				std::to_string(failures) + " now");
	while (logged > failures) {
		// The last "Returning", and the "Calling" after it; the events between the
		// attempt's own "Calling" and its "Returning" must be none but separators.
		auto r = std::find_if(part.rbegin(), part.rend(), is_returning).base() - 1;
		auto c = std::find_if(r, part.end(), is_calling);
		auto before = std::find_if(std::make_reverse_iterator(r), part.rend(), is_calling);
		if (c == part.end() || before == part.rend()) {
			*why = "the log's \"Returning\" action is not between two \"Calling\" actions: its boot attempts "
			       "cannot be told apart";
			return false;
		}
		for (auto e = before.base(); e != r; ++e)
			if (e->type != eventlog::EV_SEPARATOR && e->type != eventlog::EV_NO_ACTION) {
				*why = "a boot option the firmware started before vorn on the logged boot measured events of "
				       "its own; a boot without that attempt is not modelled";
				return false;
			}
		part.erase(c);
		part.erase(r);
		logged--;
	}
	if (logged < failures) {
		// Before vorn's authority, if the firmware measured one, else at the end.
		size_t at = part.size();
		for (size_t i = part.size(); i-- > 0 && !is_calling(part[i]);)
			if (part[i].pcr == 7 && part[i].type == EV_EFI_VARIABLE_AUTHORITY)
				at = i;
		std::vector<Event> added;
		for (; logged < failures; logged++)
			for (const char *text : {RETURNING_FROM_BOOT_OPTION, CALLING_BOOT_OPTION}) {
				Event e;
				e.pcr = 4;
				e.type = eventlog::EV_EFI_ACTION;
				e.data.assign(text, text + std::strlen(text));
				e.digests = event_digests(banks, false, e.data, &missing);
				added.push_back(std::move(e));
			}
		part.insert(part.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
		notes.push_back("each boot option taken to fail before vorn is taken to measure nothing but its "
				"\"Calling\" and \"Returning\" actions");
	}
	return true;
}

// The files of vorn's directory (--esp): every regular file directly in it.
int read_esp(const std::string &dir, machine::State &state)
{
	DIR *d = opendir(dir.c_str());
	if (!d) {
		return cli::fail(EXIT_BAD_INPUT,
				 "cannot read the directory " + dir + " (--esp): " + std::strerror(errno));
	}
	std::vector<std::string> names;
	while (dirent *e = readdir(d))
		names.push_back(e->d_name);
	closedir(d);
	std::sort(names.begin(), names.end());
	for (const std::string &name : names) {
		const std::string path = dir + "/" + name;
		struct stat st {};
		if (name == "." || name == ".." || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
			continue;
		std::u16string volume_name;
		if (!boot_file_name(name, volume_name)) {
			std::fprintf(stderr, "vorn-tool: %s (--esp): skipped: the file name is not ASCII\n", path.c_str());
			continue;
		}
		std::vector<uint8_t> data;
		if (!read_input(path.c_str(), data))
			return EXIT_BAD_INPUT;
		state.boot_files.emplace_back(volume_name, std::move(data));
	}
	return 0;
}

bool same_name(const std::u16string &a, const char16_t *b)
{
	std::u16string x = a, y = b;
	auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
	std::transform(x.begin(), x.end(), x.begin(), lower);
	std::transform(y.begin(), y.end(), y.begin(), lower);
	return x == y;
}

// A recorder in place of the image starter: KeyWarden is not run, only noted.
bool keywarden_asked = false;
EFI_STATUS note_keywarden(EFI_HANDLE, CHAR16 *)
{
	keywarden_asked = true;
	return EFI_SUCCESS;
}

// --apply-pending: the key-change request waiting in the installed store, carried out as
// KeyWarden carries it out once the person at the console confirms it with the request's
// password (KeyWarden's own steps on the stand-in: its checks, the new key state, its
// writes, the request deleted). KeyWarden then resets the machine, so the boot predicted
// is the next one, on the changed store. Empty on success, else why nothing can be
// predicted: KeyWarden refuses a request that fails its checks and changes nothing, which
// the caller would rather be told than have predicted as if it were confirmed.
std::string confirm_pending_request()
{
	pending_request pending;
	if (EFI_ERROR(read_pending_request(&pending)))
		return "--apply-pending: a request variable cannot be read";
	if (!pending.any)
		return "--apply-pending: no key-change request is pending";
	key_request request;
	const char16_t *where = nullptr;
	request_fault fault = parse_request(pending.in, &request, &where);
	if (fault != request_fault::none)
		return "--apply-pending: KeyWarden refuses the pending request and deletes it, changing nothing: " +
		       fw::utf8(request_fault_text(fault)) + (where ? " (" + fw::utf8(where) + ")" : "");
	stored_key_state stored;
	if (EFI_ERROR(read_key_state(&stored)))
		return "--apply-pending: the stored key state cannot be read";
	key_change change;
	fault = apply_pending(stored.view, request, &change);
	if (fault != request_fault::none)
		return "--apply-pending: KeyWarden cannot carry out the request: " + fw::utf8(request_fault_text(fault));
	if (EFI_ERROR(write_key_change(change)))
		return "--apply-pending: the new key state cannot be written";
	delete_pending_request();
	write_result("applied", nullptr);
	return {};
}

struct Prediction {
	std::vector<Event> events;          // vorn's, in order
	std::vector<uint16_t> missing;      // banks some digest of which cannot be computed
	std::string second_stage;           // the path vorn starts
	std::string stop;                   // why nothing is predicted
	const char *stop_code = nullptr;    // and its code (no_prediction)
	bool restart = false;               // the state changed after start-up: run again
	size_t kernel_events = 0;           // the last events, measured by the kernel's check
};

// vorn's start-up and the start of its second stage on the machine, with the stand-in's
// TPM 2.0 recording; the events it accepted become vorn's events.
// The kernel a second stage has vorn_lock check before it boots it (--kernel).
struct Kernel {
	std::string path;
	std::vector<uint8_t> file;
};

Prediction run_vorn(machine::State &state, machine::Loader &loader, const std::vector<Bank> &banks,
		    const std::optional<Kernel> &kernel, bool apply_pending_request)
{
	Prediction p;
	machine::install(state);
	if (apply_pending_request) {
		// Confirming the same request again changes nothing more, so the run after a
		// restart confirms it afresh on the state it installs.
		p.stop = confirm_pending_request();
		p.stop_code = "request-not-applied";
		ClearErrors();
		if (!p.stop.empty())
			return p;
	}
	keywarden_asked = false;
	check_mok_request(fw::image_handle(), note_keywarden);
	ClearErrors();
	if (keywarden_asked) {
		p.stop_code = "request-pending";
		p.stop = "a key-change request is pending: vorn starts KeyWarden first, which changes the key state "
			 "before the boot goes on";
		return p;
	}
	fw::tcg::install(fw::tcg::Service::tcg2);
	const machine::StartUp started = machine::start_up(state, loader);
	if (EFI_ERROR(started.status)) {
		p.stop_code = "start-up-stops-machine";
		p.stop = "vorn stops the machine at start-up: " + started.stop_reason + ": " + status_text(started.status);
		return p;
	}
	switch (machine::take_addon_lists(state, &p.stop)) {
	case machine::AddonLists::kept:
		break;
	case machine::AddonLists::taken:
		p.restart = true;
		return p;
	case machine::AddonLists::unknown:
		return p;
	}
	second_stage_st.vorn_li = fw::loaded_image();
	bool recovery = false;
	CHAR16 *path = chosen_second_stage(fw::image_handle(), &recovery);
	// Shown as the file vorn reads: the name resolved against vorn's own directory.
	vorn::pool_ptr<CHAR16> resolved;
	p.second_stage = fw::utf8(reinterpret_cast<const char16_t *>(path));
	if (!EFI_ERROR(generate_path_from_image_path(fw::loaded_image(), path, &resolved)) && resolved)
		p.second_stage = fw::utf8(reinterpret_cast<const char16_t *>(resolved.get()));
	EFI_IMAGE_ENTRY_POINT entry = nullptr;
	const EFI_STATUS status = load_second_stage(fw::image_handle(), path, &entry);
	size_t before_kernel = fw::tcg::logged(fw::tcg::Service::tcg2).size();
	EFI_STATUS kernel_status = EFI_SUCCESS;
	if (!EFI_ERROR(status) && kernel) {
		// The second stage runs (vorn hands over as start_image does) and has vorn_lock
		// check the kernel, which measures it as it checks it.
		policy_st.loader_is_participating = 0;
		std::vector<uint8_t> copy = kernel->file;
		kernel_status = policy_st.vorn_lock_interface.verify(copy.data(), static_cast<UINT32>(copy.size()));
	}
	restore_loaded_image();
	if (status == EFI_SECURITY_VIOLATION || status == EFI_ACCESS_DENIED) {
		p.stop_code = "second-stage-refused";
		p.stop = "vorn refuses the second stage " + p.second_stage + " (" + status_text(status) +
			 "): it starts KeyWarden, and what the owner does there is not known";
		return p;
	}
	if (EFI_ERROR(status)) {
		p.stop_code = "second-stage-not-started";
		p.stop = "vorn cannot start the second stage " + p.second_stage + ": " + status_text(status);
		return p;
	}
	if (EFI_ERROR(kernel_status)) {
		p.stop_code = "kernel-refused";
		p.stop = "vorn refuses the kernel " + kernel->path + " through vorn_lock (" + status_text(kernel_status) +
			 "): the second stage does not boot it";
		return p;
	}
	p.kernel_events = kernel ? fw::tcg::logged(fw::tcg::Service::tcg2).size() - before_kernel : 0;
	for (const fw::tcg::Call &c : fw::tcg::logged(fw::tcg::Service::tcg2)) {
		Event e;
		e.pcr = c.index;
		e.type = c.event_type;
		e.data = c.event;
		// Where an image lay in memory differs on every boot; it is written as 0.
		if (e.type == EV_EFI_BOOT_SERVICES_APPLICATION && e.data.size() >= 8)
			std::fill(e.data.begin(), e.data.begin() + 8, 0);
		e.digests = event_digests(banks, (c.flags & PE_COFF_IMAGE) != 0, c.hashed, &p.missing);
		p.events.push_back(std::move(e));
	}
	return p;
}

// The PCRs of --pcrs ("4,7,14"), ascending; false on any other text.
bool parse_pcrs(const std::string &text, std::vector<uint32_t> &out)
{
	out.clear();
	size_t at = 0;
	while (at <= text.size()) {
		const size_t comma = std::min(text.find(',', at), text.size());
		const std::string item = text.substr(at, comma - at);
		auto known = std::find_if(PREDICTED_PCRS.begin(), PREDICTED_PCRS.end(),
					  [&](uint32_t pcr) { return item == std::to_string(pcr); });
		if (known == PREDICTED_PCRS.end() || std::find(out.begin(), out.end(), *known) != out.end())
			return false;
		out.push_back(*known);
		at = comma + 1;
	}
	std::sort(out.begin(), out.end());
	return !out.empty();
}

// The log's banks that --bank names (each option a name or a comma-separated list), in
// the order named; all of the log's without the option. False, with the reason, for a
// name the log has no bank of.
bool select_banks(const Arguments &args, const std::vector<Bank> &banks, std::vector<Bank> &out, std::string *why)
{
	out.clear();
	for (const auto &[option, value] : args.valued) {
		if (option != "--bank")
			continue;
		size_t at = 0;
		while (at <= value.size()) {
			const size_t comma = std::min(value.find(',', at), value.size());
			const std::string name = value.substr(at, comma - at);
			at = comma + 1;
			auto it = std::find_if(banks.begin(), banks.end(),
					       [&](const Bank &b) { return eventlog::algorithm_name(b.algorithm) == name; });
			if (it == banks.end()) {
				*why = "--bank " + name + ": the event log has no such bank";
				return false;
			}
			if (std::none_of(out.begin(), out.end(), [&](const Bank &b) { return b.algorithm == it->algorithm; }))
				out.push_back(*it);
		}
	}
	if (out.empty())
		out = banks;
	return true;
}

// The PCR selection as tpm2-tools write it: "sha256:7,14+sha1:7,14".
std::string selection_text(const std::vector<Bank> &banks, const std::vector<uint32_t> &pcrs)
{
	std::string s;
	for (const Bank &b : banks) {
		s += (s.empty() ? "" : "+") + eventlog::algorithm_name(b.algorithm) + ":";
		for (size_t i = 0; i < pcrs.size(); i++)
			s += (i ? "," : "") + std::to_string(pcrs[i]);
	}
	return s;
}

std::string banks_text(const std::vector<uint16_t> &algorithms)
{
	std::string s;
	for (uint16_t a : algorithms)
		s += (s.empty() ? "" : ", ") + eventlog::algorithm_name(a);
	return s;
}

// Says why nothing is predicted, with a stable code (the manual page lists them); exit 1.
int no_prediction(bool json, const char *code, const std::string &reason)
{
	if (json) {
		nlohmann::ordered_json out;
		out["predicted"] = false;
		out["exit_status"] = EXIT_REFUSED;
		out["reason"] = code;
		out["reason_text"] = report::utf8_text(reason);
		cli::print_json(out);
	} else {
		std::printf("no prediction: %s\n", reason.c_str());
	}
	return EXIT_REFUSED;
}

} // namespace

int cmd_predict(const Subcommand &self, const Arguments &args)
{
	if (!args.positional.empty())
		return subcommand_usage(self, stderr);
	const bool json = args.has("--json");
	const bool apply = args.has("--apply-pending");
	const std::string esp = args.value("--esp"), log_path = args.value("--eventlog"),
			  write_path = args.value("--write-log"), loader_path = args.value("--loader");
	const std::string values_path = args.value("--pcr-values");
	if ((!write_path.empty() || !values_path.empty()) && log_path.empty()) {
		return cli::usage_error(std::string(write_path.empty() ? "--pcr-values" : "--write-log") +
					" needs --eventlog: the PCR values are those of the firmware's part of a log "
					"followed by vorn's events");
	}
	std::vector<uint32_t> pcrs = PREDICTED_PCRS;
	if (!args.value("--pcrs").empty() && !parse_pcrs(args.value("--pcrs"), pcrs)) {
		return cli::usage_error("--pcrs takes PCRs among 4, 7 and 14, each once, as 4,7,14; not '" +
					args.value("--pcrs") + "'");
	}

	machine::State state;
	machine::Loader loader;
	if (int rc = read_machine(self.name, args, state, loader))
		return rc;
	if (!esp.empty()) {
		if (int rc = read_esp(esp, state))
			return rc;
	}
	// KeyWarden is never run here: with it on the volume, vorn would start it (host code
	// cannot run it), so it is left off and a boot that would start it is not predicted.
	std::erase_if(state.boot_files, [](const auto &f) { return same_name(f.first, KEYWARDEN + 1); });

	std::vector<std::string> notes;
	std::optional<eventlog::Log> log;
	std::optional<size_t> loader_event;
	std::vector<uint8_t> started_from; // the device path the logged boot started vorn from
	size_t calling = 0;
	std::vector<uint8_t> loader_file;
	if (!log_path.empty()) {
		std::vector<uint8_t> bytes;
		if (!read_input(log_path.c_str(), bytes))
			return EXIT_BAD_INPUT;
		std::string why;
		log = eventlog::parse(bytes, &why);
		if (!log && eventlog::is_sha1_log(bytes))
			return no_prediction(json, "tpm12-log", log_path + " (--eventlog) is a TPM 1.2 log (SHA-1 records only): vorn "
							      "measures into a TPM 2.0 here, which this tool models");
		if (!log)
			return cli::fail(EXIT_BAD_INPUT, log_path + " (--eventlog): " + why);
		loader_event = find_loader_event(log->events, &calling, &why);
		if (!loader_event)
			return cli::fail(EXIT_BAD_INPUT, log_path + " (--eventlog): " + why);
		// vorn runs from where the firmware found it, so its files and the paths it
		// measures are those of that boot.
		const std::vector<uint8_t> &d = log->events[*loader_event].data;
		uint64_t path_length = d.size() >= 32 ? vorn::load_le64(d.data() + 24) : 0;
		if (path_length && path_length == d.size() - 32) {
			started_from.assign(d.begin() + 32, d.end());
			std::u16string file = eventlog::device_path_file(std::span(d).subspan(32));
			if (!file.empty())
				state.loader_path = file.front() == u'\\' ? file : u"\\" + file;
		}
	}
	if (!loader_path.empty() && !read_input(loader_path.c_str(), loader_file))
		return EXIT_BAD_INPUT;
	std::optional<Kernel> kernel;
	if (!args.value("--kernel").empty()) {
		kernel = Kernel{args.value("--kernel"), {}};
		if (!read_input(kernel->path.c_str(), kernel->file))
			return EXIT_BAD_INPUT;
		if (kernel->file.size() > MAX_FILE_SIZE) {
			return cli::fail(EXIT_BAD_INPUT, kernel->path + " (--kernel): larger than vorn_lock takes");
		}
	}

	// What cannot be predicted is said before anything is run.
	std::string stop;
	const char *stop_code = nullptr;
	for (const auto &[name, why] : state.inexact) {
		stop = why;
		stop_code = "machine-not-exact";
	}
	notes.insert(notes.end(), state.assumptions.begin(), state.assumptions.end());
	// The boot entry the firmware starts next hands vorn its optional data as load
	// options, which choose the second stage.
	machine::BootEntry entry;
	std::string why;
	const machine::BootEntryFound found =
		stop.empty() ? machine::boot_entry(state, entry, &why, started_from.empty() ? nullptr : &started_from)
			     : machine::BootEntryFound::none;
	for (const std::string &passed : entry.passed_over)
		notes.push_back("the firmware is taken to pass over " + passed);
	if (found == machine::BootEntryFound::unreadable) {
		stop = "the boot entry the firmware starts next cannot be read: " + why;
		stop_code = "boot-entry-unusable";
	} else if (found == machine::BootEntryFound::found) {
		const std::string file = fw::utf8(entry.file);
		if (entry.file.empty()) {
			notes.push_back(entry.name + " (" + entry.chosen_by + ") names a device without a file: the "
				"firmware starts the device's default program, taken to be vorn at " +
				fw::utf8(state.loader_path));
		} else if (!log) {
			state.loader_path = entry.file;
		} else if (!same_name(entry.file, state.loader_path.c_str())) {
			stop = "the boot entry " + entry.name + " (" + entry.chosen_by + ") starts " + file +
			       ", not vorn, which the log shows at " + fw::utf8(state.loader_path);
			stop_code = "boot-entry-unusable";
		}
		state.load_options = entry.optional_data;
	} else if (stop.empty()) {
		notes.push_back("the machine names no boot entry (neither \"BootNext\" nor \"BootOrder\"): vorn is "
				"taken to be started without load options");
	}
	std::vector<Bank> selected;
	if (log && !select_banks(args, log->banks, selected, &why)) {
		return cli::fail(EXIT_REFUSED, why);
	}

	const std::vector<Bank> banks = log ? log->banks : DEFAULT_BANKS;
	// The firmware's part of the log for this machine: its boot attempts before vorn as
	// the boot entry makes them, and its PCR 7 events rebuilt (the firmware verifies and
	// measures before vorn runs).
	std::vector<Event> firmware_part;
	std::vector<uint16_t> firmware_missing;
	if (log && stop.empty()) {
		firmware_part.assign(log->events.begin(), log->events.begin() + static_cast<std::ptrdiff_t>(*loader_event));
		const size_t failures = found == machine::BootEntryFound::found ? entry.failed_before : 0;
		if (found == machine::BootEntryFound::found &&
		    !set_failed_attempts(firmware_part, failures, log->banks, firmware_missing, notes, &why)) {
			stop = why;
			stop_code = "firmware-event-unknown";
		}
		// vorn's "Calling" action: the last one.
		for (size_t i = 0; i < firmware_part.size(); i++)
			if (is_text_event(firmware_part[i], 4, eventlog::EV_EFI_ACTION, CALLING_BOOT_OPTION))
				calling = i;
		if (stop.empty() &&
		    !rebuild_firmware_pcr7({firmware_part, calling, log->banks, state, loader_file, notes, firmware_missing},
					   &why)) {
			stop = why;
			stop_code = "firmware-event-unknown";
		}
	}
	// As verify runs it: with debug output on, a refusal is printed instead of waiting for
	// a key in an error box.
	errlog_st.verbose = 1;
	Prediction p;
	if (stop.empty()) {
		p = run_vorn(state, loader, banks, kernel, apply);
		if (p.restart) {
			// The owner's list without the add-on lists, on a fresh machine.
			machine::restart();
			errlog_st.verbose = 1;
			p = run_vorn(state, loader, banks, kernel, apply);
		}
	} else {
		p.stop = stop;
		p.stop_code = stop_code;
	}
	errlog_st.verbose = 0;
	const std::string console = fw::console_text();
	if (args.has("--verbose"))
		std::fputs(console.c_str(), stderr);
	ClearErrors();
	cleanup_sbat_var(&sbat_st.sbat_var);
	if (!p.stop.empty())
		return no_prediction(json, p.stop_code ? p.stop_code : "unknown", p.stop);
	if (apply)
		notes.push_back("the pending key-change request is taken to be confirmed at the console with its password: "
				"KeyWarden writes the new key state and resets the machine, and the values are those of the "
				"boot after that reset");
	notes.push_back("vorn is taken to run on a TPM 2.0 (TCG2) that accepts every event; a firmware without a "
			"TPM, or one that refuses events, measures nothing of this");
	if (kernel)
		notes.push_back("the values are those after the second stage had vorn_lock check the kernel " + kernel->path +
				" (its last " + std::to_string(p.kernel_events) +
				" events): nothing else is taken to be measured into PCRs 4, 7 and 14 between the second "
				"stage's start and that check");
	if (!p.missing.empty())
		notes.push_back("not predicted in " + banks_text(p.missing) +
				": this tool cannot compute digests of that algorithm, or of an image vorn cannot hash");

	// The predicted log: the firmware's part, its event for vorn recomputed from
	// --loader, then vorn's events.
	std::vector<Event> predicted_log;
	size_t replaced = 0;
	if (log) {
		predicted_log = std::move(firmware_part);
		for (uint16_t a : firmware_missing)
			if (std::find(p.missing.begin(), p.missing.end(), a) == p.missing.end())
				p.missing.push_back(a);
		Event own = log->events[*loader_event];
		if (!loader_file.empty()) {
			if (firmware_image_digests(loader_file).empty()) {
				return cli::fail(EXIT_BAD_INPUT, loader_path + " (--loader): vorn's header check refuses it");
			}
			std::vector<uint16_t> missing;
			own.digests = event_digests(log->banks, true, loader_file, &missing);
			for (uint16_t a : missing)
				if (std::find(p.missing.begin(), p.missing.end(), a) == p.missing.end())
					p.missing.push_back(a);
			// The firmware records the file's size and the header's image base.
			if (own.data.size() >= 24) {
				image_context context{};
				std::vector<uint8_t> copy = loader_file;
				vorn::store_le64(own.data.data() + 8, loader_file.size());
				if (!EFI_ERROR(read_header(copy.data(), static_cast<UINT32>(copy.size()), &context)))
					vorn::store_le64(own.data.data() + 16, context.ImageBase);
			}
		} else {
			notes.push_back("without --loader, the firmware's event for vorn is kept from the log: an update "
					"of vorn is not predicted");
		}
		predicted_log.push_back(std::move(own));
		predicted_log.insert(predicted_log.end(), p.events.begin(), p.events.end());
		replaced = log->events.size() - *loader_event - 1;
		if (replaced)
			notes.push_back("the log's " + std::to_string(replaced) +
					" events after the firmware's event for vorn (vorn's from that boot, the second "
					"stage's and later ones) are replaced by the prediction");
	}
	if (!write_path.empty()) {
		eventlog::Log out{log->header, log->banks, predicted_log};
		std::vector<uint8_t> bytes = eventlog::write(out);
		if (!vorn_tools::write_output(write_path, bytes, &why))
			return cli::fail(EXIT_BAD_INPUT, why);
	}
	auto values = log ? eventlog::replay(selected, predicted_log, pcrs)
			  : std::map<uint16_t, std::map<uint32_t, std::vector<uint8_t>>>{};
	for (uint16_t a : p.missing)
		values.erase(a);
	if (!values_path.empty()) {
		// Bank after bank as selected, each bank's PCRs in ascending order: the order in
		// which tpm2_policypcr -f reads the values of its -l selection.
		std::vector<uint8_t> bytes;
		for (const Bank &b : selected) {
			if (!values.count(b.algorithm)) {
				return cli::fail(EXIT_REFUSED, "--pcr-values: the " + eventlog::algorithm_name(b.algorithm) +
								       " bank is not predicted");
			}
			for (uint32_t pcr : pcrs)
				bytes.insert(bytes.end(), values[b.algorithm][pcr].begin(), values[b.algorithm][pcr].end());
		}
		if (!vorn_tools::write_output(values_path, bytes, &why))
			return cli::fail(EXIT_BAD_INPUT, why);
		notes.push_back("the values in " + values_path + " are those of tpm2_policypcr -l " +
				selection_text(selected, pcrs));
	}

	if (json) {
		using report::utf8_text;
		nlohmann::ordered_json out;
		out["predicted"] = true;
		out["machine"] = {{"source", state.source}, {"path", utf8_text(state.source_path)}};
		out["loader"] = {{"source", utf8_text(loader.source)}, {"path", utf8_text(fw::utf8(state.loader_path))}};
		out["second_stage"] = utf8_text(p.second_stage);
		if (kernel)
			out["kernel"] = {{"path", utf8_text(kernel->path)}, {"events", p.kernel_events}};
		if (found == machine::BootEntryFound::found)
			out["boot_entry"] = {{"name", entry.name},
					     {"chosen_by", entry.chosen_by},
					     {"description", utf8_text(fw::utf8(entry.description))},
					     {"file", utf8_text(fw::utf8(entry.file))},
					     {"load_options", hex(entry.optional_data.data(), entry.optional_data.size())}};
		nlohmann::ordered_json events = nlohmann::ordered_json::array();
		for (const Event &e : p.events) {
			nlohmann::ordered_json digests;
			for (const auto &[a, d] : e.digests)
				if (std::find(p.missing.begin(), p.missing.end(), a) == p.missing.end())
					digests[eventlog::algorithm_name(a)] = hex(d.data(), d.size());
			events.push_back({{"pcr", e.pcr},
					  {"type", eventlog::type_name(e.type)},
					  {"digests", digests},
					  {"event", utf8_text(eventlog::describe(e))},
					  {"data", hex(e.data.data(), e.data.size())}});
		}
		out["events"] = events;
		if (log) {
			nlohmann::ordered_json banks_json = nlohmann::ordered_json::array();
			for (const Bank &b : banks)
				banks_json.push_back(eventlog::algorithm_name(b.algorithm));
			out["eventlog"] = {{"path", utf8_text(log_path)},
					   {"banks", banks_json},
					   {"firmware_events", *loader_event + 1},
					   {"replaced_events", replaced},
					   {"selection", selection_text(selected, pcrs)}};
			nlohmann::ordered_json pcrs;
			for (const auto &[a, by_pcr] : values)
				for (const auto &[pcr, v] : by_pcr)
					pcrs[eventlog::algorithm_name(a)][std::to_string(pcr)] = hex(v.data(), v.size());
			out["pcrs"] = pcrs;
		}
		out["notes"] = notes;
		cli::print_json(out);
		return 0;
	}

	if (found == machine::BootEntryFound::found)
		std::printf("boot entry %s (%s): \"%s\", %zu bytes of load options\n", entry.name.c_str(),
			    entry.chosen_by.c_str(), report::utf8_text(fw::utf8(entry.description)).c_str(),
			    entry.optional_data.size());
	std::printf("vorn's events, in order (vorn at %s starting %s):\n", fw::utf8(state.loader_path).c_str(),
		    p.second_stage.c_str());
	for (const Event &e : p.events) {
		std::printf("  PCR %-2u %s: %s\n", e.pcr, eventlog::type_name(e.type).c_str(),
			    report::utf8_text(eventlog::describe(e)).c_str());
		for (const auto &[a, d] : e.digests)
			if (std::find(p.missing.begin(), p.missing.end(), a) == p.missing.end())
				std::printf("      %-7s %s\n", eventlog::algorithm_name(a).c_str(), hex(d.data(), d.size()).c_str());
	}
	if (log) {
		std::printf("PCR values when the second stage starts (%s: %zu firmware events up to vorn's):\n",
			    report::utf8_text(log_path).c_str(), *loader_event + 1);
		for (const auto &[a, by_pcr] : values)
			for (const auto &[pcr, v] : by_pcr)
				std::printf("  %-7s PCR %-2u %s\n", eventlog::algorithm_name(a).c_str(), pcr,
					    hex(v.data(), v.size()).c_str());
	}
	for (const std::string &n : notes)
		std::printf("note: %s\n", n.c_str());
	return 0;
}

} // namespace vorn_tool
