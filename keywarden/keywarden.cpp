// SPDX-License-Identifier: BSD-2-Clause
// KeyWarden's request path: read the request, check it, show it, confirm it with the
// person at the console and its password, write the new key state, clean up, reset.

#include "keywarden/keywarden.h"

#include "lib/console.h"
#include "lib/errlog.h"
#include "lib/variables.h"
#include "mok/mok.h"
#include "base/vorn_lock.h"

#include <cstring>

namespace {

// Carries a pending key request from its variables to the stored key state.
// run_request_or_enrolment reads and parses the request, shows it, asks for a yes and the
// password, computes the change with apply_pending and writes it; with no request at all it hands
// over to offer_enrolment. Each way out short of success goes through refuse, which deletes the
// request so that it is not asked for again at the next boot. The helpers that read and write
// variables work under VORN_LOCK_GUID, and the enrolment path uses several of them too.
constexpr UINT32 KEY_STATE_ATTRIBUTES = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// One index covers both tables: 0 to REQ_SLOTS - 1 are the request's slots, and REQ_SLOTS itself
// is the first authentication name. Loops up to REQ_VARIABLES thus visit them all.
const CHAR16 *variable_name(unsigned i)
{
	return W(i < REQ_SLOTS ? request_slots[i].name : request_auth_names[i - REQ_SLOTS]);
}

// A state byte of the store: -1 when absent, the byte when it is exactly one byte.
int read_state_byte(const char16_t *name)
{
	vorn::pool_ptr<UINT8> data;
	UINTN len = 0;
	EFI_STATUS status = read_key_variable(name, &data, &len);
	// Any failed read counts as absent, not only a missing variable.
	if (EFI_ERROR(status))
		return -1;
	// A value of the wrong length becomes 2, which keeps it apart from absent and from the
	// ordinary 0 and 1.
	return len == 1 ? data.get()[0] : 2;
}

EFI_STATUS read_list(const char16_t *name, vorn::pool_ptr<UINT8> *out, const UINT8 **data, size_t *size)
{
	UINTN len = 0;
	EFI_STATUS status = read_key_variable(name, out, &len);
	*data = nullptr;
	*size = 0;
	// A missing variable and a present but empty one both mean an empty list, which is a valid
	// state. Other errors are passed on, so that a list that could not be read is not mistaken for
	// an empty one.
	if (status == EFI_NOT_FOUND || status == EFI_PROTOCOL_ERROR)
		return EFI_SUCCESS;
	if (EFI_ERROR(status))
		return status;
	*data = out->get();
	*size = len;
	return EFI_SUCCESS;
}

EFI_STATUS write_list(const char16_t *name, const list_change &c)
{
	if (!c.changed)
		return EFI_SUCCESS;
	// Appending sends only the new entries. If the firmware refuses it, control falls through to
	// writing the whole list, so c.whole must be filled in even for an append-only change.
	if (c.append_only && c.appended_size) {
		EFI_STATUS status = set_variable(W(name), VORN_LOCK_GUID, KEY_STATE_ATTRIBUTES | EFI_VARIABLE_APPEND_WRITE,
						 c.appended_size, c.appended.get());
		if (!EFI_ERROR(status))
			return status;
		dprint(u"appending to %s: %r; writing it whole\n", W(name), status);
	}
	// An empty list is stored by deleting the variable, and one that is already gone is as good as
	// deleted.
	if (c.whole_size == 0) {
		EFI_STATUS status = del_variable(W(name), VORN_LOCK_GUID);
		return status == EFI_NOT_FOUND ? EFI_SUCCESS : status;
	}
	return set_variable(W(name), VORN_LOCK_GUID, KEY_STATE_ATTRIBUTES, c.whole_size, c.whole.get());
}

// Writes or removes a one-byte setting; removing one that does not exist counts as success.
EFI_STATUS write_byte(const char16_t *name, const byte_change &c)
{
	if (c.action == byte_change::unchanged)
		return EFI_SUCCESS;
	if (c.action == byte_change::remove) {
		EFI_STATUS status = del_variable(W(name), VORN_LOCK_GUID);
		return status == EFI_NOT_FOUND ? EFI_SUCCESS : status;
	}
	UINT8 value = c.value;
	return set_variable(W(name), VORN_LOCK_GUID, KEY_STATE_ATTRIBUTES, 1, &value);
}

// The request is gone and the outcome is left; the person reads why before the boot
// goes on.
EFI_STATUS refuse(const char *outcome, const char16_t *reason, const char16_t *where)
{
	if (where)
		console_print(W(u"KeyWarden: the key change was not made: %s (%s)\n"), W(reason), W(where));
	else
		console_print(W(u"KeyWarden: the key change was not made: %s\n"), W(reason));
	// The request is deleted before the pause, so switching the machine off while reading does not
	// bring it back. EFI_SUCCESS is returned because a refused request has been dealt with.
	delete_pending_request();
	write_result(outcome, reason);
	console_print(W(u"KeyWarden: the request was deleted; the boot goes on unchanged\n"));
	usleep(3000000);
	return EFI_SUCCESS;
}

// Kept as three values because the caller records a different outcome for a wrong password than
// for Escape.
enum class password_outcome { confirmed, wrong, cancelled };

// Up to KEYWARDEN_TRIES passwords; confirmed at the first that confirms the request,
// cancelled at Escape.
password_outcome confirm_password(const key_request &request)
{
	for (int tries = 0; tries < KEYWARDEN_TRIES; tries++) {
		UINT8 pw[REQUEST_MAX_PASSWORD];
		size_t len = 0;
		password_read r = read_password(W(u"Password of the request: "), pw, sizeof(pw), &len);
		if (r == password_read::cancelled)
			return password_outcome::cancelled;
		// An empty or overlong entry is never compared, but it still uses up one of the tries.
		bool ok = r == password_read::ok && request_password_matches(request, pw, len);
		SetMem(pw, sizeof(pw), 0);
		if (ok)
			return password_outcome::confirmed;
		console_print(W(u"Wrong password (%d of %d)\n"), tries + 1, KEYWARDEN_TRIES);
	}
	return password_outcome::wrong;
}

} // namespace

