// SPDX-License-Identifier: BSD-2-Clause
// The variable store of an OVMF variable file, and boot load options: see varstore.h.
//
// File layout: a firmware volume header ("_FVH"), then the variable store header (its
// signature GUID tells the plain from the authenticated record format), then variable
// records, each on a 4-byte boundary, then erased flash (0xff) up to the end of the store.
// Flash only allows clearing bits without an erase, so records are written in place and
// age by losing bits of their state byte; an update appends a new record and marks the
// old one deleted. Space is won back only by a reclaim, which rewrites the whole store
// with its live records.
//
// The firmware's walk over the records, which this reader follows: a record starts with
// the start id 0x55AA (anything else ends the walk); a header whose state, attributes or
// sizes are still erased is a header alone, and the walk steps over just the header; any
// other header is followed by its name and data. The next record starts on the next
// 4-byte boundary. Only records in the state "added" or "in deleted transition" are ever
// read; of these, an added one wins, and an old copy in transition counts only while its
// replacement has not been added. The space after the walk's end must be erased for a
// write to go there; when it is not, the firmware reclaims the store before its first
// write, and so does this writer.

#include "tools/varstore.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <openssl/x509.h>

#include "base/safe_math.h"

namespace varstore {

namespace {

using vorn::checked_add;
using vorn::checked_align_up;
using vorn::load_le16;
using vorn::load_le32;
using vorn::load_le64;
using vorn::range_in;
using vorn::store_le16;
using vorn::store_le32;
using vorn::store_le64;

constexpr uint32_t FV_SIGNATURE = 0x4856465f; // "_FVH"
constexpr size_t FV_LENGTH = 32;
constexpr size_t FV_SIGNATURE_AT = 40;
constexpr size_t FV_HEADER_LENGTH = 48;
constexpr size_t FV_MIN_HEADER = 56 + 8; // fixed part and one block-map terminator

// FFF12B8D-7696-4C8B-A985-2747075B4F50: a volume of non-volatile variable data.
constexpr Guid NV_DATA_FV_GUID = {0x8d, 0x2b, 0xf1, 0xff, 0x96, 0x76, 0x8b, 0x4c,
				  0xa9, 0x85, 0x27, 0x47, 0x07, 0x5b, 0x4f, 0x50};
// AAF32C78-947B-439A-A180-2E144EC37792
constexpr Guid AUTH_STORE_GUID = {0x78, 0x2c, 0xf3, 0xaa, 0x7b, 0x94, 0x9a, 0x43,
				  0xa1, 0x80, 0x2e, 0x14, 0x4e, 0xc3, 0x77, 0x92};
// DDCF3616-3275-4164-98B6-FE85707FFE7D
constexpr Guid PLAIN_STORE_GUID = {0x16, 0x36, 0xcf, 0xdd, 0x75, 0x32, 0x64, 0x41,
				   0x98, 0xb6, 0xfe, 0x85, 0x70, 0x7f, 0xfe, 0x7d};

// Variable store header: signature GUID, size (u32, header included), format, state.
constexpr size_t STORE_HEADER_SIZE = 28;
constexpr size_t STORE_SIZE_AT = 16;
constexpr size_t STORE_FORMAT_AT = 20;
constexpr size_t STORE_STATE_AT = 21;
constexpr uint8_t STORE_FORMATTED = 0x5a;
constexpr uint8_t STORE_HEALTHY = 0xfe;

constexpr uint16_t RECORD_START_ID = 0x55aa;
constexpr size_t RECORD_ALIGN = 4;

// Field offsets of a record header in the two formats.
struct RecordLayout {
	size_t header_size;
	size_t name_size_at;
	size_t data_size_at;
	size_t vendor_at;
};
constexpr RecordLayout AUTH_LAYOUT = {60, 36, 40, 44};
constexpr RecordLayout PLAIN_LAYOUT = {32, 8, 12, 16};
static_assert(AUTH_LAYOUT.header_size % RECORD_ALIGN == 0 && PLAIN_LAYOUT.header_size % RECORD_ALIGN == 0);
constexpr size_t STATE_AT = 2;
constexpr size_t ATTRIBUTES_AT = 4;
constexpr size_t MONOTONIC_AT = 8;
constexpr size_t TIMESTAMP_AT = 16;
constexpr size_t PUBKEY_INDEX_AT = 32;

Guid guid_at(const uint8_t *p)
{
	Guid g;
	std::memcpy(g.data(), p, g.size());
	return g;
}

std::string hex(uint64_t v)
{
	char buf[24];
	std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
	return buf;
}

bool fail(std::string *error, std::string message)
{
	if (error)
		*error = std::move(message);
	return false;
}

void append_utf16(std::vector<uint8_t> &out, std::u16string_view text)
{
	for (char16_t c : text) {
		out.push_back(static_cast<uint8_t>(c));
		out.push_back(static_cast<uint8_t>(c >> 8));
	}
	out.push_back(0);
	out.push_back(0);
}

} // namespace

std::optional<Guid> parse_guid(std::string_view text)
{
	// 8-4-4-4-12 hexadecimal digits; the first three groups are stored little-endian.
	static constexpr int group_len[] = {8, 4, 4, 4, 12};
	if (text.size() != 36)
		return std::nullopt;
	std::array<uint8_t, 16> be{}; // the digits in text order
	size_t pos = 0, out = 0;
	for (int g = 0; g < 5; ++g) {
		if (g > 0) {
			if (text[pos] != '-')
				return std::nullopt;
			++pos;
		}
		for (int i = 0; i < group_len[g]; i += 2) {
			auto digit = [](char c) -> int {
				if (c >= '0' && c <= '9')
					return c - '0';
				if (c >= 'a' && c <= 'f')
					return c - 'a' + 10;
				if (c >= 'A' && c <= 'F')
					return c - 'A' + 10;
				return -1;
			};
			int hi = digit(text[pos]), lo = digit(text[pos + 1]);
			if (hi < 0 || lo < 0)
				return std::nullopt;
			be[out++] = static_cast<uint8_t>(hi << 4 | lo);
			pos += 2;
		}
	}
	Guid g = be;
	std::reverse(g.begin(), g.begin() + 4);
	std::reverse(g.begin() + 4, g.begin() + 6);
	std::reverse(g.begin() + 6, g.begin() + 8);
	return g;
}

std::string format_guid(const Guid &g)
{
	char buf[40];
	std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", load_le32(g.data()),
		      load_le16(g.data() + 4), load_le16(g.data() + 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14],
		      g[15]);
	return buf;
}

