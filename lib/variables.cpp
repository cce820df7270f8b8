// SPDX-License-Identifier: BSD-2-Clause
// Reading, writing and deleting firmware variables, and building signature lists.

#include "lib/variables.h"

#include "lib/errlog.h"
#include "base/safe_math.h"
#include "base/siglist.h"

EFI_STATUS get_variable_attr(const CHAR16 *var, vorn::pool_ptr<UINT8> *data, UINTN *len, EFI_GUID owner, UINT32 *attributes)
{
	if (data)
		data->reset();
	if (!len)
		return EFI_INVALID_PARAMETER;

	*len = 0;
	EFI_STATUS status = RT->GetVariable(const_cast<CHAR16 *>(var), &owner, nullptr, len, nullptr);
	if (status != EFI_BUFFER_TOO_SMALL) {
		// A variable that exists but holds nothing is not a usable value.
		if (!EFI_ERROR(status))
			return EFI_PROTOCOL_ERROR;
		return status;
	}

	if (!data)
		return EFI_INVALID_PARAMETER;

	// Three zero bytes after the data keep a UCS-2 string in it terminated.
	UINTN alloc = 0;
	if (!vorn::checked_add<UINTN>(*len, 3, &alloc))
		return EFI_OUT_OF_RESOURCES;
	data->reset(static_cast<UINT8 *>(AllocateZeroPool(alloc)));
	if (!*data)
		return EFI_OUT_OF_RESOURCES;

	status = RT->GetVariable(const_cast<CHAR16 *>(var), &owner, attributes, len, data->get());
	if (EFI_ERROR(status))
		data->reset();
	return status;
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
