// SPDX-License-Identifier: BSD-2-Clause
// Key-change requests: the variables the running system writes for KeyWarden, their
// strict check, the password proof that binds a request to its data, and what
// confirming a request does to the key state. KeyWarden, the host tool that writes
// requests and the tool's prediction all use these same functions.
//
// A request is a set of variables under VORN_LOCK_GUID, written with attributes 7
// (non-volatile, boot-service and runtime access) by the running system:
//   data     "MokNew" "MokDel" "MokXNew" "MokXDel": signature lists (X.509 or SHA-256)
//            "MokSB" "MokDB" "MokListTrustedNew": one state byte, 0 or 1
//            "MokPW": a password record (request_password_record)
//   proof    "MokAuth" covers the data of its group (all but MokXNew and MokXDel),
//            "MokXAuth" those two; each is one request_auth record.
// A proof's tag is PBKDF2-HMAC-SHA-256 (password, salt || D, iterations, 32 bytes),
// where D is the SHA-256 of the record's first 16 bytes followed by, for each covered
// variable in slot order, its slot number and size (u32 little-endian each) and its
// bytes. Any change to a covered variable, or a variable of the group that the proof
// does not name, or one it names that is missing, refuses the whole request.
#pragma once

#include "base/efi.h"
#include "base/pool.h"

#include <cstddef>

// The data variables, in the order their bytes enter a proof.
enum request_slot : unsigned {
	REQ_MOK_NEW,
	REQ_MOK_DEL,
	REQ_MOK_SB,
	REQ_MOK_DB,
	REQ_MOK_PW,
	REQ_MOK_TRUSTED_NEW,
	REQ_MOKX_NEW,
	REQ_MOKX_DEL,
	REQ_SLOTS
};
enum request_group : unsigned { REQ_GROUP_MOK, REQ_GROUP_MOKX, REQ_GROUPS };
// Every request variable: the data slots, then the proofs.
inline constexpr unsigned REQ_VARIABLES = static_cast<unsigned>(REQ_SLOTS) + static_cast<unsigned>(REQ_GROUPS);
enum class request_payload : UINT8 { lists, state_byte, password };

struct request_slot_info {
	const char16_t *name;
	const char *name_ascii;
	request_group group;
	request_payload payload;
};
inline constexpr request_slot_info request_slots[REQ_SLOTS] = {
	{u"MokNew", "MokNew", REQ_GROUP_MOK, request_payload::lists},
	{u"MokDel", "MokDel", REQ_GROUP_MOK, request_payload::lists},
	{u"MokSB", "MokSB", REQ_GROUP_MOK, request_payload::state_byte},
	{u"MokDB", "MokDB", REQ_GROUP_MOK, request_payload::state_byte},
	{u"MokPW", "MokPW", REQ_GROUP_MOK, request_payload::password},
	{u"MokListTrustedNew", "MokListTrustedNew", REQ_GROUP_MOK, request_payload::state_byte},
	{u"MokXNew", "MokXNew", REQ_GROUP_MOKX, request_payload::lists},
	{u"MokXDel", "MokXDel", REQ_GROUP_MOKX, request_payload::lists},
};
inline constexpr const char16_t *request_auth_names[REQ_GROUPS] = {u"MokAuth", u"MokXAuth"};
inline constexpr const char *request_auth_names_ascii[REQ_GROUPS] = {"MokAuth", "MokXAuth"};

// Format constants. The version tells a later format apart; this one is 1.
inline constexpr UINT8 REQUEST_AUTH_MAGIC[4] = {'V', 'K', 'R', 'A'};
inline constexpr UINT8 REQUEST_PASSWORD_MAGIC[4] = {'V', 'K', 'P', 'W'};
inline constexpr UINT16 REQUEST_VERSION = 1;
inline constexpr UINT16 REQUEST_KDF_PBKDF2_HMAC_SHA256 = 1;
inline constexpr UINT32 REQUEST_MIN_ITERATIONS = 10000;
inline constexpr UINT32 REQUEST_DEFAULT_ITERATIONS = 100000;
// Bounds the time a planted request can hold the boot in the derivation.
inline constexpr UINT32 REQUEST_MAX_ITERATIONS = 1000000;
inline constexpr size_t REQUEST_SALT_SIZE = 16;
inline constexpr size_t REQUEST_TAG_SIZE = 32;
// A password is 1 to 128 bytes of UTF-8.
inline constexpr size_t REQUEST_MAX_PASSWORD = 128;
// No data variable is larger: a request this large is refused before it is read further.
inline constexpr size_t REQUEST_MAX_DATA = 256 * 1024;
inline constexpr UINT32 REQUEST_ATTRIBUTES =
	EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// "MokAuth" / "MokXAuth", 64 bytes, little-endian.
struct request_auth {
	UINT8 magic[4];
	UINT16 version;
	UINT16 kdf;
	UINT32 iterations;
	UINT32 covers; // bit n: slot n is part of the request
	UINT8 salt[REQUEST_SALT_SIZE];
	UINT8 tag[REQUEST_TAG_SIZE];
};
static_assert(sizeof(request_auth) == 64);
static_assert(offsetof(request_auth, iterations) == 8 && offsetof(request_auth, covers) == 12);
static_assert(offsetof(request_auth, salt) == 16 && offsetof(request_auth, tag) == 32);
// The bytes of the record that its own digest covers.
inline constexpr size_t REQUEST_AUTH_BOUND_SIZE = offsetof(request_auth, salt);