bool ucs2_name(const std::string &utf8, std::u16string &out)
{
	out.clear();
	for (size_t i = 0; i < utf8.size();) {
		auto c = static_cast<unsigned char>(utf8[i]);
		uint32_t cp = 0;
		size_t extra = 0;
		if (c < 0x80) {
			cp = c;
		} else if ((c & 0xE0) == 0xC0) {
			cp = c & 0x1F;
			extra = 1;
		} else if ((c & 0xF0) == 0xE0) {
			cp = c & 0x0F;
			extra = 2;
		} else {
			return false;
		}
		if (utf8.size() - i <= extra)
			return false;
		for (size_t k = 1; k <= extra; k++) {
			auto cc = static_cast<unsigned char>(utf8[i + k]);
			if ((cc & 0xC0) != 0x80)
				return false;
			cp = (cp << 6) | (cc & 0x3F);
		}
		if (cp == 0 || (extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (cp >= 0xD800 && cp < 0xE000))
			return false;
		out += static_cast<char16_t>(cp);
		i += extra + 1;
	}
	return !out.empty();
}

std::string state_name(uint8_t state)
{
	switch (state) {
	case STATE_ADDED:
		return "added";
	case STATE_IN_TRANSITION:
		return "in-transition";
	case STATE_HEADER_ONLY:
		return "header-only";
	case STATE_UNSET:
		return "torn";
	default:
		if ((state & STATE_DELETED_BIT) == 0)
			return "deleted";
		return "state " + hex(state);
	}
}

std::optional<Store> Store::open(std::vector<uint8_t> file, std::string *error)
{
	Store s;
	s.file_ = std::move(file);
	const std::vector<uint8_t> &f = s.file_;

	if (f.size() < FV_MIN_HEADER || load_le32(&f[FV_SIGNATURE_AT]) != FV_SIGNATURE) {
		fail(error, "not a firmware volume (no _FVH signature)");
		return std::nullopt;
	}
	if (guid_at(&f[16]) != NV_DATA_FV_GUID) {
		fail(error, "firmware volume does not hold variable data");
		return std::nullopt;
	}
	uint64_t fv_length = load_le64(&f[FV_LENGTH]);
	size_t fv_header = load_le16(&f[FV_HEADER_LENGTH]);
	if (fv_length > f.size()) {
		fail(error, "firmware volume length " + hex(fv_length) + " exceeds the file size " + hex(f.size()));
		return std::nullopt;
	}
	if (fv_header < FV_MIN_HEADER || fv_header % 2 != 0 || !range_in(fv_length, fv_header, STORE_HEADER_SIZE)) {
		fail(error, "firmware volume header length " + hex(fv_header) + " is invalid");
		return std::nullopt;
	}
	// The 16-bit words of the volume header sum to zero. OVMF takes a volume whose sum is
	// not zero for an unformatted one and starts it afresh, empty: its variables are gone.
	uint16_t sum = 0;
	for (size_t i = 0; i < fv_header; i += 2)
		sum = static_cast<uint16_t>(sum + load_le16(&f[i]));
	if (sum != 0) {
		fail(error, "firmware volume header checksum is wrong (the words sum to " + hex(sum) +
				    "): the firmware would start the store afresh, empty");
		return std::nullopt;
	}

	const uint8_t *sh = &f[fv_header];
	Guid signature = guid_at(sh);
	if (signature == AUTH_STORE_GUID)
		s.authenticated_ = true;
	else if (signature != PLAIN_STORE_GUID) {
		fail(error,
		     "no variable store at " + hex(fv_header) + " (unknown signature " + format_guid(signature) + ")");
		return std::nullopt;
	}
	uint32_t store_size = load_le32(sh + STORE_SIZE_AT);
	if (store_size < STORE_HEADER_SIZE || !range_in(fv_length, fv_header, store_size)) {
		fail(error, "variable store size " + hex(store_size) + " does not fit the volume");
		return std::nullopt;
	}
	if (sh[STORE_FORMAT_AT] != STORE_FORMATTED || sh[STORE_STATE_AT] != STORE_HEALTHY) {
		fail(error, "variable store is not formatted and healthy (format " + hex(sh[STORE_FORMAT_AT]) +
				    ", state " + hex(sh[STORE_STATE_AT]) + ")");
		return std::nullopt;
	}
	s.header_size_ = s.authenticated_ ? AUTH_LAYOUT.header_size : PLAIN_LAYOUT.header_size;
	s.store_end_ = fv_header + store_size;
	// Records start on the first aligned offset after the store header.
	size_t first = 0;
	if (!checked_align_up<size_t>(fv_header + STORE_HEADER_SIZE, RECORD_ALIGN, &first) || first > s.store_end_) {
		fail(error, "variable store too small for any record");
		return std::nullopt;
	}
	s.first_record_ = first;
	if (!s.scan(error))
		return std::nullopt;
	return s;
}

namespace {

// The states in which the firmware reads a record (compares its name, returns its data).
bool readable_state(uint8_t state) { return state == STATE_ADDED || state == STATE_IN_TRANSITION; }

bool same_variable(const Record &a, const Record &b) { return a.name == b.name && a.vendor == b.vendor; }

} // namespace

bool Store::scan(std::string *error)
{
	const RecordLayout &lay = authenticated_ ? AUTH_LAYOUT : PLAIN_LAYOUT;
	const uint8_t *f = file_.data();
	std::vector<Record> found;
	std::vector<size_t> torn;

	size_t at = first_record_;
	while (range_in(store_end_, at, lay.header_size) && load_le16(f + at) == RECORD_START_ID) {
		Record r;
		r.offset = at;
		r.state = f[at + STATE_AT];
		r.attributes = load_le32(f + at + ATTRIBUTES_AT);
		if (authenticated_) {
			r.monotonic_count = load_le64(f + at + MONOTONIC_AT);
			std::memcpy(r.timestamp.data(), f + at + TIMESTAMP_AT, r.timestamp.size());
			r.pubkey_index = load_le32(f + at + PUBKEY_INDEX_AT);
		}
		uint32_t name_size = load_le32(f + at + lay.name_size_at);
		uint32_t data_size = load_le32(f + at + lay.data_size_at);
		r.vendor = guid_at(f + at + lay.vendor_at);

		// A write cut off inside its header leaves the state unset, or the rest of the
		// header erased: the firmware takes such a record's name and data to be empty,
		// steps over the header alone, and writes its next record after it.
		if (r.state == STATE_UNSET || r.attributes == UINT32_MAX || name_size == UINT32_MAX ||
		    data_size == UINT32_MAX) {
			// Marked added over an incomplete header is damage: the firmware would
			// compare an empty name with every name asked for.
			if (readable_state(r.state))
				return fail(error, "record at " + hex(at) + " is marked " + state_name(r.state) +
							   " but its header was never completely written");
			torn.push_back(at);
			at += lay.header_size; // aligned: header sizes are multiples of 4
			continue;
		}

		size_t name_at = at + lay.header_size;
		size_t data_at = 0, end = 0;
		if (!checked_add<size_t>(name_at, name_size, &data_at) ||
		    !checked_add<size_t>(data_at, data_size, &end) || end > store_end_)
			return fail(error, "record at " + hex(at) + ": name (" + hex(name_size) + ") and data (" +
						   hex(data_size) + ") run past the end of the store");
		std::string bad_name;
		if (name_size < 2 || name_size % 2 != 0 || load_le16(f + data_at - 2) != 0) {
			bad_name = "name of " + hex(name_size) + " bytes is not a NUL-terminated UCS-2 string";
		} else {
			for (size_t i = name_at; i + 2 < data_at; i += 2) {
				char16_t c = load_le16(f + i);
				if (c == 0) {
					bad_name = "NUL inside the variable name";
					break;
				}
				r.name.push_back(c);
			}
		}
		// The firmware reads the name of a record only once it is added. A header
		// marked valid (or a record already deleted) may hold a name cut off mid-write:
		// such a record never counts; it stays, unnamed, so that the walk goes on after it.
		if (!bad_name.empty()) {
			if (readable_state(r.state))
				return fail(error, "record at " + hex(at) + ": " + bad_name);
			r.name.clear();
		}
		r.data_offset = data_at;
		r.data_size = data_size;
		r.size = end - at;
		found.push_back(std::move(r));

		// The next record starts on the next aligned offset (possibly the store's end).
		if (!checked_align_up<size_t>(end, RECORD_ALIGN, &at))
			return fail(error, "record at " + hex(found.back().offset) + " ends out of range");
		at = std::min(at, store_end_);
	}

	// What the firmware returns for a name and GUID: the first added record, or, when
	// none is added (an update cut off before its new record was), the copy in transition
	// (the last one, should there be more).
	for (size_t i = 0; i < found.size(); ++i) {
		Record &r = found[i];
		if (r.state == STATE_ADDED)
			r.live = std::none_of(
				found.begin(), found.begin() + static_cast<std::ptrdiff_t>(i),
				[&](const Record &o) { return o.state == STATE_ADDED && same_variable(o, r); });
		else if (r.state == STATE_IN_TRANSITION)
			r.live = std::none_of(found.begin(), found.end(), [&](const Record &o) {
				return same_variable(o, r) && (o.state == STATE_ADDED ||
							       (o.state == STATE_IN_TRANSITION && o.offset > r.offset));
			});
	}

	records_ = std::move(found);
	torn_headers_ = std::move(torn);
	end_ = at;
	tail_erased_ = std::all_of(file_.begin() + static_cast<std::ptrdiff_t>(end_),
				   file_.begin() + static_cast<std::ptrdiff_t>(store_end_),
				   [](uint8_t b) { return b == 0xff; });
	remaining_ = store_end_ - first_record_;
	for (const Record &r : records_)
		if (r.live)
			remaining_ -= span_of(r);
	return true;
}

// A record's share of the store: up to where the next one starts.
size_t Store::span_of(const Record &record) const
{
	size_t next = 0;
	// Cannot fail: scan() checked that the aligned end is in range.
	(void)checked_align_up<size_t>(record.offset + record.size, RECORD_ALIGN, &next);
	return std::min(next, store_end_) - record.offset;
}

const Record *Store::find(std::u16string_view name, const Guid &vendor) const
{
	for (const Record &r : records_)
		if (r.live && r.name == name && r.vendor == vendor)
			return &r;
	return nullptr;
}

std::span<const uint8_t> Store::data(const Record &record) const
{
	return {file_.data() + record.data_offset, record.data_size};
}

// Clears `clear` in the state of every readable copy of the variable: the added one and
// an old one left in transition by an interrupted update.
void Store::mark_copies(std::u16string_view name, const Guid &vendor, uint8_t clear)
{
	for (Record &r : records_)
		if (readable_state(r.state) && r.name == name && r.vendor == vendor) {
			file_[r.offset + STATE_AT] &= static_cast<uint8_t>(~clear);
			r.state = file_[r.offset + STATE_AT];
			r.live = false;
		}
}

bool Store::reclaim(const std::u16string *drop_name, const Guid *drop_vendor, std::span<const uint8_t> new_record,
		    std::string *error)
{
	auto dropped = [&](const Record &r) { return drop_name && r.name == *drop_name && r.vendor == *drop_vendor; };
	std::vector<uint8_t> area(store_end_ - first_record_, 0xff);
	size_t at = 0;
	auto copy = [&](const Record &r) {
		const size_t span = span_of(r);
		std::memcpy(area.data() + at, file_.data() + r.offset, span);
		area[at + STATE_AT] = STATE_ADDED;
		at += span;
	};
	// Live added records first, then the old copies of interrupted updates whose
	// replacement was never added, made added themselves; everything else is left
	// behind. A later added copy of a variable already added (a damaged or planted
	// store: no write of the firmware leaves two) is dropped: the firmware reads the
	// first, and two added copies after a reclaim would stop it at start. Neither pass
	// can overflow the area: it copies records that were in it.
	for (const Record &r : records_)
		if (r.state == STATE_ADDED && r.live && !dropped(r))
			copy(r);
	for (const Record &r : records_)
		if (r.state == STATE_IN_TRANSITION && r.live && !dropped(r))
			copy(r);
	if (!new_record.empty()) {
		size_t need = 0;
		if (!checked_align_up<size_t>(new_record.size(), RECORD_ALIGN, &need) || need > area.size() - at)
			return fail(error, "variable store full: the record needs " + std::to_string(need) + " bytes, " +
						   std::to_string(area.size() - at) + " are free after a reclaim");
		std::memcpy(area.data() + at, new_record.data(), new_record.size());
	}
	std::copy(area.begin(), area.end(), file_.begin() + static_cast<std::ptrdiff_t>(first_record_));
	return scan(error);
}

void Store::compact()
{
	std::string ignored;
	// Rescanning what reclaim() wrote cannot fail: it holds whole records that were
	// read once already.
	(void)reclaim(nullptr, nullptr, {}, &ignored);
}

bool Store::set(std::u16string_view name, const Guid &vendor, uint32_t attributes, std::span<const uint8_t> data,
		std::string *error, const std::array<uint8_t, 16> *timestamp)
{
	if (name.empty())
		return fail(error, "empty variable name");
	if (name.find(u'\0') != std::u16string_view::npos)
		return fail(error, "NUL inside the variable name");
	if (!(attributes & ATTR_NON_VOLATILE))
		return fail(error, "only non-volatile variables are kept in the store");
	if (!(attributes & ATTR_BOOTSERVICE_ACCESS))
		return fail(error, "a stored variable needs boot-service access");
	if (attributes == UINT32_MAX)
		return fail(error, "attributes 0xffffffff read as an erased, torn header");

	const RecordLayout &lay = authenticated_ ? AUTH_LAYOUT : PLAIN_LAYOUT;
	size_t name_size = 0, need = 0;
	if (name.size() >= UINT32_MAX / 2 || data.size() >= UINT32_MAX ||
	    !checked_add<size_t>(name.size(), 1, &name_size) || !checked_add<size_t>(name_size, name_size, &name_size) ||
	    !checked_add<size_t>(lay.header_size, name_size, &need) || !checked_add<size_t>(need, data.size(), &need))
		return fail(error, "variable too large");

	// The record, built whole before it goes anywhere. An authenticated variable keeps
	// the time stamp and counter it was last written with, so that the firmware's next
	// authenticated update compares against them.
	const Record *old = find(name, vendor);
	std::vector<uint8_t> rec(need, 0);
	uint8_t *p = rec.data();
	store_le16(p, RECORD_START_ID);
	p[STATE_AT] = STATE_ADDED;
	store_le32(p + ATTRIBUTES_AT, attributes);
	if (authenticated_ && old && (attributes & ATTR_TIME_BASED_AUTH)) {
		store_le64(p + MONOTONIC_AT, old->monotonic_count);
		std::memcpy(p + TIMESTAMP_AT, old->timestamp.data(), old->timestamp.size());
		store_le32(p + PUBKEY_INDEX_AT, old->pubkey_index);
	}
	if (authenticated_ && timestamp)
		std::memcpy(p + TIMESTAMP_AT, timestamp->data(), timestamp->size());
	store_le32(p + lay.name_size_at, static_cast<uint32_t>(name_size));
	store_le32(p + lay.data_size_at, static_cast<uint32_t>(data.size()));
	std::memcpy(p + lay.vendor_at, vendor.data(), vendor.size());
	uint8_t *q = p + lay.header_size;
	for (char16_t c : name) {
		store_le16(q, c);
		q += 2;
	}
	store_le16(q, 0);
	q += 2;
	if (!data.empty())
		std::memcpy(q, data.data(), data.size());

	// Space after the last record that is not erased cannot be written: the firmware
	// reclaims such a store when it starts, before its first write. A write refused
	// after that leaves the store as it was.
	if (!tail_erased_) {
		Store before = *this;
		compact();
		if (!set(name, vendor, attributes, data, error, timestamp)) {
			*this = std::move(before);
			return false;
		}
		return true;
	}
	if (need > free_bytes()) {
		const std::u16string drop(name);
		return reclaim(&drop, &vendor, rec, error);
	}
	std::memcpy(file_.data() + end_, rec.data(), rec.size());
	// The old copies end as the firmware leaves them after an update: in transition,
	// then deleted.
	mark_copies(name, vendor, STATE_TRANSITION_BIT | STATE_DELETED_BIT);
	return scan(error);
}

bool Store::remove(std::u16string_view name, const Guid &vendor, std::string *error)
{
	if (!find(name, vendor))
		return fail(error, "variable not found");
	if (!tail_erased_)
		compact();
	mark_copies(name, vendor, STATE_DELETED_BIT);
	return true;
}

// ---- Boot load options ----------------------------------------------------------------

namespace {

constexpr uint64_t SECTOR = 512;
constexpr size_t GPT_ENTRY_MIN = 128;

} // namespace

std::optional<GptPartition> read_gpt_partition(const DiskReader &read, uint32_t number, std::string *error)
{
	uint8_t header[92];
	if (!read(SECTOR, sizeof header, header)) {
		fail(error, "disk too small for a GPT header");
		return std::nullopt;
	}
	if (std::memcmp(header, "EFI PART", 8) != 0) {
		fail(error, "no GPT header at LBA 1");
		return std::nullopt;
	}
	uint64_t entries_lba = load_le64(header + 72);
	uint32_t count = load_le32(header + 80);
	uint32_t entry_size = load_le32(header + 84);
	if (entry_size < GPT_ENTRY_MIN || entry_size % 8 != 0) {
		fail(error, "GPT partition entry size " + std::to_string(entry_size) + " is invalid");
		return std::nullopt;
	}
	if (number == 0 || number > count) {
		fail(error, "the GPT has no partition " + std::to_string(number));
		return std::nullopt;
	}
	uint64_t at = 0, index_offset = 0;
	if (!vorn::checked_mul<uint64_t>(entries_lba, SECTOR, &at) ||
	    !vorn::checked_mul<uint64_t>(number - 1, entry_size, &index_offset) ||
	    !checked_add<uint64_t>(at, index_offset, &at)) {
		fail(error, "GPT partition entry out of range");
		return std::nullopt;
	}
	uint8_t entry[GPT_ENTRY_MIN];
	if (!read(at, sizeof entry, entry)) {
		fail(error, "GPT partition entry beyond the end of the disk");
		return std::nullopt;
	}
	if (std::all_of(entry, entry + 16, [](uint8_t b) { return b == 0; })) {
		fail(error, "GPT partition " + std::to_string(number) + " is unused");
		return std::nullopt;
	}
	GptPartition p;
	p.number = number;
	p.unique_guid = guid_at(entry + 16);
	p.first_lba = load_le64(entry + 32);
	uint64_t last = load_le64(entry + 40);
	if (last < p.first_lba) {
		fail(error, "GPT partition " + std::to_string(number) + " ends before it starts");
		return std::nullopt;
	}
	p.size_lba = last - p.first_lba + 1;
	return p;
}

std::vector<uint8_t> file_on_partition_path(const GptPartition &partition, std::u16string_view path)
{
	std::vector<uint8_t> dp(42);
	dp[0] = 0x04; // media device path
	dp[1] = 0x01; // hard drive
	store_le16(&dp[2], 42);
	store_le32(&dp[4], partition.number);
	store_le64(&dp[8], partition.first_lba);
	store_le64(&dp[16], partition.size_lba);
	std::memcpy(&dp[24], partition.unique_guid.data(), 16);
	dp[40] = 0x02; // GPT partition table
	dp[41] = 0x02; // signature is a GUID

	size_t node = dp.size();
	dp.push_back(0x04); // media device path
	dp.push_back(0x04); // file path
	dp.push_back(0);
	dp.push_back(0);
	append_utf16(dp, path);
	store_le16(&dp[node + 2], static_cast<uint16_t>(dp.size() - node));

	const uint8_t end[] = {0x7f, 0xff, 0x04, 0x00};
	dp.insert(dp.end(), std::begin(end), std::end(end));
	return dp;
}

std::vector<uint8_t> network_boot_path(const NetworkBoot &boot)
{
	// Node header, then the URI text without a terminator.
	if (boot.uri.size() > 0xffff - 4)
		return {};
	std::vector<uint8_t> dp;
	auto node = [&dp](uint8_t type, uint8_t subtype, size_t body) {
		const size_t at = dp.size();
		dp.resize(at + 4 + body, 0);
		dp[at] = type;
		dp[at + 1] = subtype;
		store_le16(&dp[at + 2], static_cast<uint16_t>(4 + body));
		return at + 4;
	};
	size_t b = node(0x02, 0x01, 8); // ACPI: PNP0A03, UID 0
	store_le32(&dp[b], 0x0a0341d0);
	b = node(0x01, 0x01, 2); // PCI
	dp[b] = boot.pci_function;
	dp[b + 1] = boot.pci_device;
	b = node(0x03, 0x0b, 33); // MAC address: 32-byte field, IfType 1 (Ethernet)
	std::memcpy(&dp[b], boot.mac.data(), boot.mac.size());
	dp[b + 32] = 1;
	b = node(0x03, 0x0c, 23); // IPv4
	if (boot.ipv4) {
		std::memcpy(&dp[b], boot.ipv4->local.data(), 4);
		store_le16(&dp[b + 12], 6); // TCP
		dp[b + 14] = 1;             // static
		std::memcpy(&dp[b + 15], boot.ipv4->gateway.data(), 4);
		std::memcpy(&dp[b + 19], boot.ipv4->mask.data(), 4);
	}
	b = node(0x03, 0x18, boot.uri.size()); // URI
	std::memcpy(dp.data() + b, boot.uri.data(), boot.uri.size());
	const uint8_t end[] = {0x7f, 0xff, 0x04, 0x00};
	dp.insert(dp.end(), std::begin(end), std::end(end));
	return dp;
}

std::vector<uint8_t> load_option(uint32_t attributes, std::u16string_view description,
				 std::span<const uint8_t> device_path, std::span<const uint8_t> optional_data)
{
	std::vector<uint8_t> out(6);
	store_le32(&out[0], attributes);
	store_le16(&out[4], static_cast<uint16_t>(device_path.size()));
	append_utf16(out, description);
	out.insert(out.end(), device_path.begin(), device_path.end());
	out.insert(out.end(), optional_data.begin(), optional_data.end());
	return out;
}

std::vector<uint8_t> boot_order_with_first(std::span<const uint8_t> boot_order, uint16_t number)
{
	std::vector<uint8_t> out(2);
	store_le16(&out[0], number);
	for (size_t i = 0; i + 1 < boot_order.size(); i += 2) {
		if (load_le16(&boot_order[i]) == number)
			continue;
		out.push_back(boot_order[i]);
		out.push_back(boot_order[i + 1]);
	}
	return out;
}

// ---- Signature lists -------------------------------------------------------------

namespace {
constexpr size_t SIGNATURE_LIST_HEADER = 28; // type GUID, list size, header size, entry size
constexpr size_t SIGNATURE_OWNER = 16;
} // namespace

std::optional<std::vector<SignatureList>> parse_signature_lists(std::span<const uint8_t> data, std::string *error)
{
	std::vector<SignatureList> lists;
	size_t at = 0;
	auto fail = [&](const char *what) {
		char b[160];
		std::snprintf(b, sizeof b, "signature list at offset %zu: %s", at, what);
		*error = b;
		return std::nullopt;
	};
	while (at < data.size()) {
		if (!range_in(data.size(), at, SIGNATURE_LIST_HEADER))
			return fail("its header runs past the end of the data");
		SignatureList list;
		list.offset = at;
		std::memcpy(list.type.data(), data.data() + at, 16);
		const uint32_t list_size = load_le32(data.data() + at + 16);
		const uint32_t header_size = load_le32(data.data() + at + 20);
		list.signature_size = load_le32(data.data() + at + 24);
		if (!range_in(data.size(), at, list_size))
			return fail("its size runs past the end of the data");
		uint64_t fixed = 0;
		if (!checked_add<uint64_t>(SIGNATURE_LIST_HEADER, header_size, &fixed) || fixed > list_size)
			return fail("its signature header does not fit in it");
		if (list.signature_size < SIGNATURE_OWNER)
			return fail("its entries are shorter than an owner GUID");
		const uint64_t body = list_size - fixed;
		if (body % list.signature_size != 0)
			return fail("it does not hold a whole number of entries");
		list.header = data.subspan(at + SIGNATURE_LIST_HEADER, header_size);
		for (uint64_t e = 0; e < body; e += list.signature_size)
			list.entries.push_back(data.subspan(at + static_cast<size_t>(fixed + e), list.signature_size));
		lists.push_back(std::move(list));
		at += list_size;
	}
	return lists;
}

bool is_signature_list_variable(std::u16string_view name, const Guid &vendor)
{
	if (vendor == IMAGE_SECURITY_DATABASE_GUID)
		return name == u"db" || name == u"dbx" || name == u"dbt" || name == u"dbr";
	return vendor == GLOBAL_VARIABLE_GUID && name == u"KEK";
}

std::optional<std::vector<uint8_t>> append_signature_lists(std::span<const uint8_t> old,
							   std::span<const uint8_t> added, std::string *error)
{
	std::string why;
	auto present = parse_signature_lists(old, &why);
	if (!present) {
		*error = "the variable's data: " + why;
		return std::nullopt;
	}
	auto adding = parse_signature_lists(added, &why);
	if (!adding) {
		*error = "the appended data: " + why;
		return std::nullopt;
	}
	auto held = [&](const SignatureList &list, std::span<const uint8_t> entry) {
		for (const auto &p : *present) {
			if (p.type != list.type || p.signature_size != list.signature_size)
				continue;
			for (auto e : p.entries)
				if (std::equal(e.begin(), e.end(), entry.begin(), entry.end()))
					return true;
		}
		return false;
	};
	std::vector<uint8_t> out(old.begin(), old.end());
	for (const auto &list : *adding) {
		std::vector<std::span<const uint8_t>> kept;
		for (auto e : list.entries)
			if (!held(list, e))
				kept.push_back(e);
		if (kept.empty())
			continue;
		// No larger than the list it comes from, which fitted in 32 bits.
		const size_t size = SIGNATURE_LIST_HEADER + list.header.size() + kept.size() * list.signature_size;
		const size_t start = out.size();
		out.resize(start + SIGNATURE_LIST_HEADER);
		std::memcpy(out.data() + start, list.type.data(), 16);
		store_le32(out.data() + start + 16, static_cast<uint32_t>(size));
		store_le32(out.data() + start + 20, static_cast<uint32_t>(list.header.size()));
		store_le32(out.data() + start + 24, list.signature_size);
		out.insert(out.end(), list.header.begin(), list.header.end());
		for (auto e : kept)
			out.insert(out.end(), e.begin(), e.end());
	}
	return out;
}

namespace {

struct SignatureType {
	Guid guid;
	const char *name;
	size_t digest_size;   // the entry holds a digest of this size (0: it does not)
	bool revocation_time; // followed by an EFI_TIME
};

// The signature types UEFI defines for signature lists.
constexpr SignatureType SIGNATURE_TYPES[] = {
	// C1C41626-504C-4092-ACA9-41F936934328
	{{0x26, 0x16, 0xc4, 0xc1, 0x4c, 0x50, 0x92, 0x40, 0xac, 0xa9, 0x41, 0xf9, 0x36, 0x93, 0x43, 0x28}, "sha256", 32, false},
	// A5C059A1-94E4-4AA7-87B5-AB155C2BF072
	{{0xa1, 0x59, 0xc0, 0xa5, 0xe4, 0x94, 0xa7, 0x4a, 0x87, 0xb5, 0xab, 0x15, 0x5c, 0x2b, 0xf0, 0x72}, "x509", 0, false},
	// 826CA512-CF10-4AC9-B187-BE01496631BD
	{{0x12, 0xa5, 0x6c, 0x82, 0x10, 0xcf, 0xc9, 0x4a, 0xb1, 0x87, 0xbe, 0x01, 0x49, 0x66, 0x31, 0xbd}, "sha1", 20, false},
	// 0B6E5233-A65C-44C9-9407-D9AB83BFC8BD
	{{0x33, 0x52, 0x6e, 0x0b, 0x5c, 0xa6, 0xc9, 0x44, 0x94, 0x07, 0xd9, 0xab, 0x83, 0xbf, 0xc8, 0xbd}, "sha224", 28, false},
	// FF3E5307-9FD0-48C9-85F1-8AD56C701E01
	{{0x07, 0x53, 0x3e, 0xff, 0xd0, 0x9f, 0xc9, 0x48, 0x85, 0xf1, 0x8a, 0xd5, 0x6c, 0x70, 0x1e, 0x01}, "sha384", 48, false},
	// 093E0FAE-A6C4-4F50-9F1B-D41E2B89C19A
	{{0xae, 0x0f, 0x3e, 0x09, 0xc4, 0xa6, 0x50, 0x4f, 0x9f, 0x1b, 0xd4, 0x1e, 0x2b, 0x89, 0xc1, 0x9a}, "sha512", 64, false},
	// 3C5766E8-269C-4E34-AA14-ED776E85B3B6: an RSA-2048 public key's modulus
	{{0xe8, 0x66, 0x57, 0x3c, 0x9c, 0x26, 0x34, 0x4e, 0xaa, 0x14, 0xed, 0x77, 0x6e, 0x85, 0xb3, 0xb6}, "rsa2048", 256, false},
	// E2B36190-879B-4A3D-AD8D-F2E7BBA32784
	{{0x90, 0x61, 0xb3, 0xe2, 0x9b, 0x87, 0x3d, 0x4a, 0xad, 0x8d, 0xf2, 0xe7, 0xbb, 0xa3, 0x27, 0x84}, "rsa2048-sha256", 256, false},
	// 67F8444F-8743-48F1-A328-1EAAB8736080
	{{0x4f, 0x44, 0xf8, 0x67, 0x43, 0x87, 0xf1, 0x48, 0xa3, 0x28, 0x1e, 0xaa, 0xb8, 0x73, 0x60, 0x80}, "rsa2048-sha1", 256, false},
	// 3BD2A492-96C0-4079-B420-FCF98EF103ED
	{{0x92, 0xa4, 0xd2, 0x3b, 0xc0, 0x96, 0x79, 0x40, 0xb4, 0x20, 0xfc, 0xf9, 0x8e, 0xf1, 0x03, 0xed}, "x509-sha256", 32, true},
	// 7076876E-80C2-4EE6-AAD2-28B349A6865B
	{{0x6e, 0x87, 0x76, 0x70, 0xc2, 0x80, 0xe6, 0x4e, 0xaa, 0xd2, 0x28, 0xb3, 0x49, 0xa6, 0x86, 0x5b}, "x509-sha384", 48, true},
	// 446DBF63-2502-4CDA-BCFA-2465D2B0FE9D
	{{0x63, 0xbf, 0x6d, 0x44, 0x02, 0x25, 0xda, 0x4c, 0xbc, 0xfa, 0x24, 0x65, 0xd2, 0xb0, 0xfe, 0x9d}, "x509-sha512", 64, true},
};

const SignatureType *signature_type(const Guid &guid)
{
	for (const auto &t : SIGNATURE_TYPES)
		if (t.guid == guid)
			return &t;
	return nullptr;
}

std::string hex_upper(const uint8_t *p, size_t n)
{
	static const char digits[] = "0123456789ABCDEF";
	std::string s;
	for (size_t i = 0; i < n; ++i) {
		s.push_back(digits[p[i] >> 4]);
		s.push_back(digits[p[i] & 15]);
	}
	return s;
}

std::string name_text(const X509_NAME *name)
{
	BIO *bio = BIO_new(BIO_s_mem());
	if (!bio)
		return {};
	std::string out;
	if (X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0) {
		char *p = nullptr;
		long n = BIO_get_mem_data(bio, &p);
		if (n > 0)
			out.assign(p, static_cast<size_t>(n));
	}
	BIO_free(bio);
	return out;
}

} // namespace

std::optional<CertificateInfo> certificate_info(std::span<const uint8_t> der, std::string *problem)
{
	if (der.size() > static_cast<size_t>(LONG_MAX)) {
		*problem = "the certificate is too large";
		return std::nullopt;
	}
	const unsigned char *p = der.data();
	X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
	if (!cert) {
		*problem = "not a DER X.509 certificate";
		return std::nullopt;
	}
	CertificateInfo info;
	info.subject = name_text(X509_get_subject_name(cert));
	info.issuer = name_text(X509_get_issuer_name(cert));
	if (BIGNUM *bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr)) {
		if (char *hex = BN_bn2hex(bn)) {
			info.serial = hex;
			OPENSSL_free(hex);
		}
		BN_free(bn);
	}
	X509_free(cert);
	const size_t used = static_cast<size_t>(p - der.data());
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int md_len = 0;
	if (EVP_Digest(der.data(), used, md, &md_len, EVP_sha256(), nullptr) == 1)
		info.sha256 = hex_upper(md, md_len);
	// The firmware takes the whole entry as the certificate: say what is left after it.
	if (used != der.size())
		*problem = "bytes after the certificate";
	return info;
}


