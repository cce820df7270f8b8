// SPDX-License-Identifier: BSD-2-Clause
// The stand-in's Memory Attribute protocol: per-page UEFI attributes (read-protect,
// execute-protect, read-only), a record of every Get/Set/ClearMemoryAttributes call,
// and failure injection per operation. Absent until installed; fw::reset() removes it.
#pragma once

#include "pe/memory_attributes.h"
#include "host/firmware/firmware.h"

#include <cstdint>
#include <vector>

namespace fw::memattr {

enum class Op { get, set, clear };

struct Call {
	Op op;
	EFI_PHYSICAL_ADDRESS base;
	UINT64 length;
	UINT64 attributes; // handed to Set/Clear; reported by Get (0 when it failed)
	EFI_STATUS status;
};

// Installs the protocol on a new handle. Pages nobody has set yet have `initial`
// attributes (0: readable, writable, executable).
EFI_MEMORY_ATTRIBUTE_PROTOCOL *install(UINT64 initial = 0);

// Makes every call of `op` answer `status` without effect (EFI_SUCCESS clears it).
// With `only_base`, only calls on that base address fail; with `only_attributes`, only
// Set/Clear calls with exactly those attributes.
void fail(Op op, EFI_STATUS status, EFI_PHYSICAL_ADDRESS only_base = 0, UINT64 only_attributes = 0);

const std::vector<Call> &calls();
void clear_calls();
// The calls of one operation, in order.
std::vector<Call> calls_of(Op op);

// The present attributes of the page holding `address`.
UINT64 page_attributes(EFI_PHYSICAL_ADDRESS address);

} // namespace fw::memattr
