// SPDX-License-Identifier: BSD-2-Clause
// Measured boot over the firmware's measurement protocols: builds the event records and
// hands them to the confidential-computing service, then to TPM 2.0 or TPM 1.2. The
// protocols are located afresh for every event; nothing here is cached but the list of
// variables already measured and the TPM 1.2 defect flag.

#include "tpm/tpm.h"

#include "lib/errlog.h"
#include "tpm/tcg_protocols.h"
#include "base/pool.h"
#include "base/safe_math.h"

#include <cstdint>

namespace {

using vorn::grow_pool;
using vorn::pool_ptr;

// A lookup that succeeds without an interface counts as not found.
template <typename T>
EFI_STATUS locate(T **out)
{
	T *iface = nullptr;
	EFI_STATUS status = vorn::locate_protocol(&iface);
	if (!EFI_ERROR(status) && !iface)
		status = EFI_NOT_FOUND;
	*out = EFI_ERROR(status) ? nullptr : iface;
	return status;
}

EFI_PHYSICAL_ADDRESS address_of(const void *p)
{
	return static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<uintptr_t>(p));
}

// Allocates a zero-filled record of `head_size` bytes followed by the event data, which
// is copied in. Every record's size field is 32 bits wide, so larger events are refused.
template <typename T>
EFI_STATUS new_event(const void *event_data, UINTN event_size, pool_ptr<T> *out, UINT32 *total)
{
	if (event_size > UINT32_MAX - sizeof(T) || (event_size && !event_data))
		return EFI_INVALID_PARAMETER;
	*total = static_cast<UINT32>(sizeof(T) + event_size);
	out->reset(static_cast<T *>(AllocateZeroPool(*total)));
	if (!*out) {
		report_error(u"Unable to allocate event structure\n");
		return EFI_OUT_OF_RESOURCES;
	}
	if (event_size)
		CopyMem(reinterpret_cast<UINT8 *>(out->get()) + sizeof(T), event_data, event_size);
	return EFI_SUCCESS;
}

// The TCG2 and the confidential-computing event records have one shape: Size (the whole
// record), a 14-byte header (HeaderSize, HeaderVersion, the register, EventType), then the
// event data. Their headers differ only in the register's name (a PCR, or the
// measurement register the PCR maps to) and the version constant.
template <typename Event>
struct event_header;
template <>
struct event_header<EFI_TCG2_EVENT> {
	static EFI_TCG2_EVENT_HEADER make(TCG_PCRINDEX pcr, TCG_EVENTTYPE type)
	{
		return {
			.HeaderSize = sizeof(EFI_TCG2_EVENT_HEADER),
			.HeaderVersion = EFI_TCG2_EVENT_HEADER_VERSION,
			.PCRIndex = pcr,
			.EventType = type,
		};
	}
};
template <>
struct event_header<EFI_CC_EVENT> {
	static EFI_CC_EVENT_HEADER make(EFI_CC_MR_INDEX mr, TCG_EVENTTYPE type)
	{
		return {
			.HeaderSize = sizeof(EFI_CC_EVENT_HEADER),
			.HeaderVersion = EFI_CC_EVENT_HEADER_VERSION,
			.MrIndex = mr,
			.EventType = type,
		};
	}
};

// A new TCG2 or confidential-computing record for register `index`, the event data
// copied in after the header.
template <typename Event>
EFI_STATUS new_tcg2_shaped_event(UINT32 index, TCG_EVENTTYPE type, const void *event_data, UINTN event_size,
				 pool_ptr<Event> *out)
{
	UINT32 total = 0;
	EFI_STATUS status = new_event(event_data, event_size, out, &total);
	if (EFI_ERROR(status))
		return status;
	*out->get() = Event{
		.Size = total,
		.Header = event_header<Event>::make(index, type),
	};
	return EFI_SUCCESS;
}

// The confidential-computing service, when there is one, gets every event first. Its
// absence is no error; a failure of it stops the event from reaching the TPM too.
EFI_STATUS cc_log_event_raw(EFI_PHYSICAL_ADDRESS buf, UINTN size, UINT8 pcr, const void *event_data, UINTN event_size,
			    UINT32 type, const UINT8 *sha1hash)
{
	EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
	if (EFI_ERROR(locate(&cc)))
		return EFI_SUCCESS;

	EFI_CC_MR_INDEX mr = 0;
	if (EFI_ERROR(cc->MapPcrToMrIndex(cc, pcr, &mr)))
		return EFI_NOT_FOUND;

	pool_ptr<EFI_CC_EVENT> event;
	EFI_STATUS status = new_tcg2_shaped_event(mr, type, event_data, event_size, &event);
	if (EFI_ERROR(status))
		return status;

	// A digest is only passed for PE images, which the service hashes by Authenticode rules.
	UINT64 flags = sha1hash ? EFI_CC_FLAG_PE_COFF_IMAGE : 0;
	return cc->HashLogExtendEvent(cc, flags, buf, size, event.get());
}

