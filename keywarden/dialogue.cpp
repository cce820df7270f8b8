// SPDX-License-Identifier: BSD-2-Clause
// KeyWarden's console dialogue: the countdown before the first key, what a request
// would change, yes/no questions and passwords, which are never echoed.

#include "keywarden/keywarden.h"

#include "crypto/sha.h"
#include "crypto/x509.h"
#include "lib/console.h"
#include "lib/errlog.h"
#include "base/safe_math.h"
#include "base/siglist.h"

#include <cstring>

namespace {

// Shows a key request as readable text and collects the answers from the keyboard. show_request
// walks the request's slots: list slots go entry by entry through show_entry, which prints a
// certificate's details or a digest in hex, and switch slots become one sentence chosen by their
// first byte. The readers loop on console_get_keystroke until a deciding key arrives. A console
// error there counts as no, cancelled or no number, so a dead keyboard cannot pass for consent.
bool is_escape(const EFI_INPUT_KEY &k) { return k.ScanCode == SCAN_ESC || k.UnicodeChar == 0x1b; }
bool is_enter(const EFI_INPUT_KEY &k) { return k.UnicodeChar == CHAR_CARRIAGE_RETURN || k.UnicodeChar == CHAR_LINEFEED; }

// "AB:CD:..." of `n` bytes into `out` (3 characters a byte).
void hex_text(const UINT8 *p, size_t n, CHAR16 *out)
{
	static const char16_t digits[] = u"0123456789ABCDEF";
	// Each byte fills three units, and the last byte has the terminator where the others have a
	// colon: 0A FF becomes "0A:FF" plus a zero, six units. The buffer therefore needs 3 * n units,
	// or one when n is 0.
	for (size_t i = 0; i < n; i++) {
		out[3 * i] = digits[p[i] >> 4];
		out[3 * i + 1] = digits[p[i] & 15];
		out[3 * i + 2] = i + 1 < n ? u':' : 0;
	}
	if (n == 0)
		out[0] = 0;
}

bool sha256(const UINT8 *data, size_t size, UINT8 (&digest)[32])
{
	UINT8 ctx[112] __attribute__((aligned(8)));
	// The size check must come first: a library context larger than the stack buffer then gives
	// false before Sha256Init writes to it.
	return Sha256GetContextSize() <= sizeof(ctx) && Sha256Init(ctx) && Sha256Update(ctx, data, size) &&
	       Sha256Final(ctx, digest);
}

struct show_ctx {
	unsigned shown;
};

// Callback for for_each_request_entry. An entry of a type other than X.509 is printed as a digest,
// cut to 32 bytes so that its hex fits the text buffer.
void show_entry(void *ctx, const EFI_GUID &type, const UINT8 *data, size_t size, const EFI_GUID &)
{
	static_cast<show_ctx *>(ctx)->shown++;
	if (std::memcmp(&type, &EFI_CERT_X509_GUID, sizeof(type)) == 0) {
		console_print(W(u"  Certificate\n"));
		show_certificate(data, size, W(u"    "));
		return;
	}
	CHAR16 text[32 * 3 + 1];
	hex_text(data, size < 32 ? size : 32, text);
	console_print(W(u"  SHA-256 digest %s\n"), text);
}

// An absent slot prints nothing, not even its title, so the screen names only what the request
// touches.
void show_lists(const CHAR16 *title, const request_blob &b)
{
	if (!b.present)
		return;
	console_print(W(u"%s\n"), title);
	show_ctx ctx = {0};
	for_each_request_entry(b.data, b.size, show_entry, &ctx);
}

void show_switch(const request_blob &b, const CHAR16 *if_one, const CHAR16 *if_zero)
{
	// The first byte is read without a size check, so a present switch slot must hold at least one
	// byte.
	if (b.present)
		console_print(W(u"%s\n"), b.data[0] ? if_one : if_zero);
}

} // namespace

void show_certificate(const UINT8 *der, size_t size, const CHAR16 *indent)
{
	x509_description d;
	if (!describe_x509(der, size, &d)) {
		console_print(W(u"%s(a certificate that does not parse)\n"), indent);
		return;
	}
	UINT8 fp[32];
	// Two lines of 16 bytes, so that the fingerprint fits an 80-column console; the
	// first ends in the separator, as the whole value reads.
	CHAR16 first[16 * 3 + 1] = {}, second[16 * 3 + 1] = {};
	if (sha256(der, size, fp)) {
		hex_text(fp, 16, first);
		// hex_text ended the first half with its zero at index 47; the colon replaces that zero
		// and a new terminator goes to index 48. If hashing fails, both halves stay empty strings
		// and the other details are still shown.
		first[16 * 3 - 1] = u':';
		first[16 * 3] = 0;
		hex_text(fp + 16, 16, second);
	}
	console_print(W(u"%sSubject: %a\n"), indent, d.subject);
	console_print(W(u"%sIssuer:  %a\n"), indent, d.issuer);
	console_print(W(u"%sValid:   %a to %a\n"), indent, d.not_before, d.not_after);
	console_print(W(u"%sSHA-256 fingerprint:\n%s  %s\n%s  %s\n"), indent, indent, first, indent, second);
}