// "MokPW": the new KeyWarden password as a hash, never the password itself, 60 bytes.
// hash = PBKDF2-HMAC-SHA-256 (password, salt, iterations, 32). KeyWarden stores it as
// "MokPWStore" (non-volatile, boot-service access only). A record whose iteration count
// is 0 and whose salt and hash are all zero clears the stored password.
struct request_password_record {
	UINT8 magic[4];
	UINT16 version;
	UINT16 kdf;
	UINT32 iterations;
	UINT8 salt[REQUEST_SALT_SIZE];
	UINT8 hash[REQUEST_TAG_SIZE];
};
static_assert(sizeof(request_password_record) == 60);
static_assert(offsetof(request_password_record, salt) == 12 && offsetof(request_password_record, hash) == 28);
inline constexpr const char16_t *REQUEST_PASSWORD_STORE = u"MokPWStore";
// KeyWarden's outcome for the running system, one 8-bit line: "applied", or an outcome
// word ("malformed", "timeout", "cancelled", "wrong-password", "failed", "skipped"),
// ": " and the reason.
inline constexpr const char16_t *KEYWARDEN_RESULT_NAME = u"VornKeyResult";

// One variable as read from a store; the bytes are borrowed.
struct request_blob {
	bool present;
	UINT32 attributes;
	const UINT8 *data;
	size_t size;
};
struct request_input {
	request_blob slots[REQ_SLOTS];
	request_blob auth[REQ_GROUPS];
};

enum class request_fault : UINT8 {
	none,
	nothing_pending,
	bad_attributes,
	too_large,
	empty,
	no_auth,
	auth_without_data,
	auth_size,
	auth_magic,
	auth_version,
	auth_kdf,
	auth_iterations,
	auth_coverage,
	bad_list,
	bad_list_type,
	bad_certificate,
	bad_state,
	bad_password_record,
	wrong_password,
	damaged_key_list,
	out_of_resources,
};
// The console text of a fault, one line without a newline.
const char16_t *request_fault_text(request_fault fault);

// A request that passed parse_request: its input (still borrowed) and its proofs.
struct key_request {
	request_input in;
	bool has_group[REQ_GROUPS];
	request_auth auth[REQ_GROUPS];
};

// Checks every variable of the request: attributes, sizes, each proof record, that the
// proofs cover exactly the data present, and the data itself (signature lists of
// well-formed certificates and digests, state bytes, the password record). On a
// fault, *where (when given) names the variable at fault.
request_fault parse_request(const request_input &in, key_request *out, const char16_t **where);

// True when the password confirms every proof of the request (tags compared in
// constant time). The password is 1 to REQUEST_MAX_PASSWORD bytes of UTF-8.
bool request_password_matches(const key_request &request, const UINT8 *password, size_t password_size);

// Fills the proof of one group over the data in `in` (the running system's side).
// The salt comes from the caller's random source.
bool request_make_auth(request_group group, const request_input &in, const UINT8 *password, size_t password_size,
		       const UINT8 (&salt)[REQUEST_SALT_SIZE], UINT32 iterations, request_auth *out);

// The password record of "MokPW" for a new password (the running system's side).
bool request_make_password_record(const UINT8 *password, size_t password_size,
				  const UINT8 (&salt)[REQUEST_SALT_SIZE], UINT32 iterations,
				  request_password_record *out);
// True when the password matches a stored record; false for a cleared or bad one.
bool password_record_matches(const UINT8 *record, size_t record_size, const UINT8 *password, size_t password_size);

// The key state a request changes, as read from the store (borrowed bytes; a state
// byte is -1 when its variable is absent).
struct key_state_view {
	const UINT8 *mok_list;
	size_t mok_list_size;
	const UINT8 *mok_list_x;
	size_t mok_list_x_size;
	int sb_state;      // "MokSBState"
	int db_state;      // "MokDBState"
	int list_trusted;  // "MokListTrusted"
	bool has_password; // "MokPWStore"
};

// What confirming changes in one key list. `whole` is the new list (empty: the variable
// is deleted); when nothing was removed, `appended` holds exactly what is added, which
// a firmware that appends can write instead.
struct list_change {
	bool changed;
	bool append_only;
	vorn::pool_ptr<UINT8> whole;
	size_t whole_size;
	vorn::pool_ptr<UINT8> appended;
	size_t appended_size;
};
// A state variable: unchanged, deleted, or set to `value`.
struct byte_change {
	enum : UINT8 { unchanged, remove, set } action;
	UINT8 value;
};
struct key_change {
	list_change mok_list;
	list_change mok_list_x;
	byte_change sb_state;
	byte_change db_state;
	byte_change list_trusted;
	bool password_changed;
	bool password_cleared;
	request_password_record password;
};

// What the key state becomes once the request is confirmed. Entries already present
// are not added again and entries not present are not removed, so confirming the same
// request twice (after a power cut before its variables were deleted) changes nothing
// more. The request must have passed parse_request. Used by KeyWarden before it
// writes, and by a prediction of the next boot's state.
request_fault apply_pending(const key_state_view &state, const key_request &request, key_change *out);

// Calls fn for every entry of a block that passed the request's list check, with the
// list's type, the entry's data (without its owner GUID) and the owner.
using request_entry_fn = void (*)(void *ctx, const EFI_GUID &type, const UINT8 *data, size_t size,
				  const EFI_GUID &owner);
void for_each_request_entry(const UINT8 *lists, size_t size, request_entry_fn fn, void *ctx);

// The strict list check of request data, exposed for the tool's decoding.
request_fault check_request_lists(const UINT8 *lists, size_t size);