bool tpm_present(EFI_TCG_PROTOCOL *tpm)
{
	if (tpm_st.tpm_defective)
		return false;

	TCG_EFI_BOOT_SERVICE_CAPABILITY caps{.Size = sizeof(TCG_EFI_BOOT_SERVICE_CAPABILITY)};
	UINT32 features = 0;
	EFI_PHYSICAL_ADDRESS log_location = 0, log_last_entry = 0;
	EFI_STATUS status = tpm->StatusCheck(tpm, &caps, &features, &log_location, &log_last_entry);
	if (EFI_ERROR(status))
		return false;
	return caps.TPMPresentFlag && !caps.TPMDeactivatedFlag;
}

// Finds the TPM to log to: TPM 2.0 when its protocol exists (a TPM 1.2 is then not
// looked for), else a present and active TPM 1.2. EFI_NOT_FOUND when there is none.
EFI_STATUS tpm_locate_protocol(EFI_TCG_PROTOCOL **tpm, EFI_TCG2_PROTOCOL **tpm2)
{
	*tpm = nullptr;
	*tpm2 = nullptr;

	EFI_TCG2_PROTOCOL *tcg2 = nullptr;
	if (!EFI_ERROR(locate(&tcg2))) {
		EFI_TCG2_BOOT_SERVICE_CAPABILITY caps{.Size = sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY)};
		EFI_STATUS status = tcg2->GetCapability(tcg2, &caps);
		if (EFI_ERROR(status))
			return status;
		if (!caps.TPMPresentFlag)
			return EFI_NOT_FOUND;
		*tpm2 = tcg2;
		return EFI_SUCCESS;
	}

	EFI_TCG_PROTOCOL *tcg = nullptr;
	EFI_STATUS status = locate(&tcg);
	if (EFI_ERROR(status))
		return status;
	if (!tpm_present(tcg))
		return EFI_NOT_FOUND;
	*tpm = tcg;
	return EFI_SUCCESS;
}

EFI_STATUS tcg2_log_event_raw(EFI_TCG2_PROTOCOL *tpm2, EFI_PHYSICAL_ADDRESS buf, UINTN size, UINT8 pcr,
			      const void *event_data, UINTN event_size, UINT32 type, const UINT8 *sha1hash)
{
	pool_ptr<EFI_TCG2_EVENT> event;
	EFI_STATUS status = new_tcg2_shaped_event(pcr, type, event_data, event_size, &event);
	if (EFI_ERROR(status))
		return status;

	if (sha1hash) {
		// Firmware that cannot parse the image as PE/COFF gets a plain hash of it instead.
		status = tpm2->HashLogExtendEvent(tpm2, PE_COFF_IMAGE, buf, size, event.get());
		if (!EFI_ERROR(status))
			return status;
	}
	return tpm2->HashLogExtendEvent(tpm2, 0, buf, size, event.get());
}

EFI_STATUS tcg_log_event_raw(EFI_PHYSICAL_ADDRESS buf, UINTN size, UINT8 pcr, const void *event_data, UINTN event_size,
			     UINT32 type, const UINT8 *sha1hash)
{
	EFI_TCG_PROTOCOL *tpm = nullptr;
	if (EFI_ERROR(locate(&tpm)) || !tpm_present(tpm))
		return EFI_SUCCESS;

	pool_ptr<TCG_PCR_EVENT> event;
	UINT32 total = 0;
	EFI_STATUS status = new_event(event_data, event_size, &event, &total);
	if (EFI_ERROR(status))
		return status;
	*event.get() = TCG_PCR_EVENT{
		.PCRIndex = pcr,
		.EventType = type,
		.Digest = {},
		.EventSize = static_cast<UINT32>(event_size),
	};

	UINT32 event_number = 0;
	EFI_PHYSICAL_ADDRESS log_last_entry = 0;
	if (sha1hash) {
		// The caller's digest is extended as it is: the firmware hashes nothing.
		CopyMem(event->Digest, sha1hash, SHA1_DIGEST_SIZE);
		status = tpm->HashLogExtendEvent(tpm, 0, 0, TPM_ALG_SHA, event.get(), &event_number, &log_last_entry);
	} else {
		status = tpm->HashLogExtendEvent(tpm, buf, size, TPM_ALG_SHA, event.get(), &event_number, &log_last_entry);
	}

	if (status == EFI_UNSUPPORTED) {
		report_error(u"Could not write TPM event: %r. Considering the TPM as defective.\n", status);
		tpm_st.tpm_defective = TRUE;
		return EFI_SUCCESS;
	}
	return status;
}