void show_request(const key_request &request)
{
	const request_input &in = request.in;
	clear_screen();
	console_print(W(u"KeyWarden: the pending key change would\n"));
	show_lists(W(u"Enrol in MokList (trust):"), in.slots[REQ_MOK_NEW]);
	show_lists(W(u"Remove from MokList:"), in.slots[REQ_MOK_DEL]);
	show_lists(W(u"Add to MokListX (revoke):"), in.slots[REQ_MOKX_NEW]);
	show_lists(W(u"Remove from MokListX:"), in.slots[REQ_MOKX_DEL]);
	show_switch(in.slots[REQ_MOK_SB], W(u"Switch image verification OFF (MokSBState)"),
		    W(u"Switch image verification ON (MokSBState)"));
	show_switch(in.slots[REQ_MOK_DB], W(u"Stop trusting the firmware's db (MokDBState)"),
		    W(u"Trust the firmware's db again (MokDBState)"));
	show_switch(in.slots[REQ_MOK_TRUSTED_NEW], W(u"Trust MokList for more than images (MokListTrusted)"),
		    W(u"Trust MokList for images only (MokListTrusted)"));
	const request_blob &pw = in.slots[REQ_MOK_PW];
	if (pw.present) {
		request_password_record r;
		// The record's fields are read only once load_record has succeeded. An iteration count of
		// 0 is the mark for clearing the password; a record that does not load is shown as a new
		// password.
		bool clear = vorn::load_record(pw.data, pw.size, 0, &r) && r.iterations == 0;
		console_print(clear ? W(u"Clear the KeyWarden password\n") : W(u"Set a new KeyWarden password\n"));
	}
}

bool wait_first_key(const CHAR16 *message)
{
	INT32 left = console_countdown(W(u"KeyWarden"), message, KEYWARDEN_COUNTDOWN);
	clear_screen();
	// Zero or less left on the countdown means that no key came, which the callers treat as a
	// timeout.
	return left > 0;
}

bool ask_yes_no(const CHAR16 *question)
{
	console_print(W(u"%s [y/N] "), question);
	for (;;) {
		EFI_INPUT_KEY k;
		if (EFI_ERROR(console_get_keystroke(&k))) {
			console_print(W(u"\n"));
			return false;
		}
		if (k.UnicodeChar == u'y' || k.UnicodeChar == u'Y') {
			console_print(W(u"yes\n"));
			return true;
		}
		// Enter counts as no, matching the capital N in the prompt. Other keys are ignored and the
		// loop waits on.
		if (k.UnicodeChar == u'n' || k.UnicodeChar == u'N' || is_enter(k) || is_escape(k)) {
			console_print(W(u"no\n"));
			return false;
		}
	}
}

password_read read_password(const CHAR16 *prompt, UINT8 *out, size_t out_size, size_t *out_len)
{
	console_print(W(u"%s"), prompt);
	size_t len = 0;
	bool too_long = false;
	for (;;) {
		EFI_INPUT_KEY k;
		if (EFI_ERROR(console_get_keystroke(&k)) || is_escape(k)) {
			console_print(W(u"\n"));
			// A cancelled read leaves no typed bytes behind in the caller's buffer; after the
			// other outcomes the caller has to wipe it.
			SetMem(out, out_size, 0);
			return password_read::cancelled;
		}
		if (is_enter(k))
			break;
		if (k.UnicodeChar == CHAR_BACKSPACE) {
			// Drops the last character whole (its UTF-8 continuation bytes too).
			while (len > 0 && (out[len - 1] & 0xc0) == 0x80)
				len--;
			if (len > 0)
				len--;
			continue;
		}
		CHAR16 c = k.UnicodeChar;
		// Drops control characters and keys that carry only a scan code, whose UnicodeChar is 0.
		// Escape, Enter and Backspace also lie below 0x20, so they have to be handled before this
		// test.
		if (c < 0x20)
			continue;
		// UTF-8, as the running system hashes the password.
		UINT8 enc[3];
		size_t n = 0;
		// One to three bytes per UTF-16 unit: U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC.
		if (c < 0x80) {
			enc[n++] = static_cast<UINT8>(c);
		} else if (c < 0x800) {
			enc[n++] = static_cast<UINT8>(0xc0 | (c >> 6));
			enc[n++] = static_cast<UINT8>(0x80 | (c & 0x3f));
		} else {
			enc[n++] = static_cast<UINT8>(0xe0 | (c >> 12));
			enc[n++] = static_cast<UINT8>(0x80 | ((c >> 6) & 0x3f));
			enc[n++] = static_cast<UINT8>(0x80 | (c & 0x3f));
		}
		if (len + n > out_size) {
			// The character is dropped but the flag stays set, even after Backspace, so a cut-off
			// password is never returned as ok.
			too_long = true;
			continue;
		}
		std::memcpy(out + len, enc, n);
		len += n;
	}
	console_print(W(u"\n"));
	*out_len = len;
	// An empty password shares the too_long result, so callers see ok only with at least one byte.
	if (too_long || len == 0)
		return password_read::too_long;
	return password_read::ok;
}

INT64 read_number(const CHAR16 *prompt)
{
	console_print(W(u"%s"), prompt);
	INT64 value = -1;
	for (;;) {
		EFI_INPUT_KEY k;
		if (EFI_ERROR(console_get_keystroke(&k)) || is_escape(k)) {
			console_print(W(u"\n"));
			return -1;
		}
		if (is_enter(k))
			break;
		if (k.UnicodeChar >= u'0' && k.UnicodeChar <= u'9') {
			INT64 digit = k.UnicodeChar - u'0';
			// -1 stands for "no digit yet", so the first digit replaces it: 1 then 2 gives 1, then
			// 12. The cap at 9999 keeps a long run of digits from overflowing. Enter without a
			// digit returns -1, the same as Escape.
			value = value < 0 ? digit : value * 10 + digit;
			if (value > 9999)
				value = 9999;
			console_print(W(u"%c"), k.UnicodeChar);
		}
	}
	console_print(W(u"\n"));
	return value;
}
