// SPDX-License-Identifier: BSD-2-Clause
// The TCG crypto-agile event log (see eventlog.h). Layouts, from the TCG PC Client
// Platform Firmware Profile:
//   first record (TCG_PCR_EVENT): PCRIndex u32, EventType u32 (EV_NO_ACTION), Digest[20]
//     (zero), EventSize u32, then the log header event (TCG_EfiSpecIDEvent):
//     Signature[16] "Spec ID Event03\0",
//     platformClass u32, specVersionMinor u8, specVersionMajor u8, specErrata u8,
//     uintnSize u8, numberOfAlgorithms u32, {algorithmId u16, digestSize u16}[n],
//     vendorInfoSize u8, vendorInfo[vendorInfoSize];
//   every later record (TCG_PCR_EVENT2): PCRIndex u32, EventType u32, count u32,
//     {hashAlg u16, digest[size of hashAlg]}[count], EventSize u32, Event[EventSize].

#include "tools/eventlog.h"

#include "base/safe_math.h"
#include "tools/varstore.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace eventlog {

namespace {

// Turns a crypto-agile log's bytes into a Log and back, replays its digests and puts its events
// into words. parse drives one Reader across the input: parse_header must fill the banks first,
// because a digest carries no length of its own and parse_event takes its size from the bank of
// its algorithm. write puts the records back from the kept header and the events. Hashing, replay
// and the header's size check share digest_of as the one list of algorithms that can be computed,
// and describe falls back to hexadecimal when event data lacks the shape its type calls for.
constexpr char HEADER_EVENT_SIGNATURE[16] = "Spec ID Event03";
// 4 bytes of PCR index, 4 of type, 20 of digest and 4 of event size, which puts the size field at
// offset 28.
constexpr size_t PCR_EVENT_HEAD = 32; // TCG_PCR_EVENT up to its event data
// 16 bytes of signature, 4 of platform class, 4 single bytes and the 4-byte algorithm count, which
// therefore lies at offset 24.
constexpr size_t HEADER_EVENT_FIXED = 28;  // the log header event up to its algorithm table

// A bounded reader over the log: every read says whether the bytes were there.
class Reader {
public:
	explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

