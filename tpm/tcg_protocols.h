// SPDX-License-Identifier: BSD-2-Clause
// Measurement protocols the firmware may offer and gnu-efi does not define: the TPM 1.2
// protocol (TCG EFI Protocol Specification 1.22), the TPM 2.0 protocol (TCG EFI Protocol
// Specification for TPM Family 2.0) and the confidential-computing measurement protocol
// (UEFI Specification 2.10), with the event records they take and the TCG event types
// and image/variable event data recorded in the log. Written from those specifications.
#pragma once

#include "base/digests.h"
#include "base/efi.h"
#include "base/protocol.h"

#include <cstddef>
#include <cstdint>

// ---- Shared TCG definitions -------------------------------------------------------------

typedef UINT32 TCG_PCRINDEX;
typedef UINT32 TCG_EVENTTYPE;
typedef UINT32 TCG_ALGORITHM_ID;

// Values below 0x80000000 are the generic TCG event types; the two that follow have the top bit
// set, which marks events defined for EFI. All of them fit the 32-bit EventType fields below.
inline constexpr TCG_EVENTTYPE EV_IPL = 0x0000000D;
inline constexpr TCG_EVENTTYPE EV_EFI_BOOT_SERVICES_APPLICATION = 0x80000003;
inline constexpr TCG_EVENTTYPE EV_EFI_VARIABLE_AUTHORITY = 0x800000E0;

// Goes into the AlgorithmId parameters of the TPM 1.2 calls. The TPM 2.0 and
// confidential-computing calls take no algorithm, since the firmware hashes for its own banks or
// registers.
inline constexpr TCG_ALGORITHM_ID TPM_ALG_SHA = 0x00000004;

// ---- Event data --------------------------------------------------------------------------

#pragma pack(push, 1)

// Event data of an EV_EFI_BOOT_SERVICES_APPLICATION event: where the image lies, and the
// device path it came from (LengthOfDevicePath bytes, end node included) after the head.
struct EFI_IMAGE_LOAD_EVENT {
	EFI_PHYSICAL_ADDRESS ImageLocationInMemory;
	UINT64 ImageLengthInMemory;
	UINT64 ImageLinkTimeAddress;
	// Counts only the bytes after the 32-byte head, so a 20-byte device path gives event data of
	// 52 bytes.
	UINT64 LengthOfDevicePath;
	// UINT8 DevicePath[LengthOfDevicePath];
};
static_assert(sizeof(EFI_IMAGE_LOAD_EVENT) == 32);
static_assert(offsetof(EFI_IMAGE_LOAD_EVENT, ImageLengthInMemory) == 8);
static_assert(offsetof(EFI_IMAGE_LOAD_EVENT, ImageLinkTimeAddress) == 16);
static_assert(offsetof(EFI_IMAGE_LOAD_EVENT, LengthOfDevicePath) == 24);

// Event data of an EV_EFI_VARIABLE_AUTHORITY event (UEFI_VARIABLE_DATA): the head, then
// UnicodeNameLength UCS-2 characters without terminator, then VariableDataLength bytes.
struct UEFI_VARIABLE_DATA {
	EFI_GUID VariableName;
	// Counts characters, not bytes. For the name "db" it is 2, the name takes 4 bytes, and the
	// variable data starts at 32 + 4 = 36.
	UINT64 UnicodeNameLength;
	UINT64 VariableDataLength;
	// CHAR16 UnicodeName[UnicodeNameLength];
	// UINT8 VariableData[VariableDataLength];
};
static_assert(sizeof(UEFI_VARIABLE_DATA) == 32);
static_assert(offsetof(UEFI_VARIABLE_DATA, UnicodeNameLength) == 16);
static_assert(offsetof(UEFI_VARIABLE_DATA, VariableDataLength) == 24);

#pragma pack(pop)

// ---- TPM 1.2: EFI_TCG_PROTOCOL -----------------------------------------------------------

#define EFI_TCG_PROTOCOL_GUID                                                                  \
	{                                                                                      \
		0xf541796d, 0xa62e, 0x4954, { 0xa7, 0x75, 0x95, 0x84, 0xf6, 0x1b, 0x9c, 0xdd } \
	}

#pragma pack(push, 1)

