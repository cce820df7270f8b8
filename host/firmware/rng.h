// SPDX-License-Identifier: BSD-2-Clause
// The stand-in's RNG protocol: hands out the bytes a test gave it, in order, records
// every GetRNG call, and fails on request. Absent until installed; fw::reset() removes it.
#pragma once

#include "host/firmware/firmware.h"

#include <cstdint>
#include <vector>

namespace fw::rng {

struct Call {
	bool default_algorithm; // RNGAlgorithm was null
	UINTN length;
	EFI_STATUS status;
};

// Installs the protocol on a new handle; GetRNG answers with `bytes` from the start,
// and with EFI_NOT_READY once fewer are left than asked for.
EFI_RNG_PROTOCOL *install(const std::vector<uint8_t> &bytes);
// Makes every GetRNG call answer `status` without output (EFI_SUCCESS clears it).
void fail(EFI_STATUS status);
const std::vector<Call> &calls();

} // namespace fw::rng