	size_t offset() const { return at_; }
	bool done() const { return at_ == bytes_.size(); }
	bool u8(uint8_t *out) { return take(1, [&](const uint8_t *p) { *out = *p; }); }
	bool u16(uint16_t *out) { return take(2, [&](const uint8_t *p) { *out = vorn::load_le16(p); }); }
	bool u32(uint32_t *out) { return take(4, [&](const uint8_t *p) { *out = vorn::load_le32(p); }); }
	bool bytes(uint64_t n, std::vector<uint8_t> *out)
	{
		return take(n, [&](const uint8_t *p) { out->assign(p, p + n); });
	}

private:
	template <typename F>
	bool take(uint64_t n, F f)
	{
		// The range is checked before f touches a byte, so a read that fails leaves both the
		// position and the caller's output as they were. For bytes() this also means that a huge
		// declared size is refused before anything is allocated for it.
		if (!vorn::range_in(bytes_.size(), at_, n))
			return false;
		f(bytes_.data() + at_);
		at_ += n;
		return true;
	}
	// A view, not a copy: the log's bytes must outlive the Reader.
	std::span<const uint8_t> bytes_;
	size_t at_ = 0;
};

std::string at(size_t offset) { return " at offset " + std::to_string(offset); }

// The first record and its header event; the banks it declares.
bool parse_header(Reader &r, std::span<const uint8_t> bytes, Log &log, std::string *error)
{
	uint32_t pcr = 0, type = 0, size = 0;
	std::vector<uint8_t> digest;
	if (!r.u32(&pcr) || !r.u32(&type) || !r.bytes(20, &digest) || !r.u32(&size)) {
		*error = "not a TCG event log: shorter than its first record";
		return false;
	}
	// The minimum size is what lets the signature comparison and the load of the count at offset
	// 24 below go without checks of their own.
	if (type != EV_NO_ACTION || pcr != 0 || size < HEADER_EVENT_FIXED) {
		*error = "not a crypto-agile TCG event log: the first record is not the log header event";
		return false;
	}
	std::vector<uint8_t> event;
	if (!r.bytes(size, &event)) {
		*error = "truncated log: the log header event runs past the end of the file";
		return false;
	}
	if (std::memcmp(event.data(), HEADER_EVENT_SIGNATURE, sizeof HEADER_EVENT_SIGNATURE) != 0) {
		*error = "not a crypto-agile TCG event log: the first record is not a \"Spec ID Event03\" "
			 "event (a TPM 1.2 SHA-1 log?)";
		return false;
	}
	const uint32_t count = vorn::load_le32(event.data() + 24);
	if (count == 0 || count > MAX_ALGORITHMS) {
		*error = "bad log header event: " + std::to_string(count) + " algorithms (1 to " +
			 std::to_string(MAX_ALGORITHMS) + " expected)";
		return false;
	}
	// count <= MAX_ALGORITHMS, so the table's size cannot overflow.
	const size_t table_end = HEADER_EVENT_FIXED + 4 * static_cast<size_t>(count);
	// The extra byte is vendorInfoSize, which follows the table. With two algorithms the table
	// ends at 28 + 8 = 36, so the event needs at least 37 bytes for event[36] to exist.
	if (table_end + 1 > event.size()) {
		*error = "bad log header event: its algorithm table runs past the event";
		return false;
	}
	for (uint32_t i = 0; i < count; i++) {
		const uint8_t *entry = event.data() + HEADER_EVENT_FIXED + 4 * i;
		Bank b{vorn::load_le16(entry), vorn::load_le16(entry + 2)};
		if (b.digest_size == 0 || b.digest_size > MAX_DIGEST_SIZE) {
			*error = "bad log header event: digest size " + std::to_string(b.digest_size) + " for " +
				 algorithm_name(b.algorithm);
			return false;
		}
		// Algorithms must be unique because parse_event and replay look a bank up by its algorithm
		// alone.
		for (const Bank &other : log.banks) {
			if (other.algorithm == b.algorithm) {
				*error = "bad log header event: " + algorithm_name(b.algorithm) + " declared twice";
				return false;
			}
		}
		// For an algorithm that can be computed, the declared size must be the real one, found by
		// hashing nothing: sha256 with 20 bytes is refused. An algorithm that cannot be computed,
		// such as sm3_256, passes with any size from 1 to MAX_DIGEST_SIZE.
		if (can_hash(b.algorithm) && hash(b.algorithm, {}).size() != b.digest_size) {
			*error = "bad log header event: " + algorithm_name(b.algorithm) + " with digest size " +
				 std::to_string(b.digest_size);
			return false;
		}
		log.banks.push_back(b);
	}
	const uint8_t vendor_size = event[table_end];
	if (table_end + 1 + vendor_size > event.size()) {
		*error = "bad log header event: its vendor data runs past the event";
		return false;
	}
	// The reader now stands just past the first record, so this copies its 32 bytes and the event
	// exactly as read, vendor data included, and write can repeat them without understanding them.
	log.header.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(r.offset()));
	return true;
}

// Reads one record at the reader's position into a fresh Event. With banks sha1 and sha256 and no
// event data a record takes 12 + (2 + 20) + (2 + 32) + 4 = 72 bytes. Messages name the offset
// where the record starts, not the field that failed.
bool parse_event(Reader &r, const Log &log, Event &e, std::string *error)
{
	e.offset = r.offset();
	uint32_t count = 0;
	if (!r.u32(&e.pcr) || !r.u32(&e.type) || !r.u32(&count)) {
		*error = "truncated log: an event header runs past the end of the file" + at(e.offset);
		return false;
	}
	// An equal count, together with the refusal below of undeclared and repeated algorithms, means
	// that an accepted event has exactly one digest for every bank. Their order may differ from
	// the header's.
	if (count != log.banks.size()) {
		*error = "bad event" + at(e.offset) + ": " + std::to_string(count) + " digests where the header declares " +
			 std::to_string(log.banks.size()) + " banks";
		return false;
	}
	for (uint32_t i = 0; i < count; i++) {
		uint16_t algorithm = 0;
		if (!r.u16(&algorithm)) {
			*error = "truncated log: a digest runs past the end of the file" + at(e.offset);
			return false;
		}
		auto bank = std::find_if(log.banks.begin(), log.banks.end(),
					 [&](const Bank &b) { return b.algorithm == algorithm; });
		if (bank == log.banks.end()) {
			*error = "bad event" + at(e.offset) + ": a digest of " + algorithm_name(algorithm) +
				 ", an algorithm the header does not declare";
			return false;
		}
		if (e.digest(algorithm)) {
			*error = "bad event" + at(e.offset) + ": two digests of " + algorithm_name(algorithm);
			return false;
		}
		std::vector<uint8_t> digest;
		if (!r.bytes(bank->digest_size, &digest)) {
			*error = "truncated log: a digest runs past the end of the file" + at(e.offset);
			return false;
		}
		e.digests.emplace_back(algorithm, std::move(digest));
	}
	uint32_t size = 0;
	// The size is read before the second operand uses it, and it may be 0, which leaves the data
	// empty.
	if (!r.u32(&size) || !r.bytes(size, &e.data)) {
		*error = "truncated log: the event data runs past the end of the file" + at(e.offset);
		return false;
	}
	return true;
}