struct TCG_VERSION {
	UINT8 Major;
	UINT8 Minor;
	UINT8 RevMajor;
	UINT8 RevMinor;
};
static_assert(sizeof(TCG_VERSION) == 4);

struct TCG_EFI_BOOT_SERVICE_CAPABILITY {
	// One byte wide, so under packing the two 4-byte versions lie at offsets 1 and 5 and the hash
	// bitmap at 9.
	UINT8 Size;
	TCG_VERSION StructureVersion;
	TCG_VERSION ProtocolSpecVersion;
	UINT8 HashAlgorithmBitmap;
	BOOLEAN TPMPresentFlag;
	BOOLEAN TPMDeactivatedFlag;
};
static_assert(sizeof(TCG_EFI_BOOT_SERVICE_CAPABILITY) == 12);
static_assert(offsetof(TCG_EFI_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 9);
static_assert(offsetof(TCG_EFI_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 10);
static_assert(offsetof(TCG_EFI_BOOT_SERVICE_CAPABILITY, TPMDeactivatedFlag) == 11);

// The TPM 1.2 log record: the head, then EventSize bytes of event data.
struct TCG_PCR_EVENT {
	TCG_PCRINDEX PCRIndex;
	TCG_EVENTTYPE EventType;
	// The assertion on EventSize ties this array to 20 bytes: 8 + 20 = 28. A different
	// SHA1_DIGEST_SIZE would stop the build instead of shifting the record.
	UINT8 Digest[SHA1_DIGEST_SIZE];
	// Leaves out the 32-byte head, unlike Size in EFI_TCG2_EVENT. Ten bytes of data give EventSize
	// 10 in a record of 42 bytes.
	UINT32 EventSize;
	// UINT8 Event[EventSize];
};
static_assert(sizeof(TCG_PCR_EVENT) == 32);
static_assert(offsetof(TCG_PCR_EVENT, EventType) == 4);
static_assert(offsetof(TCG_PCR_EVENT, Digest) == 8);
static_assert(offsetof(TCG_PCR_EVENT, EventSize) == 28);

#pragma pack(pop)

// Declared ahead because the function types take a pointer to the protocol, while the protocol
// itself is made of those function types.
struct EFI_TCG_PROTOCOL;

// EFIAPI fixes the calling convention the firmware uses; without it, arguments could arrive in the
// wrong registers on x86-64.
typedef EFI_STATUS(EFIAPI *EFI_TCG_STATUS_CHECK)(EFI_TCG_PROTOCOL *This,
						 TCG_EFI_BOOT_SERVICE_CAPABILITY *ProtocolCapability,
						 UINT32 *TCGFeatureFlags, EFI_PHYSICAL_ADDRESS *EventLogLocation,
						 EFI_PHYSICAL_ADDRESS *EventLogLastEntry);
typedef EFI_STATUS(EFIAPI *EFI_TCG_HASH_ALL)(EFI_TCG_PROTOCOL *This, UINT8 *HashData, UINT64 HashDataLen,
					     TCG_ALGORITHM_ID AlgorithmId, UINT64 *HashedDataLen,
					     UINT8 **HashedDataResult);
typedef EFI_STATUS(EFIAPI *EFI_TCG_LOG_EVENT)(EFI_TCG_PROTOCOL *This, TCG_PCR_EVENT *TCGLogData, UINT32 *EventNumber,
					      UINT32 Flags);
// Both block sizes are passed by value, so the call does not report how much output was written.
// The length has to be read from the TPM response header inside the output block.
typedef EFI_STATUS(EFIAPI *EFI_TCG_PASS_THROUGH_TO_TPM)(EFI_TCG_PROTOCOL *This, UINT32 TpmInputParameterBlockSize,
							UINT8 *TpmInputParameterBlock, UINT32 TpmOutputParameterBlockSize,
							UINT8 *TpmOutputParameterBlock);
// HashData is a physical address held in an integer, so a buffer pointer must be cast. HashDataLen
// measures the data to hash, while TCGLogData carries its own EventSize for the data to log; the
// two may differ.
typedef EFI_STATUS(EFIAPI *EFI_TCG_HASH_LOG_EXTEND_EVENT)(EFI_TCG_PROTOCOL *This, EFI_PHYSICAL_ADDRESS HashData,
							  UINT64 HashDataLen, TCG_ALGORITHM_ID AlgorithmId,
							  TCG_PCR_EVENT *TCGLogData, UINT32 *EventNumber,
							  EFI_PHYSICAL_ADDRESS *EventLogLastEntry);

// The member order is the binary interface: the firmware fills this table and callers reach a
// function by its position. Adding, removing or swapping a member would call the wrong function.
struct EFI_TCG_PROTOCOL {
	EFI_TCG_STATUS_CHECK StatusCheck;
	EFI_TCG_HASH_ALL HashAll;
	EFI_TCG_LOG_EVENT LogEvent;
	EFI_TCG_PASS_THROUGH_TO_TPM PassThroughToTPM;
	EFI_TCG_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
};
VORN_PROTOCOL_GUID(EFI_TCG_PROTOCOL, EFI_TCG_PROTOCOL_GUID);

// ---- TPM 2.0: EFI_TCG2_PROTOCOL ----------------------------------------------------------

#define EFI_TCG2_PROTOCOL_GUID                                                                 \
	{                                                                                      \
		0x607f766c, 0x7455, 0x42be, { 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f } \
	}

// These aliases are all plain UINT32, so the compiler does not notice when a bitmap is passed
// where a single log format is expected.
typedef UINT32 EFI_TCG2_EVENT_LOG_BITMAP;
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
typedef UINT32 EFI_TCG2_EVENT_ALGORITHM_BITMAP;

struct EFI_TCG2_VERSION {
	UINT8 Major;
	UINT8 Minor;
};
static_assert(sizeof(EFI_TCG2_VERSION) == 2);

// The only record here with natural alignment, as the TCG specification defines it
// (no packing pragma there): 36 bytes, which is what Size announces to the firmware.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
	// The caller sets this before GetCapability, so that the firmware knows how much room the
	// record has.
	UINT8 Size;
	EFI_TCG2_VERSION StructureVersion;
	EFI_TCG2_VERSION ProtocolVersion;
	// The fields before it end at byte 5; three padding bytes bring it to its 4-byte boundary at
	// 8.
	EFI_TCG2_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
	EFI_TCG2_EVENT_LOG_BITMAP SupportedEventLogs;
	BOOLEAN TPMPresentFlag;
	// TPMPresentFlag fills only byte 16, so one padding byte precedes this field at 18. Two more
	// follow MaxResponseSize, which ends at 22, to put ManufacturerID at 24.
	UINT16 MaxCommandSize;
	UINT16 MaxResponseSize;
	UINT32 ManufacturerID;
	UINT32 NumberOfPCRBanks;
	EFI_TCG2_EVENT_ALGORITHM_BITMAP ActivePcrBanks;
};
// Packed, the same fields would take only 30 bytes. The record therefore has to stay outside the
// pack regions above and below it.
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, StructureVersion) == 1);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ProtocolVersion) == 3);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, SupportedEventLogs) == 12);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, TPMPresentFlag) == 16);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxCommandSize) == 18);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, MaxResponseSize) == 20);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ManufacturerID) == 24);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, NumberOfPCRBanks) == 28);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 32);

