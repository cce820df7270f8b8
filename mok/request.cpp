// SPDX-License-Identifier: BSD-2-Clause
// Key-change requests: the strict check of the request variables, the password proof,
// and the key state a confirmed request leads to.

#include "mok/request.h"

#include "crypto/password.h"
#include "crypto/sha.h"
#include "crypto/x509.h"
#include "base/safe_math.h"
#include "base/siglist.h"

#include <cstring>

namespace {

constexpr size_t LIST_HEADER = sizeof(EFI_SIGNATURE_LIST);
constexpr size_t OWNER = sizeof(EFI_GUID);
constexpr size_t SHA256_ENTRY = OWNER + 32;

bool guid_is(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// A growing pool buffer for the lists a change builds.
struct blob_writer {
	vorn::pool_ptr<UINT8> buf;
	size_t size = 0;
	size_t cap = 0;
	bool failed = false;

	UINT8 *reserve(size_t n)
	{
		size_t need = 0;
		if (failed || !vorn::checked_add(size, n, &need)) {
			failed = true;
			return nullptr;
		}
		if (need > cap) {
			size_t grown = cap ? cap : 256;
			while (grown < need)
				if (!vorn::checked_mul<size_t>(grown, 2, &grown)) {
					failed = true;
					return nullptr;
				}
			if (!buf.grow(cap, grown)) {
				failed = true;
				return nullptr;
			}
			cap = grown;
		}
		UINT8 *at = buf.get() + size;
		size = need;
		return at;
	}
	bool append(const void *p, size_t n)
	{
		if (n == 0)
			return !failed;
		UINT8 *at = reserve(n);
		if (!at)
			return false;
		std::memcpy(at, p, n);
		return true;
	}
};

// One well-formed list of a block: its header and entries.
struct list_at {
	EFI_SIGNATURE_LIST header;
	const UINT8 *entries;
	size_t count;
};

// Reads the list at `offset`; false when it is not exactly well formed: header size 0,
// at least one entry, entries filling the list, a size that fits the block.
bool read_list(const UINT8 *block, size_t size, size_t offset, list_at *out)
{
	if (!vorn::load_record(block, size, offset, &out->header))
		return false;
	const EFI_SIGNATURE_LIST &h = out->header;
	if (h.SignatureListSize <= LIST_HEADER || h.SignatureHeaderSize != 0 || h.SignatureSize <= OWNER ||
	    !vorn::range_in(size, offset, h.SignatureListSize))
		return false;
	size_t entries_size = h.SignatureListSize - LIST_HEADER;
	if (entries_size % h.SignatureSize != 0)
		return false;
	out->entries = block + offset + LIST_HEADER;
	out->count = entries_size / h.SignatureSize;
	return true;
}

request_fault check_list_content(const list_at &l)
{
	const EFI_SIGNATURE_LIST &h = l.header;
	if (guid_is(h.SignatureType, EFI_CERT_SHA256_GUID))
		return h.SignatureSize == SHA256_ENTRY ? request_fault::none : request_fault::bad_list;
	if (!guid_is(h.SignatureType, EFI_CERT_X509_GUID))
		return request_fault::bad_list_type;
	for (size_t i = 0; i < l.count; i++) {
		x509_description d;
		if (!describe_x509(l.entries + i * h.SignatureSize + OWNER, h.SignatureSize - OWNER, &d))
			return request_fault::bad_certificate;
	}
	return request_fault::none;
}

// The lenient reading of a stored key list, which may hold lists a request would not
// (other types, header bytes): false at the first list that cannot be stepped over.
template <typename Fn>
bool walk_stored(const UINT8 *block, size_t size, Fn fn)
{
	size_t offset = 0;
	while (offset < size) {
		EFI_SIGNATURE_LIST h;
		if (!vorn::load_record(block, size, offset, &h) || h.SignatureListSize < LIST_HEADER ||
		    !vorn::range_in(size, offset, h.SignatureListSize))
			return false;
		UINT64 headers = UINT64{LIST_HEADER} + h.SignatureHeaderSize;
		UINT64 entries_size = 0;
		if (h.SignatureSize < OWNER || !vorn::checked_sub<UINT64>(h.SignatureListSize, headers, &entries_size) ||
		    entries_size % h.SignatureSize != 0)
			return false;
		fn(offset, h, block + offset + headers, h.SignatureSize ? entries_size / h.SignatureSize : 0);
		offset += h.SignatureListSize;
	}
	return true;
}

bool block_holds(const UINT8 *block, size_t size, const EFI_GUID &type, UINT32 sig_size, const UINT8 *data)
{
	bool found = false;
	walk_stored(block, size, [&](size_t, const EFI_SIGNATURE_LIST &h, const UINT8 *entries, size_t count) {
		if (found || !guid_is(h.SignatureType, type) || h.SignatureSize != sig_size)
			return;
		for (size_t i = 0; i < count && !found; i++)
			found = std::memcmp(entries + i * sig_size + OWNER, data + OWNER, sig_size - OWNER) == 0;
	});
	return found;
}

// Writes one list of the entries of `l` for which keep(entry) holds; nothing when none.
template <typename Keep>
bool emit_filtered(blob_writer *w, const EFI_SIGNATURE_LIST &h, const UINT8 *entries, size_t count, Keep keep)
{
	size_t start = w->size;
	bool any = false;
	for (size_t i = 0; i < count; i++) {
		const UINT8 *e = entries + i * h.SignatureSize;
		if (!keep(e))
			continue;
		if (!any) {
			EFI_SIGNATURE_LIST out = {.SignatureType = h.SignatureType,
						  .SignatureListSize = 0,
						  .SignatureHeaderSize = 0,
						  .SignatureSize = h.SignatureSize};
			if (!w->append(&out, sizeof(out)))
				return false;
			any = true;
		}
		if (!w->append(e, h.SignatureSize))
			return false;
	}
	if (any) {
		size_t list_size = w->size - start;
		if (list_size > 0xffffffffu)
			return false;
		vorn::store_le32(w->buf.get() + start + offsetof(EFI_SIGNATURE_LIST, SignatureListSize),
				 static_cast<UINT32>(list_size));
	}
	return !w->failed;
}

// The new contents of one key list: the old one without the removed entries, then the
// added entries that are not already there.
request_fault change_list(const UINT8 *old, size_t old_size, const request_blob &add, const request_blob &del,
			  list_change *out)
{
	*out = list_change{};
	if (!add.present && !del.present)
		return request_fault::none;
	blob_writer whole, appended;
	bool removed = false;
	bool ok = true;
	bool readable = walk_stored(old, old_size, [&](size_t offset, const EFI_SIGNATURE_LIST &h, const UINT8 *entries,
						      size_t count) {
		if (!ok)
			return;
		if (!del.present || h.SignatureHeaderSize != 0 || count == 0) {
			ok = whole.append(old + offset, h.SignatureListSize);
			return;
		}
		ok = emit_filtered(&whole, h, entries, count, [&](const UINT8 *e) {
			bool gone = block_holds(del.data, del.size, h.SignatureType, h.SignatureSize, e);
			removed = removed || gone;
			return !gone;
		});
	});
	if (!readable && del.present)
		return request_fault::damaged_key_list;
	if (!readable) {
		// Nothing is removed: the stored bytes stay as they are, in front of the new ones.
		whole = blob_writer{};
		ok = whole.append(old, old_size);
	}
	if (!ok)
		return request_fault::out_of_resources;
	size_t kept_size = whole.size;
	if (add.present) {
		size_t offset = 0;
		list_at l;
		while (ok && offset < add.size && read_list(add.data, add.size, offset, &l)) {
			// Not already in the list, nor earlier in this request.
			auto fresh = [&](const UINT8 *e) {
				return !block_holds(whole.buf.get(), whole.size, l.header.SignatureType,
						    l.header.SignatureSize, e);
			};
			size_t before = whole.size;
			ok = emit_filtered(&whole, l.header, l.entries, l.count, fresh);
			if (ok && whole.size > before)
				ok = appended.append(whole.buf.get() + before, whole.size - before);
			offset += l.header.SignatureListSize;
		}
	}
	if (!ok || whole.failed || appended.failed)
		return request_fault::out_of_resources;
	out->changed = removed || whole.size != kept_size;
	out->append_only = !removed;
	out->whole_size = whole.size;
	out->whole = std::move(whole.buf);
	out->appended_size = appended.size;
	out->appended = std::move(appended.buf);
	return request_fault::none;
}

byte_change change_byte(const request_blob &b, int current, bool inverted)
{
	if (!b.present)
		return {byte_change::unchanged, 0};
	UINT8 want = b.data[0];
	// "MokListTrusted" is read inverted: absent means the list is trusted.
	if (inverted) {
		if (want == 1)
			return {current < 0 ? byte_change::unchanged : byte_change::remove, 0};
		return {current == 0 ? byte_change::unchanged : byte_change::set, 0};
	}
	if (want == 0)
		return {current < 0 ? byte_change::unchanged : byte_change::remove, 0};
	return {current == want ? byte_change::unchanged : byte_change::set, want};
}

bool password_record_is_clear(const request_password_record &r)
{
	static constexpr UINT8 zero[REQUEST_TAG_SIZE] = {};
	return r.iterations == 0 && std::memcmp(r.salt, zero, sizeof(r.salt)) == 0 &&
	       std::memcmp(r.hash, zero, sizeof(r.hash)) == 0;
}

request_fault check_password_record(const request_blob &b)
{
	request_password_record r;
	if (b.size != sizeof(r) || !vorn::load_record(b.data, b.size, 0, &r))
		return request_fault::bad_password_record;
	if (std::memcmp(r.magic, REQUEST_PASSWORD_MAGIC, 4) != 0 || r.version != REQUEST_VERSION ||
	    r.kdf != REQUEST_KDF_PBKDF2_HMAC_SHA256)
		return request_fault::bad_password_record;
	if (password_record_is_clear(r))
		return request_fault::none;
	if (r.iterations < REQUEST_MIN_ITERATIONS || r.iterations > REQUEST_MAX_ITERATIONS)
		return request_fault::bad_password_record;
	return request_fault::none;
}

request_fault check_auth(const request_blob &b, request_auth *out)
{
	if (b.size != sizeof(request_auth) || !vorn::load_record(b.data, b.size, 0, out))
		return request_fault::auth_size;
	if (std::memcmp(out->magic, REQUEST_AUTH_MAGIC, 4) != 0)
		return request_fault::auth_magic;
	if (out->version != REQUEST_VERSION)
		return request_fault::auth_version;
	if (out->kdf != REQUEST_KDF_PBKDF2_HMAC_SHA256)
		return request_fault::auth_kdf;
	if (out->iterations < REQUEST_MIN_ITERATIONS || out->iterations > REQUEST_MAX_ITERATIONS)
		return request_fault::auth_iterations;
	return request_fault::none;
}

UINT32 group_mask(request_group g, const request_input &in)
{
	UINT32 mask = 0;
	for (unsigned s = 0; s < REQ_SLOTS; s++)
		if (request_slots[s].group == g && in.slots[s].present)
			mask |= 1u << s;
	return mask;
}

// SHA-256 over the bound part of the proof and every covered variable.
bool request_digest(const request_auth &auth, const request_input &in, UINT8 (&digest)[32])
{
	UINT8 ctx[112] __attribute__((aligned(8)));
	if (Sha256GetContextSize() > sizeof(ctx) || !Sha256Init(ctx))
		return false;
	UINT8 head[sizeof(request_auth)];
	std::memcpy(head, &auth, sizeof(head));
	bool ok = Sha256Update(ctx, head, REQUEST_AUTH_BOUND_SIZE);
	for (unsigned s = 0; ok && s < REQ_SLOTS; s++) {
		if (!(auth.covers & (1u << s)))
			continue;
		const request_blob &b = in.slots[s];
		if (!b.present || b.size > 0xffffffffu)
			return false;
		UINT8 prefix[8];
		vorn::store_le32(prefix, s);
		vorn::store_le32(prefix + 4, static_cast<UINT32>(b.size));
		ok = Sha256Update(ctx, prefix, sizeof(prefix)) && Sha256Update(ctx, b.data, b.size);
	}
	return ok && Sha256Final(ctx, digest);
}

bool proof_tag(const request_auth &auth, const request_input &in, const UINT8 *password, size_t password_size,
	       UINT8 (&tag)[REQUEST_TAG_SIZE])
{
	if (!password || password_size == 0 || password_size > REQUEST_MAX_PASSWORD)
		return false;
	UINT8 salt[REQUEST_SALT_SIZE + 32];
	std::memcpy(salt, auth.salt, REQUEST_SALT_SIZE);
	UINT8 digest[32];
	if (!request_digest(auth, in, digest))
		return false;
	std::memcpy(salt + REQUEST_SALT_SIZE, digest, sizeof(digest));
	return Pbkdf2HmacSha256(password, password_size, salt, sizeof(salt), auth.iterations, tag, sizeof(tag));
}

} // namespace

const char16_t *request_fault_text(request_fault fault)
{
	switch (fault) {
	case request_fault::none:
		return u"The request is well formed";
	case request_fault::nothing_pending:
		return u"No key change is pending";
	case request_fault::bad_attributes:
		return u"A request variable has the wrong attributes";
	case request_fault::too_large:
		return u"A request variable is too large";
	case request_fault::empty:
		return u"A request variable is empty";
	case request_fault::no_auth:
		return u"The request carries no password proof";
	case request_fault::auth_without_data:
		return u"A password proof names no change";
	case request_fault::auth_size:
		return u"The password proof has the wrong size";
	case request_fault::auth_magic:
		return u"The password proof is not a request record";
	case request_fault::auth_version:
		return u"The request is of an unknown format version";
	case request_fault::auth_kdf:
		return u"The password proof uses an unknown derivation";
	case request_fault::auth_iterations:
		return u"The password proof's iteration count is out of range";
	case request_fault::auth_coverage:
		return u"The request's variables do not match its password proof";
	case request_fault::bad_list:
		return u"A key list in the request is malformed";
	case request_fault::bad_list_type:
		return u"A key list in the request is neither certificates nor SHA-256 digests";
	case request_fault::bad_certificate:
		return u"A certificate in the request does not parse";
	case request_fault::bad_state:
		return u"A state switch in the request is not one byte of 0 or 1";
	case request_fault::bad_password_record:
		return u"The new password in the request is malformed";
	case request_fault::wrong_password:
		return u"Wrong password";
	case request_fault::damaged_key_list:
		return u"The stored key list is damaged; nothing can be removed from it";
	case request_fault::out_of_resources:
		return u"Out of memory";
	}
	return u"Unknown fault";
}

request_fault check_request_lists(const UINT8 *lists, size_t size)
{
	if (!lists || size == 0)
		return request_fault::bad_list;
	size_t offset = 0;
	while (offset < size) {
		list_at l;
		if (!read_list(lists, size, offset, &l))
			return request_fault::bad_list;
		if (request_fault f = check_list_content(l); f != request_fault::none)
			return f;
		offset += l.header.SignatureListSize;
	}
	return request_fault::none;
}

void for_each_request_entry(const UINT8 *lists, size_t size, request_entry_fn fn, void *ctx)
{
	size_t offset = 0;
	list_at l;
	while (offset < size && read_list(lists, size, offset, &l)) {
		for (size_t i = 0; i < l.count; i++) {
			const UINT8 *e = l.entries + i * l.header.SignatureSize;
			EFI_GUID owner;
			std::memcpy(&owner, e, sizeof(owner));
			fn(ctx, l.header.SignatureType, e + OWNER, l.header.SignatureSize - OWNER, owner);
		}
		offset += l.header.SignatureListSize;
	}
}

request_fault parse_request(const request_input &in, key_request *out, const char16_t **where)
{
	const char16_t *dummy = nullptr;
	const char16_t *&at = where ? *where : dummy;
	at = nullptr;
	*out = key_request{};
	out->in = in;

	auto check_blob = [&](const request_blob &b, const char16_t *name) {
		at = name;
		if (!b.present)
			return request_fault::none;
		// Written by the running system: boot-service access and non-volatile, nothing
		// but the runtime bit besides (no authenticated-write or append bits).
		constexpr UINT32 needed = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
		if ((b.attributes & needed) != needed || (b.attributes & ~REQUEST_ATTRIBUTES) != 0)
			return request_fault::bad_attributes;
		if (b.size > REQUEST_MAX_DATA)
			return request_fault::too_large;
		if (b.size == 0 || !b.data)
			return request_fault::empty;
		return request_fault::none;
	};

	bool any = false;
	for (unsigned g = 0; g < REQ_GROUPS; g++) {
		if (request_fault f = check_blob(in.auth[g], request_auth_names[g]); f != request_fault::none)
			return f;
		any = any || in.auth[g].present;
	}
	for (unsigned s = 0; s < REQ_SLOTS; s++) {
		if (request_fault f = check_blob(in.slots[s], request_slots[s].name); f != request_fault::none)
			return f;
		any = any || in.slots[s].present;
	}
	at = nullptr;
	if (!any)
		return request_fault::nothing_pending;

	for (unsigned g = 0; g < REQ_GROUPS; g++) {
		UINT32 present = group_mask(static_cast<request_group>(g), in);
		at = request_auth_names[g];
		if (!in.auth[g].present) {
			if (present != 0)
				return request_fault::no_auth;
			continue;
		}
		if (request_fault f = check_auth(in.auth[g], &out->auth[g]); f != request_fault::none)
			return f;
		if (present == 0)
			return request_fault::auth_without_data;
		if (out->auth[g].covers != present)
			return request_fault::auth_coverage;
		out->has_group[g] = true;
	}

	for (unsigned s = 0; s < REQ_SLOTS; s++) {
		const request_blob &b = in.slots[s];
		if (!b.present)
			continue;
		at = request_slots[s].name;
		request_fault f = request_fault::none;
		switch (request_slots[s].payload) {
		case request_payload::lists:
			f = check_request_lists(b.data, b.size);
			break;
		case request_payload::state_byte:
			f = (b.size == 1 && b.data[0] <= 1) ? request_fault::none : request_fault::bad_state;
			break;
		case request_payload::password:
			f = check_password_record(b);
			break;
		}
		if (f != request_fault::none)
			return f;
	}
	at = nullptr;
	return request_fault::none;
}

bool request_password_matches(const key_request &request, const UINT8 *password, size_t password_size)
{
	bool any = false;
	for (unsigned g = 0; g < REQ_GROUPS; g++) {
		if (!request.has_group[g])
			continue;
		UINT8 tag[REQUEST_TAG_SIZE];
		if (!proof_tag(request.auth[g], request.in, password, password_size, tag) ||
		    !constant_time_equal(tag, request.auth[g].tag, sizeof(tag)))
			return false;
		any = true;
	}
	return any;
}

bool request_make_auth(request_group group, const request_input &in, const UINT8 *password, size_t password_size,
		       const UINT8 (&salt)[REQUEST_SALT_SIZE], UINT32 iterations, request_auth *out)
{
	*out = request_auth{};
	std::memcpy(out->magic, REQUEST_AUTH_MAGIC, sizeof(out->magic));
	out->version = REQUEST_VERSION;
	out->kdf = REQUEST_KDF_PBKDF2_HMAC_SHA256;
	out->iterations = iterations;
	out->covers = group_mask(group, in);
	std::memcpy(out->salt, salt, sizeof(out->salt));
	if (out->covers == 0 || iterations < REQUEST_MIN_ITERATIONS || iterations > REQUEST_MAX_ITERATIONS)
		return false;
	return proof_tag(*out, in, password, password_size, out->tag);
}

bool request_make_password_record(const UINT8 *password, size_t password_size,
				  const UINT8 (&salt)[REQUEST_SALT_SIZE], UINT32 iterations,
				  request_password_record *out)
{
	*out = request_password_record{};
	std::memcpy(out->magic, REQUEST_PASSWORD_MAGIC, sizeof(out->magic));
	out->version = REQUEST_VERSION;
	out->kdf = REQUEST_KDF_PBKDF2_HMAC_SHA256;
	if (!password) // a record that clears the stored password
		return true;
	out->iterations = iterations;
	std::memcpy(out->salt, salt, sizeof(out->salt));
	if (password_size == 0 || password_size > REQUEST_MAX_PASSWORD || iterations < REQUEST_MIN_ITERATIONS ||
	    iterations > REQUEST_MAX_ITERATIONS)
		return false;
	return Pbkdf2HmacSha256(password, password_size, out->salt, sizeof(out->salt), iterations, out->hash,
				sizeof(out->hash));
}

bool password_record_matches(const UINT8 *record, size_t record_size, const UINT8 *password, size_t password_size)
{
	request_blob b = {.present = true, .attributes = 0, .data = record, .size = record_size};
	request_password_record r;
	if (!record || check_password_record(b) != request_fault::none || !vorn::load_record(record, record_size, 0, &r) ||
	    password_record_is_clear(r) || !password || password_size == 0 || password_size > REQUEST_MAX_PASSWORD)
		return false;
	UINT8 hash[REQUEST_TAG_SIZE];
	return Pbkdf2HmacSha256(password, password_size, r.salt, sizeof(r.salt), r.iterations, hash, sizeof(hash)) &&
	       constant_time_equal(hash, r.hash, sizeof(hash));
}

request_fault apply_pending(const key_state_view &state, const key_request &request, key_change *out)
{
	*out = key_change{};
	const request_input &in = request.in;
	if (request_fault f = change_list(state.mok_list, state.mok_list ? state.mok_list_size : 0,
					  in.slots[REQ_MOK_NEW], in.slots[REQ_MOK_DEL], &out->mok_list);
	    f != request_fault::none)
		return f;
	if (request_fault f = change_list(state.mok_list_x, state.mok_list_x ? state.mok_list_x_size : 0,
					  in.slots[REQ_MOKX_NEW], in.slots[REQ_MOKX_DEL], &out->mok_list_x);
	    f != request_fault::none)
		return f;
	out->sb_state = change_byte(in.slots[REQ_MOK_SB], state.sb_state, false);
	out->db_state = change_byte(in.slots[REQ_MOK_DB], state.db_state, false);
	out->list_trusted = change_byte(in.slots[REQ_MOK_TRUSTED_NEW], state.list_trusted, true);
	const request_blob &pw = in.slots[REQ_MOK_PW];
	if (pw.present && vorn::load_record(pw.data, pw.size, 0, &out->password)) {
		out->password_cleared = password_record_is_clear(out->password);
		out->password_changed = !out->password_cleared || state.has_password;
	}
	return request_fault::none;
}
