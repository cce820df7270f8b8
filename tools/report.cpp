// SPDX-License-Identifier: BSD-2-Clause
// Reasons and safe text for vorn-tool verify's reports (see report.h).

#include "tools/report.h"

#include "host/firmware/firmware.h"

#include <cstdio>

namespace report {

// Turns the recorded Outcome of one image check into a stable code and a sentence. explain() gets
// the verdict from explain_verdict(), whose tests run in a fixed order so the first recorded cause
// wins, and adds the start-up deletions to a refusal. matched() words the deciding list entry for
// allowed and denied verdicts alike. utf8_text() stands apart from the verdict logic and makes raw
// bytes, such as an SBAT component name, printable.
std::string list_name(const trust_decision &d)
{
	return d.list ? fw::utf8(d.list) : std::string();
}

const char *method_name(const trust_decision &d) { return d.match == MATCH_CERT ? "certificate" : "digest"; }

namespace {

// Builds the clause that follows "Allowed: " or "Refused: ", so it begins in lower case and has no
// full stop. An empty subject drops the parentheses.
std::string matched(const trust_decision &d, const std::string &subject)
{
	switch (d.match) {
	case MATCH_SHA256:
		return "the image's SHA-256 digest is in " + list_name(d);
	case MATCH_SHA1:
		return "the image's SHA-1 digest is in " + list_name(d);
	case MATCH_SHA1_UNHASHED:
		return list_name(d) + " holds SHA-1 digests and the image's SHA-1 digest was not computed";
	case MATCH_CERT:
		// The vendor certificate is recognised by its list name, so this text must stay equal to
		// the name the decision carries; otherwise the general wording below is used.
		if (list_name(d) == "vendor certificate")
			return "its signature chains to the vendor certificate built into vorn" +
			       (subject.empty() ? std::string() : " (" + subject + ")");
		return "a certificate of its signature" + (subject.empty() ? std::string() : " (" + subject + ")") +
		       " is in " + list_name(d);
	}
	return "";
}

} // namespace

namespace {

// What start-up threw away, after a refusal's text: the keys in it are not in force.
std::string discarded_text(const Outcome &o)
{
	if (o.discarded.empty())
		return "";
	std::string names;
	// The inner parentheses build a std::string before the separator goes in front. MokList and
	// MokListX give "MokList", "MokListX", each in its own quotes.
	for (const std::string &n : o.discarded)
		names += (names.empty() ? "" : ", ") + ("\"" + n + "\"");
	return "; vorn's start-up deleted " + names + " as malformed (its attributes or contents), so " +
	       (o.discarded.size() == 1 ? "it is" : "they are") + " not in force";
}

// Declared ahead because explain() uses it before its definition further down.
Reason explain_verdict(const Outcome &o);

} // namespace

Reason explain(const Outcome &o)
{
	Reason r = explain_verdict(o);
	// A success needs no hint about lost keys, and for an unreadable file the keys played no part
	// in the answer.
	if (o.status != EFI_SUCCESS && o.readable)
		r.text += discarded_text(o);
	return r;
}

namespace {

Reason explain_verdict(const Outcome &o)
{
	if (!o.readable)
		return {"malformed", "vorn cannot read the file as an image"};
	// With verification off, success says nothing about lists or signatures, so both !secure cases
	// come before allowed_by is looked at.
	if (o.status == EFI_SUCCESS) {
		if (!o.secure && o.insecure_mode)
			return {"insecure-mode", "vorn does not verify on this machine: the owner turned verification off (MokSBState)"};
		if (!o.secure)
			return {"not-verified", "vorn does not verify on this machine: Secure Boot is off or the platform is in setup mode"};
		if (o.allowed_by.list)
			return {o.allowed_by.match == MATCH_CERT ? "allowed-by-certificate" : "allowed-by-digest",
				"Allowed: " + matched(o.allowed_by, o.subject)};
		return {"allowed", "Allowed"};
	}
	// A deny-list match is reported ahead of SBAT and status, since the status alone cannot tell
	// which entry decided.
	if (o.denied_by.list) {
		const char *code = o.denied_by.match == MATCH_CERT            ? "denied-by-certificate"
				   : o.denied_by.match == MATCH_SHA1_UNHASHED ? "denied-sha1-not-computed"
									      : "denied-by-digest";
		return {code, "Refused: " + matched(o.denied_by, o.subject)};
	}
	if (o.sbat.kind == SBAT_REVOKED) {
		char text[200];
		std::snprintf(text, sizeof text,
			      "Refused by SBAT: component %s, generation %u, is revoked; the SbatLevel in force "
			      "requires generation %u",
			      utf8_text(o.sbat.component).c_str(), static_cast<unsigned>(o.sbat.generation),
			      static_cast<unsigned>(o.sbat.required));
		return {"sbat-revoked", text};
	}
	if (o.sbat.kind == SBAT_MISSING)
		return {"sbat-missing", "Refused by SBAT: the image has no .sbat section and a SbatLevel is in force"};
	// Both NX refusals share this status; nx_header_refused separates a missing header flag from a
	// section that cannot be loaded.
	if (o.status == EFI_UNSUPPORTED && o.nx_required) {
		if (o.nx_header_refused)
			return {"nx-required", "Refused: the owner's MokPolicy requires NX-compatible images, and the "
					       "image's DllCharacteristics lack the NX-compatible flag (0x0100)"};
		return {"nx-load-refused", "Refused: the owner's MokPolicy requires NX, and the image has a section "
					   "vorn cannot load without write-and-execute pages"};
	}
	if (o.status == EFI_SECURITY_VIOLATION && !o.signed_image)
		return {"no-signature", "Refused: the image is not signed and no allow list holds its digest"};
	if (o.status == EFI_SECURITY_VIOLATION || o.status == EFI_NOT_FOUND || o.status == EFI_ACCESS_DENIED)
		return {"untrusted-signature",
			"Refused: no allow list, machine-owner key or vendor certificate vouches for its signature or digest"};
	// Remaining statuses share the "malformed" code with an unreadable file; only the text
	// differs.
	return {"malformed", "vorn cannot check the image"};
}

} // namespace

std::string utf8_text(const std::string &bytes)
{
	std::string out;
	size_t i = 0;
	// Takes an unsigned char so that a high byte prints as two hex digits, without sign extension.
	auto escape = [&](unsigned char c) {
		char b[8];
		std::snprintf(b, sizeof b, "\\x%02X", c);
		out += b;
	};
	while (i < bytes.size()) {
		auto c = static_cast<unsigned char>(bytes[i]);
		// The lead byte gives the number of continuation bytes; 4 marks a byte that cannot start a
		// sequence, such as a stray 0x80.
		size_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
		// The second test catches a sequence cut off by the end of the string, before the loop
		// below would read past it.
		if (extra == 4 || bytes.size() - i <= extra) {
			if (extra == 0)
				out += static_cast<char>(c);
			else
				escape(c);
			i++;
			continue;
		}
		uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1Fu) : extra == 2 ? (c & 0x0Fu) : (c & 0x07u);
		bool valid = true;
		for (size_t k = 1; k <= extra; k++) {
			auto cc = static_cast<unsigned char>(bytes[i + k]);
			if ((cc & 0xC0) != 0x80) {
				valid = false;
				break;
			}
			cp = (cp << 6) | (cc & 0x3Fu);
		}
		static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
		// Rejects overlong forms, values above U+10FFFF and surrogates. C0 AF decodes to 0x2F,
		// below the 0x80 a two-byte form needs, so it comes out as \xC0\xAF; C3 A9 decodes to 0xE9
		// and is kept.
		if (valid && (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)))
			valid = false;
		if (!valid) {
			// Just the lead byte is consumed, so the next one is judged afresh: C3 41 becomes \xC3
			// followed by a plain A.
			escape(c);
			i++;
			continue;
		}
		out.append(bytes, i, extra + 1);
		i += extra + 1;
	}
	return out;
}

} // namespace report