inline constexpr UINT16 EFI_TCG2_EVENT_HEADER_VERSION = 1;
// HashLogExtendEvent flags: extend without logging; the data is a PE/COFF image that
// the firmware hashes by Authenticode rules.
inline constexpr UINT64 EFI_TCG2_EXTEND_ONLY = 0x0000000000000001;
// A separate bit from EFI_TCG2_EXTEND_ONLY, so both can be combined as 0x11 in the Flags argument.
inline constexpr UINT64 PE_COFF_IMAGE = 0x0000000000000010;

#pragma pack(push, 1)

// Packing matters here: PCRIndex follows the 2-byte version directly at offset 6. Natural
// alignment would move it to 8 and grow the header from 14 to 16 bytes.
struct EFI_TCG2_EVENT_HEADER {
	// The size of this header alone, 14, not of the event that contains it.
	UINT32 HeaderSize;
	UINT16 HeaderVersion;
	TCG_PCRINDEX PCRIndex;
	TCG_EVENTTYPE EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);

// Size covers the whole record: Size itself, the header and the event data after it.
struct EFI_TCG2_EVENT {
	// With 10 bytes of event data this is 18 + 10 = 28.
	UINT32 Size;
	EFI_TCG2_EVENT_HEADER Header;
	// UINT8 Event[Size - 18];
};
static_assert(sizeof(EFI_TCG2_EVENT) == 18);
static_assert(offsetof(EFI_TCG2_EVENT, Header) == 4);
// Checked through the nested header, because the firmware sees one flat record. PCRIndex and
// EventType land on offsets 10 and 14, which are not multiples of 4, so ordinary UINT32 pointers
// to them may be misaligned.
static_assert(offsetof(EFI_TCG2_EVENT, Header.HeaderVersion) == 8);
static_assert(offsetof(EFI_TCG2_EVENT, Header.PCRIndex) == 10);
static_assert(offsetof(EFI_TCG2_EVENT, Header.EventType) == 14);

