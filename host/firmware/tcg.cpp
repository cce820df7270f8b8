// SPDX-License-Identifier: BSD-2-Clause
// The stand-in's measurement services (see tcg.h). Records are decoded with explicit
// offsets from the TCG and UEFI layouts rather than through the image's structs, so a
// mistake in those structs shows up as a wrong field here.

#include "host/firmware/tcg.h"

#include "tpm/tcg_protocols.h"
#include "tpm/tpm.h"
#include "base/safe_math.h"

#include <cstring>

namespace fw::tcg {
namespace {

// Imitates three firmware measurement protocols and logs what callers hand them, with one
// ServiceState per service for switches, counters and records. An event call is decoded from raw
// bytes into a Call, checked, given a copy of the data to hash, and passed to finish(), which
// applies the failure switches, stores the Call and returns its status. TCG2 and CC share this
// path through log_tcg2_shaped(); TPM 1.2 decodes its own record layout. install() clears a
// service's state, so its switches must be set afterwards, while the sequence counter runs on
// across services until reset().
struct ServiceState {
	bool present = true;
	bool deactivated = false;
	EFI_STATUS capability_status = EFI_SUCCESS;
	EFI_STATUS map_status = EFI_SUCCESS;
	uint64_t fail_nth = 0;
	uint64_t fail_from = 0;
	EFI_STATUS fail_status = EFI_DEVICE_ERROR;
	size_t capability_calls = 0;
	UINT8 capability_size = 0;
	size_t map_calls = 0;
	std::vector<Call> calls;
};

// Indexed by the numeric value of Service (cc 0, tcg2 1, tpm12 2), so the array size has to follow
// that enum.
ServiceState states[3];
uint64_t sequence = 0;

ServiceState &state(Service s) { return states[static_cast<int>(s)]; }

const EFI_GUID cc_guid = EFI_CC_MEASUREMENT_PROTOCOL_GUID;
const EFI_GUID tcg2_guid = EFI_TCG2_PROTOCOL_GUID;
const EFI_GUID tcg_guid = EFI_TCG_PROTOCOL_GUID;

// The address is used as an ordinary host pointer, so it must cover `length` readable bytes. A
// null address or zero length gives an empty vector without touching memory.
std::vector<uint8_t> bytes_at(EFI_PHYSICAL_ADDRESS address, uint64_t length)
{
	if (!address || !length)
		return {};
	const auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(address));
	return std::vector<uint8_t>(p, p + length);
}

// Counts the call and answers whether a failure switch makes it fail.
bool scheduled_failure(ServiceState &st)
{
	// The number comes from the records already stored, so this has to run before the call is
	// pushed. With two calls on record n is 3, which matches fail_nth 3 or a fail_from of 1 to 3;
	// a switch at 0 is off. Refused calls are on record too and advance the number.
	uint64_t n = st.calls.size() + 1;
	return (st.fail_nth && n == st.fail_nth) || (st.fail_from && n >= st.fail_from);
}

// Decodes a CC or TCG2 event: Size(4) HeaderSize(4) HeaderVersion(2) Index(4) Type(4) data.
Call decode_tcg2_shaped(const void *record, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length)
{
	Call c{};
	// Taken at decoding, so calls that are refused later still hold a place in the order across
	// services.
	c.sequence = ++sequence;
	c.flags = flags;
	c.data_address = data;
	c.data_length = length;
	const auto *r = static_cast<const uint8_t *>(record);
	c.size = vorn::load_le32(r);
	// Size covers the whole record, header included. At least the 18 fixed bytes are kept even
	// when Size claims fewer, so the fields below and the start of the event data stay inside the
	// copy. A Size of 20 leaves 2 bytes of event data; a Size of 10 leaves none and is refused by
	// the check that follows.
	c.record.assign(r, r + std::max<UINT32>(c.size, 18));
	c.header_size = vorn::load_le32(r + 4);
	c.header_version = vorn::load_le16(r + 8);
	c.index = vorn::load_le32(r + 10);
	c.event_type = vorn::load_le32(r + 14);
	c.event.assign(c.record.begin() + 18, c.record.end());
	return c;
}

// What both the TCG2 and the CC service check before they log anything.
EFI_STATUS check_tcg2_shaped(const Call &c, UINT32 max_index)
{
	// The header counts its own fields, 4 + 2 + 4 + 4 = 14 bytes, and the Size field adds 4, so
	// the smallest record accepted is 18 bytes.
	if (c.size < c.header_size + sizeof(UINT32) || c.header_size != 14 || c.header_version != 1)
		return EFI_INVALID_PARAMETER;
	if (c.index > max_index)
		return EFI_INVALID_PARAMETER;
	// A null address is accepted when the length is 0, which logs an event with nothing to hash.
	if (c.data_length && !c.data_address)
		return EFI_INVALID_PARAMETER;
	return EFI_SUCCESS;
}

// With the PE/COFF flag the firmware parses the data as an image; anything that does not
// start like one is refused, as real firmware refuses what it cannot parse.
EFI_STATUS check_pe_coff(const Call &c, UINT64 pe_flag)
{
	// Looks only at the first two bytes of c.hashed, so that copy must be filled in before this is
	// called. Without the flag any data passes, including none.
	if (!(c.flags & pe_flag))
		return EFI_SUCCESS;
	if (c.hashed.size() < 2 || c.hashed[0] != 'M' || c.hashed[1] != 'Z')
		return EFI_UNSUPPORTED;
	return EFI_SUCCESS;
}

// The last step of each decoded event call. A status that is already an error is kept, so a
// failure switch can only turn an accepted call into a failed one. The answer is stored in the
// record before it is pushed, which is what logged() later filters on.
EFI_STATUS finish(ServiceState &st, Call c, EFI_STATUS status)
{
	if (!EFI_ERROR(status) && scheduled_failure(st))
		status = st.fail_status;
	c.answer = status;
	st.calls.push_back(std::move(c));
	return status;
}

// HashLogExtendEvent of the TCG2 and the CC service: the record is decoded and checked
// alike, registers above `max_index` are refused, and `pe_flag` is the service's flag for
// data that is a PE/COFF image.
EFI_STATUS log_tcg2_shaped(Service s, const void *event, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length,
			   UINT32 max_index, UINT64 pe_flag)
{
	// A null event has nothing to decode, so the call leaves no record and does not advance the
	// count used by fail_call().
	if (!event)
		return EFI_INVALID_PARAMETER;
	Call c = decode_tcg2_shaped(event, flags, data, length);
	EFI_STATUS status = check_tcg2_shaped(c, max_index);
	if (!EFI_ERROR(status)) {
		// The data is read only after the fields have passed, so a call refused there has an empty
		// `hashed` and its data address is never followed.
		c.hashed = bytes_at(data, length);
		status = check_pe_coff(c, pe_flag);
	}
	return finish(state(s), std::move(c), status);
}

// What every capability query does first: count the call, keep the Size byte the caller
// announced, and answer the failure switched on for it.
template <typename Caps>
EFI_STATUS capability_asked(Service s, const Caps *caps)
{
	// The call is counted before the null check, so a query with a null record still shows up in
	// the count but leaves the last Size byte as it was. The Size byte has to be read here,
	// because the callers overwrite the record with their answer.
	ServiceState &st = state(s);
	st.capability_calls++;
	if (!caps)
		return EFI_INVALID_PARAMETER;
	st.capability_size = caps->Size;
	return st.capability_status;
}

// ---- TCG2 ---------------------------------------------------------------------------------

EFI_STATUS EFIAPI tcg2_get_capability(EFI_TCG2_PROTOCOL *, EFI_TCG2_BOOT_SERVICE_CAPABILITY *caps)
{
	ServiceState &st = state(Service::tcg2);
	EFI_STATUS status = capability_asked(Service::tcg2, caps);
	if (EFI_ERROR(status))
		return status;
	// A record announced smaller than the current layout is refused.
	if (caps->Size < sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY))
		return EFI_BUFFER_TOO_SMALL;
	*caps = EFI_TCG2_BOOT_SERVICE_CAPABILITY{
		.Size = sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY),
		.StructureVersion = {1, 1},
		.ProtocolVersion = {1, 1},
		.HashAlgorithmBitmap = 0x3, // SHA-1, SHA-256
		.SupportedEventLogs = 0x3,  // TCG 1.2 and TCG 2 formats
		.TPMPresentFlag = static_cast<BOOLEAN>(st.present),
		.MaxCommandSize = 4096,
		.MaxResponseSize = 4096,
		.ManufacturerID = 0x54455354, // "TEST"
		.NumberOfPCRBanks = 2,
		.ActivePcrBanks = 0x3,
	};
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL *, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
					     UINT64 length, EFI_TCG2_EVENT *event)
{
	// The highest PCR accepted is 23, the last of the 24 registers numbered from 0.
	return log_tcg2_shaped(Service::tcg2, event, flags, data, length, 23, PE_COFF_IMAGE);
}