std::string signature_type_name(const Guid &type)
{
	const SignatureType *t = signature_type(type);
	return t ? t->name : "";
}

DecodedEntry decode_entry(const Guid &type, std::span<const uint8_t> entry)
{
	DecodedEntry out;
	if (entry.size() < SIGNATURE_OWNER) {
		out.problem = "shorter than an owner GUID";
		return out;
	}
	std::memcpy(out.owner.data(), entry.data(), SIGNATURE_OWNER);
	out.data = entry.subspan(SIGNATURE_OWNER);
	const SignatureType *t = signature_type(type);
	if (!t)
		return out;
	if (t->digest_size == 0) { // x509
		out.certificate = certificate_info(out.data, &out.problem);
		return out;
	}
	const size_t want = t->digest_size + (t->revocation_time ? 16 : 0);
	if (out.data.size() != want) {
		char b[96];
		std::snprintf(b, sizeof b, "%zu bytes where a %s entry holds %zu", out.data.size(), t->name, want);
		out.problem = b;
		return out;
	}
	out.digest.assign(out.data.begin(), out.data.begin() + static_cast<std::ptrdiff_t>(t->digest_size));
	if (t->revocation_time) {
		out.revocation_time.emplace();
		std::copy(out.data.begin() + static_cast<std::ptrdiff_t>(t->digest_size), out.data.end(),
			  out.revocation_time->begin());
	}
	return out;
}

