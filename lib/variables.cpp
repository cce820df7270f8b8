// SPDX-License-Identifier: BSD-2-Clause
// Reading, writing and deleting firmware variables, and building signature lists.

#include "lib/variables.h"

#include "lib/errlog.h"
#include "base/safe_math.h"
#include "base/siglist.h"

namespace {

// The size of the last read of each variable, by name and vendor: a variable read
// before is read again in one call into a buffer of that size, rather than a size query
// and a read (each a trip through the firmware's variable service). A slot holds one
// variable's size at a time; two names that share a slot cost a size query now and
// then, never a wrong value, as the read itself says whether the buffer was too small.
struct size_hint {
	UINT32 key;
	UINTN size;
};
constexpr UINTN SIZE_HINTS = 32;
size_hint size_hints[SIZE_HINTS];

UINT32 hint_key(const CHAR16 *name, const EFI_GUID &owner)
{
	// FNV-1a over the name's characters and the vendor's bytes; 0 marks an empty slot.
	UINT32 h = 2166136261u;
	for (const CHAR16 *c = name; *c; c++)
		h = (h ^ *c) * 16777619u;
	const auto *g = reinterpret_cast<const UINT8 *>(&owner);
	for (UINTN i = 0; i < sizeof(owner); i++)
		h = (h ^ g[i]) * 16777619u;
	return h ? h : 1;
}

size_hint &hint_slot(UINT32 key) { return size_hints[key % SIZE_HINTS]; }

// A read into a buffer too small for a variable that grew meanwhile is tried again at
// the size the firmware reports, this many times at most.
constexpr int READ_TRIES = 3;

} // namespace

EFI_STATUS get_variable_attr(const CHAR16 *var, vorn::pool_ptr<UINT8> *data, UINTN *len, EFI_GUID owner, UINT32 *attributes)
{
	if (data)
		data->reset();
	if (!len)
		return EFI_INVALID_PARAMETER;

	const UINT32 key = hint_key(var, owner);
	size_hint &hint = hint_slot(key);
	UINTN want = data && hint.key == key ? hint.size : 0;
	EFI_STATUS status;
	if (want == 0) {
		*len = 0;
		status = RT->GetVariable(const_cast<CHAR16 *>(var), &owner, nullptr, len, nullptr);
		if (status != EFI_BUFFER_TOO_SMALL) {
			// A variable that exists but holds nothing is not a usable value.
			if (!EFI_ERROR(status))
				return EFI_PROTOCOL_ERROR;
			return status;
		}
		if (!data)
			return EFI_INVALID_PARAMETER;
		want = *len;
	}

	for (int tries = 0;; tries++) {
		// Three zero bytes after the data keep a UCS-2 string in it terminated; a buffer
		// sized from an earlier read may hold more zeros than that.
		UINTN alloc = 0;
		if (!vorn::checked_add<UINTN>(want, 3, &alloc))
			return EFI_OUT_OF_RESOURCES;
		data->reset(static_cast<UINT8 *>(AllocateZeroPool(alloc)));
		if (!*data)
			return EFI_OUT_OF_RESOURCES;
		*len = want;
		status = RT->GetVariable(const_cast<CHAR16 *>(var), &owner, attributes, len, data->get());
		if (status != EFI_BUFFER_TOO_SMALL || *len <= want || tries + 1 == READ_TRIES)
			break;
		want = *len;
	}
	if (EFI_ERROR(status)) {
		data->reset();
		if (status != EFI_BUFFER_TOO_SMALL)
			*len = 0;
		hint.key = 0;
		return status;
	}
	if (*len == 0) {
		data->reset();
		hint.key = 0;
		return EFI_PROTOCOL_ERROR;
	}
	hint.key = key;
	hint.size = *len;
	return EFI_SUCCESS;
}

EFI_STATUS get_variable(const CHAR16 *var, vorn::pool_ptr<UINT8> *data, UINTN *len, EFI_GUID owner)
{
	return get_variable_attr(var, data, len, owner, nullptr);
}

EFI_STATUS set_variable(const CHAR16 *var, EFI_GUID owner, UINT32 attributes, UINTN datasize, void *data)
{
	return RT->SetVariable(const_cast<CHAR16 *>(var), &owner, attributes, datasize, data);
}

EFI_STATUS del_variable(const CHAR16 *var, EFI_GUID owner)
{
	// Attributes 0 and size 0 delete; the pointer only has to be valid.
	UINT8 empty = 0;
	return set_variable(var, owner, 0, 0, &empty);
}