// Null marks an algorithm that cannot be computed; can_hash and hash both rest on that. The
// returned objects belong to OpenSSL and are not freed. An algorithm added here also needs its
// name in algorithm_name, or it shows as a number.
const EVP_MD *digest_of(uint16_t algorithm)
{
	switch (algorithm) {
	case TPM_ALG_SHA1:
		return EVP_sha1();
	case TPM_ALG_SHA256:
		return EVP_sha256();
	case TPM_ALG_SHA384:
		return EVP_sha384();
	case TPM_ALG_SHA512:
		return EVP_sha512();
	}
	return nullptr;
}

std::string hex_bytes(std::span<const uint8_t> data)
{
	std::string s;
	char b[3];
	for (uint8_t c : data) {
		std::snprintf(b, sizeof b, "%02x", c);
		s += b;
	}
	return s;
}

// In lower case, as tpm2_eventlog shows it.
std::string guid_text(const uint8_t *g)
{
	// Reads a whole GUID from g without a length check; describe calls it only for data of at
	// least 32 bytes.
	varstore::Guid guid;
	std::memcpy(guid.data(), g, guid.size());
	std::string s = varstore::format_guid(guid);
	// The lambda takes unsigned char because std::tolower is undefined for negative values, which
	// a plain char can hold.
	std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
	return s;
}

// UCS-2 as UTF-8, characters outside printable ASCII as \uNNNN.
std::string ucs2_text(const std::u16string &s)
{
	std::string out;
	char b[8];
	for (char16_t c : s) {
		if (c >= 0x20 && c < 0x7F) {
			out += static_cast<char>(c);
		} else {
			std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(c));
			out += b;
		}
	}
	return out;
}

// A text event (EV_IPL, EV_EFI_ACTION): its bytes, without a closing zero, when they
// are all printable.
std::optional<std::string> text_of(const std::vector<uint8_t> &data)
{
	std::string s;
	for (size_t i = 0; i < data.size(); i++) {
		// A zero is accepted only as the last byte. Four zero bytes are therefore no text, while
		// empty data or a single zero gives an empty string, which is not the same as no result.
		if (data[i] == 0 && i + 1 == data.size())
			return s;
		if (data[i] < 0x20 || data[i] >= 0x7F)
			return std::nullopt;
		s += static_cast<char>(data[i]);
	}
	return s;
}

std::string plural(uint64_t n, const char *what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }

} // namespace

// A linear search that returns null when the event has no digest of the algorithm. The pointer
// leads into digests, so it must not be kept across a change to that vector.
const std::vector<uint8_t> *Event::digest(uint16_t algorithm) const
{
	for (const auto &[a, d] : digests)
		if (a == algorithm)
			return &d;
	return nullptr;
}