EFI_STATUS read_key_variable(const char16_t *name, vorn::pool_ptr<UINT8> *data, UINTN *len)
{
	UINT32 attrs = 0;
	EFI_STATUS status = get_variable_attr(W(name), data, len, VORN_LOCK_GUID, &attrs);
	if (EFI_ERROR(status))
		return status;
	// A variable passes with at least one required attribute bit and no forbidden one. One that
	// fails has its buffer released and its length zeroed, and is reported as not found, so
	// callers need no separate case for it.
	if (!(attrs & MOK_REQUIRED_ATTRS) || (attrs & MOK_FORBIDDEN_ATTRS)) {
		dprint(u"%s has attributes 0x%x, which vorn's import refuses: taken as absent\n", W(name), attrs);
		data->reset();
		*len = 0;
		return EFI_NOT_FOUND;
	}
	return EFI_SUCCESS;
}

// Fills `out` with the variables that exist. The blobs point into out->buffers, so `out` has to
// live as long as anything parsed from it is used.
EFI_STATUS read_pending_request(pending_request *out)
{
	*out = pending_request{};
	for (unsigned i = 0; i < REQ_VARIABLES; i++) {
		UINTN len = 0;
		UINT32 attrs = 0;
		EFI_STATUS status = get_variable_attr(variable_name(i), &out->buffers[i], &len, VORN_LOCK_GUID, &attrs);
		request_blob b = {};
		if (status == EFI_NOT_FOUND)
			continue;
		if (status == EFI_PROTOCOL_ERROR) {
			// Present but empty: the check refuses it by name.
			UINTN none = 0;
			UINT8 unused = 0;
			// A local copy, because GetVariable takes a pointer to a non-const GUID.
			EFI_GUID guid = VORN_LOCK_GUID;
			RT->GetVariable(const_cast<CHAR16 *>(variable_name(i)), &guid, &attrs, &none, &unused);
			b = {.present = true, .attributes = attrs, .data = nullptr, .size = 0};
		} else if (EFI_ERROR(status)) {
			report_error(u"Could not read %s: %r\n", variable_name(i), status);
			return status;
		} else {
			b = {.present = true, .attributes = attrs, .data = out->buffers[i].get(), .size = len};
		}
		// Set for any variable found, even an empty one or a lone authentication value. An
		// incomplete request therefore goes to parse_request instead of being taken for no
		// request.
		out->any = true;
		if (i < REQ_SLOTS)
			out->in.slots[i] = b;
		else
			out->in.auth[i - REQ_SLOTS] = b;
	}
	return EFI_SUCCESS;
}

