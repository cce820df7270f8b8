// SPDX-License-Identifier: BSD-2-Clause
// Reading and writing the variable store of an OVMF variable file (the non-volatile
// firmware volume of the EDK2 authenticated variable format), and building the boot
// load options that go into it. Host code: used by the vorn-varstore tool and its tests.
//
// The file is held in memory; nothing is written back until the caller saves image().
// Every offset and size taken from the file is checked before it is used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varstore {

// A GUID in its on-disk byte order (first three fields little-endian).
using Guid = std::array<uint8_t, 16>;

// "8BE4DF61-93CA-11D2-AA0D-00E098032B8C" (any case) <-> bytes.
std::optional<Guid> parse_guid(std::string_view text);
std::string format_guid(const Guid &guid);

// A variable's name from its UTF-8 text (as efivarfs shows the names, and as they are
// typed): UCS-2, one character of the basic plane each. False on an empty name, a NUL,
// a surrogate, an overlong form or bytes that are no UTF-8.
bool ucs2_name(const std::string &utf8, std::u16string &out);

inline constexpr Guid GLOBAL_VARIABLE_GUID = {0x61, 0xdf, 0xe4, 0x8b, 0xca, 0x93, 0xd2, 0x11,
					      0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c};
// D719B2CB-3D3A-4596-A3BC-DAD00E67656F, the image-security database ("db", "dbx")
inline constexpr Guid IMAGE_SECURITY_DATABASE_GUID = {0xcb, 0xb2, 0x19, 0xd7, 0x3a, 0x3d, 0x96, 0x45,
						      0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f};
// 605DAB50-E046-4300-ABB6-3DD810DD8B23
inline constexpr Guid VORN_LOCK_GUID = {0x50, 0xab, 0x5d, 0x60, 0x46, 0xe0, 0x00, 0x43,
					0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23};

// Record states. A state byte only ever loses bits while a record ages: the firmware
// writes a header with the state erased, marks the header valid, writes the name and
// data, then marks the record added. An update first marks the old record in deleted
// transition, adds the new one, then marks the old one deleted.
inline constexpr uint8_t STATE_UNSET = 0xff; // header being written, not yet marked valid
inline constexpr uint8_t STATE_HEADER_ONLY = 0x7f;
inline constexpr uint8_t STATE_ADDED = 0x3f;
inline constexpr uint8_t STATE_IN_TRANSITION = 0x3e;  // added, then marked for deletion
inline constexpr uint8_t STATE_DELETED_BIT = 0x02;    // cleared in a deleted record
inline constexpr uint8_t STATE_TRANSITION_BIT = 0x01; // cleared when an update begins

inline constexpr uint32_t ATTR_NON_VOLATILE = 0x1;
inline constexpr uint32_t ATTR_BOOTSERVICE_ACCESS = 0x2;
inline constexpr uint32_t ATTR_RUNTIME_ACCESS = 0x4;
inline constexpr uint32_t ATTR_TIME_BASED_AUTH = 0x20;
inline constexpr uint32_t ATTR_APPEND_WRITE = 0x40;

struct Record {
	size_t offset = 0; // of the record header in the file
	size_t size = 0;   // header, name and data, without the alignment padding
	uint8_t state = 0;
	uint32_t attributes = 0;
	uint64_t monotonic_count = 0;        // authenticated format only
	std::array<uint8_t, 16> timestamp{}; // EFI_TIME, authenticated format only
	uint32_t pubkey_index = 0;           // authenticated format only
	std::u16string name;                 // without the terminating NUL
	Guid vendor{};
	size_t data_offset = 0;
	size_t data_size = 0;
	bool live = false; // what the firmware would return for this name and GUID
	// An added record that is not live: a second added copy of a variable, which no
	// write of the firmware leaves (a damaged or planted store).
	bool duplicate() const { return state == STATE_ADDED && !live; }
};

// The names of vorn's key-state variables (under VORN_LOCK_GUID), which start-up reads
// only as boot-service variables: stored with runtime access (attribute 4), start-up
// deletes them as planted by a running system. The unit tests hold this list to the
// start-up's own table.
inline constexpr const char *KEY_STATE_NAMES[] = {"MokList",   "MokListX",       "MokSBState", "MokDBState",
						  "SbatLevel", "MokListTrusted", "MokPolicy"};
// Whether `name` under `vendor` is one of them.
bool is_key_state(std::string_view name, const Guid &vendor);

// Text for a record state: "added", "in-transition", "deleted", "header-only" or the
// value in hexadecimal.
std::string state_name(uint8_t state);