// Walks the records by their sizes and accepts only if the last one ends exactly at the end of the
// input. A record with 4 bytes of event data, for instance, puts the next one 36 bytes further on.
bool is_sha1_log(std::span<const uint8_t> bytes)
{
	constexpr uint32_t PCRS = 24;
	size_t at = 0;
	while (at < bytes.size()) {
		if (!vorn::range_in(bytes.size(), at, PCR_EVENT_HEAD))
			return false;
		const uint32_t pcr = vorn::load_le32(&bytes[at]), size = vorn::load_le32(&bytes[at + 28]);
		// The format has no mark of its own, so the PCR range and the size are the tests that tell
		// such a log from other data.
		if (pcr >= PCRS || !vorn::range_in(bytes.size(), at + PCR_EVENT_HEAD, size))
			return false;
		// Only the first record can be the log header event. The size test makes sure that the 16
		// bytes compared lie inside its data.
		if (at == 0 && size >= sizeof HEADER_EVENT_SIGNATURE &&
		    std::memcmp(&bytes[PCR_EVENT_HEAD], HEADER_EVENT_SIGNATURE, sizeof HEADER_EVENT_SIGNATURE) == 0)
			return false;
		at += PCR_EVENT_HEAD + size;
	}
	// Empty input never enters the loop and is no log.
	return at > 0;
}

std::optional<Log> parse(std::span<const uint8_t> bytes, std::string *error)
{
	if (bytes.size() > MAX_LOG_SIZE) {
		*error = "the log is larger than " + std::to_string(MAX_LOG_SIZE / (1024 * 1024)) + " MiB";
		return std::nullopt;
	}
	Log log;
	Reader r(bytes);
	if (!parse_header(r, bytes, log, error))
		return std::nullopt;
	// There is no record count: the log ends where the bytes end. Even a single leftover byte
	// starts another event, which fails as truncated and refuses the whole log.
	while (!r.done()) {
		Event e;
		if (!parse_event(r, log, e, error))
			return std::nullopt;
		log.events.push_back(std::move(e));
	}
	return log;
}

// Counts and sizes are taken from the vectors, so edited events come out consistent, and a parsed
// log that was not changed gives back the same bytes. Nothing is checked here: an event whose
// digests do not match the header's banks is written all the same, and parse would refuse the
// result. Event::offset is not used.
std::vector<uint8_t> write(const Log &log)
{
	std::vector<uint8_t> out = log.header;
	auto u32 = [&](uint32_t v) {
		uint8_t b[4];
		vorn::store_le32(b, v);
		out.insert(out.end(), b, b + 4);
	};
	for (const Event &e : log.events) {
		u32(e.pcr);
		u32(e.type);
		u32(static_cast<uint32_t>(e.digests.size()));
		for (const auto &[algorithm, digest] : e.digests) {
			uint8_t b[2];
			vorn::store_le16(b, algorithm);
			out.insert(out.end(), b, b + 2);
			out.insert(out.end(), digest.begin(), digest.end());
		}
		u32(static_cast<uint32_t>(e.data.size()));
		out.insert(out.end(), e.data.begin(), e.data.end());
	}
	return out;
}

std::string algorithm_name(uint16_t algorithm)
{
	switch (algorithm) {
	case TPM_ALG_SHA1:
		return "sha1";
	case TPM_ALG_SHA256:
		return "sha256";
	case TPM_ALG_SHA384:
		return "sha384";
	case TPM_ALG_SHA512:
		return "sha512";
	case TPM_ALG_SM3_256:
		return "sm3_256";
	}
	char b[16];
	std::snprintf(b, sizeof b, "alg-0x%04x", static_cast<unsigned>(algorithm));
	return b;
}

bool can_hash(uint16_t algorithm) { return digest_of(algorithm) != nullptr; }

// An empty result stands for an algorithm that cannot be computed and also for a failure in
// OpenSSL; callers test for emptiness, since a real digest has at least 20 bytes.
std::vector<uint8_t> hash(uint16_t algorithm, std::span<const uint8_t> data)
{
	const EVP_MD *md = digest_of(algorithm);
	if (!md)
		return {};
	std::vector<uint8_t> out(static_cast<size_t>(EVP_MD_get_size(md)));
	unsigned int size = 0;
	if (!EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) || size != out.size())
		return {};
	return out;
}

