// SPDX-License-Identifier: BSD-2-Clause
// What vorn-tool verify says about a verdict: one plain line naming what decided it and
// a stable code for scripts, both taken from what vorn's own code recorded while it
// decided (statuses, the lists and matches of trust_st, the SBAT refusal of sbat_st,
// the owner's rules), and text made safe for JSON.
#pragma once

#include "base/efi.h"
#include "sbat/sbat.h"
#include "vorn/trust.h"

#include <string>
#include <vector>

namespace report {

// What one check left behind.
struct Outcome {
	EFI_STATUS status = EFI_SUCCESS;
	bool readable = false;        // read_header took the file
	bool secure = true;           // vorn verifies on this machine
	bool insecure_mode = false;   // because the owner turned it off (MokSBState)
	bool nx_required = false;     // the owner's MokPolicy asks for NX-compatible images
	bool nx_header_refused = false; // read_header under the owner's rules refuses it
	bool signed_image = false;    // it has a certificate table
	trust_decision denied_by{}, allowed_by{};
	sbat_refusal sbat{};
	std::string subject; // of the deciding certificate, when one was found
	// The owner's key-state variables start-up deleted as malformed ("MokList", ...).
	std::vector<std::string> discarded;
};

struct Reason {
	// Stable codes: allowed-by-digest, allowed-by-certificate, not-verified,
	// insecure-mode, denied-by-digest, denied-by-certificate, denied-sha1-not-computed,
	// sbat-revoked, sbat-missing, nx-required, nx-load-refused, no-signature,
	// untrusted-signature, malformed (and, from verify itself when start-up would stop
	// the machine, start-up-stops-machine).
	std::string code;
	std::string text; // one line, without its line feed
};

Reason explain(const Outcome &o);

// A list name as reports show it.
std::string list_name(const trust_decision &d);
// "digest" or "certificate" (SHA-1 entries an image cannot be checked against count as
// digests).
const char *method_name(const trust_decision &d);

// `bytes` as valid UTF-8: every valid sequence kept, every other byte written as the
// four characters \xNN.
std::string utf8_text(const std::string &bytes);

} // namespace report