void delete_pending_request()
{
	// Works from the names alone, so it also clears a request that could not be read or parsed. A
	// failed deletion is reported and the loop goes on to the others.
	for (unsigned i = 0; i < REQ_VARIABLES; i++) {
		EFI_STATUS status = del_variable(variable_name(i), VORN_LOCK_GUID);
		if (EFI_ERROR(status) && status != EFI_NOT_FOUND)
			report_error(u"Could not delete %s: %r\n", variable_name(i), status);
	}
}

// Collects what apply_pending compares a request with. The view's list pointers refer to the
// buffers in the same object, so it must stay alive while the view is used.
EFI_STATUS read_key_state(stored_key_state *out)
{
	*out = stored_key_state{};
	key_state_view &v = out->view;
	EFI_STATUS status = read_list(u"MokList", &out->mok_list, &v.mok_list, &v.mok_list_size);
	if (EFI_ERROR(status))
		return status;
	status = read_list(u"MokListX", &out->mok_list_x, &v.mok_list_x, &v.mok_list_x_size);
	if (EFI_ERROR(status))
		return status;
	v.sb_state = read_state_byte(u"MokSBState");
	v.db_state = read_state_byte(u"MokDBState");
	v.list_trusted = read_state_byte(u"MokListTrusted");
	vorn::pool_ptr<UINT8> pw;
	UINTN len = 0;
	// Only the record's presence is kept; check_stored_password reads the record again when it
	// needs the contents.
	v.has_password = !EFI_ERROR(read_key_variable(REQUEST_PASSWORD_STORE, &pw, &len));
	return EFI_SUCCESS;
}

EFI_STATUS write_key_change(const key_change &c)
{
	struct step {
		const char16_t *name;
		EFI_STATUS status;
	} steps[] = {
		{u"MokList", write_list(u"MokList", c.mok_list)},
		{u"MokListX", write_list(u"MokListX", c.mok_list_x)},
		{u"MokSBState", write_byte(u"MokSBState", c.sb_state)},
		{u"MokDBState", write_byte(u"MokDBState", c.db_state)},
		{u"MokListTrusted", write_byte(u"MokListTrusted", c.list_trusted)},
		{REQUEST_PASSWORD_STORE, EFI_SUCCESS},
	};
	if (c.password_changed) {
		request_password_record rec = c.password;
		// Index 5 is the password entry; adding or moving a step above it means changing this
		// number.
		EFI_STATUS &s = steps[5].status;
		if (c.password_cleared) {
			s = del_variable(W(REQUEST_PASSWORD_STORE), VORN_LOCK_GUID);
			if (s == EFI_NOT_FOUND)
				s = EFI_SUCCESS;
		} else {
			s = set_variable(W(REQUEST_PASSWORD_STORE), VORN_LOCK_GUID, KEY_STATE_ATTRIBUTES, sizeof(rec), &rec);
		}
	}
	EFI_STATUS result = EFI_SUCCESS;
	for (const step &s : steps)
		if (EFI_ERROR(s.status)) {
			report_error(u"Could not write %s: %r\n", W(s.name), s.status);
			// Every failure is reported, but the last one is what the caller gets.
			result = s.status;
		}
	return result;
}

