// SPDX-License-Identifier: BSD-2-Clause
// The stand-in's RNG protocol (see rng.h). Only the default algorithm is offered.

#include "host/firmware/rng.h"

#include "host/firmware/internal.h"

#include <cstring>

namespace fw::rng {
namespace {

// Serves random bytes from a fixed list, so a caller's use of the protocol can be replayed
// exactly. install() loads the bytes and rewinds the read position, and get_rng() then copies from
// that position and logs its outcome. All of it lives in one static State, which the reset hook
// replaces whole; install() itself keeps an earlier failure status and call log.
struct State {
	EFI_RNG_PROTOCOL proto{};
	std::vector<uint8_t> bytes;
	size_t used = 0;
	EFI_STATUS failure = EFI_SUCCESS;
	std::vector<Call> calls;
};
State state;

EFI_STATUS EFIAPI get_info(EFI_RNG_PROTOCOL *, UINTN *, EFI_RNG_ALGORITHM *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL *self, EFI_RNG_ALGORITHM *algorithm, UINTN length, UINT8 *value)
{
	// The first matching check decides. With 8 bytes, 6 used and 4 asked for, 2 < 4 gives
	// EFI_NOT_READY and the position stays put.
	EFI_STATUS status = EFI_SUCCESS;
	if (self != &state.proto || !value || length == 0)
		status = EFI_INVALID_PARAMETER;
	else if (algorithm)
		status = EFI_UNSUPPORTED;
	else if (state.failure != EFI_SUCCESS)
		status = state.failure;
	else if (state.bytes.size() - state.used < length)
		status = EFI_NOT_READY;
	if (status == EFI_SUCCESS) {
		std::memcpy(value, state.bytes.data() + state.used, length);
		state.used += length;
	}
	state.calls.push_back({algorithm == nullptr, length, status});
	return status;
}

void reset_rng() { state = State{}; }
detail::ResetHook reset_hook(reset_rng);

} // namespace

EFI_RNG_PROTOCOL *install(const std::vector<uint8_t> &bytes)
{
	state.proto = {get_info, get_rng};
	state.bytes = bytes;
	state.used = 0;
	EFI_HANDLE handle = nullptr;
	EFI_GUID guid = EFI_RNG_PROTOCOL_GUID;
	install_protocol(&handle, guid, &state.proto);
	return &state.proto;
}

void fail(EFI_STATUS status) { state.failure = status; }

const std::vector<Call> &calls() { return state.calls; }

} // namespace fw::rng
