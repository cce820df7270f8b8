// SPDX-License-Identifier: BSD-2-Clause
// vorn-tool verify: the loader's verdict on an image on a whole machine (machine.h),
// after the loader's own start-up, in the context the image is checked in, with the
// reason report.h gives.

#include "tools/command.h"
#include "tools/machine.h"
#include "tools/machine-options.h"
#include "tools/report.h"
#include "tools/varstore.h"

#include "host/firmware/firmware.h"
#include "lib/errlog.h"
#include "pe/pe.h"
#include "sbat/sbat.h"
#include "vorn/policy.h"
#include "base/safe_math.h"
#include "base/siglist.h"
#include "vorn/trust.h"
#include "vorn/image.h"
#include "vorn/second_stage.h"
#include "mok/mok.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace vorn_tool {

namespace {

// Variables as the firmware keeps them: non-volatile, boot-service and runtime.
constexpr UINT32 NV_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The trust lists of one verification; each option's files concatenated in order. The
// machine owner's lists are those the key-state import holds in memory ("MokList", whose
// data the allow lookups search as "MokListRT", and "MokListX").
struct Lists {
	std::vector<uint8_t> db, dbx, mok, mokx, vendor_dbx;
	std::vector<uint8_t> vendor_cert; // DER: the certificate a vendor build carries
	std::vector<uint8_t> sbat_level;  // SbatLevel text
};

// The data a key-state entry holds, as a copy.
std::vector<uint8_t> imported(const char16_t *name)
{
	const mok_imported_data d = imported_mok_data(name);
	return d.data ? std::vector<uint8_t>(d.data, d.data + d.size) : std::vector<uint8_t>{};
}

// The key-state entries' data as start-up's import left it, put back when the trials
// that pointed the machine owner's entries at lists of their own are over.
class SavedKeyState {
public:
	SavedKeyState()
	{
		for (mok_state_variable *v = mok_st.mok_state_variables; v->name; v++)
			saved_.push_back({v, v->data, v->data_size});
	}
	~SavedKeyState()
	{
		for (const Saved &s : saved_) {
			s.entry->data = s.data;
			s.entry->data_size = s.size;
		}
	}
	SavedKeyState(const SavedKeyState &) = delete;
	SavedKeyState &operator=(const SavedKeyState &) = delete;

private:
	struct Saved {
		mok_state_variable *entry;
		UINT8 *data;
		UINTN size;
	};
	std::vector<Saved> saved_;
};

// Points the key-state entry `name` at `lists` (borrowed: a SavedKeyState puts the
// entry's own data back).
void point_entry(const char16_t *name, const std::vector<uint8_t> &lists)
{
	for (mok_state_variable *v = mok_st.mok_state_variables; v->name; v++) {
		if (std::u16string(v->name) != name)
			continue;
		v->data = lists.empty() ? nullptr : const_cast<uint8_t *>(lists.data());
		v->data_size = lists.size();
	}
}

void install(const Lists &l)
{
	fw::put_variable(u"db", EFI_SECURE_BOOT_DB_GUID, NV_ATTRIBUTES, l.db);
	fw::put_variable(u"dbx", EFI_SECURE_BOOT_DB_GUID, NV_ATTRIBUTES, l.dbx);
	point_entry(u"MokList", l.mok);
	point_entry(u"MokListX", l.mokx);
	mok_st.vendor_deauthorized_null = l.vendor_dbx.empty() ? nullptr : const_cast<uint8_t *>(l.vendor_dbx.data());
	mok_st.vendor_deauthorized_null_size = static_cast<UINT32>(l.vendor_dbx.size());
	mok_st.vendor_null = l.vendor_cert.empty() ? nullptr : const_cast<uint8_t *>(l.vendor_cert.data());
	mok_st.vendor_null_size = static_cast<UINT32>(l.vendor_cert.size());
}

bool same_guid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A one-entry list holding `e` of `block`.
std::vector<uint8_t> single_entry_list(const std::vector<uint8_t> &block, const Entry &e)
{
	std::vector<uint8_t> out(sizeof(EFI_SIGNATURE_LIST) + e.size, 0);
	std::memcpy(out.data(), &e.type, sizeof e.type);
	vorn::store_le32(&out[offsetof(EFI_SIGNATURE_LIST, SignatureListSize)], static_cast<uint32_t>(out.size()));
	vorn::store_le32(&out[offsetof(EFI_SIGNATURE_LIST, SignatureHeaderSize)], 0);
	vorn::store_le32(&out[offsetof(EFI_SIGNATURE_LIST, SignatureSize)], static_cast<uint32_t>(e.size));
	std::memcpy(out.data() + sizeof(EFI_SIGNATURE_LIST), block.data() + e.offset, e.size);
	return out;
}

// A certificate's subject and issuer in RFC 2253 form, as vorn-varstore and
// "openssl x509 -nameopt RFC2253" print them; nothing for bytes that are no certificate.
void certificate_names(const uint8_t *der, size_t size, std::string &subject, std::string &issuer)
{
	std::string problem;
	if (auto info = varstore::certificate_info(std::span(der, size), &problem)) {
		subject = info->subject;
		issuer = info->issuer;
	}
}

// What decided a verdict, for --json: the list, by certificate or by digest, and the
// certificate's names.
struct Decision {
	std::string list;   // empty: unknown, or nothing decided
	std::string method; // "certificate" or "digest"
	std::string subject, issuer;
};

struct VerifyRun {
	std::vector<uint8_t> file;
	Lists lists;
};

// One verification of a fresh copy of the file against `lists`, as the loader runs it.
EFI_STATUS verify_with(const VerifyRun &run, const Lists &lists, bool sbat, UINT8 *sha256, UINT8 *sha1)
{
	install(lists);
	std::vector<uint8_t> copy = run.file;
	image_context context{};
	auto *data = reinterpret_cast<char *>(copy.data());
	auto size = static_cast<UINT32>(copy.size());
	EFI_STATUS status = read_header(data, size, &context);
	if (EFI_ERROR(status))
		return status;
	return sbat ? verify_buffer(data, static_cast<int>(size), &context, sha256, sha1)
		    : verify_buffer_authenticode(data, static_cast<int>(size), &context, sha256, sha1);
}

// The certificate of `block` (entries of list `member`) that on its own gives `wanted`:
// tried one at a time, the other lists left as they are.
bool find_certificate(const VerifyRun &run, std::vector<uint8_t> Lists::*member, bool wanted_success, Decision &d)
{
	const std::vector<uint8_t> &block = run.lists.*member;
	std::vector<Entry> entries;
	std::string why;
	if (!walk_lists(block, entries, why))
		return false;
	const SavedKeyState saved;
	for (const Entry &e : entries) {
		if (!same_guid(e.type, EFI_CERT_X509_GUID))
			continue;
		Lists trial = run.lists;
		trial.*member = single_entry_list(block, e);
		UINT8 sha256[SHA256_DIGEST_SIZE], sha1[SHA1_DIGEST_SIZE];
		EFI_STATUS status = verify_with(run, trial, false, sha256, sha1);
		ClearErrors();
		if ((status == EFI_SUCCESS) != wanted_success)
			continue;
		certificate_names(block.data() + e.offset + sizeof(EFI_GUID), e.size - sizeof(EFI_GUID), d.subject,
				  d.issuer);
		return true;
	}
	return false;
}

// The case an image is checked in, and the road vorn takes for it.
enum class Context { second_stage, protocol, add_on, keywarden };
struct ContextName {
	const char *name;
	Context context;
};
const ContextName contexts[] = {
	{"second-stage", Context::second_stage},
	{"protocol", Context::protocol},
	{"add-on", Context::add_on},
	{"keywarden", Context::keywarden},
};
const char *context_name(Context c)
{
	for (const ContextName &n : contexts)
		if (n.context == c)
			return n.name;
	return "";
}

// The verdict vorn gives on the image in `context`:
//  - the second stage and KeyWarden are read and started by start_image: the header under
//    the owner's rules (MokPolicy), verification in secure mode with SBAT, and the load;
//    the pages of a loaded image are given back;
//  - a second stage asks through vorn_lock's verify (a kernel, a payload): the lists, and
//    SBAT data only if the image has some;
//  - a trust add-on is checked by verify_image: as a second stage, without the load.
EFI_STATUS check_in_context(Image &image, Context context)
{
	// vorn's own loaded-image record, as read_image takes it.
	second_stage_st.vorn_li = fw::loaded_image();
	switch (context) {
	case Context::second_stage:
	case Context::keywarden: {
		EFI_IMAGE_ENTRY_POINT entry = nullptr;
		EFI_PHYSICAL_ADDRESS address = 0;
		UINTN pages = 0;
		EFI_STATUS status =
			handle_image(image.data(), image.size(), second_stage_st.vorn_li, &entry, &address, &pages);
		if (!EFI_ERROR(status) && pages)
			BS->FreePages(address, pages);
		return status;
	}
	case Context::protocol:
		return policy_st.vorn_lock_interface.verify(image.data(), image.size());
	case Context::add_on: {
		image_context c{};
		return verify_image(image.data(), image.size(), second_stage_st.vorn_li, &c);
	}
	}
	return EFI_INVALID_PARAMETER;
}

} // namespace

