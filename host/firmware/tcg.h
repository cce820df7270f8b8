// SPDX-License-Identifier: BSD-2-Clause
// The stand-in's measurement services: a TPM 2.0 (TCG2) protocol, a TPM 1.2 (TCG)
// protocol and a confidential-computing measurement protocol. Each records every event
// it is handed, decoded at the offsets of the published record layouts, and can be
// absent (not installed), report no TPM, refuse events as a broken TPM 1.2 does, or fail
// calls on demand. The services compute no digests: what they would hash is kept as
// bytes instead.
#pragma once

#include "host/firmware/firmware.h"

#include <array>
#include <cstdint>
#include <vector>

namespace fw::tcg {

enum class Service { cc, tcg2, tpm12 };

// One HashLogExtendEvent call as the service saw it.
struct Call {
	uint64_t sequence; // order of calls across all three services
	UINT64 flags;      // CC and TCG2 flags; 0 for TPM 1.2
	UINT32 algorithm;  // TPM 1.2 AlgorithmId; 0 otherwise
	EFI_PHYSICAL_ADDRESS data_address;
	UINT64 data_length;
	std::vector<uint8_t> hashed; // the data_length bytes at data_address
	std::vector<uint8_t> record; // the whole event record, as handed

	// Decoded from `record`. CC and TCG2: Size, HeaderSize, HeaderVersion, then the MR
	// index or PCR and the event type. TPM 1.2: PCR, event type, Digest, EventSize.
	UINT32 size;           // CC/TCG2 Size; TPM 1.2 EventSize
	UINT32 header_size;    // CC/TCG2 only
	UINT16 header_version; // CC/TCG2 only
	UINT32 index;          // PCR, or the measurement register for CC
	UINT32 event_type;
	std::array<uint8_t, 20> digest; // TPM 1.2 only: Digest as handed
	std::vector<uint8_t> event;     // the event data after the header

	EFI_STATUS answer; // what the call returned
};

// Installs the service on a new handle, working and with a TPM present, and forgets what
// earlier installs of it recorded. A service that is not installed is absent.
void install(Service s);
// Forgets every service's switches and records (the handles go with fw::reset()).
void reset();
// Ends the boot for the measurement code: frees its measured-variable list (kept for the
// whole boot by design) and clears the TPM 1.2 defect flag. Call it before fw::reset(),
// while the pool still knows the buffers, and before expect_no_leaks().
void forget_measurements();

// Every HashLogExtendEvent call, and only those the service accepted (its event log).
const std::vector<Call> &calls(Service s);
std::vector<Call> logged(Service s);

// ---- Switches ---------------------------------------------------------------------------
// TCG2 and TPM 1.2: the TPMPresentFlag they report.
void set_present(Service s, bool present);
// TPM 1.2: the TPMDeactivatedFlag it reports.
void set_deactivated(bool deactivated);
// TCG2 GetCapability / TPM 1.2 StatusCheck / CC GetCapability answer `status`.
void fail_capability(Service s, EFI_STATUS status);
// CC: MapPcrToMrIndex answers `status`.
void fail_map_pcr(EFI_STATUS status);
// HashLogExtendEvent fails with `status`: only the nth call (counted from 1 since
// install), or the nth and every later one.
void fail_call(Service s, uint64_t nth, EFI_STATUS status);
void fail_calls_from(Service s, uint64_t nth, EFI_STATUS status);
// TPM 1.2: a defective TPM, refusing every event as EFI_UNSUPPORTED.
void set_defective();

// ---- What the services were asked -------------------------------------------------------
size_t capability_calls(Service s);    // GetCapability / StatusCheck calls
UINT8 last_capability_size(Service s); // the Size byte of the last capability record
size_t map_pcr_calls();                // CC MapPcrToMrIndex calls
// CC: the register a PCR maps to, as a confidential virtual machine does it: PCR 0 to
// MR 0, PCRs 1 and 7 to MR 1, 2 to 6 to MR 2, 8 to 15 to MR 3. UINT32_MAX for no register.
UINT32 mr_index_for(UINT32 pcr);

} // namespace fw::tcg