// Logs one event to every service there is: the confidential-computing service first,
// then the TPM. `buf`/`size` is what gets hashed; the event data goes into the record.
EFI_STATUS tpm_log_event_raw(EFI_PHYSICAL_ADDRESS buf, UINTN size, UINT8 pcr, const void *event_data, UINTN event_size,
			     UINT32 type, const UINT8 *sha1hash)
{
	EFI_STATUS status = cc_log_event_raw(buf, size, pcr, event_data, event_size, type, sha1hash);
	if (EFI_ERROR(status))
		return status;

	EFI_TCG_PROTOCOL *tpm = nullptr;
	EFI_TCG2_PROTOCOL *tpm2 = nullptr;
	status = tpm_locate_protocol(&tpm, &tpm2);
	if (status == EFI_NOT_FOUND)
		return EFI_SUCCESS;
	if (EFI_ERROR(status)) {
		report_error(u"TPM logging failed: %r\n", status);
		return status;
	}

	if (tpm2)
		return tcg2_log_event_raw(tpm2, buf, size, pcr, event_data, event_size, type, sha1hash);
	return tcg_log_event_raw(buf, size, pcr, event_data, event_size, type, sha1hash);
}

// Remembers a measured variable. The copies are made before the list grows, so a
// failure leaves the list as it was and frees whatever was copied.
EFI_STATUS remember_variable(const CHAR16 *var_name, UINTN name_len, const EFI_GUID &vendor_guid, UINTN var_size,
			     const void *var_data)
{
	pool_ptr<CHAR16> name(static_cast<CHAR16 *>(AllocatePool((name_len + 1) * sizeof(CHAR16))));
	pool_ptr<EFI_GUID> guid(static_cast<EFI_GUID *>(AllocatePool(sizeof(EFI_GUID))));
	if (!name || !guid)
		return EFI_OUT_OF_RESOURCES;
	CopyMem(name.get(), var_name, (name_len + 1) * sizeof(CHAR16));
	*guid.get() = vendor_guid;

	pool_ptr<UINT8> data;
	if (var_size) {
		data.reset(static_cast<UINT8 *>(AllocatePool(var_size)));
		if (!data)
			return EFI_OUT_OF_RESOURCES;
		CopyMem(data.get(), var_data, var_size);
	}

	UINTN count = 0, grown_size = 0;
	if (!vorn::checked_add<UINTN>(tpm_st.measuredcount, 1, &count) ||
	    !vorn::checked_mul<UINTN>(count, sizeof(measured_variable), &grown_size))
		return EFI_OUT_OF_RESOURCES;
	measured_variable *grown =
		grow_pool(tpm_st.measureddata, tpm_st.measuredcount * sizeof(measured_variable), grown_size);
	if (!grown)
		return EFI_OUT_OF_RESOURCES;
	grown[tpm_st.measuredcount] = measured_variable{
		.name = name.release(),
		.vendor_guid = guid.release(),
		.data = data.release(),
		.size = var_size,
	};
	tpm_st.measureddata = grown;
	tpm_st.measuredcount = count;
	return EFI_SUCCESS;
}

bool already_measured(const CHAR16 *var_name, EFI_GUID *vendor_guid, UINTN var_size, const void *var_data)
{
	for (UINTN i = 0; i < tpm_st.measuredcount; i++) {
		const measured_variable &m = tpm_st.measureddata[i];
		if (StrCmp(m.name, var_name) == 0 && CompareGuid(m.vendor_guid, vendor_guid) == 0 &&
		    m.size == var_size && (var_size == 0 || CompareMem(m.data, var_data, var_size) == 0))
			return true;
	}
	return false;
}

} // namespace

