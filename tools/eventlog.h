// SPDX-License-Identifier: BSD-2-Clause
// The TCG crypto-agile event log (the "TCG 2.0" format a firmware hands out through
// GetEventLog, and an operating system exposes as binary_bios_measurements): reading it
// with every size checked, writing it back, replaying its digests into PCR values, and
// the event types and data in words. The log is untrusted input: a log that does not
// parse is refused whole, never read in part.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace eventlog {

// TPM algorithm identifiers of the digests a log may carry.
constexpr uint16_t TPM_ALG_SHA1 = 0x0004;
constexpr uint16_t TPM_ALG_SHA256 = 0x000B;
constexpr uint16_t TPM_ALG_SHA384 = 0x000C;
constexpr uint16_t TPM_ALG_SHA512 = 0x000D;
constexpr uint16_t TPM_ALG_SM3_256 = 0x0012;

constexpr uint32_t EV_NO_ACTION = 0x00000003;
constexpr uint32_t EV_SEPARATOR = 0x00000004;
constexpr uint32_t EV_EFI_ACTION = 0x80000007;
constexpr uint32_t EV_EFI_VARIABLE_DRIVER_CONFIG = 0x80000001;
constexpr uint32_t EV_IPL_TYPE = 0x0000000D;
constexpr uint32_t EV_EFI_BOOT_SERVICES_APPLICATION_TYPE = 0x80000003;
constexpr uint32_t EV_EFI_VARIABLE_AUTHORITY_TYPE = 0x800000E0;

// Bounds for what a log may declare; real logs stay far below them.
constexpr size_t MAX_LOG_SIZE = 64 * 1024 * 1024;
constexpr uint32_t MAX_ALGORITHMS = 16;
constexpr uint16_t MAX_DIGEST_SIZE = 64;

// One bank the log carries: its algorithm and the size of its digests.
struct Bank {
	uint16_t algorithm;
	uint16_t digest_size;
};

struct Event {
	uint32_t pcr = 0;
	uint32_t type = 0;
	// Digest per algorithm, in the order the record holds them.
	std::vector<std::pair<uint16_t, std::vector<uint8_t>>> digests;
	std::vector<uint8_t> data;
	size_t offset = 0; // of the record in the file (0 for events made here)

	const std::vector<uint8_t> *digest(uint16_t algorithm) const;
};

struct Log {
	// The first record (TCG_PCR_EVENT with the log header event), kept as read.
	std::vector<uint8_t> header;
	std::vector<Bank> banks;
	std::vector<Event> events; // after the header, in order
};

// Reads a whole log. Nothing is returned, and *error says why and at which offset, for
// anything that is not a crypto-agile log: a first record other than the log header event,
// a declared size past the end, a digest count or size beyond the bounds above or other
// than the header's banks, an algorithm the header does not declare.
std::optional<Log> parse(std::span<const uint8_t> bytes, std::string *error);
// Whether `bytes` are, from end to end, the SHA-1 records (TCG_PCR_EVENT) of a log in the
// TPM 1.2 format, without the header event of a crypto-agile log.
bool is_sha1_log(std::span<const uint8_t> bytes);

// The log as bytes: the header as read, then every event as a TCG_PCR_EVENT2 record.
std::vector<uint8_t> write(const Log &log);

// "sha256" for TPM_ALG_SHA256, ...; "alg-0xNNNN" for an algorithm without a name here.
std::string algorithm_name(uint16_t algorithm);
// Whether this tool can hash with the algorithm (SHA-1, SHA-256, SHA-384, SHA-512).
bool can_hash(uint16_t algorithm);
// The digest of `data`; empty when can_hash is false.
std::vector<uint8_t> hash(uint16_t algorithm, std::span<const uint8_t> data);

// The PCR values after replaying `events` into zeroed PCRs, per algorithm of `banks`
// that can be hashed, for the PCRs in `pcrs`. EV_NO_ACTION events are not extended.
std::map<uint16_t, std::map<uint32_t, std::vector<uint8_t>>> replay(const std::vector<Bank> &banks,
								     const std::vector<Event> &events,
								     const std::vector<uint32_t> &pcrs);

// "EV_IPL", "EV_EFI_VARIABLE_AUTHORITY", ...; "0xNNNNNNNN" for other types.
std::string type_name(uint32_t type);
// The event data in words, one line: a variable's name, GUID and size, an image's size
// and path, an EV_IPL or action text; hexadecimal bytes for anything else.
std::string describe(const Event &event);
// The file path nodes of a device path, joined ("\EFI\BOOT\BOOTX64.EFI"); empty when it
// has none or does not parse.
std::u16string device_path_file(std::span<const uint8_t> path);

} // namespace eventlog