void write_result(const char *outcome, const char16_t *reason)
{
	char text[160];
	size_t n = 0;
	// Stopping one short of the end leaves room for the line feed in any case; longer text is cut.
	for (const char *p = outcome; *p && n + 1 < sizeof(text); p++)
		text[n++] = *p;
	if (reason && n + 2 < sizeof(text)) {
		text[n++] = ':';
		text[n++] = ' ';
		// The reasons are plain ASCII texts of this program.
		for (const char16_t *p = reason; *p && n + 1 < sizeof(text); p++)
			text[n++] = *p < 0x80 ? static_cast<char>(*p) : '?';
	}
	text[n++] = '\n';
	// Stored with its line feed and without a terminating zero: "timeout" with "No key was
	// pressed" makes 7 + 2 + 18 + 1 = 28 bytes.
	EFI_STATUS status = set_variable(W(KEYWARDEN_RESULT), VORN_LOCK_GUID, REQUEST_ATTRIBUTES, n, text);
	if (EFI_ERROR(status))
		dprint(u"could not leave the outcome in %s: %r\n", W(KEYWARDEN_RESULT), status);
}

namespace {

EFI_STATUS run_request_or_enrolment(EFI_HANDLE image)
{
	pending_request pending;
	EFI_STATUS status = read_pending_request(&pending);
	if (EFI_ERROR(status))
		return refuse("malformed", u"A request variable could not be read", nullptr);
	if (!pending.any)
		return offer_enrolment(image);

	key_request request;
	const char16_t *where = nullptr;
	request_fault fault = parse_request(pending.in, &request, &where);
	// Parsing comes before any key is waited for, so a malformed request is refused without being
	// shown, and show_request works only on a parsed one.
	if (fault != request_fault::none)
		return refuse("malformed", request_fault_text(fault), where);

	if (!wait_first_key(W(u"A key change is pending: press a key to review it")))
		return refuse("timeout", u"No key was pressed", nullptr);

	show_request(request);
	if (!ask_yes_no(W(u"Make these changes?")))
		return refuse("cancelled", u"Not confirmed at the console", nullptr);
	switch (confirm_password(request)) {
	case password_outcome::confirmed:
		break;
	case password_outcome::cancelled:
		return refuse("cancelled", u"Cancelled at the password", nullptr);
	case password_outcome::wrong:
		return refuse("wrong-password", request_fault_text(request_fault::wrong_password), nullptr);
	}

	// Read only after the password was confirmed; nothing in the stored state has been touched up
	// to here.
	stored_key_state state;
	status = read_key_state(&state);
	if (EFI_ERROR(status))
		return refuse("failed", u"The stored key state could not be read", nullptr);
	key_change change;
	// Computes the change in memory only, so a fault found here leaves the stored state as it was.
	fault = apply_pending(state.view, request, &change);
	if (fault != request_fault::none)
		return refuse("failed", request_fault_text(fault), nullptr);
	status = write_key_change(change);
	if (EFI_ERROR(status))
		return refuse("failed", u"The key state could not be written", nullptr);
	// Confirming the same request again changes nothing, so a power cut before this
	// point leaves a request that is asked for once more and then has no further effect.
	delete_pending_request();
	write_result("applied", nullptr);
	console_print(W(u"KeyWarden: the key change was made; resetting the machine\n"));
	usleep(1000000);
	RT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
	return EFI_SUCCESS;
}

} // namespace

// EFI_SUCCESS means that a request was dealt with, whether made or refused, or that an enrolment
// was written; EFI_ABORTED means that the enrolment path ended without enrolling.
EFI_STATUS keywarden_main(EFI_HANDLE image)
{
	EFI_STATUS status = run_request_or_enrolment(image);
	// The reports were shown; the log's buffers go back to the firmware with the program.
	ClearErrors();
	return status;
}