EFI_STATUS fill_esl(const UINT8 *first_sig, size_t howmany, const EFI_GUID *type, UINT32 sig_size, UINT8 *out, size_t *outlen)
{
	dprint(u"fill_esl: first_sig=0x%llx, data_len=%lu\n", first_sig, static_cast<UINT64>(howmany) * sig_size);

	if ((out && !first_sig) || !howmany || !type || !sig_size || !outlen)
		return EFI_INVALID_PARAMETER;

	// The whole list must fit the 32-bit SignatureListSize field.
	if (howmany > (UINT32_MAX - sizeof(EFI_SIGNATURE_LIST)) / sig_size)
		return EFI_INVALID_PARAMETER;

	size_t needed = sizeof(EFI_SIGNATURE_LIST) + howmany * sig_size;
	if (!out || *outlen < needed) {
		*outlen = needed;
		return EFI_BUFFER_TOO_SMALL;
	}

	*outlen = needed;
	EFI_SIGNATURE_LIST header = {
		.SignatureType = *type,
		.SignatureListSize = static_cast<UINT32>(needed),
		.SignatureHeaderSize = 0,
		.SignatureSize = sig_size,
	};
	CopyMem(out, &header, sizeof(header));
	CopyMem(out + sizeof(header), const_cast<UINT8 *>(first_sig), howmany * sig_size);
	return EFI_SUCCESS;
}

EFI_STATUS fill_esl_with_one_signature(const UINT8 *data, UINT32 data_len, const EFI_GUID *type, const EFI_GUID *owner,
				       UINT8 *out, size_t *outlen)
{
	constexpr UINT32 owner_size = sizeof(EFI_GUID);
	UINT32 sig_size = 0;
	if (!vorn::checked_add(data_len, owner_size, &sig_size))
		return EFI_INVALID_PARAMETER;

	UINT8 *entry = nullptr;
	if (out) {
		entry = static_cast<UINT8 *>(AllocateZeroPool(sig_size));
		if (!entry)
			return EFI_OUT_OF_RESOURCES;
		if (owner)
			CopyMem(entry, const_cast<EFI_GUID *>(owner), owner_size);
		if (data_len)
			CopyMem(entry + owner_size, const_cast<UINT8 *>(data), data_len);
	}

	EFI_STATUS status = fill_esl(entry, 1, type, sig_size, out, outlen);
	if (entry)
		FreePool(entry);
	return status;
}

namespace {

// Size query, allocation, fill: the shared shape of both create functions.
template <typename Fill>
EFI_STATUS create_with(Fill fill, vorn::pool_ptr<UINT8> *out, size_t *outlen)
{
	if (!out || !outlen)
		return EFI_INVALID_PARAMETER;
	out->reset();
	*outlen = 0;
	EFI_STATUS status = fill(nullptr, outlen);
	if (status != EFI_BUFFER_TOO_SMALL)
		return status;

	out->reset(static_cast<UINT8 *>(AllocateZeroPool(*outlen)));
	if (!*out)
		return EFI_OUT_OF_RESOURCES;
	status = fill(out->get(), outlen);
	// Never hand a half-built list to a caller that sees only the failure.
	if (EFI_ERROR(status))
		out->reset();
	return status;
}

} // namespace

EFI_STATUS variable_create_esl(const UINT8 *first_sig, size_t howmany, const EFI_GUID *type, UINT32 sig_size,
			       vorn::pool_ptr<UINT8> *out, size_t *outlen)
{
	return create_with(
		[&](UINT8 *buf, size_t *len) { return fill_esl(first_sig, howmany, type, sig_size, buf, len); }, out,
		outlen);
}

EFI_STATUS variable_create_esl_with_one_signature(const UINT8 *data, UINT32 data_len, const EFI_GUID *type,
						  const EFI_GUID *owner, vorn::pool_ptr<UINT8> *out, size_t *outlen)
{
	return create_with(
		[&](UINT8 *buf, size_t *len) {
			return fill_esl_with_one_signature(data, data_len, type, owner, buf, len);
		},
		out, outlen);
}

namespace {

// One byte of a global variable; `fallback` when it cannot be read as exactly that.
UINT8 read_global_byte(const CHAR16 *name, UINT8 fallback)
{
	UINT8 value = 0;
	UINTN size = sizeof(value);
	EFI_GUID guid = EFI_GLOBAL_VARIABLE;
	EFI_STATUS status = RT->GetVariable(const_cast<CHAR16 *>(name), &guid, nullptr, &size, &value);
	if (EFI_ERROR(status))
		return fallback;
	return value;
}

} // namespace

UINT8 variable_is_secureboot() { return read_global_byte(W(u"SecureBoot"), 0); }

UINT8 variable_is_setupmode(UINT8 default_return) { return read_global_byte(W(u"SetupMode"), default_return); }

void mirror_piece_name(CHAR16 *out, UINTN out_size, const CHAR16 *name, UINT64 i)
{
	SPrint(out, out_size, W(u"%s%lu"), name, i);
}