// The store is read as the firmware reads it after a power cut at any moment: torn
// headers and half-written records are stepped over, a variable caught in the middle of
// an update reads as its old or its new value, and new records go after the last
// header the firmware finds. What the firmware would read differently from this reader
// (a record running off the store, an added record without a whole name) is refused.
class Store {
public:
	// Parses a whole variable file. On failure returns nothing and says why in *error.
	static std::optional<Store> open(std::vector<uint8_t> file, std::string *error);

	// Every record the firmware walks over, in store order.
	const std::vector<Record> &records() const { return records_; }
	// The offsets of torn headers: headers whose writing never completed (the state,
	// attributes or a size still erased). The firmware steps over such a header alone,
	// ignoring the sizes in it; it holds no variable.
	const std::vector<size_t> &torn_headers() const { return torn_headers_; }
	const Record *find(std::u16string_view name, const Guid &vendor) const;
	std::span<const uint8_t> data(const Record &record) const;

	// Writes a new record for the variable and marks every earlier copy deleted. An
	// authenticated write's time stamp (EFI_TIME) goes into the record when given. As in
	// the firmware, the record goes after the last one when it fits there; otherwise the
	// store is reclaimed with the new record in place of the old copies, and when even
	// that does not fit, nothing changes and the store is full.
	bool set(std::u16string_view name, const Guid &vendor, uint32_t attributes, std::span<const uint8_t> data,
		 std::string *error, const std::array<uint8_t, 16> *timestamp = nullptr);
	// Marks every copy of the variable deleted; false if it has no live one.
	bool remove(std::u16string_view name, const Guid &vendor, std::string *error);
	// The firmware's reclaim: the store rewritten with its live records only (deleted,
	// torn and half-written records and later added copies of a variable dropped, an
	// interrupted update's old copy kept as added when its replacement was never
	// added), erased after them.
	void compact();

	bool authenticated() const { return authenticated_; }
	// Space the firmware reports as remaining (QueryVariableInfo before ExitBootServices):
	// the store less its header and its live records; deleted and torn records count as
	// free, since a write that needs their space reclaims it.
	size_t remaining_bytes() const { return remaining_; }
	// Erased space after the last record: what a record can take without a reclaim.
	size_t free_bytes() const { return tail_erased_ ? store_end_ - end_ : 0; }
	const std::vector<uint8_t> &image() const { return file_; }

private:
	bool scan(std::string *error);
	void mark_copies(std::u16string_view name, const Guid &vendor, uint8_t clear);
	bool reclaim(const std::u16string *drop_name, const Guid *drop_vendor, std::span<const uint8_t> new_record,
		     std::string *error);
	size_t span_of(const Record &record) const;

	std::vector<uint8_t> file_;
	bool authenticated_ = false;
	size_t header_size_ = 0;
	size_t first_record_ = 0;
	size_t store_end_ = 0;
	size_t end_ = 0; // where the firmware's walk ends: the next record goes here
	size_t remaining_ = 0;
	bool tail_erased_ = false;
	std::vector<Record> records_;
	std::vector<size_t> torn_headers_;
};

// ---- Signature lists (EFI_SIGNATURE_LIST) ---------------------------------------------

// One EFI_SIGNATURE_LIST of a variable's data: its type, its header bytes and its
// entries, each SignatureSize bytes (the owner GUID, then the signature data).
struct SignatureList {
	size_t offset = 0; // in the variable's data
	Guid type{};
	std::span<const uint8_t> header;
	uint32_t signature_size = 0;
	std::vector<std::span<const uint8_t>> entries;
};

// The lists of a signature-list variable's data, checked as the firmware checks them
// on a write: each list's size covers its 28-byte header, its signature header and a
// whole number of entries, each at least an owner GUID long, and the lists fill the
// data exactly. On failure returns nothing and says why in *error.
std::optional<std::vector<SignatureList>> parse_signature_lists(std::span<const uint8_t> data, std::string *error);

// Whether the firmware keeps this variable as signature lists and filters what is
// appended to it: db, dbx, dbt and dbr under the image-security database GUID, KEK
// under the global one.
bool is_signature_list_variable(std::u16string_view name, const Guid &vendor);

// The data of a signature-list variable after an appending write of `added`, as the
// firmware builds it: the old data, then the added lists without the entries the old
// data already holds (the same list type, entry size and bytes, owner included); an
// added list left without entries is dropped. Nothing when either is malformed; then
// *error says which.
std::optional<std::vector<uint8_t>> append_signature_lists(std::span<const uint8_t> old,
							   std::span<const uint8_t> added, std::string *error);

