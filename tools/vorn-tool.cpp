// SPDX-License-Identifier: BSD-2-Clause
// vorn-tool: the boot loader's own image code run on the host, for people preparing
// images and trust lists. Each subcommand runs exactly what the loader runs at boot
// (against the firmware stand-in), so its answers are the loader's answers.
//
//   vorn-tool hash FILE      the Authenticode SHA-256 and SHA-1 digests
//   vorn-tool header FILE    the image context, DllCharacteristics and the section table
//   vorn-tool sbat FILE      the image's .sbat records, one CSV line each
//   vorn-tool levels [VORN.EFI]  the SbatLevel texts built into a vorn image
//   (each with --json: the same as one JSON object)
//   vorn-tool verify FILE [--vars STORE | --efivars DIR] [--loader VORN.EFI] [--as CONTEXT] [--db F]...
//                    [--dbx F]... [--mok F]... [--mokx F]... [--vendor-dbx F]...
//                    [--vendor-cert F] [--sbat-level F] [--verbose] [--json]
//                            the loader's verdict on the image on a machine (machine.h)
//                            after the loader's own start-up, in the context --as names
//   vorn-tool request ACTION ...   write, list, cancel or read a key-change request
//   vorn-tool predict [--vars STORE | --efivars DIR] [--loader VORN.EFI] [--esp DIR]
//                    [--eventlog FILE] [--write-log FILE] [--pcrs LIST] [--bank NAME]
//                    [--pcr-values FILE] [--kernel FILE] [the list options] [--json]
//                            the events vorn measures on the machine's next boot and,
//                            with the firmware's log, PCRs 4, 7 and 14 (eventlog.h)
//
// Exit status, the same for every subcommand: 0 success; 1 refused (or, for sbat, no
// .sbat section); 2 usage; 3 an input file that cannot be read or is malformed.
//
// This file holds the subcommand table (each subcommand's options, read by the parser
// both tools share, cli.h) and the entry; each subcommand has its own file (hash.cpp,
// header.cpp, sbat.cpp, verify.cpp, predict.cpp), command.h what they share, cli-output.h
// how they report, machine.h the machine verify asks and report.h its reasons.

#include "tools/cli.h"
#include "tools/command.h"
#include "tools/machine-options.h"

#include "host/firmware/firmware.h"
#include "lib/errlog.h"
#include "base/build_config.h"
#include "tools/versions.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace vorn_tool;

