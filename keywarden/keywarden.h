// SPDX-License-Identifier: BSD-2-Clause
// KeyWarden, the key-enrolment program vorn starts when a key-change request is
// pending or the second stage was refused. It shows what would change, asks the person
// at the console to confirm (and for the request's password), writes the key state
// with the attributes vorn's import accepts, leaves the outcome in "VornKeyResult" and
// resets the machine so that the next boot imports and measures the new state.
#pragma once

#include "base/efi.h"
#include "base/pool.h"
#include "mok/request.h"

// The seconds the person has to press a first key; then the boot goes on unchanged.
inline constexpr INT32 KEYWARDEN_COUNTDOWN = 10;
// Password tries before a request is refused.
inline constexpr int KEYWARDEN_TRIES = 3;
// The outcome for the running system: non-volatile so that it survives the reset after
// a change; runtime-readable; nothing at boot reads it.
inline constexpr const char16_t *KEYWARDEN_RESULT = KEYWARDEN_RESULT_NAME;

// The program: the request path when any request variable exists, otherwise the path
// that offers to enrol a key for a refused second stage. Success on the request path
// whatever the outcome (vorn boots on); on the other path an error when nothing was
// enrolled, so that vorn does not try the refused image again for nothing.
EFI_STATUS keywarden_main(EFI_HANDLE image);

// ---- The pieces, for the tests ----------------------------------------------------------
// Every request variable read from the store into buffers this record owns.
struct pending_request {
	vorn::pool_ptr<UINT8> buffers[REQ_VARIABLES];
	request_input in;
	bool any;
};
EFI_STATUS read_pending_request(pending_request *out);
// Deletes every request variable (those absent are no error).
void delete_pending_request();
// The key state as stored, in buffers this record owns.
struct stored_key_state {
	vorn::pool_ptr<UINT8> mok_list, mok_list_x;
	key_state_view view;
};
EFI_STATUS read_key_state(stored_key_state *out);
// One key-state variable ("MokList", "MokSBState", "MokPWStore", ...) as vorn's import
// takes it: a variable with the runtime bit (what the running system could have
// written), or with neither the non-volatile nor the boot-services bit, is taken as
// absent (EFI_NOT_FOUND), so it neither joins a list KeyWarden writes nor stands as
// the KeyWarden password.
EFI_STATUS read_key_variable(const char16_t *name, vorn::pool_ptr<UINT8> *data, UINTN *len);
// Writes what a confirmed request changes: each key list in one SetVariable (an append
// where only entries are added and the firmware takes it, else the whole new list), so
// that a power cut leaves either the old or the new list.
EFI_STATUS write_key_change(const key_change &change);
// "VornKeyResult": the outcome word, a space and the reason, one 8-bit line.
void write_result(const char *outcome, const char16_t *reason);

// Console dialogue: the first key within the countdown (false: none came), a yes/no
// answer, a password read without echo into `out` (UTF-8; false when cancelled with
// Escape). A password longer than `out_size` bytes is read whole and reported too long.
bool wait_first_key(const CHAR16 *message);
bool ask_yes_no(const CHAR16 *question);
enum class password_read { ok, too_long, cancelled };
password_read read_password(const CHAR16 *prompt, UINT8 *out, size_t out_size, size_t *out_len);
// Reads a line of digits; -1 for Escape or an empty line.
INT64 read_number(const CHAR16 *prompt);
// Prints what the request would change.
void show_request(const key_request &request);
// Shows one certificate: subject, issuer, validity, SHA-256 fingerprint.
void show_certificate(const UINT8 *der, size_t size, const CHAR16 *indent);

// The refused-second-stage path.
EFI_STATUS offer_enrolment(EFI_HANDLE image);
// Asks for the stored KeyWarden password when one is set; true when none is set or it
// was given within the tries.
bool check_stored_password(const stored_key_state &state);