// The members nothing here uses answer EFI_UNSUPPORTED.
EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL *, EFI_TCG2_EVENT_LOG_FORMAT, EFI_PHYSICAL_ADDRESS *,
				     EFI_PHYSICAL_ADDRESS *, BOOLEAN *)
{
	return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI tcg2_submit_command(EFI_TCG2_PROTOCOL *, UINT32, UINT8 *, UINT32, UINT8 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI tcg2_get_active_pcr_banks(EFI_TCG2_PROTOCOL *, UINT32 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI tcg2_set_active_pcr_banks(EFI_TCG2_PROTOCOL *, UINT32) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI tcg2_get_result_of_set_active_pcr_banks(EFI_TCG2_PROTOCOL *, UINT32 *, UINT32 *)
{
	return EFI_UNSUPPORTED;
}

EFI_TCG2_PROTOCOL tcg2_protocol = {
	.GetCapability = tcg2_get_capability,
	.GetEventLog = tcg2_get_event_log,
	.HashLogExtendEvent = tcg2_hash_log_extend_event,
	.SubmitCommand = tcg2_submit_command,
	.GetActivePcrBanks = tcg2_get_active_pcr_banks,
	.SetActivePcrBanks = tcg2_set_active_pcr_banks,
	.GetResultOfSetActivePcrBanks = tcg2_get_result_of_set_active_pcr_banks,
};

// ---- TPM 1.2 --------------------------------------------------------------------------------

EFI_STATUS EFIAPI tcg_status_check(EFI_TCG_PROTOCOL *, TCG_EFI_BOOT_SERVICE_CAPABILITY *caps, UINT32 *features,
				   EFI_PHYSICAL_ADDRESS *log_location, EFI_PHYSICAL_ADDRESS *log_last_entry)
{
	ServiceState &st = state(Service::tpm12);
	EFI_STATUS status = capability_asked(Service::tpm12, caps);
	if (EFI_ERROR(status))
		return status;
	*caps = TCG_EFI_BOOT_SERVICE_CAPABILITY{
		.Size = sizeof(TCG_EFI_BOOT_SERVICE_CAPABILITY),
		.StructureVersion = {1, 2, 0, 0},
		.ProtocolSpecVersion = {1, 2, 0, 0},
		.HashAlgorithmBitmap = 0x1, // SHA-1
		.TPMPresentFlag = static_cast<BOOLEAN>(st.present),
		.TPMDeactivatedFlag = static_cast<BOOLEAN>(st.deactivated),
	};
	// The features and log outputs are optional here: a null pointer is skipped, and the others
	// are set to 0 since no log address is offered.
	if (features)
		*features = 0;
	if (log_location)
		*log_location = 0;
	if (log_last_entry)
		*log_last_entry = 0;
	return EFI_SUCCESS;
}

// TCG_PCR_EVENT: PCRIndex(4) EventType(4) Digest(20) EventSize(4) data. Without data to
// hash, the Digest the caller put in the record is what gets extended.
EFI_STATUS EFIAPI tcg_hash_log_extend_event(EFI_TCG_PROTOCOL *, EFI_PHYSICAL_ADDRESS data, UINT64 length,
					    TCG_ALGORITHM_ID algorithm, TCG_PCR_EVENT *event, UINT32 *event_number,
					    EFI_PHYSICAL_ADDRESS *log_last_entry)
{
	ServiceState &st = state(Service::tpm12);
	// All three pointers are needed before anything is read; a call without them is not recorded
	// and takes no sequence number.
	if (!event || !event_number || !log_last_entry)
		return EFI_INVALID_PARAMETER;
	Call c{};
	c.sequence = ++sequence;
	c.algorithm = algorithm;
	c.data_address = data;
	c.data_length = length;
	const auto *r = reinterpret_cast<const uint8_t *>(event);
	c.index = vorn::load_le32(r);
	c.event_type = vorn::load_le32(r + 4);
	std::memcpy(c.digest.data(), r + 8, 20);
	c.size = vorn::load_le32(r + 28);
	// The fixed part is 4 + 4 + 20 + 4 = 32 bytes, and EventSize counts only the data behind it,
	// unlike the TCG2 Size. An EventSize of 5 gives a 37-byte record and 5 bytes of event data.
	// The size is widened first so that the sum is not computed in 32 bits.
	c.record.assign(r, r + 32 + static_cast<size_t>(c.size));
	c.event.assign(c.record.begin() + 32, c.record.end());

	EFI_STATUS status = EFI_SUCCESS;
	// The algorithm is tested first, so a call with both a foreign algorithm and a bad index
	// answers EFI_UNSUPPORTED. The data is copied only when both tests pass.
	if (algorithm != TPM_ALG_SHA)
		status = EFI_UNSUPPORTED;
	else if (c.index > 23 || (length && !data))
		status = EFI_INVALID_PARAMETER;
	else
		c.hashed = bytes_at(data, length);
	// The number is the position this call takes in the records, refused calls included: after two
	// recorded calls it is 3. It has to be worked out before finish() pushes the call.
	if (!EFI_ERROR(status)) {
		*event_number = static_cast<UINT32>(st.calls.size() + 1);
		*log_last_entry = 0;
	}
	return finish(st, std::move(c), status);
}

EFI_STATUS EFIAPI tcg_hash_all(EFI_TCG_PROTOCOL *, UINT8 *, UINT64, TCG_ALGORITHM_ID, UINT64 *, UINT8 **)
{
	return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI tcg_log_event(EFI_TCG_PROTOCOL *, TCG_PCR_EVENT *, UINT32 *, UINT32) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI tcg_pass_through(EFI_TCG_PROTOCOL *, UINT32, UINT8 *, UINT32, UINT8 *) { return EFI_UNSUPPORTED; }

EFI_TCG_PROTOCOL tcg_protocol = {
	.StatusCheck = tcg_status_check,
	.HashAll = tcg_hash_all,
	.LogEvent = tcg_log_event,
	.PassThroughToTPM = tcg_pass_through,
	.HashLogExtendEvent = tcg_hash_log_extend_event,
};

// ---- Confidential computing -----------------------------------------------------------------

EFI_STATUS EFIAPI cc_get_capability(EFI_CC_MEASUREMENT_PROTOCOL *, EFI_CC_BOOT_SERVICE_CAPABILITY *caps)
{
	EFI_STATUS status = capability_asked(Service::cc, caps);
	if (EFI_ERROR(status))
		return status;
	*caps = EFI_CC_BOOT_SERVICE_CAPABILITY{
		.Size = sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY),
		.StructureVersion = {1, 0},
		.ProtocolVersion = {1, 0},
		.HashAlgorithmBitmap = 0x4, // SHA-384
		.SupportedEventLogs = 0x4,  // the CC event log format
		.CcType = {2, 0},
	};
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL *, TCG_PCRINDEX pcr, EFI_CC_MR_INDEX *mr)
{
	// Counted before any check, so failed queries are included. The output is written only on
	// success, and a PCR without a register, such as 16, answers EFI_INVALID_PARAMETER.
	ServiceState &st = state(Service::cc);
	st.map_calls++;
	if (!mr)
		return EFI_INVALID_PARAMETER;
	if (EFI_ERROR(st.map_status))
		return st.map_status;
	UINT32 index = mr_index_for(pcr);
	if (index == UINT32_MAX)
		return EFI_INVALID_PARAMETER;
	*mr = index;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL *, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
					   UINT64 length, EFI_CC_EVENT *event)
{
	// Shares the TCG2 path, but the index is a measurement register from 0 to 3, as mr_index_for()
	// gives, instead of a PCR.
	return log_tcg2_shaped(Service::cc, event, flags, data, length, 3, EFI_CC_FLAG_PE_COFF_IMAGE);
}

EFI_STATUS EFIAPI cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *, EFI_CC_EVENT_LOG_FORMAT, EFI_PHYSICAL_ADDRESS *,
				   EFI_PHYSICAL_ADDRESS *, BOOLEAN *)
{
	return EFI_UNSUPPORTED;
}

EFI_CC_MEASUREMENT_PROTOCOL cc_protocol = {
	.GetCapability = cc_get_capability,
	.GetEventLog = cc_get_event_log,
	.HashLogExtendEvent = cc_hash_log_extend_event,
	.MapPcrToMrIndex = cc_map_pcr_to_mr_index,
};

} // namespace

void install(Service s)
{
	// Starts from fresh state, which drops switches set before the install along with the old
	// records. The protocol tables are static, so the installed pointer stays valid.
	state(s) = ServiceState{};
	EFI_HANDLE handle = nullptr;
	EFI_STATUS status = EFI_SUCCESS;
	switch (s) {
	case Service::cc:
		status = install_protocol(&handle, cc_guid, &cc_protocol);
		break;
	case Service::tcg2:
		status = install_protocol(&handle, tcg2_guid, &tcg2_protocol);
		break;
	case Service::tpm12:
		status = install_protocol(&handle, tcg_guid, &tcg_protocol);
		break;
	}
	// A test cannot go on without the service it asked for, so a failed install ends the process.
	if (EFI_ERROR(status))
		std::abort();
}

void reset()
{
	for (auto &st : states)
		st = ServiceState{};
	sequence = 0;
}

void forget_measurements()
{
	// The buffers of each entry are freed before the array that points to them. The data pointer
	// may be null and is tested; the name and GUID are freed unconditionally.
	for (UINTN i = 0; i < tpm_st.measuredcount; i++) {
		FreePool(tpm_st.measureddata[i].name);
		FreePool(tpm_st.measureddata[i].vendor_guid);
		if (tpm_st.measureddata[i].data)
			FreePool(tpm_st.measureddata[i].data);
	}
	if (tpm_st.measureddata)
		FreePool(tpm_st.measureddata);
	// The pointer and the count are cleared together, so a later measurement starts from an empty
	// list and a second call here frees nothing.
	tpm_st.measureddata = nullptr;
	tpm_st.measuredcount = 0;
	tpm_st.tpm_defective = FALSE;
}

// A reference to the live list: later events add to it, and install() or reset() empties it.
// logged() returns copies that stay as they were.
const std::vector<Call> &calls(Service s) { return state(s).calls; }

std::vector<Call> logged(Service s)
{
	std::vector<Call> out;
	for (const Call &c : state(s).calls)
		if (!EFI_ERROR(c.answer))
			out.push_back(c);
	return out;
}

void set_present(Service s, bool present) { state(s).present = present; }
void set_deactivated(bool deactivated) { state(Service::tpm12).deactivated = deactivated; }
void fail_capability(Service s, EFI_STATUS status) { state(s).capability_status = status; }
void fail_map_pcr(EFI_STATUS status) { state(Service::cc).map_status = status; }

void fail_call(Service s, uint64_t nth, EFI_STATUS status)
{
	// The status is shared with fail_calls_from(), so when both switches are on, the one set last
	// decides what either answers. An nth of 0 switches this one off.
	state(s).fail_nth = nth;
	state(s).fail_status = status;
}

void fail_calls_from(Service s, uint64_t nth, EFI_STATUS status)
{
	state(s).fail_from = nth;
	state(s).fail_status = status;
}

// Counting from 1 matches each call, so an event that passes the checks gets EFI_UNSUPPORTED,
// while a malformed one keeps its own error.
void set_defective() { fail_calls_from(Service::tpm12, 1, EFI_UNSUPPORTED); }

size_t capability_calls(Service s) { return state(s).capability_calls; }
UINT8 last_capability_size(Service s) { return state(s).capability_size; }
size_t map_pcr_calls() { return state(Service::cc).map_calls; }

// PCR 7 shares register 1 with PCR 1, so it is tested before the range 2 to 6. PCR 8 gives 3, and
// 16 falls through to UINT32_MAX.
UINT32 mr_index_for(UINT32 pcr)
{
	if (pcr == 0)
		return 0;
	if (pcr == 1 || pcr == 7)
		return 1;
	if (pcr >= 2 && pcr <= 6)
		return 2;
	if (pcr >= 8 && pcr <= 15)
		return 3;
	return UINT32_MAX;
}

} // namespace fw::tcg