std::map<uint16_t, std::map<uint32_t, std::vector<uint8_t>>> replay(const std::vector<Bank> &banks,
								     const std::vector<Event> &events,
								     const std::vector<uint32_t> &pcrs)
{
	std::map<uint16_t, std::map<uint32_t, std::vector<uint8_t>>> out;
	for (const Bank &b : banks) {
		// Such a bank is left out of the result altogether, so a caller must look its algorithm up
		// rather than assume that it is there.
		if (!can_hash(b.algorithm))
			continue;
		auto &values = out[b.algorithm];
		// Set up before the events are read, so a PCR that no event extends is still in the
		// result, as zeros, and the lookup below can tell wanted PCRs from others.
		for (uint32_t pcr : pcrs)
			values[pcr] = std::vector<uint8_t>(b.digest_size, 0);
		for (const Event &e : events) {
			auto value = values.find(e.pcr);
			const std::vector<uint8_t> *d = e.digest(b.algorithm);
			if (e.type == EV_NO_ACTION || value == values.end() || !d)
				continue;
			// The TPM's extend operation: the new value is the hash of the old value followed by
			// the event's digest, 32 + 32 = 64 bytes for sha256. The order of the events therefore
			// decides the result.
			std::vector<uint8_t> joined = value->second;
			joined.insert(joined.end(), d->begin(), d->end());
			value->second = hash(b.algorithm, joined);
		}
	}
	return out;
}

std::string type_name(uint32_t type)
{
	struct Name {
		uint32_t type;
		const char *name;
	};
	static const Name names[] = {
		{0x00000000, "EV_PREBOOT_CERT"},
		{0x00000001, "EV_POST_CODE"},
		{EV_NO_ACTION, "EV_NO_ACTION"},
		{EV_SEPARATOR, "EV_SEPARATOR"},
		{0x00000005, "EV_ACTION"},
		{0x00000006, "EV_EVENT_TAG"},
		{0x00000007, "EV_S_CRTM_CONTENTS"},
		{0x00000008, "EV_S_CRTM_VERSION"},
		{0x00000009, "EV_CPU_MICROCODE"},
		{0x0000000A, "EV_PLATFORM_CONFIG_FLAGS"},
		{0x0000000B, "EV_TABLE_OF_DEVICES"},
		{0x0000000C, "EV_COMPACT_HASH"},
		{EV_IPL_TYPE, "EV_IPL"},
		{0x0000000E, "EV_IPL_PARTITION_DATA"},
		{0x0000000F, "EV_NONHOST_CODE"},
		{0x00000010, "EV_NONHOST_CONFIG"},
		{0x00000011, "EV_NONHOST_INFO"},
		{0x00000012, "EV_OMIT_BOOT_DEVICE_EVENTS"},
		{0x80000001, "EV_EFI_VARIABLE_DRIVER_CONFIG"},
		{0x80000002, "EV_EFI_VARIABLE_BOOT"},
		{EV_EFI_BOOT_SERVICES_APPLICATION_TYPE, "EV_EFI_BOOT_SERVICES_APPLICATION"},
		{0x80000004, "EV_EFI_BOOT_SERVICES_DRIVER"},
		{0x80000005, "EV_EFI_RUNTIME_SERVICES_DRIVER"},
		{0x80000006, "EV_EFI_GPT_EVENT"},
		{EV_EFI_ACTION, "EV_EFI_ACTION"},
		{0x80000008, "EV_EFI_PLATFORM_FIRMWARE_BLOB"},
		{0x80000009, "EV_EFI_HANDOFF_TABLES"},
		{0x8000000A, "EV_EFI_PLATFORM_FIRMWARE_BLOB2"},
		{0x8000000B, "EV_EFI_HANDOFF_TABLES2"},
		{0x8000000C, "EV_EFI_VARIABLE_BOOT2"},
		{0x80000010, "EV_EFI_HCRTM_EVENT"},
		{EV_EFI_VARIABLE_AUTHORITY_TYPE, "EV_EFI_VARIABLE_AUTHORITY"},
		{0x800000E1, "EV_EFI_SPDM_FIRMWARE_BLOB"},
		{0x800000E2, "EV_EFI_SPDM_FIRMWARE_CONFIG"},
	};
	for (const Name &n : names)
		if (n.type == type)
			return n.name;
	char b[16];
	std::snprintf(b, sizeof b, "0x%08x", type);
	return b;
}