namespace {

int usage(FILE *out);

using cli::Value;
// Defined once and copied into the option lists below, so the flag is spelt and parsed alike
// wherever it is accepted; make-addon is the one entry that leaves it out. It must stand above the
// table that copies it.
const cli::Option json_option{"--json"};
// Text printed near the end of both help screens, just before the exit statuses, so the general
// screen and a subcommand's own cannot drift apart.
const char *const options_text = cli::conventions_text;

// The inner braces of an entry fill its cli::Command part (name, arguments, summary, options and,
// for request, the accepted actions); the help details and the handler follow. A new entry is
// picked up by dispatch, help and completion with no change to main. Table order is the order of
// the usage list, and lookup stops at the first equal name, so names must differ. The arguments
// text is written by hand beside the option list: a changed option or action word has to be
// changed in both. Summaries carry no final full stop and details end in a newline, because the
// help formats rely on that.
const Subcommand subcommands[] = {
	{{"hash", "FILE [--json]",
	 "print the Authenticode SHA-256 and SHA-1 digests",
	  {json_option}},
	 "Prints \"sha256 HEX\" and \"sha1 HEX\": the loader's digests of the image. For an unsigned\n"
	 "image with data after its last section, also \"sha256-with-trailing-data HEX\" and\n"
	 "\"sha1-with-trailing-data HEX\": the firmware's digests, which take in that data; the\n"
	 "loader honours entries made with either.\n"
	 "--json prints the same as one JSON object.\n",
	 cmd_hash},
	{{"header", "FILE [--json]",
	 "print the image context, DllCharacteristics and the section table",
	  {json_option}},
	 "DllCharacteristics is shown with its flags named and what the owner's NX rule\n"
	 "(MokPolicy) makes of it. Long section names (\"/4\" in the header) are shown resolved\n"
	 "from the string table.\n"
	 "--json prints the same as one JSON object.\n",
	 cmd_header},
	{{"sbat", "FILE [--json]",
	 "print the .sbat records as CSV",
	  {json_option}},
	 "Prints each record of the image's .sbat section as one line of six fields, or the\n"
	 "loader's refusal of the section.\n"
	 "--json prints the same as one JSON object.\n",
	 cmd_sbat},
	{{"levels", "[VORN.EFI] [--json]",
	 "print the SbatLevel texts built into a vorn image",
	  {json_option}},
	 "Prints the two levels of the image's .sbatlevel section, each after a comment line:\n"
	 "the automatic one, which start-up writes unless a newer level is stored, and the latest\n"
	 "one, which SbatPolicy can ask for. Without VORN.EFI, this tool's own build's levels.\n"
	 "--json prints the same as one JSON object.\n",
	 cmd_levels},
	{{"verify",
	 "FILE [--vars STORE | --efivars DIR] [--loader VORN.EFI] [--addon F] [--as CONTEXT] [--db F] [--dbx F] [--mok F] [--mokx F] [--vendor-dbx F] "
	 "[--vendor-cert F] [--sbat-level F] [--verbose] [--json]",
	 "the loader's verdict on a machine, after its own start-up",
	  with_machine_options({{"--as", Value::word, false, 0, nullptr, "second-stage|protocol|add-on|keywarden"},
				{"--verbose"},
				json_option})},
	 "The machine's variables come from an OVMF variable store (--vars), a running system's\n"
	 "efivarfs directory (--efivars; each runtime mirror stands for the boot-time variable\n"
	 "it mirrors, by its meaning: MokListTrustedRT inverted, the key lists without the\n"
	 "placeholder and the lists the loader put in front, a split MokListRT joined), or\n"
	 "nothing (Secure Boot on). The files of --db, --dbx,\n"
	 "--mok and --mokx are EFI signature lists (as sbsiglist or efisiglist make them) that\n"
	 "replace \"db\", \"dbx\", \"MokList\" and \"MokListX\"; --vendor-dbx and --vendor-cert (DER)\n"
	 "stand for the deny list and certificate built into the loader; --sbat-level gives the\n"
	 "stored SbatLevel text. An option given twice joins its files in order. --loader takes\n"
	 "the vendor certificate, vendor deny list, built-in levels and .sbat of a built vorn\n"
	 "image (signed or not) instead of this tool's own build's. --addon puts a file beside\n"
	 "vorn on the boot volume under its own name (revocations.efi, vorn_certificate.efi).\n"
	 "The loader's start-up runs on that machine (the built-in SbatLevel, the key-state\n"
	 "import with MokPolicy, MokDBState, MokSBState, the Secure Boot state), then the image\n"
	 "is checked as --as says: second-stage (default), protocol (what a second stage asks\n"
	 "through the loader's protocol), add-on or keywarden.\n"
	 "Prints the verdict as the status text (\"Success\", \"Security Policy Violation\", ...),\n"
	 "then after a refusal one line naming what decided it; --verbose adds the loader's error\n"
	 "log, and its debug output on standard error. --json prints instead one JSON object\n"
	 "(valid UTF-8): file, verdict, status, exit_status, reason (a stable code), reason_text,\n"
	 "context, machine, loader, allowed_by or denied_by (list, method \"certificate\" or\n"
	 "\"digest\", a certificate's subject and issuer), digests, sbat, sbat_refusal, log.\n",
	 cmd_verify},
	{{"predict",
	 "[--vars STORE | --efivars DIR] [--loader VORN.EFI] [--esp DIR] [--eventlog FILE] [--write-log FILE] "
	 "[--pcrs LIST] [--bank NAME] [--pcr-values FILE] [--kernel FILE] [--apply-pending] "
	 "[--addon F] [--db F] [--dbx F] [--mok F] [--mokx F] [--vendor-dbx F] [--vendor-cert F] [--sbat-level F] "
	 "[--verbose] [--json]",
	 "the events vorn measures on the next boot, and PCRs 4, 7 and 14",
	  with_machine_options({{"--esp", Value::directory},
				{"--eventlog", Value::file},
				{"--write-log", Value::file},
				{"--pcrs", Value::text},
				{"--bank", Value::word, true, 0, nullptr, "sha1|sha256|sha384|sha512|sm3_256"},
				{"--pcr-values", Value::file},
				{"--kernel", Value::file},
				{"--verbose"},
				json_option,
				{"--apply-pending"}})},
	 "The machine is given as verify takes it. --esp names vorn's directory on the boot\n"
	 "volume: its files (the second stage grubx64.efi, the add-ons) lie beside vorn as the\n"
	 "firmware finds them; KeyWarden (kwx64.efi) is never run. vorn's start-up and the\n"
	 "start of its second stage (read, verify, measure, load) run on that machine with a\n"
	 "TPM 2.0 recording, and the events vorn measures are printed in order: PCR, event\n"
	 "type, the event in words, a digest per bank.\n"
	 "--eventlog takes the firmware's event log of a boot of the machine (the TCG crypto-\n"
	 "agile log, as /sys/kernel/security/tpm0/binary_bios_measurements shows it or a second\n"
	 "stage reads it through GetEventLog): its events up to the firmware's event for vorn\n"
	 "are replayed as they are, that event recomputed from --loader (an update of vorn is\n"
	 "predicted too), then vorn's predicted events in place of the log's own; printed are\n"
	 "the values of PCRs 4, 7 and 14 when the second stage starts, in every bank of the log.\n"
	 "Events after that (the second stage's, the kernel's) are not predicted. The firmware's\n"
	 "own PCR 7 events are rebuilt from the machine: the Secure Boot variables it measured,\n"
	 "with their values there, and the db entry that verifies vorn's signature.\n"
	 "The boot entry the firmware starts next (BootNext, else BootOrder's first active boot\n"
	 "entry) gives vorn its load options, which may name another second stage.\n"
	 "--pcrs (among 4,7,14) and --bank (sha1, sha256, ...) choose what is given; --pcr-values\n"
	 "writes those values in the binary form tpm2_policypcr -f reads, bank by bank.\n"
	 "--kernel has the second stage check that kernel through vorn_lock (as verify --as\n"
	 "protocol judges it): its events are added, for the values the initramfs sees.\n"
	 "--apply-pending predicts the boot after the pending key-change request (vorn-tool\n"
	 "request) is confirmed at the console: KeyWarden's own checks and writes are run on the\n"
	 "machine first; a request KeyWarden would refuse, or none, exits 1.\n"
	 "--write-log writes that predicted log in the same format (tpm2_eventlog reads it).\n"
	 "--json prints one JSON object instead: predicted, machine, loader, second_stage,\n"
	 "events (pcr, type, digests, event, data), eventlog, pcrs, notes. Where the boot\n"
	 "depends on what the tool cannot know (a pending key-change request without\n"
	 "--apply-pending, a refused second\n"
	 "stage, a start-up that stops the machine, a firmware event it cannot rebuild, a boot\n"
	 "entry it cannot use) it says so and exits 1 without a\n"
	 "prediction; a log that is not a TCG log, or whose firmware part cannot be told from\n"
	 "vorn's, exits 3.\n",
	 cmd_predict},
	{{"request",
	 "import|delete|revoke|sb-state|db-state|password|list|cancel|result [CERT...] [--hash IMAGE]... "
	 "[on|off|use|ignore] [--undo] [--clear] [--password-file F] [--new-password-file F] [--iterations N] "
	 "[--vars STORE | --efivars DIR] [--json]",
	 "write, list, cancel or read the outcome of a key-change request for KeyWarden",
	  {{"--hash", Value::file, true},
	   {"--password-file", Value::file},
	   {"--new-password-file", Value::file},
	   {"--iterations", Value::text},
	   {"--vars", Value::file},
	   {"--efivars", Value::directory},
	   {"--undo"},
	   {"--clear"},
	   json_option},
	  "import|delete|revoke|sb-state|db-state|password|list|cancel|result"},
	 "A key-change request is confirmed at the next boot by KeyWarden, at the console, with\n"
	 "its password. import CERT... / --hash IMAGE enrols certificates (DER or PEM) and image\n"
	 "digests (as vorn computes them) in MokList; delete removes them from it; revoke adds\n"
	 "them to MokListX (--undo: removes them from it). sb-state off|on switches image\n"
	 "verification off or on (MokSBState); db-state ignore|use stops or restarts the trust in\n"
	 "the firmware's db (MokDBState). password sets a new KeyWarden password (--clear\n"
	 "removes it), asked for twice or read from --new-password-file. The request's password\n"
	 "is asked for twice without echo, or read from the first line of --password-file; a\n"
	 "further change re-signs what is pending with it. --iterations sets PBKDF2's count\n"
	 "(10000 to 1000000; default 100000). list decodes what is pending and says whether\n"
	 "KeyWarden will refuse it (exit 1); cancel deletes it; result prints the outcome of the\n"
	 "last KeyWarden run (exit 0 for applied, 1 otherwise); with --json, list and result\n"
	 "print one JSON object. The variables are those of\n"
	 "efivarfs (/sys/firmware/efi/efivars), of a copy of it (--efivars DIR) or of an OVMF\n"
	 "variable file (--vars STORE).\n",
	 cmd_request},
	{{"make-addon",
	 "--sbat CSV {--sbat-automatic F --sbat-latest F | --db ESL} -o|--output FILE [--arch x64|aa64]",
	 "write an unsigned trust add-on for the signing service",
	  {{"--sbat", Value::file},
	   {"--sbat-automatic", Value::file},
	   {"--sbat-latest", Value::file},
	   {"--db", Value::file},
	   {"--output", Value::file, false, 'o'},
	   {"--arch", Value::word, false, 0, nullptr, "x64|aa64"}}},
	 "Writes a PE32+ image of data sections only: .sbat (the add-on's own SBAT records, the\n"
	 "file CSV as it is), .sbata and .sbatl (the automatic and latest SbatLevel texts, each\n"
	 "ended by a NUL; installed as revocations.efi beside vorn, a signed add-on raises the\n"
	 "stored level), and .db (one signature list; installed as vorn_certificate.efi, its\n"
	 "entries are trusted as the vendor certificate is). The image is read back with vorn's\n"
	 "own header and SBAT checks before it is written; FILE - is standard output. Sign it\n"
	 "(sbsign) with a key the machines trust: vorn takes only a verified add-on.\n",
	 cmd_make_addon},
	{{"status",
	 "[--efivars DIR | --vars STORE] [--json]",
	 "show what matters to vorn on the running machine",
	  {{"--efivars", Value::directory}, {"--vars", Value::file}, json_option}},
	 "Reads the efivarfs directory DIR (/sys/firmware/efi/efivars by default): which vorn\n"
	 "booted the machine (VornVersion: version, commit, .sbat generation), Secure Boot and\n"
	 "setup mode, whether the owner turned verification off (MokSBStateRT), the decoded\n"
	 "MokListRT and MokListXRT (split mirrors joined), SbatLevelRT, and the key-change\n"
	 "requests waiting for KeyWarden. A file whose name is no efivarfs name or no UTF-8 is\n"
	 "skipped with a warning. From an OVMF variable file STORE: the stored MokSBState,\n"
	 "MokDBState, MokList, MokListX and SbatLevel instead, Secure Boot as the firmware\n"
	 "derives it. --json prints one JSON object.\n",
	 cmd_status},
};

} // namespace

