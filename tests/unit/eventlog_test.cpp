// SPDX-License-Identifier: BSD-2-Clause
// The event-log reader of vorn-tool predict (tools/eventlog.h) on logs built here byte by
// byte: a well-formed log read and written back unchanged, and every kind of damage a
// hostile or broken log can carry refused with its reason, never read in part.

#include "tools/eventlog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The low byte goes first whatever the host's byte order: 0x80000007 is appended as 07 00 00 80.
// patched32() writes the same order, so the two must stay in step.
void put32(Bytes &b, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(Bytes &b, uint16_t v)
{
	b.push_back(static_cast<uint8_t>(v));
	b.push_back(static_cast<uint8_t>(v >> 8));
}
// Written as two 32-bit halves, the low one first, so that all eight bytes come out in
// little-endian order.
void put64(Bytes &b, uint64_t v)
{
	put32(b, static_cast<uint32_t>(v));
	put32(b, static_cast<uint32_t>(v >> 32));
}

// One row of the header's algorithm table, which also sets how many digest bytes event() writes.
// The size is whatever a case declares, so 0, 65 or a size wrong for the algorithm can be put into
// a log.
struct Alg {
	uint16_t id;
	uint16_t size;
};
const std::vector<Alg> SHA1_SHA256 = {{0x0004, 20}, {0x000B, 32}};

// The log header event as the first record carries it; `count` may differ from the table.
Bytes header_event(const std::vector<Alg> &algs, uint32_t count, uint8_t vendor_size = 0, const char *sig = "Spec ID Event03")
{
	// The signature field is 16 bytes and zero-filled. "Spec ID Event03" has 15 characters, so its
	// terminating NUL is already there. The memcpy has no bound of its own: a `sig` longer than 16
	// characters would write past the vector.
	Bytes e(16, 0);
	std::memcpy(e.data(), sig, std::strlen(sig));
	put32(e, 0);                           // platformClass
	e.insert(e.end(), {0, 2, 0, 2});       // version 2.0, errata 0, uintnSize 2 (64 bits)
	// The count is written as given, not taken from `algs`, so a case can claim 9 or 0xFFFFFFFF
	// algorithms over a table of two.
	put32(e, count);
	for (const Alg &a : algs) {
		put16(e, a.id);
		put16(e, a.size);
	}
	// Only the size byte is written, never any vendor data. 0 is therefore the one well-formed
	// value, and 200 announces bytes that the event does not hold.
	e.push_back(vendor_size);
	return e;
}

// Wraps the header event in a record of the old layout: PCR index, type, a zero 20-byte digest,
// data size and data. `size_delta` is added to the size field only, so a delta of 100 over a
// 37-byte event claims 137 bytes.
Bytes header(const Bytes &event, uint32_t type = 3, uint32_t size_delta = 0)
{
	Bytes b;
	put32(b, 0);
	put32(b, type);
	b.insert(b.end(), 20, 0);
	put32(b, static_cast<uint32_t>(event.size()) + size_delta);
	b.insert(b.end(), event.begin(), event.end());
	return b;
}

// One TCG_PCR_EVENT2 with a digest of `fill` bytes per algorithm.
Bytes event(uint32_t pcr, uint32_t type, const std::vector<Alg> &algs, const Bytes &data, uint8_t fill = 0xAB)
{
	// Count, digest lengths and data size all follow from the arguments, so the record is always
	// consistent in itself. Damage is put in afterwards with patched32() or by cutting bytes off.
	Bytes b;
	put32(b, pcr);
	put32(b, type);
	put32(b, static_cast<uint32_t>(algs.size()));
	for (const Alg &a : algs) {
		put16(b, a.id);
		b.insert(b.end(), a.size, fill);
	}
	put32(b, static_cast<uint32_t>(data.size()));
	b.insert(b.end(), data.begin(), data.end());
	return b;
}

Bytes text(const char *s, bool nul)
{
	Bytes b(s, s + std::strlen(s));
	if (nul)
		b.push_back(0);
	return b;
}

// Holds a NUL-terminated text, one without a NUL, and a last event with its own digest fill, so
// that tests can tell its digests from those of the others. Tests here rely on the order and
// number of these events.
Bytes good_log()
{
	Bytes log = header(header_event(SHA1_SHA256, 2));
	for (const Bytes &e : {event(0, 3, SHA1_SHA256, text("StartupLocality", true)),
			       event(4, 0x80000007, SHA1_SHA256, text("Calling EFI Application from Boot Option", false)),
			       event(14, 0xD, SHA1_SHA256, text("MokList", true), 0x11)})
		log.insert(log.end(), e.begin(), e.end());
	return log;
}

// One TCG_PCR_EVENT of the TPM 1.2 format: a SHA-1 digest only.
Bytes sha1_record(uint32_t pcr, uint32_t type, const Bytes &data, int size_delta = 0)
{
	// `size_delta` changes the size field but not the data: with 1, "Calling" claims 8 bytes where
	// 7 follow.
	Bytes b;
	put32(b, pcr);
	put32(b, type);
	b.insert(b.end(), 20, 0x5A);
	put32(b, static_cast<uint32_t>(static_cast<int>(data.size()) + size_delta));
	b.insert(b.end(), data.begin(), data.end());
	return b;
}

struct Sha1LogCase {
	const char *name;
	Bytes log;
	bool sha1;
};

// A crypto-agile log also opens with a record of the SHA-1 layout, so a readable first record
// proves nothing. Hence the cases that go wrong only at or after the last record.
TEST(EventLog, OnlyALogOfSha1RecordsFromEndToEndIsTakenForATpm12Log)
{
	const Bytes crtm = sha1_record(0, 8, text("CRTM", false)), calling = sha1_record(4, 0x80000007, text("Calling", false));
	Bytes two = crtm;
	two.insert(two.end(), calling.begin(), calling.end());
	Bytes short_last = crtm;
	const Bytes cut = sha1_record(4, 0x80000007, text("Calling", false), 1);
	short_last.insert(short_last.end(), cut.begin(), cut.end());
	Bytes trailing = two;
	// One byte is far less than the 32 bytes in front of a record's data, so it can't be a record
	// of its own.
	trailing.push_back(0);
	const Sha1LogCase cases[] = {
		{"two records", two, true},
		{"one record", crtm, true},
		{"a crypto-agile log", good_log(), false},
		{"the last record runs past the end", short_last, false},
		{"bytes after the last record", trailing, false},
		{"a PCR index past 23", sha1_record(24, 8, text("CRTM", false)), false},
		{"nothing", {}, false},
	};
	for (const Sha1LogCase &c : cases) {
		EXPECT_EQ(eventlog::is_sha1_log(c.log), c.sha1) << c.name;
		// No log may be accepted by both readers. The check is limited to the true cases because
		// good_log(), one of the false ones, is a log that parse() does accept.
		if (c.sha1) {
			std::string why;
			EXPECT_FALSE(eventlog::parse(c.log, &why)) << c.name;
		}
	}
}

TEST(EventLog, AWellFormedLogIsReadWholeAndWrittenBackUnchanged)
{
	const Bytes bytes = good_log();
	std::string why;
	auto log = eventlog::parse(bytes, &why);
	ASSERT_TRUE(log) << why;
	ASSERT_EQ(log->banks.size(), 2u);
	// Banks keep the order of the header's table, so index 1 is the second row of SHA1_SHA256.
	EXPECT_EQ(log->banks[1].algorithm, eventlog::TPM_ALG_SHA256);
	EXPECT_EQ(log->banks[1].digest_size, 32);
	ASSERT_EQ(log->events.size(), 3u);
	EXPECT_EQ(log->events[2].pcr, 14u);
	EXPECT_EQ(log->events[2].type, 0xDu);
	// The 0x11 fill belongs to the third event alone. A reader that lost its place among the
	// digests would return 0xAB bytes or a mixture.
	EXPECT_EQ(*log->events[2].digest(eventlog::TPM_ALG_SHA1), Bytes(20, 0x11));
	// This text was stored with a NUL and the next one without. Both are described in the same
	// quoted form, with no trace of the NUL.
	EXPECT_EQ(eventlog::describe(log->events[2]), "\"MokList\"");
	EXPECT_EQ(eventlog::describe(log->events[1]), "\"Calling EFI Application from Boot Option\"");
	EXPECT_EQ(eventlog::write(*log), bytes);
}

TEST(EventLog, ABankOfAnAlgorithmWithoutANameHereIsReadButNotReplayed)
{
	const std::vector<Alg> algs = {{0x000B, 32}, {0x0027, 48}};
	Bytes bytes = header(header_event(algs, 2));
	Bytes e = event(7, 0x800000E0, algs, text("x", false));
	bytes.insert(bytes.end(), e.begin(), e.end());
	std::string why;
	auto log = eventlog::parse(bytes, &why);
	ASSERT_TRUE(log) << why;
	EXPECT_EQ(eventlog::algorithm_name(0x0027), "alg-0x0027");
	// The bank without a known hash is missing from the result altogether, not present with a zero
	// value, and it does not keep the SHA-256 bank from being replayed.
	auto values = eventlog::replay(log->banks, log->events, {7});
	EXPECT_EQ(values.count(0x0027), 0u);
	EXPECT_EQ(values.count(eventlog::TPM_ALG_SHA256), 1u);
}

TEST(EventLog, ReplayExtendsEveryEventButNoActionEvents)
{
	const std::vector<Alg> algs = {{0x000B, 32}};
	Bytes bytes = header(header_event(algs, 1));
	// The type 3 event stands between the two others and has its own fill, so extending it by
	// mistake would change the final value.
	for (const Bytes &e : {event(7, 0x800000E0, algs, {}, 0x01), event(7, 3, algs, {}, 0x02),
			       event(7, 0x800000E0, algs, {}, 0x03)})
		bytes.insert(bytes.end(), e.begin(), e.end());
	std::string why;
	auto log = eventlog::parse(bytes, &why);
	ASSERT_TRUE(log) << why;
	// PCR = H(H(0^32 || 01^32) || 03^32), the EV_NO_ACTION event left out.
	Bytes first(32, 0);
	first.insert(first.end(), 32, 0x01);
	Bytes second = eventlog::hash(eventlog::TPM_ALG_SHA256, first);
	second.insert(second.end(), 32, 0x03);
	// PCR 4 is asked for although no event names it, to show that a requested PCR still gets an
	// entry.
	auto values = eventlog::replay(log->banks, log->events, {4, 7});
	EXPECT_EQ(values[eventlog::TPM_ALG_SHA256][7], eventlog::hash(eventlog::TPM_ALG_SHA256, second));
	EXPECT_EQ(values[eventlog::TPM_ALG_SHA256][4], Bytes(32, 0)) << "a PCR without events stays zero";
}

// Logs that are no TCG crypto-agile log or are damaged: each is refused whole, and the
// reason names what is wrong.
struct BadLog {
	const char *what;
	Bytes bytes;
	// A part of the expected message, looked up inside the full reason, so the wording around it
	// may change.
	const char *reason;
};

Bytes with(Bytes b, const Bytes &tail)
{
	b.insert(b.end(), tail.begin(), tail.end());
	return b;
}

// Overwrites four bytes and keeps the length, so the rest of the log stays where it was. `at + 3`
// must lie inside `b`; nothing checks it.
Bytes patched32(Bytes b, size_t at, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b[at + i] = static_cast<uint8_t>(v >> (8 * i));
	return b;
}

std::vector<BadLog> bad_logs()
{
	const Bytes head = header(header_event(SHA1_SHA256, 2));
	const Bytes one = event(4, 0x80000003, SHA1_SHA256, text("abc", false));
	const Bytes full = with(head, one);
	// Offsets into `full`, whose header takes 69 bytes. The digest count follows the PCR index and
	// type, at 69 + 8 = 77. The data size follows the count and both digests with their ids, at 69
	// + 68 = 137. Both must change if `one` gets other algorithms.
	const size_t count_at = head.size() + 8, size_at = head.size() + 12 + 2 + 20 + 2 + 32;
	// At 36 bytes it is long enough for a whole first record, so it is refused for its type and
	// not for its length.
	Bytes sha1_log; // a TPM 1.2 log: a first record that is an ordinary event
	put32(sha1_log, 0);
	put32(sha1_log, 8);
	sha1_log.insert(sha1_log.end(), 20, 0x55);
	put32(sha1_log, 4);
	put32(sha1_log, 0);
	Bytes extra_digest = head;
	{
		Bytes e;
		put32(e, 4);
		put32(e, 0x80000003);
		// The count of 3 matches the digests that follow, so the record is consistent in itself
		// and only disagrees with the header's two banks.
		put32(e, 3);
		for (const Alg &a : SHA1_SHA256) {
			put16(e, a.id);
			e.insert(e.end(), a.size, 1);
		}
		put16(e, 0x0004);
		e.insert(e.end(), 20, 1);
		put32(e, 0);
		extra_digest = with(head, e);
	}
	Bytes twice;
	{
		Bytes e;
		put32(e, 4);
		put32(e, 0x80000003);
		// The count agrees with the header here, so what remains to be refused is the repeated
		// SHA-1 bank.
		put32(e, 2);
		put16(e, 0x0004);
		e.insert(e.end(), 20, 1);
		put16(e, 0x0004);
		e.insert(e.end(), 20, 1);
		put32(e, 0);
		twice = with(head, e);
	}
	// Each case should break one thing, so that the expected reason is the first one met. The
	// digest cut, for example, keeps 30 bytes of the event: 12 for its fixed fields, 2 for the
	// algorithm id and 16 of the 20 SHA-1 bytes.
	return {
		{"empty file", {}, "shorter than its first record"},
		{"cut inside the first record", Bytes(head.begin(), head.begin() + 20), "shorter than its first record"},
		{"first record of another type", header(header_event(SHA1_SHA256, 2), 8), "not the log header event"},
		{"a TPM 1.2 log", sha1_log, "not the log header event"},
		{"another signature", header(header_event(SHA1_SHA256, 2, 0, "Spec ID Event00")), "Spec ID Event03"},
		{"header event longer than the file", header(header_event(SHA1_SHA256, 2), 3, 100), "runs past the end"},
		{"no algorithm", header(header_event({}, 0)), "0 algorithms"},
		{"algorithm count near 2^32", header(header_event(SHA1_SHA256, 0xFFFFFFFF)), "4294967295 algorithms"},
		{"algorithm table past the event", header(header_event(SHA1_SHA256, 9)), "algorithm table runs past"},
		{"digest size 0", header(header_event({{0x000B, 0}}, 1)), "digest size 0"},
		{"digest size above 64", header(header_event({{0x0027, 65}}, 1)), "digest size 65"},
		{"SHA-256 with 20-byte digests", header(header_event({{0x000B, 20}}, 1)), "sha256 with digest size 20"},
		{"an algorithm declared twice", header(header_event({{0x000B, 32}, {0x000B, 32}}, 2)), "declared twice"},
		{"vendor data past the event", header(header_event(SHA1_SHA256, 2, 200)), "vendor data runs past"},
		{"event header cut short", with(head, Bytes{4, 0, 0, 0, 3}), "event header runs past"},
		{"digest cut short", Bytes(full.begin(), full.begin() + static_cast<long>(head.size()) + 30),
		 "a digest runs past"},
		{"fewer digests than banks", patched32(full, count_at, 1), "1 digests where the header declares 2"},
		{"digest count near 2^32", patched32(full, count_at, 0xFFFFFFFF), "4294967295 digests"},
		{"more digests than banks", extra_digest, "3 digests where the header declares 2"},
		{"a digest of an undeclared algorithm",
		 with(head, event(4, 0x80000003, {{0x0004, 20}, {0x000C, 48}}, {})),
		 "sha384, an algorithm the header does not declare"},
		{"an unknown algorithm in an event", with(head, event(4, 0x80000003, {{0x0004, 20}, {0x9999, 32}}, {})),
		 "alg-0x9999, an algorithm the header does not declare"},
		{"the same bank twice", twice, "two digests of sha1"},
		{"event size near 2^32", patched32(full, size_at, 0xFFFFFFFF), "event data runs past"},
		{"event data cut short", Bytes(full.begin(), full.end() - 1), "event data runs past"},
		{"trailing bytes", with(full, Bytes{0, 0, 0}), "event header runs past"},
	};
}

TEST(EventLog, DamagedLogsAreRefusedWithTheirReason)
{
	for (const BadLog &c : bad_logs()) {
		std::string why;
		auto log = eventlog::parse(c.bytes, &why);
		EXPECT_FALSE(log) << c.what;
		// Checking the reason as well catches a log that is refused, but by some other check than
		// the one its case is meant for.
		EXPECT_NE(why.find(c.reason), std::string::npos) << c.what << ": " << why;
	}
}

// Every prefix of a good log either reads as a shorter log of whole events or is
// refused: nothing is read past the end.
TEST(EventLog, EveryPrefixOfALogIsReadWholeOrRefused)
{
	const Bytes bytes = good_log();
	const size_t head = header(header_event(SHA1_SHA256, 2)).size();
	for (size_t n = 0; n < bytes.size(); n++) {
		std::string why;
		// The view ends at `n` although the vector goes on, so the reader has to respect the
		// length it is given.
		auto log = eventlog::parse(std::span(bytes).first(n), &why);
		if (log) {
			// Writing back must give all `n` bytes. A reader that quietly dropped a half event at
			// the end would return fewer and fail here.
			EXPECT_EQ(eventlog::write(*log), Bytes(bytes.begin(), bytes.begin() + static_cast<long>(n))) << n;
		} else {
			EXPECT_FALSE(why.empty()) << n;
		}
		if (n == head) {
			EXPECT_TRUE(log) << "the header alone is a log without events";
		}
	}
}

TEST(EventLog, VariableAndImageEventsAreDescribedFromTheirData)
{
	// UEFI_VARIABLE_DATA: GUID, name length 2, data length 1, "db", one byte.
	Bytes var = {0xcb, 0xb2, 0x19, 0xd7, 0x3a, 0x3d, 0x96, 0x45, 0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f};
	// The name length counts UTF-16 characters, not bytes: 2 stands for the four bytes of "db".
	// The data length is in bytes.
	put64(var, 2);
	put64(var, 1);
	var.insert(var.end(), {'d', 0, 'b', 0, 0x42});
	eventlog::Event v{.pcr = 7, .type = eventlog::EV_EFI_VARIABLE_AUTHORITY_TYPE, .data = var};
	// The first three GUID fields are stored little-endian, so cb b2 19 d7 prints as d719b2cb,
	// while the last eight bytes print in stored order.
	EXPECT_EQ(eventlog::describe(v), "variable \"db\" d719b2cb-3d3a-4596-a3bc-dad00e67656f, 1 byte of data");
	// A name length that overflows the record is not read as a name.
	Bytes overflowing = var;
	// Bytes 16 to 23 are the name length, now 2^64 - 1. Doubled to a byte count it would wrap
	// round in 64 bits, so a bounds check made after the multiplication can't be relied on.
	for (int i = 16; i < 24; i++)
		overflowing[i] = 0xFF;
	v.data = overflowing;
	EXPECT_EQ(eventlog::describe(v).find("variable"), std::string::npos);

	// EFI_IMAGE_LOAD_EVENT with a path: a hardware node, two file path nodes, the end.
	Bytes path = {0x01, 0x01, 6, 0, 0, 0};
	for (const char16_t *node : {u"\\EFI\\BOOT", u"grubx64.efi"}) {
		std::u16string s = node;
		// The node length covers the 4-byte node header and the text with its NUL: "\EFI\BOOT" has
		// 9 characters, giving 4 + 2 * 10 = 24. Only the low length byte is computed, so a name
		// here may have at most 124 characters.
		path.insert(path.end(), {0x04, 0x04, static_cast<uint8_t>(4 + 2 * (s.size() + 1)), 0});
		for (char16_t c : s + u'\0')
			put16(path, c);
	}
	path.insert(path.end(), {0x7F, 0xFF, 4, 0});
	Bytes image;
	put64(image, 0x1000);
	put64(image, 4096);
	put64(image, 0);
	// The path length is the last of four 64-bit fields, so the path has to be complete before the
	// image event is built.
	put64(image, path.size());
	image.insert(image.end(), path.begin(), path.end());
	eventlog::Event i{.pcr = 4, .type = eventlog::EV_EFI_BOOT_SERVICES_APPLICATION_TYPE, .data = image};
	// Neither file node holds the backslash between BOOT and grubx64.efi, so it is added when the
	// nodes are joined. The hardware node adds nothing to the name.
	EXPECT_EQ(eventlog::describe(i), "image of 4096 bytes, \\EFI\\BOOT\\grubx64.efi");
	EXPECT_EQ(eventlog::device_path_file(path), u"\\EFI\\BOOT\\grubx64.efi");
}

TEST(EventLog, DevicePathsThatDoNotParseGiveNoFile)
{
	// The third path has a readable file node that fills all eight bytes. Without an end node even
	// that name must not be returned.
	const Bytes cases[] = {
		{0x04, 0x04, 2, 0, 0x7F, 0xFF, 4, 0},            // a node shorter than its header
		{0x04, 0x04, 0xFF, 0, 'a', 0, 0, 0},             // a node past the end
		{0x04, 0x04, 8, 0, 'a', 0, 0, 0},                // no end node
		{},
	};
	for (const Bytes &c : cases)
		EXPECT_TRUE(eventlog::device_path_file(c).empty());
}

} // namespace