// Walks the nodes, each with a type, a subtype and a 16-bit length that counts its own 4-byte
// head. The text is returned only on reaching an end node; a path that stops without one gives an
// empty string, even if file nodes were found.
std::u16string device_path_file(std::span<const uint8_t> path)
{
	constexpr uint8_t MEDIA = 0x04, FILE_PATH = 0x04, END = 0x7F;
	std::u16string out;
	size_t at = 0;
	while (vorn::range_in(path.size(), at, 4)) {
		const uint8_t type = path[at], subtype = path[at + 1];
		const uint16_t length = vorn::load_le16(&path[at + 2]);
		// A length below 4 is malformed, and 0 would keep the loop on the same node for ever.
		if (length < 4 || !vorn::range_in(path.size(), at, length))
			return {};
		if (type == END)
			return out;
		if (type == MEDIA && subtype == FILE_PATH) {
			std::u16string node;
			// Stops before a half character: a node of length 11 holds three characters, at 4, 6
			// and 8, and its last byte is ignored.
			for (size_t i = at + 4; i + 1 < at + length; i += 2) {
				char16_t c = static_cast<char16_t>(vorn::load_le16(&path[i]));
				if (!c)
					break;
				node += c;
			}
			// A backslash is added only where neither side brings one: "\EFI" and "BOOT" give
			// "\EFI\BOOT".
			if (!out.empty() && out.back() != u'\\' && !node.empty() && node.front() != u'\\')
				out += u'\\';
			out += node;
		}
		at += length;
	}
	return {};
}

std::string describe(const Event &e)
{
	const std::vector<uint8_t> &d = e.data;
	if (e.type == EV_EFI_VARIABLE_AUTHORITY_TYPE || e.type == 0x80000001 || e.type == 0x80000002) {
		// UEFI_VARIABLE_DATA: GUID, name length, data length, name, data.
		uint64_t name_length = 0, data_length = 0, name_bytes = 0, total = 0;
		if (d.size() >= 32) {
			name_length = vorn::load_le64(d.data() + 16);
			data_length = vorn::load_le64(d.data() + 24);
		}
		// The three parts must fill the data exactly: a name of 2 characters with 100 bytes of
		// data needs 32 + 4 + 100 = 136. That equality also bounds name_length, so the loop below
		// stays inside the data. The checked arithmetic keeps huge lengths from wrapping round to
		// a matching total. On a mismatch the event is shown as plain bytes further down.
		if (d.size() >= 32 && vorn::checked_mul<uint64_t>(name_length, 2, &name_bytes) &&
		    vorn::checked_add<uint64_t>(32, name_bytes, &total) && vorn::checked_add(total, data_length, &total) &&
		    total == d.size()) {
			std::u16string name;
			for (uint64_t i = 0; i < name_length; i++)
				name += static_cast<char16_t>(vorn::load_le16(d.data() + 32 + 2 * i));
			return "variable \"" + ucs2_text(name) + "\" " + guid_text(d.data()) + ", " +
			       plural(data_length, "byte") + " of data";
		}
	}
	if (e.type == EV_EFI_BOOT_SERVICES_APPLICATION_TYPE && d.size() >= 32) {
		// EFI_IMAGE_LOAD_EVENT: location, length, link-time address, device path length, path.
		const uint64_t length = vorn::load_le64(d.data() + 8);
		const uint64_t path_length = vorn::load_le64(d.data() + 24);
		std::string s = "image of " + plural(length, "byte");
		// The path is read only if its declared length is exactly what follows the 32-byte head;
		// otherwise the image's size is shown alone.
		if (path_length && path_length == d.size() - 32) {
			std::u16string file = device_path_file(std::span(d).subspan(32));
			s += file.empty() ? ", a device path without a file" : ", " + ucs2_text(file);
		}
		return s;
	}
	if (e.type == EV_IPL_TYPE || e.type == EV_EFI_ACTION || e.type == EV_SEPARATOR) {
		// A separator's text must not be empty, so that one with no data reads "no data" instead
		// of an empty pair of quotes. The usual four zero bytes are no text and show as 00000000.
		if (std::optional<std::string> text = text_of(d); text && (e.type != EV_SEPARATOR || !text->empty()))
			return "\"" + *text + "\"";
	}
	if (d.size() <= 32)
		return d.empty() ? "no data" : hex_bytes(d);
	return plural(d.size(), "byte") + ": " + hex_bytes(std::span(d).first(32)) + "...";
}

} // namespace eventlog