int cmd_verify(const Subcommand &self, const Arguments &args)
{
	if (args.positional.size() != 1)
		return subcommand_usage(self, stderr);
	const char *path = args.positional[0].c_str();
	const bool verbose_output = args.has("--verbose");
	const bool json = args.has("--json");

	Context context = Context::second_stage;
	for (const auto &[option, value] : args.valued) {
		if (option != "--as")
			continue;
		auto it = std::find_if(std::begin(contexts), std::end(contexts),
				       [&](const ContextName &n) { return value == n.name; });
		if (it == std::end(contexts)) {
			return cli::usage_error("--as takes second-stage, protocol, add-on or keywarden, not '" + value +
						"'");
		}
		context = it->context;
	}

	// The machine: its variables, the lists given over them, the loader's data.
	machine::State state;
	machine::Loader loader;
	if (int rc = read_machine(self.name, args, state, loader))
		return rc;
	VerifyRun run;
	if (!read_input(path, run.file))
		return EXIT_BAD_INPUT;
	// Without a loader, the build of the image's own architecture judges it; a given
	// loader's architecture was taken when it was read.
	if (args.value("--loader").empty())
		tools::take_machine_of(run.file);

	// vorn's start-up on that machine, as at boot; its messages are kept apart from the
	// verification's.
	errlog_st.verbose = 1;
	machine::install(state);
	machine::StartUp started = machine::start_up(state, loader);
	std::string why;
	const machine::AddonLists lists =
		EFI_ERROR(started.status) ? machine::AddonLists::kept : machine::take_addon_lists(state, &why);
	if (lists == machine::AddonLists::unknown)
		return cli::fail(EXIT_REFUSED, why);
	if (lists == machine::AddonLists::taken) {
		// The owner's list without the add-on lists, on a fresh machine.
		machine::restart();
		errlog_st.verbose = 1;
		machine::install(state);
		started = machine::start_up(state, loader);
	}
	const std::string start_up_console = fw::console_text();
	const std::string start_up_log = error_log();
	ClearErrors();
	fw::clear_console_log();
	if (EFI_ERROR(started.status)) {
		// Nothing boots: the machine is shut down before any image is read.
		errlog_st.verbose = 0;
		std::fputs(start_up_console.c_str(), stderr);
		const std::string text = "vorn stops the machine at start-up: " + started.stop_reason + ": " +
					 status_text(started.status);
		if (json) {
			nlohmann::ordered_json out;
			out["file"] = report::utf8_text(path);
			out["verdict"] = "refused";
			out["status"] = status_text(started.status);
			out["exit_status"] = EXIT_REFUSED;
			out["reason"] = "start-up-stops-machine";
			out["reason_text"] = report::utf8_text(text);
			out["context"] = context_name(context);
			out["machine"] = {{"source", state.source}, {"path", report::utf8_text(state.source_path)}};
			out["loader"] = {{"source", report::utf8_text(loader.source)}};
			cli::print_json(out);
		} else {
			std::printf("%s\n", text.c_str());
		}
		return EXIT_REFUSED;
	}
	const bool secure = secure_mode();

	// The owner's key-state variables the machine held and start-up deleted as malformed
	// (wrong attributes, a list it cannot walk): a refusal names them, since the keys in
	// them are then not in force.
	std::vector<std::string> discarded;
	for (const mok_state_variable &v : mok_state{}.mok_state_variables) {
		if (!v.name)
			break;
		const std::u16string name(v.name);
		if (machine::find(state, name, *v.vendor_guid) && !fw::find_variable(name, *v.vendor_guid))
			discarded.push_back(fw::utf8(name));
	}

	// The lists in force after start-up, for finding what decided (--json).
	auto variable = [](const std::u16string &name, const EFI_GUID &guid) {
		const fw::Variable *v = fw::find_variable(name, guid);
		return v ? v->data : std::vector<uint8_t>{};
	};
	run.lists.db = variable(u"db", EFI_SECURE_BOOT_DB_GUID);
	run.lists.dbx = variable(u"dbx", EFI_SECURE_BOOT_DB_GUID);
	run.lists.mokx = imported(u"MokListX");
	run.lists.mok = imported(u"MokList");
	run.lists.vendor_cert = loader.vendor_cert;
	run.lists.vendor_dbx = loader.vendor_dbx;

	// With verbose output the loader prints its error log before it clears it on a
	// rejection; those lines are picked out of the console below.
	UINT8 sha256[SHA256_DIGEST_SIZE] = {}, sha1[SHA1_DIGEST_SIZE] = {};
	tail_digests tail{};
	bool readable = false;
	EFI_STATUS status;
	{
		Image image;
		image.file = run.file;
		status = read_header(image.data(), image.size(), &image.context);
		if (!EFI_ERROR(status)) {
			readable = true;
			// The digests as the loader computes them, for the report (no lookups).
			image_context hashed = image.context; // generate_hash may fill in the section table
			if (EFI_ERROR(generate_hash(image.data(), image.size(), &hashed, sha256, sha1, &tail)))
				tail.present = FALSE;
			fw::clear_console_log();
			ClearErrors();
			clear_trust_decisions();
			sbat_st.refusal = {};
			status = check_in_context(image, context);
		}
	}
	const std::string console = fw::console_text();
	std::string log;
	{
		std::istringstream lines(console);
		for (std::string line; std::getline(lines, line);)
			if (is_log_line(line))
				log += line + "\n";
		for (char c : error_log())
			if (c != '\r')
				log += c;
	}
	ClearErrors();

	// What vorn's code recorded while it decided, before anything else runs it again.
	report::Outcome outcome;
	outcome.discarded = discarded;
	outcome.status = status;
	outcome.readable = readable;
	outcome.secure = secure;
	outcome.insecure_mode = mok_st.user_insecure_mode != 0;
	outcome.nx_required = image_rules().require_nx;
	outcome.denied_by = trust_st.denied_by;
	outcome.allowed_by = trust_st.allowed_by;
	outcome.sbat = sbat_st.refusal;
	if (readable) {
		// The header as the owner's rules read it, and whether there is a certificate table.
		Image image;
		image.file = run.file;
		outcome.nx_header_refused =
			EFI_ERROR(read_header(image.data(), image.size(), &image.context, image_rules()));
		ClearErrors();
		image_context plain{};
		EFI_IMAGE_DATA_DIRECTORY security{};
		outcome.signed_image = !EFI_ERROR(read_header(image.data(), image.size(), &plain)) &&
				       load_security_directory(plain, image.file.data(), image.file.size(), &security) &&
				       security.Size != 0;
	}

	// The deciding certificate's names: the entry of the deciding list that alone gives
	// the verdict, tried one at a time; the vendor certificate is its own.
	Decision decision;
	const trust_decision &decided = status == EFI_SUCCESS ? outcome.allowed_by : outcome.denied_by;
	if (readable && decided.list && decided.match == MATCH_CERT) {
		const std::string list = report::list_name(decided);
		struct Member {
			const char *list;
			std::vector<uint8_t> Lists::*member;
		};
		const Member members[] = {{"db", &Lists::db},
					  {"MokListRT", &Lists::mok},
					  {"dbx", &Lists::dbx},
					  {"MokListX", &Lists::mokx},
					  {"vendor dbx", &Lists::vendor_dbx}};
		if (list == "vendor certificate") {
			certificate_names(run.lists.vendor_cert.data(), run.lists.vendor_cert.size(), decision.subject,
					  decision.issuer);
		}
		for (const Member &m : members)
			if (list == m.list)
				find_certificate(run, m.member, status == EFI_SUCCESS, decision);
		outcome.subject = decision.subject;
	}
	const report::Reason reason = report::explain(outcome);

	errlog_st.verbose = 0;
	cleanup_sbat_var(&sbat_st.sbat_var);
	mok_st.vendor_deauthorized_null = nullptr;
	mok_st.vendor_deauthorized_null_size = 0;
	mok_st.vendor_null = nullptr;
	mok_st.vendor_null_size = 0;

	// The owner's rules refuse with EFI_UNSUPPORTED (no NX flag, a writable and
	// executable section), which otherwise means an image vorn cannot load.
	int rc = 0;
	if (!readable)
		rc = EXIT_BAD_INPUT;
	else if (status == EFI_SECURITY_VIOLATION || status == EFI_ACCESS_DENIED || status == EFI_NOT_FOUND ||
		 (status == EFI_UNSUPPORTED && outcome.nx_required))
		rc = EXIT_REFUSED;
	else if (EFI_ERROR(status))
		rc = EXIT_BAD_INPUT;

	if (json) {
		using report::utf8_text;
		nlohmann::ordered_json out;
		out["file"] = utf8_text(path);
		out["verdict"] = status == EFI_SUCCESS ? "allowed" : "refused";
		out["status"] = status_text(status);
		out["exit_status"] = rc;
		out["reason"] = reason.code;
		out["reason_text"] = utf8_text(reason.text);
		out["context"] = context_name(context);
		nlohmann::ordered_json machine_json;
		machine_json["source"] = state.source;
		if (!state.source_path.empty())
			machine_json["path"] = utf8_text(state.source_path);
		machine_json["secure_mode"] = secure;
		out["machine"] = machine_json;
		out["loader"] = {{"source", utf8_text(loader.source)}};
		if (decided.list) {
			nlohmann::ordered_json by;
			by["list"] = report::list_name(decided);
			by["method"] = report::method_name(decided);
			if (!decision.subject.empty()) {
				by["subject"] = utf8_text(decision.subject);
				by["issuer"] = utf8_text(decision.issuer);
			}
			out[status == EFI_SUCCESS ? "allowed_by" : "denied_by"] = by;
		} else if (outcome.allowed_by.list) {
			// Allowed by the lists, refused after them (SBAT, the load).
			out["allowed_by"] = {{"list", report::list_name(outcome.allowed_by)},
					     {"method", report::method_name(outcome.allowed_by)}};
		}
		if (readable) {
			nlohmann::ordered_json digests;
			digests["sha256"] = hex(sha256, 32);
			digests["sha1"] = hex(sha1, 20);
			if (tail.present) {
				digests["sha256_with_trailing_data"] = hex(tail.sha256hash, 32);
				digests["sha1_with_trailing_data"] = hex(tail.sha1hash, 20);
			}
			out["digests"] = digests;
			const bool sbat_refused = outcome.sbat.kind != SBAT_NOT_REFUSED;
			out["sbat"] = status == EFI_SUCCESS ? "passed" : sbat_refused ? "refused" : "not reached";
			if (outcome.sbat.kind == SBAT_REVOKED)
				out["sbat_refusal"] = {{"component", utf8_text(outcome.sbat.component)},
						       {"generation", outcome.sbat.generation},
						       {"required", outcome.sbat.required}};
		}
		nlohmann::ordered_json lines = nlohmann::ordered_json::array();
		std::istringstream in(log);
		for (std::string line; std::getline(in, line);)
			lines.push_back(utf8_text(line));
		out["log"] = lines;
		cli::print_json(out);
	} else {
		std::printf("%s\n", status_text(status).c_str());
		if (rc != 0 || !secure)
			std::printf("%s\n", reason.text.c_str());
		if (verbose_output)
			std::fputs(log.c_str(), stdout);
	}
	if (!readable && !json)
		std::fprintf(stderr, "vorn-tool: %s: not an image the loader accepts: read_header: %s\n", path,
			     status_text(status).c_str());
	if (verbose_output) {
		std::fputs(start_up_console.c_str(), stderr);
		std::fputs(start_up_log.c_str(), stderr);
		std::fputs(console.c_str(), stderr);
	}
	return rc;
}

} // namespace vorn_tool