namespace {

// The X.509 certificates of a key variable's signature lists.
std::vector<std::vector<uint8_t>> certificates_of(const Store &store, std::u16string_view name, const Guid &vendor)
{
	std::vector<std::vector<uint8_t>> out;
	const Record *r = store.find(name, vendor);
	if (!r)
		return out;
	std::string ignored;
	auto lists = parse_signature_lists(store.data(*r), &ignored);
	if (!lists)
		return out;
	for (const auto &list : *lists)
		if (signature_type_name(list.type) == "x509")
			for (auto e : list.entries)
				out.emplace_back(e.begin() + SIGNATURE_OWNER, e.end());
	return out;
}

void der_length(std::vector<uint8_t> &out, size_t n)
{
	if (n < 0x80) {
		out.push_back(static_cast<uint8_t>(n));
		return;
	}
	uint8_t bytes[sizeof n];
	size_t count = 0;
	for (size_t v = n; v; v >>= 8)
		bytes[count++] = static_cast<uint8_t>(v);
	out.push_back(static_cast<uint8_t>(0x80 | count));
	while (count)
		out.push_back(bytes[--count]);
}

// A SignedData given without its ContentInfo, wrapped in one: SEQUENCE { OID signedData,
// [0] EXPLICIT SignedData }.
std::vector<uint8_t> wrap_signed_data(std::span<const uint8_t> signed_data)
{
	static const uint8_t oid[] = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
	std::vector<uint8_t> tagged = {0xa0};
	der_length(tagged, signed_data.size());
	tagged.insert(tagged.end(), signed_data.begin(), signed_data.end());
	std::vector<uint8_t> out = {0x30};
	der_length(out, sizeof oid + tagged.size());
	out.insert(out.end(), oid, oid + sizeof oid);
	out.insert(out.end(), tagged.begin(), tagged.end());
	return out;
}

// The SignedData of an EFI_VARIABLE_AUTHENTICATION_2, which UEFI defines as the DER
// SignedData itself. The firmware refuses one given inside its ContentInfo (the form
// `openssl smime` writes), so that form is told apart and refused too.
enum class SignatureForm { signed_data, content_info, neither };

PKCS7 *signed_data_of(std::span<const uint8_t> signature, SignatureForm *form)
{
	*form = SignatureForm::neither;
	if (signature.size() > static_cast<size_t>(LONG_MAX) / 2)
		return nullptr;
	const unsigned char *p = signature.data();
	PKCS7 *p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(signature.size()));
	const bool content_info = p7 && p == signature.data() + signature.size();
	PKCS7_free(p7);
	if (content_info) {
		*form = SignatureForm::content_info;
		return nullptr;
	}
	auto wrapped = wrap_signed_data(signature);
	p = wrapped.data();
	p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(wrapped.size()));
	if (p7 && PKCS7_type_is_signed(p7) && p == wrapped.data() + wrapped.size()) {
		*form = SignatureForm::signed_data;
		return p7;
	}
	PKCS7_free(p7);
	return nullptr;
}

