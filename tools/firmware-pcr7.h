// SPDX-License-Identifier: BSD-2-Clause
// The firmware's own PCR 7 events of a boot, rebuilt for the machine as it will be: the
// Secure Boot variables it measures before it starts anything (EV_EFI_VARIABLE_DRIVER_CONFIG,
// each the UEFI_VARIABLE_DATA of the variable's name, GUID and value, its digest taken
// over that whole record) and the db entry that vouched for vorn
// (EV_EFI_VARIABLE_AUTHORITY). The events of a logged boot say which variables this
// firmware measures and in what order, and whether it hashes them as assumed; their
// values come from the machine.
#pragma once

#include "tools/eventlog.h"
#include "tools/machine.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vorn_tool {

struct FirmwarePcr7 {
	std::vector<eventlog::Event> &events; // the firmware's part of the log, up to its event for vorn
	size_t calling;                        // its action that starts the boot option running vorn
	const std::vector<eventlog::Bank> &banks;
	const machine::State &state;
	const std::vector<uint8_t> &loader; // vorn's file as the firmware will verify it; empty: not given
	std::vector<std::string> &notes;
	std::vector<uint16_t> &missing; // banks some digest of which cannot be computed
};

// Rewrites the PCR 7 events of `f.events` in place; an authority for vorn is added,
// changed or removed as the machine's db and Secure Boot state say. False, with the
// reason in *why, when an event is one this tool cannot rebuild or the firmware would
// not start vorn.
bool rebuild_firmware_pcr7(FirmwarePcr7 f, std::string *why);

} // namespace vorn_tool