#pragma pack(pop)

struct EFI_TCG2_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_CAPABILITY)(EFI_TCG2_PROTOCOL *This,
						    EFI_TCG2_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
// EventLogLastEntry receives the start of the last entry, not the end of the log. A reader has to
// work out that entry's size to know where the log stops.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
						   EFI_PHYSICAL_ADDRESS *EventLogLocation,
						   EFI_PHYSICAL_ADDRESS *EventLogLastEntry, BOOLEAN *EventLogTruncated);
// Unlike the TPM 1.2 call, it takes Flags and no algorithm, and the event has no digest field.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_HASH_LOG_EXTEND_EVENT)(EFI_TCG2_PROTOCOL *This, UINT64 Flags,
							   EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
							   EFI_TCG2_EVENT *EfiTcgEvent);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SUBMIT_COMMAND)(EFI_TCG2_PROTOCOL *This, UINT32 InputParameterBlockSize,
						    UINT8 *InputParameterBlock, UINT32 OutputParameterBlockSize,
						    UINT8 *OutputParameterBlock);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This, UINT32 *ActivePcrBanks);
// Takes the new bitmap by value, where the getter writes through a pointer. The change takes
// effect only after a restart, which is why the outcome has its own query below.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This, UINT32 ActivePcrBanks);
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS)(EFI_TCG2_PROTOCOL *This,
									UINT32 *OperationPresent, UINT32 *Response);

// HashLogExtendEvent is the third entry here but the fifth in EFI_TCG_PROTOCOL, so the two tables
// are not interchangeable despite the shared name.
struct EFI_TCG2_PROTOCOL {
	EFI_TCG2_GET_CAPABILITY GetCapability;
	EFI_TCG2_GET_EVENT_LOG GetEventLog;
	EFI_TCG2_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
	EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
	EFI_TCG2_GET_ACTIVE_PCR_BANKS GetActivePcrBanks;
	EFI_TCG2_SET_ACTIVE_PCR_BANKS SetActivePcrBanks;
	EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS GetResultOfSetActivePcrBanks;
};
// The firmware finds a protocol by comparing its GUID, so one wrong byte makes the interface look
// absent.
VORN_PROTOCOL_GUID(EFI_TCG2_PROTOCOL, EFI_TCG2_PROTOCOL_GUID);

// ---- Confidential computing: EFI_CC_MEASUREMENT_PROTOCOL ---------------------------------

#define EFI_CC_MEASUREMENT_PROTOCOL_GUID                                                       \
	{                                                                                      \
		0x96751a3d, 0x72f4, 0x41a6, { 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b } \
	}

// Same underlying type as TCG_PCRINDEX, so a PCR number passed by mistake compiles. The numbering
// differs; MapPcrToMrIndex converts.
typedef UINT32 EFI_CC_MR_INDEX;
typedef UINT32 EFI_CC_EVENT_LOG_BITMAP;
typedef UINT32 EFI_CC_EVENT_LOG_FORMAT;
typedef UINT32 EFI_CC_EVENT_ALGORITHM_BITMAP;

struct EFI_CC_VERSION {
	UINT8 Major;
	UINT8 Minor;
};
static_assert(sizeof(EFI_CC_VERSION) == 2);

struct EFI_CC_TYPE {
	UINT8 Type;
	UINT8 SubType;
};
static_assert(sizeof(EFI_CC_TYPE) == 2);