// Whether every digest algorithm the SignedData names, and every signer's, is SHA-256:
// the only one the firmware takes for authenticated variables.
bool digests_are_sha256(PKCS7 *p7)
{
	const STACK_OF(X509_ALGOR) *algorithms = p7->d.sign ? p7->d.sign->md_algs : nullptr;
	STACK_OF(PKCS7_SIGNER_INFO) *signers = PKCS7_get_signer_info(p7);
	if (!algorithms || sk_X509_ALGOR_num(algorithms) == 0 || !signers || sk_PKCS7_SIGNER_INFO_num(signers) == 0)
		return false;
	for (int i = 0; i < sk_X509_ALGOR_num(algorithms); i++)
		if (OBJ_obj2nid(sk_X509_ALGOR_value(algorithms, i)->algorithm) != NID_sha256)
			return false;
	for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(signers); i++) {
		X509_ALGOR *digest = nullptr;
		PKCS7_SIGNER_INFO_get0_algs(sk_PKCS7_SIGNER_INFO_value(signers, i), nullptr, &digest, nullptr);
		if (!digest || OBJ_obj2nid(digest->algorithm) != NID_sha256)
			return false;
	}
	return true;
}

// Whether `p7` signs `content` by a signer whose chain reaches `trusted`. As in the
// firmware, a chain may end at the trusted certificate even when it is not self-signed,
// and neither validity dates (the firmware has no trusted clock) nor key purposes count.
bool pkcs7_verifies(PKCS7 *p7, std::span<const uint8_t> trusted, std::span<const uint8_t> content)
{
	const unsigned char *p = trusted.data();
	X509 *cert = trusted.size() <= static_cast<size_t>(LONG_MAX)
			     ? d2i_X509(nullptr, &p, static_cast<long>(trusted.size()))
			     : nullptr;
	if (!cert)
		return false;
	bool ok = false;
	X509_STORE *store = X509_STORE_new();
	BIO *in = content.size() <= static_cast<size_t>(INT_MAX)
			  ? BIO_new_mem_buf(content.data(), static_cast<int>(content.size()))
			  : nullptr;
	if (store && in && X509_STORE_add_cert(store, cert) == 1) {
		X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
		X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
		ok = PKCS7_verify(p7, nullptr, store, in, nullptr, PKCS7_BINARY) == 1;
	}
	BIO_free(in);
	X509_STORE_free(store);
	X509_free(cert);
	ERR_clear_error();
	return ok;
}

} // namespace