// The short name of a signature type: "x509", "sha256", "x509-sha256", "rsa2048", ...;
// empty for a type this reader does not know.
std::string signature_type_name(const Guid &type);

struct CertificateInfo {
	std::string subject, issuer; // RFC 2253 form
	std::string serial;          // hexadecimal, upper case
	std::string sha256;          // of the DER certificate, hexadecimal, upper case
};

// A DER certificate's names, serial and fingerprint; nothing (the reason in *problem)
// for bytes that are no certificate. Bytes after the certificate are named in *problem.
std::optional<CertificateInfo> certificate_info(std::span<const uint8_t> der, std::string *problem);

// One entry of a signature list, decoded by its list's type.
struct DecodedEntry {
	Guid owner{};
	std::span<const uint8_t> data;          // the entry after its owner
	std::vector<uint8_t> digest;            // a digest type's digest
	std::optional<std::array<uint8_t, 16>> revocation_time; // x509-sha*: EFI_TIME
	std::optional<CertificateInfo> certificate;             // x509
	std::string problem; // empty, or why the entry does not hold what its type says
};
DecodedEntry decode_entry(const Guid &type, std::span<const uint8_t> entry);

// ---- Authenticated writes (EFI_VARIABLE_AUTHENTICATION_2) -------------------------------

enum class AuthResult {
	verified,           // the signature verifies against the store's own key
	setup_mode,         // no PK enrolled: the firmware takes the write unchecked
	not_a_key_variable, // not PK, KEK, db, dbx, dbt or dbr: not checked here
	refused,            // the firmware would refuse the write
};

// Checks a time-based authenticated write as the firmware does once a PK is enrolled:
// the time stamp has its pad, nanosecond, time zone and daylight fields zero and, unless
// the write appends, is later than the variable's; `signature` (the certificate data
// of the header's WIN_CERTIFICATE_UEFI_GUID: a DER PKCS#7 SignedData, with or without
// its ContentInfo) signs name, GUID, attributes (as given, 0x20 and 0x40 included),
// time stamp and data, by a signer whose chain reaches an X.509 certificate of the
// store's PK (for PK and KEK) or of its KEK (for db, dbx, dbt and dbr). *detail names
// the key that verified, or says why the write is refused.
AuthResult check_authenticated_write(const Store &store, std::u16string_view name, const Guid &vendor,
				     uint32_t attributes, const std::array<uint8_t, 16> &timestamp,
				     std::span<const uint8_t> signature, std::span<const uint8_t> data,
				     std::string *detail);

// ---- Boot load options ----------------------------------------------------------------

struct GptPartition {
	uint32_t number = 0; // 1-based
	uint64_t first_lba = 0;
	uint64_t size_lba = 0;
	Guid unique_guid{};
};

// Reads `length` bytes at `offset` of a disk into `out`; false if they are not there.
using DiskReader = std::function<bool(uint64_t offset, size_t length, uint8_t *out)>;

// Finds partition `number` (1-based) in the GPT of a disk with 512-byte sectors.
std::optional<GptPartition> read_gpt_partition(const DiskReader &read, uint32_t number, std::string *error);

// HD(number, GPT, unique GUID, start, size)/\path/End: the device path of a file on a
// GPT partition, as the firmware's boot manager expands it.
std::vector<uint8_t> file_on_partition_path(const GptPartition &partition, std::u16string_view path);

// A boot entry for a network interface: PciRoot(0x0)/Pci(device,function)/MAC(mac,0x1)/
// IPv4(...)/Uri(uri)/End, as the firmware's HTTP boot takes it. Without an address the
// IPv4 node is all zero and asks for DHCP; with one it is static (TCP, local address,
// gateway and mask as given). An empty URI leaves the URL to DHCP.
struct Ipv4Static {
	std::array<uint8_t, 4> local{}, gateway{}, mask{};
};
struct NetworkBoot {
	uint8_t pci_device = 0, pci_function = 0;
	std::array<uint8_t, 6> mac{};
	std::optional<Ipv4Static> ipv4;
	std::string uri;
};
// Empty when the URI does not fit a device path node.
std::vector<uint8_t> network_boot_path(const NetworkBoot &boot);

// An EFI_LOAD_OPTION: attributes, device path length, description, device path, data.
std::vector<uint8_t> load_option(uint32_t attributes, std::u16string_view description,
				 std::span<const uint8_t> device_path, std::span<const uint8_t> optional_data);

// BootOrder with `number` first and any earlier occurrence of it removed.
std::vector<uint8_t> boot_order_with_first(std::span<const uint8_t> boot_order, uint16_t number);

} // namespace varstore