// Defined outside the unnamed namespace, so other source files can call it with the Subcommand
// they were given. The return value is meant to be passed on as the exit status: 0 after printing
// help, otherwise whatever cli::usage_error returns.
int vorn_tool::subcommand_usage(const Subcommand &s, FILE *out)
{
	// The stream serves as a switch, not as a destination: stdout means help was asked for, and
	// any other stream means the operands were wrong. In that second case the long help is not
	// printed, just the short error.
	if (out != stdout)
		return cli::usage_error("missing or extra operands");
	// The full stop after the summary comes from this format, as does the blank line after the
	// details, which already end in a newline. For hash the output opens with "usage: vorn-tool
	// hash FILE [--json]", then "print the Authenticode SHA-256 and SHA-1 digests." between blank
	// lines, then the details.
	std::printf("usage: vorn-tool %s %s\n\n%s.\n\n%s\n%s%s", s.name, s.arguments, s.summary, s.details,
		    options_text, exit_status_text);
	return 0;
}

namespace {

// The tool-wide counterpart of subcommand_usage, with the same use of the stream: main passes
// stderr when no command was given and stdout when help was requested.
int usage(FILE *out)
{
	// Running the tool bare is an error with a short message, so a script that lost its arguments
	// does not get the help text and a success status.
	if (out != stdout)
		return cli::usage_error("give a command");
	std::printf("usage: vorn-tool COMMAND ARGUMENTS\n       vorn-tool COMMAND --help\n"
		    "       vorn-tool --version | --completion bash\n\n");
	// Two lines per subcommand: name with arguments, then the indented summary, here without a
	// full stop. The arguments are printed unwrapped, so verify and predict give long lines.
	for (const Subcommand &s : subcommands)
		std::printf("  vorn-tool %s %s\n      %s\n", s.name, s.arguments, s.summary);
	std::printf("\n%s%s", options_text, exit_status_text);
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	// The cli code is shared between tools and has to be told which one is running. This comes
	// before the first return that can report a usage error.
	cli::set_program("vorn-tool", "COMMAND ARGUMENTS");
	// Must precede the read of argv[1]: with no arguments that pointer is null, and building a
	// std::string from null is undefined.
	if (argc < 2)
		return usage(stderr);
	std::string first = argv[1];
	if (first == "-h" || first == "--help")
		return usage(stdout);
	// These fixed words are tested before the table is searched, so a subcommand given one of
	// these names could never be reached.
	if (first == "--version" || first == "-V") {
		std::printf("vorn-tool %s\n", VORN_VERSION_STRING);
		// Adds two lines after the tool's own version, because the OpenSSL in the boot image and
		// the libcrypto this process loaded may differ.
		tools::print_openssl_versions();
		return 0;
	}
	if (first == "--completion") {
		// The count is tested first, so argv[2] is compared only when it exists: "--completion"
		// alone has argc 2 and stops at the first test. A word after "bash" makes argc 4 and is
		// refused too.
		if (argc != 3 || argv[2] != std::string("bash"))
			return cli::usage_error("--completion takes bash");
		// The generator takes plain cli::Command pointers, so each entry is passed as its base
		// part. The pointers refer to the static table, and nothing is copied.
		std::vector<const cli::Command *> commands;
		for (const Subcommand &s : subcommands)
			commands.push_back(&s);
		// fputs writes the script as it is, so a percent sign in it is not read as a format. The
		// temporary string lives until the call ends, which keeps c_str() valid.
		std::fputs(cli::bash_completion("vorn-tool", commands).c_str(), stdout);
		return 0;
	}
	if (first == "help") {
		// argc is at least 2 here, so past this test argv[2] exists for the lookup below.
		if (argc == 2)
			return usage(stdout);
		// "help verify" prints the same text as "verify --help", but without going through the
		// parser.
		for (const Subcommand &s : subcommands)
			if (argv[2] == std::string(s.name))
				return subcommand_usage(s, stdout);
		return cli::usage_error(std::string("unknown command '") + argv[2] + "'");
	}

	for (const Subcommand &s : subcommands) {
		// Compares contents, since first is a std::string; the whole name must match, so
		// abbreviations are not accepted.
		if (first != s.name)
			continue;
		Arguments args;
		// Skips the program name and the subcommand. For "vorn-tool hash --json a.efi" argc is 4,
		// so the parser gets 2 words starting at "--json". A nonzero result is already the exit
		// status.
		if (int rc = cli::parse(s, argc - 2, argv + 2, args))
			return rc;
		// Tested before the handler runs, so --help works without the operands the handler would
		// need.
		if (args.help)
			return subcommand_usage(s, stdout);
		// The image code runs against a fresh stand-in machine, as in the unit tests.
		fw::reset();
		// Has to follow the reset, since the handle and system table passed on belong to the fresh
		// machine, and to precede the handler, whose image code works through them.
		InitializeLib(fw::image_handle(), fw::system_table());
		// The handler also receives its own table entry, which it can pass to subcommand_usage
		// when the operands do not fit.
		int rc = s.run(s, args);
		// Waits until the handler is done, because verify --verbose prints the logged errors. The
		// status is kept in rc so that this can happen before returning.
		ClearErrors();
		return rc;
	}
	// Options placed before the subcommand end here as well: "vorn-tool --json hash a.efi" reports
	// unknown command '--json'.
	return cli::usage_error("unknown command '" + first + "'");
}