AuthResult check_authenticated_write(const Store &store, std::u16string_view name, const Guid &vendor,
				     uint32_t attributes, const std::array<uint8_t, 16> &timestamp,
				     std::span<const uint8_t> signature, std::span<const uint8_t> data,
				     std::string *detail)
{
	const bool pk_or_kek = vendor == GLOBAL_VARIABLE_GUID && (name == u"PK" || name == u"KEK");
	const bool database = vendor == IMAGE_SECURITY_DATABASE_GUID &&
			      (name == u"db" || name == u"dbx" || name == u"dbt" || name == u"dbr");
	if (!pk_or_kek && !database) {
		*detail = "only writes to PK, KEK, db, dbx, dbt and dbr are checked";
		return AuthResult::not_a_key_variable;
	}
	if (!store.find(u"PK", GLOBAL_VARIABLE_GUID)) {
		*detail = "no PK is enrolled (setup mode): the firmware takes the write unchecked";
		return AuthResult::setup_mode;
	}
	// EFI_TIME: year (2), month, day, hour, minute, second, pad, nanosecond (4), time
	// zone (2), daylight, pad.
	if (timestamp[7] != 0 || std::any_of(timestamp.begin() + 8, timestamp.end(), [](uint8_t b) { return b != 0; })) {
		*detail = "the time stamp's pad, nanosecond, time zone or daylight field is not zero";
		return AuthResult::refused;
	}
	if (!(attributes & ATTR_APPEND_WRITE))
		if (const Record *r = store.find(name, vendor); r && (r->attributes & ATTR_TIME_BASED_AUTH)) {
			// Year, month, day, hour, minute, second: compared field by field.
			auto key = [](const std::array<uint8_t, 16> &t) {
				return std::array<uint32_t, 6>{static_cast<uint32_t>(t[0] | t[1] << 8), t[2], t[3], t[4],
							       t[5], t[6]};
			};
			if (key(timestamp) <= key(r->timestamp)) {
				*detail = "the time stamp is not later than the variable's";
				return AuthResult::refused;
			}
		}
	const char *key_name = pk_or_kek ? "PK" : "KEK";
	auto trusted = certificates_of(store, pk_or_kek ? u"PK" : u"KEK", GLOBAL_VARIABLE_GUID);
	if (trusted.empty()) {
		*detail = std::string("the store's ") + key_name + " holds no X.509 certificate";
		return AuthResult::refused;
	}
	SignatureForm form;
	PKCS7 *p7 = signed_data_of(signature, &form);
	if (!p7) {
		*detail = form == SignatureForm::content_info
				  ? "the signature is a PKCS#7 ContentInfo; the firmware takes only the SignedData inside it"
				  : "the signature is not a DER PKCS#7 SignedData";
		return AuthResult::refused;
	}
	if (!digests_are_sha256(p7)) {
		PKCS7_free(p7);
		*detail = "the signature's digest algorithm is not SHA-256, the only one the firmware takes";
		return AuthResult::refused;
	}
	// What the firmware hashes: the name without its terminator, the GUID, the
	// attributes, the time stamp, then the data.
	std::vector<uint8_t> content;
	for (char16_t c : name) {
		content.push_back(static_cast<uint8_t>(c));
		content.push_back(static_cast<uint8_t>(c >> 8));
	}
	content.insert(content.end(), vendor.begin(), vendor.end());
	for (int i = 0; i < 4; ++i)
		content.push_back(static_cast<uint8_t>(attributes >> (8 * i)));
	content.insert(content.end(), timestamp.begin(), timestamp.end());
	content.insert(content.end(), data.begin(), data.end());
	bool ok = false;
	for (const auto &cert : trusted)
		if ((ok = pkcs7_verifies(p7, cert, content)))
			break;
	PKCS7_free(p7);
	if (!ok) {
		*detail = std::string("the signature does not verify against the store's ") + key_name;
		return AuthResult::refused;
	}
	*detail = std::string("verified against the store's ") + key_name;
	return AuthResult::verified;
}

bool is_key_state(std::string_view name, const Guid &vendor)
{
	if (vendor != VORN_LOCK_GUID)
		return false;
	for (const char *n : KEY_STATE_NAMES)
		if (name == n)
			return true;
	return false;
}

} // namespace varstore
