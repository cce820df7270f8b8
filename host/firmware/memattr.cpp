// SPDX-License-Identifier: BSD-2-Clause
// The stand-in's Memory Attribute protocol. It checks its arguments as the UEFI
// specification describes (page-aligned, non-empty ranges; only RP, XP and RO), keeps
// attributes per 4 KiB page, and answers GetMemoryAttributes with EFI_NO_MAPPING when
// the pages of a range disagree.

#include "host/firmware/memattr.h"

#include "host/firmware/internal.h"

#include <map>

namespace fw::memattr {
namespace {

// Get, Set and Clear first validate their arguments, then consult the injected failures, then
// touch the page map, and they leave through record() so that refused calls are logged too. Set
// and Clear share change(), where they differ only in the bit operation. One static State holds
// the protocol table, the sparse page map, the log and the failures. install() fills in the table
// and the default attributes, and the reset hook replaces the whole State.
constexpr UINT64 PAGE = 4096;
constexpr UINT64 VALID = EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO;

struct Failure {
	Op op;
	EFI_STATUS status;
	EFI_PHYSICAL_ADDRESS only_base;
	UINT64 only_attributes;
};

struct State {
	EFI_MEMORY_ATTRIBUTE_PROTOCOL proto{};
	UINT64 initial = 0;
	std::map<EFI_PHYSICAL_ADDRESS, UINT64> pages;
	std::vector<Call> calls;
	std::vector<Failure> failures;
};
State state;

// The last test rejects a range whose end wraps, including one ending exactly at 2^64, where the
// sum is 0. The page loops rely on this because they run while p < base + length.
bool valid_range(EFI_PHYSICAL_ADDRESS base, UINT64 length)
{
	return length != 0 && base % PAGE == 0 && length % PAGE == 0 && base + length > base;
}

UINT64 attributes_of(EFI_PHYSICAL_ADDRESS page)
{
	auto it = state.pages.find(page);
	return it == state.pages.end() ? state.initial : it->second;
}

// A filter left at 0 matches anything, and the first matching entry in list order wins. Get passes
// 0 as its attributes, so an entry with a nonzero only_attributes never matches a Get.
bool injected(Op op, EFI_PHYSICAL_ADDRESS base, UINT64 attributes, EFI_STATUS *status)
{
	for (auto &f : state.failures)
		if (f.op == op && (f.only_base == 0 || f.only_base == base) &&
		    (f.only_attributes == 0 || f.only_attributes == attributes)) {
			*status = f.status;
			return true;
		}
	return false;
}

EFI_STATUS record(Op op, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes, EFI_STATUS status)
{
	state.calls.push_back({op, base, length, attributes, status});
	return status;
}

EFI_STATUS EFIAPI get_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
					UINT64 *attributes)
{
	EFI_STATUS status = EFI_SUCCESS;
	if (self != &state.proto || !attributes || !valid_range(base, length))
		return record(Op::get, base, length, 0, EFI_INVALID_PARAMETER);
	if (injected(Op::get, base, 0, &status))
		return record(Op::get, base, length, 0, status);
	// The caller's *attributes is written only after the other pages have matched this first one,
	// so a failed Get leaves it untouched.
	UINT64 first = attributes_of(base);
	for (UINT64 p = base + PAGE; p < base + length; p += PAGE)
		if (attributes_of(p) != first)
			return record(Op::get, base, length, 0, EFI_NO_MAPPING);
	*attributes = first;
	return record(Op::get, base, length, first, EFI_SUCCESS);
}

EFI_STATUS change(Op op, EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes)
{
	EFI_STATUS status = EFI_SUCCESS;
	if (self != &state.proto || !valid_range(base, length) || attributes == 0 || (attributes & ~VALID))
		return record(op, base, length, attributes, EFI_INVALID_PARAMETER);
	if (injected(op, base, attributes, &status))
		return record(op, base, length, attributes, status);
	for (UINT64 p = base; p < base + length; p += PAGE) {
		UINT64 now = attributes_of(p);
		// With XP present, setting RO stores XP | RO, and clearing XP from that leaves RO. The
		// page now has its own entry and no longer follows state.initial.
		state.pages[p] = op == Op::set ? (now | attributes) : (now & ~attributes);
	}
	return record(op, base, length, attributes, EFI_SUCCESS);
}

EFI_STATUS EFIAPI set_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
					UINT64 attributes)
{
	return change(Op::set, self, base, length, attributes);
}

EFI_STATUS EFIAPI clear_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, UINT64 length,
					  UINT64 attributes)
{
	return change(Op::clear, self, base, length, attributes);
}

void reset_memattr() { state = State{}; }
detail::ResetHook reset_hook(reset_memattr);

} // namespace

EFI_MEMORY_ATTRIBUTE_PROTOCOL *install(UINT64 initial)
{
	state.proto = {get_memory_attributes, set_memory_attributes, clear_memory_attributes};
	state.initial = initial;
	EFI_HANDLE handle = nullptr;
	EFI_GUID guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
	install_protocol(&handle, guid, &state.proto);
	return &state.proto;
}

void fail(Op op, EFI_STATUS status, EFI_PHYSICAL_ADDRESS only_base, UINT64 only_attributes)
{
	// An entry with the same three keys is replaced, not stacked. EFI_SUCCESS therefore removes
	// just that exact combination, and entries with other filters stay in force.
	std::erase_if(state.failures, [&](const Failure &f) {
		return f.op == op && f.only_base == only_base && f.only_attributes == only_attributes;
	});
	if (status != EFI_SUCCESS)
		state.failures.push_back({op, status, only_base, only_attributes});
}

const std::vector<Call> &calls() { return state.calls; }
void clear_calls() { state.calls.clear(); }

std::vector<Call> calls_of(Op op)
{
	std::vector<Call> out;
	for (auto &c : state.calls)
		if (c.op == op)
			out.push_back(c);
	return out;
}

// Map keys are page base addresses, so the offset is masked off first: 0x1234 looks up 0x1000.
UINT64 page_attributes(EFI_PHYSICAL_ADDRESS address) { return attributes_of(address & ~(PAGE - 1)); }

} // namespace fw::memattr