// Naturally aligned, like the TPM 2.0 capability record.
struct EFI_CC_BOOT_SERVICE_CAPABILITY {
	UINT8 Size;
	EFI_CC_VERSION StructureVersion;
	EFI_CC_VERSION ProtocolVersion;
	EFI_CC_EVENT_ALGORITHM_BITMAP HashAlgorithmBitmap;
	EFI_CC_EVENT_LOG_BITMAP SupportedEventLogs;
	EFI_CC_TYPE CcType;
};
// CcType ends at byte 18, and two bytes of tail padding round the record up to 20, a multiple of
// its 4-byte alignment.
static_assert(sizeof(EFI_CC_BOOT_SERVICE_CAPABILITY) == 20);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_CC_BOOT_SERVICE_CAPABILITY, CcType) == 16);

inline constexpr UINT16 EFI_CC_EVENT_HEADER_VERSION = 1;
// This flag and the next have the same values as their TPM 2.0 counterparts, 0x1 and 0x10.
inline constexpr UINT64 EFI_CC_FLAG_EXTEND_ONLY = 0x0000000000000001;
inline constexpr UINT64 EFI_CC_FLAG_PE_COFF_IMAGE = 0x0000000000000010;

#pragma pack(push, 1)

struct EFI_CC_EVENT_HEADER {
	UINT32 HeaderSize;
	UINT16 HeaderVersion;
	// Takes the result of MapPcrToMrIndex rather than the PCR number itself.
	EFI_CC_MR_INDEX MrIndex;
	UINT32 EventType;
};
static_assert(sizeof(EFI_CC_EVENT_HEADER) == 14);

// Same shape as EFI_TCG2_EVENT, with a measurement register in place of the PCR.
struct EFI_CC_EVENT {
	UINT32 Size;
	EFI_CC_EVENT_HEADER Header;
	// UINT8 Event[Size - 18];
};
// The offsets match EFI_TCG2_EVENT, but the types are separate and the index field means something
// else, so a record built for one protocol does not suit the other.
static_assert(sizeof(EFI_CC_EVENT) == 18);
static_assert(offsetof(EFI_CC_EVENT, Header.HeaderVersion) == 8);
static_assert(offsetof(EFI_CC_EVENT, Header.MrIndex) == 10);
static_assert(offsetof(EFI_CC_EVENT, Header.EventType) == 14);

#pragma pack(pop)

struct EFI_CC_MEASUREMENT_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_CC_GET_CAPABILITY)(EFI_CC_MEASUREMENT_PROTOCOL *This,
						  EFI_CC_BOOT_SERVICE_CAPABILITY *ProtocolCapability);
typedef EFI_STATUS(EFIAPI *EFI_CC_GET_EVENT_LOG)(EFI_CC_MEASUREMENT_PROTOCOL *This, EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
						 EFI_PHYSICAL_ADDRESS *EventLogLocation,
						 EFI_PHYSICAL_ADDRESS *EventLogLastEntry, BOOLEAN *EventLogTruncated);
typedef EFI_STATUS(EFIAPI *EFI_CC_HASH_LOG_EXTEND_EVENT)(EFI_CC_MEASUREMENT_PROTOCOL *This, UINT64 Flags,
							 EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
							 EFI_CC_EVENT *EfiCcEvent);
// Has to come before HashLogExtendEvent when the caller starts from a PCR number, since the event
// header needs the mapped index.
typedef EFI_STATUS(EFIAPI *EFI_CC_MAP_PCR_TO_MR_INDEX)(EFI_CC_MEASUREMENT_PROTOCOL *This, TCG_PCRINDEX PcrIndex,
						       EFI_CC_MR_INDEX *MrIndex);

// The first three entries mirror the TPM 2.0 table; the fourth is the index mapping, where that
// table has SubmitCommand.
struct EFI_CC_MEASUREMENT_PROTOCOL {
	EFI_CC_GET_CAPABILITY GetCapability;
	EFI_CC_GET_EVENT_LOG GetEventLog;
	EFI_CC_HASH_LOG_EXTEND_EVENT HashLogExtendEvent;
	EFI_CC_MAP_PCR_TO_MR_INDEX MapPcrToMrIndex;
};
VORN_PROTOCOL_GUID(EFI_CC_MEASUREMENT_PROTOCOL, EFI_CC_MEASUREMENT_PROTOCOL_GUID);