EFI_STATUS tpm_log_pe(EFI_PHYSICAL_ADDRESS buf, UINTN size, EFI_PHYSICAL_ADDRESS image_address,
		      const EFI_DEVICE_PATH *path, const UINT8 *sha1hash, UINT8 pcr)
{
	UINTN path_size = path ? DevicePathSize(const_cast<EFI_DEVICE_PATH *>(path)) : 0;
	UINTN event_size = 0;
	if (!vorn::checked_add<UINTN>(sizeof(EFI_IMAGE_LOAD_EVENT), path_size, &event_size))
		return EFI_INVALID_PARAMETER;

	pool_ptr<UINT8> event(static_cast<UINT8 *>(AllocateZeroPool(event_size)));
	if (!event) {
		report_error(u"Unable to allocate image load event structure\n");
		return EFI_OUT_OF_RESOURCES;
	}
	const EFI_IMAGE_LOAD_EVENT head{
		.ImageLocationInMemory = buf,
		.ImageLengthInMemory = size,
		.ImageLinkTimeAddress = image_address,
		.LengthOfDevicePath = path_size,
	};
	CopyMem(event.get(), &head, sizeof(head));
	if (path_size)
		CopyMem(event.get() + sizeof(head), path, path_size);

	return tpm_log_event_raw(buf, size, pcr, event.get(), event_size, EV_EFI_BOOT_SERVICES_APPLICATION, sha1hash);
}

bool tpm_takes_sha1_digest()
{
	// The same choice as tpm_locate_protocol: a TCG2 protocol rules TPM 1.2 out.
	if (tpm_st.tpm_defective)
		return false;
	EFI_TCG2_PROTOCOL *tcg2 = nullptr;
	if (!EFI_ERROR(locate(&tcg2)))
		return false;
	EFI_TCG_PROTOCOL *tcg = nullptr;
	return !EFI_ERROR(locate(&tcg));
}

EFI_STATUS tpm_measure_variable(const CHAR16 *var_name, EFI_GUID vendor_guid, UINTN var_size, const void *var_data)
{
	if (!var_name || (var_size && !var_data))
		return EFI_INVALID_PARAMETER;

	if (already_measured(var_name, &vendor_guid, var_size, var_data))
		return EFI_SUCCESS;

	UINTN name_len = StrLen(var_name);
	UINTN name_bytes = 0, record_size = 0;
	if (!vorn::checked_mul<UINTN>(name_len, sizeof(CHAR16), &name_bytes) ||
	    !vorn::checked_add<UINTN>(sizeof(UEFI_VARIABLE_DATA), name_bytes, &record_size) ||
	    !vorn::checked_add<UINTN>(record_size, var_size, &record_size))
		return EFI_INVALID_PARAMETER;

	pool_ptr<UINT8> record(static_cast<UINT8 *>(AllocateZeroPool(record_size)));
	if (!record)
		return EFI_OUT_OF_RESOURCES;
	const UEFI_VARIABLE_DATA head{
		.VariableName = vendor_guid,
		.UnicodeNameLength = name_len,
		.VariableDataLength = var_size,
	};
	CopyMem(record.get(), &head, sizeof(head));
	CopyMem(record.get() + sizeof(head), var_name, name_bytes);
	if (var_size)
		CopyMem(record.get() + sizeof(head) + name_bytes, var_data, var_size);

	// The record is both what is hashed and the event data.
	EFI_STATUS status = tpm_log_event_raw(address_of(record.get()), record_size, 7, record.get(), record_size,
					      EV_EFI_VARIABLE_AUTHORITY, nullptr);
	record.reset();
	if (EFI_ERROR(status))
		return status;

	return remember_variable(var_name, name_len, vendor_guid, var_size, var_data);
}

EFI_STATUS tpm_log_event(EFI_PHYSICAL_ADDRESS buf, UINTN size, UINT8 pcr, const char *description)
{
	if (!description)
		return EFI_INVALID_PARAMETER;
	UINTN length = strlena(reinterpret_cast<const CHAR8 *>(description));
	return tpm_log_event_raw(buf, size, pcr, description, length + 1, EV_IPL, nullptr);
}

EFI_STATUS fallback_should_prefer_reset()
{
	EFI_TCG_PROTOCOL *tpm = nullptr;
	EFI_TCG2_PROTOCOL *tpm2 = nullptr;
	if (EFI_ERROR(tpm_locate_protocol(&tpm, &tpm2)))
		return EFI_NOT_FOUND;
	return EFI_SUCCESS;
}
