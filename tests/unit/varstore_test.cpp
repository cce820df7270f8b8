// SPDX-License-Identifier: BSD-2-Clause
// The OVMF variable-store reader and writer of vorn-varstore, and the GPT and load-option
// helpers of its boot-entry command. Stores come from the distribution's OVMF package
// or are built here, byte by byte, when a test needs a store OVMF would never write.

#include "tools/varstore.h"

#include "host/firmware/firmware.h"
#include "mok/mok.h"
#include "tests/unit/support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

using varstore::Guid;
using varstore::Store;

// The distribution's files, as the build found them (cmake/ovmf.cmake).
const char OVMF_VARS[] = VORN_OVMF_VARS;
const char OVMF_SNAKEOIL_VARS[] = VORN_OVMF_VARS_SNAKEOIL;
// Expected inside PK, KEK and db of the store above; PEM, so the test converts it to DER before
// searching.
const char SNAKEOIL_CERT[] = VORN_OVMF_SNAKEOIL_CERT;

// D719B2CB-3D3A-4596-A3BC-DAD00E67656F, the GUID of db and dbx.
const Guid SECURITY_DB_GUID = {0xcb, 0xb2, 0x19, 0xd7, 0x3a, 0x3d, 0x96, 0x45,
			       0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f};

// A file that cannot be opened gives an empty vector, which the callers use to skip or fail.
std::vector<uint8_t> read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), {}};
}

// Little-endian and byte by byte, so neither the host's byte order nor the alignment of `at`
// matters. The bytes must already exist in `f`; nothing is grown. put32 and put64 follow the same
// rule.
void put16(std::vector<uint8_t> &f, size_t at, uint16_t v)
{
	f[at] = static_cast<uint8_t>(v);
	f[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Low byte first: 0x401 is stored as 01 04 00 00.
void put32(std::vector<uint8_t> &f, size_t at, uint32_t v)
{
	for (int i = 0; i < 4; ++i)
		f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void put64(std::vector<uint8_t> &f, size_t at, uint64_t v)
{
	for (int i = 0; i < 8; ++i)
		f[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

constexpr size_t FV_HEADER = 0x48;
// The volume header's 0x48 bytes plus the 28-byte (0x1c) store header. It is a multiple of 4, as
// record starts have to be.
constexpr size_t FIRST_RECORD = 0x64;

// The volume header's checksum (at 50): its 16-bit words then sum to zero.
void set_fv_checksum(std::vector<uint8_t> &f)
{
	// The old checksum must not count in the new sum, so its field is zeroed first.
	put16(f, 50, 0);
	uint16_t sum = 0;
	for (size_t i = 0; i < FV_HEADER; i += 2)
		sum = static_cast<uint16_t>(sum + (f[i] | f[i + 1] << 8));
	// The two's complement makes the total wrap to zero: a sum of 0x1234 stores 0xedcc, and the
	// two add up to 0x10000.
	put16(f, 50, static_cast<uint16_t>(-sum));
}

// A small, empty variable file in the layout OVMF uses: the volume header (0x48 bytes),
// the store header at 0x48, erased flash after it.
std::vector<uint8_t> empty_store(size_t store_size, bool authenticated = true)
{
	// Erased flash reads as 0xff, so the file starts out erased and only the headers are written
	// over it.
	std::vector<uint8_t> f(FV_HEADER + store_size, 0xff);
	std::fill(f.begin(), f.begin() + FV_HEADER, 0);
	const uint8_t nv_fv[] = {0x8d, 0x2b, 0xf1, 0xff, 0x96, 0x76, 0x8b, 0x4c,
				 0xa9, 0x85, 0x27, 0x47, 0x07, 0x5b, 0x4f, 0x50};
	std::memcpy(&f[16], nv_fv, 16);
	// The volume length covers the whole file; the reader refuses one that is larger than the
	// file.
	put64(f, 32, f.size());
	std::memcpy(&f[40], "_FVH", 4);
	put16(f, 48, FV_HEADER);
	const uint8_t auth[] = {0x78, 0x2c, 0xf3, 0xaa, 0x7b, 0x94, 0x9a, 0x43,
				0xa1, 0x80, 0x2e, 0x14, 0x4e, 0xc3, 0x77, 0x92};
	const uint8_t plain[] = {0x16, 0x36, 0xcf, 0xdd, 0x75, 0x32, 0x64, 0x41,
				 0x98, 0xb6, 0xfe, 0x85, 0x70, 0x7f, 0xfe, 0x7d};
	// This signature decides the record format: with the second one Store::authenticated() is
	// false and record headers are 32 bytes instead of 60.
	std::memcpy(&f[FV_HEADER], authenticated ? auth : plain, 16);
	put32(f, FV_HEADER + 16, static_cast<uint32_t>(store_size));
	f[FV_HEADER + 20] = 0x5a;
	// The health byte; a store with 0xff here is refused as not healthy.
	f[FV_HEADER + 21] = 0xfe;
	std::fill(f.begin() + FV_HEADER + 22, f.begin() + FIRST_RECORD, 0);
	// Comes last because it sums the finished volume header. The store header lies outside the
	// sum, so tests may patch that without refreshing the checksum.
	set_fv_checksum(f);
	return f;
}

// Writes a record header of the authenticated format at `at` with the given sizes and
// a one-character name "A" (when name_size allows), data left as is.
void raw_record(std::vector<uint8_t> &f, size_t at, uint8_t state, uint32_t name_size, uint32_t data_size)
{
	// The vendor GUID at offset 44 stays zero, which is why the tests look these records up under
	// Guid{}.
	std::fill(f.begin() + at, f.begin() + at + 60, 0);
	put16(f, at, 0x55aa);
	f[at + 2] = state;
	put32(f, at + 4, 7);
	put32(f, at + 36, name_size);
	put32(f, at + 40, data_size);
	// The sizes may be false on purpose, 0xfffffffe for instance, so no more than four name bytes
	// are written, and those only when they lie inside the file. A name size of 0 or 3 writes no
	// name at all.
	if (name_size >= 4 && at + 64 <= f.size()) {
		put16(f, at + 60, u'A');
		put16(f, at + 62, 0);
	}
}

// A whole record of the authenticated format at `at`, in `state`, as the firmware
// writes it: header, the name with its terminator, the data. Returns where the next
// record starts.
size_t put_record(std::vector<uint8_t> &f, size_t at, uint8_t state, std::u16string_view name,
		  const std::vector<uint8_t> &data)
{
	// Counted in bytes with the terminator: "A" takes 4.
	const size_t name_size = (name.size() + 1) * 2;
	std::fill(f.begin() + at, f.begin() + at + 60, 0);
	put16(f, at, 0x55aa);
	f[at + 2] = state;
	put32(f, at + 4, 7);
	put32(f, at + 36, static_cast<uint32_t>(name_size));
	put32(f, at + 40, static_cast<uint32_t>(data.size()));
	// Fixed to the global GUID, the one value() searches under.
	std::memcpy(&f[at + 44], varstore::GLOBAL_VARIABLE_GUID.data(), 16);
	size_t q = at + 60;
	for (char16_t c : name) {
		put16(f, q, c);
		q += 2;
	}
	put16(f, q, 0);
	q += 2;
	std::copy(data.begin(), data.end(), f.begin() + static_cast<std::ptrdiff_t>(q));
	// Rounded up to a multiple of 4, with the padding left erased. "A" with one data byte at 100
	// ends at 100 + 60 + 4 + 1 = 165, so the next record starts at 168.
	return (q + data.size() + 3) & ~size_t{3};
}

// A write cut off after its first `written` bytes, the rest still erased: the record
// put_record would write, in `state` (the state byte counts as written).
void put_cut_record(std::vector<uint8_t> &f, size_t at, uint8_t state, std::u16string_view name,
		    const std::vector<uint8_t> &data, size_t written)
{
	// The full record is built in an erased copy of the same size, then its first `written` bytes
	// are copied over. The target must still be erased after them. The state is the third byte, so
	// it is missing when `written` is below 3.
	std::vector<uint8_t> whole(f.size(), 0xff);
	put_record(whole, at, state, name, data);
	std::copy(whole.begin() + static_cast<std::ptrdiff_t>(at),
		  whole.begin() + static_cast<std::ptrdiff_t>(at + written), f.begin() + static_cast<std::ptrdiff_t>(at));
}

// The room a record of a one-letter name and `data_size` bytes takes in the store.
size_t span(size_t data_size) { return (60 + 4 + data_size + 3) & ~size_t{3}; }

// A variable's data under the global GUID, or nothing when the store has no live copy.
std::optional<std::vector<uint8_t>> value(const Store &store, std::u16string_view name)
{
	// A missing variable gives nullopt, which stays distinct from a live variable with empty data.
	const varstore::Record *r = store.find(name, varstore::GLOBAL_VARIABLE_GUID);
	if (!r)
		return std::nullopt;
	auto d = store.data(*r);
	// Copied out, so the result remains valid when the store is changed afterwards.
	return std::vector<uint8_t>(d.begin(), d.end());
}

// Takes its own copy of the bytes, so a caller can compare its vector with image() later. Callers
// that do not care about the message may leave `why` out.
std::optional<Store> open(std::vector<uint8_t> f, std::string *why = nullptr)
{
	std::string ignored;
	return Store::open(std::move(f), why ? why : &ignored);
}

// Lets a byte list stand inside a test macro, where the commas of a bare braced list would split
// it into several arguments.
std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return b; }

} // namespace

// vorn-varstore's list of key-state names (stored without runtime access by default) is
// the start-up's own table, name for name, under the same GUID.
TEST(VarstoreKeyState, NamesAreTheStartUpsKeyStateTable)
{
	std::vector<std::string> table;
	for (const mok_state_variable &v : mok_state{}.mok_state_variables) {
		// The table ends at its first entry without a name; the entries after that are not
		// variables.
		if (!v.name)
			break;
		table.push_back(fw::utf8(v.name));
		varstore::Guid guid;
		std::memcpy(guid.data(), v.vendor_guid, guid.size());
		EXPECT_TRUE(varstore::is_key_state(table.back(), guid)) << table.back();
		// The name alone is not enough: the same name under the global GUID is not key state.
		EXPECT_FALSE(varstore::is_key_state(table.back(), varstore::GLOBAL_VARIABLE_GUID)) << table.back();
	}
	std::vector<std::string> listed(std::begin(varstore::KEY_STATE_NAMES), std::end(varstore::KEY_STATE_NAMES));
	// Compares order and count as well, so a name added to just one of the two tables fails here.
	EXPECT_EQ(listed, table);
	// MokListRT is the name of the copy made at run time, not of a stored key-state variable.
	EXPECT_FALSE(varstore::is_key_state("MokListRT", varstore::VORN_LOCK_GUID));
}

// Lower case is accepted on input and upper case comes out.
TEST(VarstoreGuid, ParsesAndFormatsTheRegistryForm)
{
	auto g = varstore::parse_guid("605dab50-e046-4300-abb6-3dd810dd8b23");
	ASSERT_TRUE(g);
	EXPECT_EQ(*g, varstore::VORN_LOCK_GUID);
	EXPECT_EQ(varstore::format_guid(*g), "605DAB50-E046-4300-ABB6-3DD810DD8B23");
	// In turn: empty, one digit short, a missing dash, a letter that is not hex and an underscore
	// for a dash. The third keeps the right length of 36 by adding a digit, so it tests where the
	// dashes are, not the length.
	for (const char *bad : {"", "605DAB50-E046-4300-ABB6-3DD810DD8B2", "605DAB50E046-4300-ABB6-3DD810DD8B233",
				"605DAB50-E046-4300-ABB6-3DD810DD8B2G", "605DAB50-E046-4300-ABB6_3DD810DD8B23"})
		EXPECT_FALSE(varstore::parse_guid(bad)) << bad;
}

TEST(VarstoreRead, DistributionSnakeoilStoreHoldsTheEnrolledCertificate)
{
	auto file = read_file(OVMF_SNAKEOIL_VARS);
	if (file.empty())
		GTEST_SKIP() << OVMF_SNAKEOIL_VARS << " not installed";
	std::string why;
	auto store = Store::open(file, &why);
	ASSERT_TRUE(store) << why;
	EXPECT_TRUE(store->authenticated());

	// The certificate, as DER by the openssl command line, must sit inside db's data.
	char der_path[] = "/tmp/varstore-cert-XXXXXX";
	// mkstemp reserves a unique name; the descriptor is closed at once because openssl writes the
	// file by name.
	int fd = mkstemp(der_path);
	ASSERT_GE(fd, 0);
	close(fd);
	command_output(std::string("openssl x509 -in ") + SNAKEOIL_CERT + " -outform DER -out " + der_path);
	auto der = read_file(der_path);
	// Removed ahead of the assertions, so a failing one leaves no file behind.
	unlink(der_path);
	// A failed conversion leaves the file empty, and std::search finds an empty pattern in any
	// data, so the checks below would pass without proving anything.
	ASSERT_GT(der.size(), 100u);

	for (auto [name, guid] : {std::pair{u"PK", varstore::GLOBAL_VARIABLE_GUID},
				  std::pair{u"KEK", varstore::GLOBAL_VARIABLE_GUID}, std::pair{u"db", SECURITY_DB_GUID}}) {
		const varstore::Record *r = store->find(name, guid);
		ASSERT_TRUE(r);
		EXPECT_EQ(r->attributes, 0x27u); // NV, BS, RT, time-based authenticated
		auto d = store->data(*r);
		EXPECT_NE(std::search(d.begin(), d.end(), der.begin(), der.end()), d.end());
	}

	// CustomMode was written twice: one deleted record, one live.
	int custom = 0, live = 0;
	for (const auto &r : store->records())
		if (r.name == u"CustomMode") {
			++custom;
			// Adds one for a live record; old copies count in `custom` alone.
			live += r.live;
		}
	EXPECT_GE(custom, 2);
	EXPECT_EQ(live, 1);
}

TEST(VarstoreWrite, SetAppendsAndDeletesTheOldRecord)
{
	auto file = read_file(OVMF_VARS);
	if (file.empty())
		GTEST_SKIP() << OVMF_VARS << " not installed";
	auto store = open(file);
	ASSERT_TRUE(store);
	// Taken before the writes: the new records follow those the distribution's store already
	// holds, so they are found at index `before` and `before` + 1.
	size_t before = store->records().size(), free_before = store->free_bytes();
	std::string why;

	// Setting the variable twice leaves two records: the first 60 + 26 + 1 = 87 bytes, padded to
	// 88, the second exactly 88. The free room must shrink by both, since a replaced record keeps
	// its space until a reclaim.
	ASSERT_TRUE(store->set(u"VORN_VERBOSE", varstore::VORN_LOCK_GUID, 3, bytes({1}), &why)) << why;
	ASSERT_TRUE(store->set(u"VORN_VERBOSE", varstore::VORN_LOCK_GUID, 3, bytes({2, 0}), &why)) << why;

	// What was written must read back from the saved bytes alone.
	auto again = open(store->image(), &why);
	ASSERT_TRUE(again) << why;
	ASSERT_EQ(again->records().size(), before + 2);
	const auto &first = again->records()[before];
	const auto &second = again->records()[before + 1];
	EXPECT_EQ(varstore::state_name(first.state), "deleted");
	// State bits are only cleared, as flash allows without an erase. An update clears the
	// in-transition bit and then the deleted bit, giving 0x3c; remove() clears the deleted bit
	// alone, giving 0x3d.
	EXPECT_EQ(first.state, 0x3c); // in transition, then deleted, as the firmware updates
	EXPECT_FALSE(first.live);
	EXPECT_EQ(second.state, varstore::STATE_ADDED);
	EXPECT_EQ(second.offset % 4, 0u);
	const varstore::Record *r = again->find(u"VORN_VERBOSE", varstore::VORN_LOCK_GUID);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->attributes, 3u);
	auto d = again->data(*r);
	EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()), bytes({2, 0}));
	// Two records of a 60-byte header, 26-byte name and 1 or 2 data bytes, 4-aligned.
	EXPECT_EQ(free_before - again->free_bytes(), 88u + 88u);
	// The same name under another GUID is another variable.
	EXPECT_FALSE(again->find(u"VORN_VERBOSE", varstore::GLOBAL_VARIABLE_GUID));

	// Works on the reopened store, so the removal acts on what was saved and not on state kept
	// from the writes.
	ASSERT_TRUE(again->remove(u"VORN_VERBOSE", varstore::VORN_LOCK_GUID, &why));
	auto third = open(again->image());
	ASSERT_TRUE(third);
	EXPECT_EQ(third->records()[before + 1].state, 0x3d); // deleted without a transition
	EXPECT_FALSE(third->find(u"VORN_VERBOSE", varstore::VORN_LOCK_GUID));
	// A deleted record does not count as the variable, so a second removal fails and says why.
	EXPECT_FALSE(third->remove(u"VORN_VERBOSE", varstore::VORN_LOCK_GUID, &why));
	EXPECT_EQ(why, "variable not found");
}

TEST(VarstoreWrite, RefusesWhatTheStoreCannotHold)
{
	std::string why;
	auto store = open(empty_store(0x100));
	ASSERT_TRUE(store);
	// 0x100 - 0x1c header = 228 bytes: a 60-byte header, "A" (4 bytes) and 164 bytes fit.
	std::vector<uint8_t> data(165, 0x42);
	// 60 + 4 + 165 = 229, one byte more than the 228 there are.
	EXPECT_FALSE(store->set(u"A", varstore::GLOBAL_VARIABLE_GUID, 7, data, &why));
	EXPECT_NE(why.find("variable store full"), std::string::npos) << why;
	// The refused write must not leave a partial record.
	EXPECT_TRUE(store->records().empty());
	// With 164 bytes the record takes 228 and the free room drops to exactly 0.
	data.pop_back();
	EXPECT_TRUE(store->set(u"A", varstore::GLOBAL_VARIABLE_GUID, 7, data, &why)) << why;
	EXPECT_EQ(store->free_bytes(), 0u);
	// Another variable does not fit, even after a reclaim; the refused write lost nothing.
	EXPECT_FALSE(store->set(u"B", varstore::GLOBAL_VARIABLE_GUID, 7, bytes({}), &why));
	EXPECT_NE(why.find("variable store full"), std::string::npos) << why;
	// The write of B was refused after a reclaim had been considered, and A must come through that
	// unchanged.
	EXPECT_EQ(value(*store, u"A"), data);

	// Attributes 6 lack the non-volatile bit (1), and the store holds non-volatile variables only.
	EXPECT_FALSE(store->set(u"B", varstore::GLOBAL_VARIABLE_GUID, 6, bytes({}), &why));
	EXPECT_NE(why.find("non-volatile"), std::string::npos);
	// A record needs a name; the reader refuses empty ones too.
	EXPECT_FALSE(store->set(u"", varstore::GLOBAL_VARIABLE_GUID, 7, bytes({}), &why));
	// All-ones attributes would read back as a torn header.
	EXPECT_FALSE(store->set(u"B", varstore::GLOBAL_VARIABLE_GUID, 0xffffffff, bytes({}), &why));
	EXPECT_NE(why.find("torn"), std::string::npos) << why;
}

TEST(VarstoreWrite, KeepsTheTimeStampOfAnAuthenticatedVariable)
{
	auto file = read_file(OVMF_SNAKEOIL_VARS);
	if (file.empty())
		GTEST_SKIP() << OVMF_SNAKEOIL_VARS << " not installed";
	auto store = open(file);
	ASSERT_TRUE(store);
	const varstore::Record *old = store->find(u"db", SECURITY_DB_GUID);
	ASSERT_TRUE(old);
	// Copied now, because `old` points into the store's records and set() is about to change
	// those.
	auto stamp = old->timestamp;
	std::string why;
	// No time stamp is passed, so the one of the replaced record has to be carried over. The
	// authenticated-write test passes its own stamp as an extra argument instead.
	ASSERT_TRUE(store->set(u"db", SECURITY_DB_GUID, 0x27, bytes({1, 2, 3}), &why)) << why;
	const varstore::Record *now = store->find(u"db", SECURITY_DB_GUID);
	ASSERT_TRUE(now);
	EXPECT_EQ(now->timestamp, stamp);
}

// A record in transition is an old copy whose update had begun. It still counts while no added
// record has the same name and GUID, and gives way as soon as there is one.
TEST(VarstoreRead, RecordInTransitionIsLiveOnlyWithoutASuccessor)
{
	auto f = empty_store(0x400);
	raw_record(f, FIRST_RECORD, varstore::STATE_IN_TRANSITION, 4, 0);
	auto alone = open(f);
	ASSERT_TRUE(alone);
	ASSERT_EQ(alone->records().size(), 1u);
	EXPECT_TRUE(alone->records()[0].live);
	EXPECT_EQ(varstore::state_name(alone->records()[0].state), "in-transition");

	// Each of these records takes 60 + 4 = 64 bytes and has no data, hence the steps of 64.
	raw_record(f, FIRST_RECORD + 64, varstore::STATE_ADDED, 4, 0);
	raw_record(f, FIRST_RECORD + 128, varstore::STATE_HEADER_ONLY, 4, 0);
	auto both = open(f);
	ASSERT_TRUE(both);
	ASSERT_EQ(both->records().size(), 3u);
	EXPECT_FALSE(both->records()[0].live);
	EXPECT_TRUE(both->records()[1].live);
	EXPECT_FALSE(both->records()[2].live); // a write that never completed
	// Compares addresses: find() must return the second record itself, not another with the same
	// name.
	EXPECT_EQ(both->find(u"A", Guid{}), &both->records()[1]);
}

TEST(VarstoreRead, PlainFormatStoreReadsAndWrites)
{
	// `false` selects the format without time stamps and key fields, whose record header is 32
	// bytes.
	auto store = open(empty_store(0x200, false));
	ASSERT_TRUE(store);
	EXPECT_FALSE(store->authenticated());
	std::string why;
	ASSERT_TRUE(store->set(u"Plain", varstore::GLOBAL_VARIABLE_GUID, 3, bytes({9, 8, 7}), &why));
	auto again = open(store->image(), &why);
	ASSERT_TRUE(again) << why;
	const varstore::Record *r = again->find(u"Plain", varstore::GLOBAL_VARIABLE_GUID);
	ASSERT_TRUE(r);
	// The data follow the 32-byte header and the 12 bytes of "Plain" with its terminator. In the
	// authenticated format the header would take 60.
	EXPECT_EQ(r->data_offset, FIRST_RECORD + 32 + 12);
	EXPECT_EQ(again->data(*r)[2], 7);

	// A torn header of this format is its 32 bytes alone.
	auto f = again->image();
	// The first record takes 32 + 12 + 3 = 47 bytes, padded to 48.
	const size_t torn = FIRST_RECORD + 48;
	// Just the start id is written and the rest stays erased, as when power fails at the start of
	// a write.
	put16(f, torn, 0x55aa);
	auto cut = open(f, &why);
	ASSERT_TRUE(cut) << why;
	EXPECT_EQ(cut->torn_headers(), std::vector<size_t>{torn});
	ASSERT_TRUE(cut->set(u"Next", varstore::GLOBAL_VARIABLE_GUID, 3, bytes({1}), &why)) << why;
	// The new record goes right behind the torn header. No reclaim is needed, because a torn
	// header takes a known number of bytes.
	EXPECT_EQ(cut->find(u"Next", varstore::GLOBAL_VARIABLE_GUID)->offset, torn + 32);
	EXPECT_TRUE(cut->find(u"Plain", varstore::GLOBAL_VARIABLE_GUID));
}

// Every case damages a fresh valid store in one place and must be refused with a message about
// that damage.
TEST(VarstoreRead, RejectsMalformedFiles)
{
	struct Case {
		const char *what;
		std::function<void(std::vector<uint8_t> &)> damage;
		// Checking the text matters: a file refused for some other reason would otherwise pass.
		const char *error; // part of the expected message
	};
	// Several volume-header cases leave the checksum stale and still expect another message, so
	// signature, type and length checks come before the checksum. A changed length, for example,
	// must report "exceeds" and not "checksum".
	const Case cases[] = {
		{"truncated to the volume header", [](auto &f) { f.resize(40); }, "_FVH"},
		{"no volume signature", [](auto &f) { f[40] = 'X'; }, "_FVH"},
		{"other volume type", [](auto &f) { f[16] ^= 1; }, "variable data"},
		{"volume longer than the file", [](auto &f) { put64(f, 32, f.size() + 1); }, "exceeds"},
		{"volume header past the volume", [](auto &f) { put16(f, 48, 0xfff0); }, "header length"},
		{"volume header too short", [](auto &f) { put16(f, 48, 8); }, "header length"},
		{"volume header of an odd length", [](auto &f) { put16(f, 48, FV_HEADER + 1); }, "header length"},
		{"volume header checksum wrong", [](auto &f) { f[50] ^= 1; }, "checksum"},
		{"volume header changed after its checksum", [](auto &f) { f[0] = 1; }, "checksum"},
		{"unknown store signature", [](auto &f) { f[FV_HEADER] ^= 1; }, "unknown signature"},
		{"store larger than the volume", [](auto &f) { put32(f, FV_HEADER + 16, 0x401); }, "does not fit"},
		{"store size smaller than its header", [](auto &f) { put32(f, FV_HEADER + 16, 4); }, "does not fit"},
		{"store not healthy", [](auto &f) { f[FV_HEADER + 21] = 0xff; }, "healthy"},
		{"data size runs off the store",
		 [](auto &f) { raw_record(f, FIRST_RECORD, varstore::STATE_ADDED, 4, 0x400); }, "past the end"},
		{"data size wraps around",
		 [](auto &f) { raw_record(f, FIRST_RECORD, varstore::STATE_ADDED, 4, 0xfffffffe); }, "past the end"},
		{"name size wraps around",
		 [](auto &f) { raw_record(f, FIRST_RECORD, varstore::STATE_ADDED, 0xfffffffe, 4); }, "past the end"},
		{"odd name size", [](auto &f) { raw_record(f, FIRST_RECORD, varstore::STATE_ADDED, 3, 0); },
		 "NUL-terminated"},
		{"empty name", [](auto &f) { raw_record(f, FIRST_RECORD, varstore::STATE_ADDED, 0, 0); }, "NUL-terminated"},
		{"name without terminator",
		 [](auto &f) {
			 raw_record(f, FIRST_RECORD, varstore::STATE_ADDED, 4, 0);
			 // Overwrites the terminator raw_record wrote, so the four name bytes read "AB" with
			 // no end.
			 put16(f, FIRST_RECORD + 62, u'B');
		 },
		 "NUL-terminated"},
		{"NUL inside the name",
		 [](auto &f) {
			 raw_record(f, FIRST_RECORD, varstore::STATE_ADDED, 4, 0);
			 // The name becomes two NULs: terminated, but with a NUL where a character belongs.
			 put16(f, FIRST_RECORD + 60, 0);
		 },
		 "NUL inside"},
		{"added record whose header was never completely written",
		 [](auto &f) { raw_record(f, FIRST_RECORD, varstore::STATE_ADDED, 4, 0xffffffff); },
		 "never completely written"},
		{"record in transition with its attributes still erased",
		 [](auto &f) {
			 raw_record(f, FIRST_RECORD, varstore::STATE_IN_TRANSITION, 4, 0);
			 // Erased attributes mean the header was never finished, yet the state claims a later
			 // step. The two contradict each other, so this is damage and not an interrupted
			 // write.
			 put32(f, FIRST_RECORD + 4, 0xffffffff);
		 },
		 "never completely written"},
		{"second record runs off the store",
		 [](auto &f) {
			 raw_record(f, FIRST_RECORD, varstore::STATE_ADDED, 4, 0);
			 // Within the 1024-byte store this record starts at 28 + 64 = 92 and would end at 92 +
			 // 60 + 4 + 900 = 1056. The first record is sound, so the scan has to check bounds
			 // again for the second.
			 raw_record(f, FIRST_RECORD + 64, varstore::STATE_ADDED, 4, 0x400 - 64 - 60);
		 },
		 "past the end"},
	};
	for (const Case &c : cases) {
		// Built anew for each case, as the damage is done in place.
		auto f = empty_store(0x400);
		c.damage(f);
		std::string why;
		EXPECT_FALSE(open(f, &why)) << c.what;
		EXPECT_NE(why.find(c.error), std::string::npos) << c.what << ": " << why;
	}
}

TEST(VarstoreRead, RecordsReachingTheStoreEndExactlyAreAccepted)
{
	auto f = empty_store(0x100);
	// A record filling the store to its last byte, and a header start with no room
	// for a whole header after it: the scan ends there without reading past the end.
	raw_record(f, FIRST_RECORD, varstore::STATE_ADDED, 4, 0x100 - 0x1c - 64);
	auto full = open(f);
	ASSERT_TRUE(full);
	// 60 + 4 + 164 = 228 bytes fill what the 28-byte store header leaves of 256.
	EXPECT_EQ(full->free_bytes(), 0u);

	auto g = empty_store(0x100);
	// A start id in the last two bytes looks like a record, but its header would run past the
	// store.
	put16(g, g.size() - 2, 0x55aa);
	auto tail = open(g);
	ASSERT_TRUE(tail);
	EXPECT_TRUE(tail->records().empty());
}

TEST(VarstoreWrite, StoreNotErasedAfterItsLastRecordIsReclaimedBeforeAWrite)
{
	auto f = empty_store(0x200);
	// The record takes 68 bytes, so B should land at 168 once the stray byte is gone.
	size_t after_a = put_record(f, FIRST_RECORD, varstore::STATE_ADDED, u"A", bytes({1}));
	f[0x150] = 0x00; // not erased after the last record: the firmware reclaims at start
	auto store = open(f);
	ASSERT_TRUE(store);
	// A single byte that is not erased makes the whole tail unusable for appending, so no room is
	// reported although most of it is 0xff.
	EXPECT_EQ(store->free_bytes(), 0u);
	std::string why;
	ASSERT_TRUE(store->set(u"B", varstore::GLOBAL_VARIABLE_GUID, 7, bytes({2}), &why)) << why;
	// The reclaim puts A back at the start, where it was, so the new record lands right behind it.
	EXPECT_EQ(store->find(u"B", varstore::GLOBAL_VARIABLE_GUID)->offset, after_a);
	// The stray byte has been erased along the way.
	EXPECT_EQ(store->image()[0x150], 0xff);
	EXPECT_EQ(value(*store, u"A"), bytes({1}));

	// A write refused even after that reclaim leaves the file as it was.
	auto refused = open(f);
	ASSERT_TRUE(refused);
	// The data alone are as large as the whole store, so no reclaim could make them fit.
	EXPECT_FALSE(refused->set(u"C", varstore::GLOBAL_VARIABLE_GUID, 7, std::vector<uint8_t>(0x200), &why));
	EXPECT_NE(why.find("variable store full"), std::string::npos) << why;
	// Compared byte for byte: the stray 0x00 is still there, so a reclaim tried for a refused
	// write is not kept.
	EXPECT_EQ(refused->image(), f);
}

// Each state a power cut can leave in the middle of the firmware's write sequence
// (header with its state unset, state "header valid", name and data, state "added"; for
// an update the old copy is first marked in transition and finally deleted), read as the
// firmware reads it, and the offset at which the firmware's next record would go.
TEST(VarstoreRead, StoreLeftByAPowerCutReadsAsTheFirmwareReadsIt)
{
	using Values = std::vector<std::pair<std::u16string, std::optional<std::vector<uint8_t>>>>;
	constexpr size_t STORE = 0x800, A = FIRST_RECORD, B = A + 68; // A holds one byte
	const std::vector<uint8_t> one = {1}, two = {2, 2}, three = {3, 3, 3}, sixteen(16, 0x16);
	// `build` lays out the interrupted store and `expect` lists what a reader must find, with
	// nullopt for a variable that must not be visible. `next_at` shows how far the reader believes
	// the store is used.
	struct Case {
		const char *what;
		std::function<void(std::vector<uint8_t> &)> build;
		Values expect;
		size_t next_at; // where a new record goes
	};
	const Case cases[] = {
		{"header cut off before it was marked valid, a later write after it",
		 [&](auto &f) {
			 put_record(f, A, varstore::STATE_ADDED, u"A", one);
			 // 60 bytes are the full header, but its state is unset, so its sizes are not relied
			 // on. The record counts as 60 bytes, and the next one follows directly rather than
			 // after the 80 that span(16) would give.
			 put_cut_record(f, B, varstore::STATE_UNSET, u"B", sixteen, 60);
			 put_record(f, B + 60, varstore::STATE_ADDED, u"C", three);
		 },
		 {{u"A", one}, {u"B", std::nullopt}, {u"C", three}},
		 B + 60 + span(3)},
		{"header cut off in its middle",
		 [&](auto &f) {
			 put_record(f, A, varstore::STATE_ADDED, u"A", one);
			 // Half a header still takes up the full 60 bytes, so the next record goes to B + 60.
			 put_cut_record(f, B, varstore::STATE_UNSET, u"B", sixteen, 30);
		 },
		 {{u"A", one}, {u"B", std::nullopt}},
		 B + 60},
		{"header cut off inside its start id: reclaimed before the next write",
		 [&](auto &f) {
			 put_record(f, A, varstore::STATE_ADDED, u"A", one);
			 put_record(f, B, varstore::STATE_ADDED, u"X", two);
			 // Clearing this bit is how a record is deleted, so X is gone for readers but keeps
			 // its space.
			 f[B + 2] &= ~varstore::STATE_DELETED_BIT;
			 // One byte is too little for a start id, so no header is recognised and the tail is
			 // simply not erased. The next write therefore reclaims, which drops X, and the new
			 // record takes its place at B.
			 put_cut_record(f, B + span(2), varstore::STATE_UNSET, u"B", sixteen, 1);
		 },
		 {{u"A", one}, {u"X", std::nullopt}},
		 B},
		{"header marked valid, name cut off",
		 [&](auto &f) {
			 put_record(f, A, varstore::STATE_ADDED, u"A", one);
			 // 62 bytes are the header and the first name character. The header is marked valid,
			 // so its sizes count and the scan skips all 80 bytes of the planned record.
			 put_cut_record(f, B, varstore::STATE_HEADER_ONLY, u"B", sixteen, 62);
			 put_record(f, B + span(16), varstore::STATE_ADDED, u"C", three);
		 },
		 {{u"A", one}, {u"B", std::nullopt}, {u"C", three}},
		 B + span(16) + span(3)},
		{"record written whole, never marked added",
		 [&](auto &f) {
			 put_record(f, A, varstore::STATE_ADDED, u"A", one);
			 // Everything is in place except the final state, and without it the variable does not
			 // exist for a reader.
			 put_record(f, B, varstore::STATE_HEADER_ONLY, u"B", sixteen);
		 },
		 {{u"A", one}, {u"B", std::nullopt}},
		 B + span(16)},
		{"update cut off after the old copy was marked in transition",
		 [&](auto &f) { put_record(f, A, varstore::STATE_IN_TRANSITION, u"A", one); },
		 {{u"A", one}},
		 B},
		{"update cut off inside the new copy's header",
		 [&](auto &f) {
			 put_record(f, A, varstore::STATE_IN_TRANSITION, u"A", one);
			 // The new copy is torn, so the old one, still in transition, remains the value.
			 put_cut_record(f, B, varstore::STATE_UNSET, u"A", two, 60);
		 },
		 {{u"A", one}},
		 B + 60},
		{"update cut off before the new copy was marked added",
		 [&](auto &f) {
			 put_record(f, A, varstore::STATE_IN_TRANSITION, u"A", one);
			 // A complete header does not make the new copy current; until it is marked added the
			 // old one wins.
			 put_record(f, B, varstore::STATE_HEADER_ONLY, u"A", two);
		 },
		 {{u"A", one}},
		 B + span(2)},
		{"update cut off before the old copy was marked deleted",
		 [&](auto &f) {
			 put_record(f, A, varstore::STATE_IN_TRANSITION, u"A", one);
			 // Both copies are readable now. The added one wins, so the update counts as done even
			 // though the old copy was not deleted.
			 put_record(f, B, varstore::STATE_ADDED, u"A", two);
		 },
		 {{u"A", two}},
		 B + span(2)},
		{"update complete",
		 [&](auto &f) {
			 // In transition and then deleted, the two state changes an old copy goes through in a
			 // finished update.
			 put_record(f, A, varstore::STATE_IN_TRANSITION & ~varstore::STATE_DELETED_BIT, u"A", one);
			 put_record(f, B, varstore::STATE_ADDED, u"A", two);
		 },
		 {{u"A", two}},
		 B + span(2)},
		{"deleted old copy, no new one",
		 [&](auto &f) {
			 // Once deleted, the old copy is not brought back even when no new one exists.
			 put_record(f, A, varstore::STATE_IN_TRANSITION & ~varstore::STATE_DELETED_BIT, u"A", one);
		 },
		 {{u"A", std::nullopt}},
		 B},
		{"variable deleted",
		 [&](auto &f) { put_record(f, A, varstore::STATE_ADDED & ~varstore::STATE_DELETED_BIT, u"A", one); },
		 {{u"A", std::nullopt}},
		 B},
	};
	// One case at a time, so that a failed assertion in one leaves the others to run.
	auto check = [&](const Case &c) {
		auto f = empty_store(STORE);
		c.build(f);
		std::string why;
		auto store = open(f, &why);
		ASSERT_TRUE(store) << why;
		// The firmware counts the store less its header and its live records as free.
		size_t live = 0;
		for (const auto &[name, data] : c.expect) {
			EXPECT_EQ(value(*store, name), data) << std::string(name.begin(), name.end());
			// Torn, deleted and superseded records add nothing here, though they still take space.
			// In the first case A and C count 68 bytes each, so the remaining room is 2048 - 28 -
			// 136 = 1884.
			if (data)
				live += span(data->size());
		}
		EXPECT_EQ(store->remaining_bytes(), STORE - 0x1c - live);

		// Writing one more variable shows where the store thinks its used part ends, and that an
		// interrupted store can still be written.
		ASSERT_TRUE(store->set(u"Z", varstore::GLOBAL_VARIABLE_GUID, 7, bytes({9}), &why)) << why;
		const varstore::Record *z = store->find(u"Z", varstore::GLOBAL_VARIABLE_GUID);
		ASSERT_TRUE(z);
		EXPECT_EQ(z->offset, c.next_at);
		// What was written reads back the same from the saved bytes alone.
		auto again = open(store->image(), &why);
		ASSERT_TRUE(again) << why;
		// The interrupted records must read the same after the write, including those that were
		// not visible before.
		for (const auto &[name, data] : c.expect)
			EXPECT_EQ(value(*again, name), data) << std::string(name.begin(), name.end());
		EXPECT_EQ(value(*again, u"Z"), bytes({9}));
	};
	for (const Case &c : cases) {
		// Names the case in a failure message; the assertions inside `check` do not repeat it.
		SCOPED_TRACE(c.what);
		check(c);
	}
}

namespace {

// A store after some use: A live (100 bytes), B deleted (100), D left in transition by an
// update cut off before its new copy (8), a header torn before it was marked valid, E
// updated but its old copy not yet marked deleted (8 and 8). 604 of 740 bytes used.
constexpr size_t USED_STORE = 0x300;
// Different fill bytes, so a mix-up of two records or of E's two copies shows in the data.
const std::vector<uint8_t> A_DATA(100, 0xa), D_DATA(8, 0xd), E_OLD(8, 0xe0), E_NEW(8, 0xe1);

std::vector<uint8_t> used_store()
{
	// The spans add up as 164 + 164 + 72 + 60 + 72 + 72 = 604, which leaves 136 bytes after the
	// last record.
	auto f = empty_store(USED_STORE);
	size_t at = put_record(f, FIRST_RECORD, varstore::STATE_ADDED, u"A", A_DATA);
	at = put_record(f, at, varstore::STATE_ADDED & ~varstore::STATE_DELETED_BIT, u"B", std::vector<uint8_t>(100, 0xb));
	at = put_record(f, at, varstore::STATE_IN_TRANSITION, u"D", D_DATA);
	// put_cut_record returns no position; the torn header counts 60 bytes, so the next record is
	// placed at `at` + 60 by hand.
	put_cut_record(f, at, varstore::STATE_UNSET, u"T", D_DATA, 60);
	at = put_record(f, at + 60, varstore::STATE_IN_TRANSITION, u"E", E_OLD);
	// E now has an old copy in transition and an added one. A reclaim must keep the added copy and
	// drop the other, whereas D has no successor and must survive.
	put_record(f, at, varstore::STATE_ADDED, u"E", E_NEW);
	return f;
}

// The names and states of the records of a store, in store order.
std::vector<std::pair<std::u16string, uint8_t>> layout(const Store &store)
{
	std::vector<std::pair<std::u16string, uint8_t>> out;
	for (const auto &r : store.records())
		out.emplace_back(r.name, r.state);
	return out;
}

} // namespace

TEST(VarstoreWrite, WriteThatDoesNotFitAfterTheLastRecordReclaimsTheStore)
{
	std::string why;
	auto store = open(used_store(), &why);
	ASSERT_TRUE(store) << why;
	// 768 - 28 - 604 = 136 bytes.
	ASSERT_EQ(store->free_bytes(), USED_STORE - 0x1c - 604);
	// This record needs span(150) = 216 bytes, more than the 136 left at the end, so it can be
	// stored only after a reclaim.
	const std::vector<uint8_t> c(150, 0xc);
	ASSERT_TRUE(store->set(u"C", varstore::GLOBAL_VARIABLE_GUID, 7, c, &why)) << why;

	// As the firmware's reclaim leaves it: the added records, then the old copy of the
	// interrupted update made added, then the new record; deleted and torn ones gone.
	auto again = open(store->image(), &why);
	ASSERT_TRUE(again) << why;
	using L = std::vector<std::pair<std::u16string, uint8_t>>;
	EXPECT_EQ(layout(*again), (L{{u"A", varstore::STATE_ADDED},
				     {u"E", varstore::STATE_ADDED},
				     {u"D", varstore::STATE_ADDED},
				     {u"C", varstore::STATE_ADDED}}));
	// The survivors are packed from the first record position, leaving no gap in front.
	EXPECT_EQ(again->records()[0].offset, FIRST_RECORD);
	EXPECT_EQ(value(*again, u"A"), A_DATA);
	EXPECT_EQ(value(*again, u"D"), D_DATA);
	EXPECT_EQ(value(*again, u"E"), E_NEW);
	EXPECT_EQ(value(*again, u"C"), c);
	// 164 + 72 + 72 + 216 = 524 of 740 bytes, so 216 are left.
	const size_t used = span(100) + span(8) + span(8) + span(150);
	EXPECT_EQ(again->remaining_bytes(), USED_STORE - 0x1c - used);
	// The two figures agree when no dead record takes space: free_bytes() counts the erased tail,
	// remaining_bytes() all that is not live.
	EXPECT_EQ(again->free_bytes(), again->remaining_bytes());
	const auto &image = again->image();
	// Old bytes left behind the last record would make the tail count as not erased and force
	// another reclaim.
	EXPECT_TRUE(std::all_of(image.begin() + static_cast<std::ptrdiff_t>(FIRST_RECORD + used), image.end(),
				[](uint8_t b) { return b == 0xff; }));
}

TEST(VarstoreWrite, ReclaimReplacesTheOldCopyAndRefusesWhatStillDoesNotFit)
{
	std::string why;
	// Delete, then set again on a full store: the deleted record's room is reused.
	auto store = open(empty_store(0x100));
	ASSERT_TRUE(store);
	const std::vector<uint8_t> full(164, 0x42);
	ASSERT_TRUE(store->set(u"A", varstore::GLOBAL_VARIABLE_GUID, 7, full, &why)) << why;
	// The deleted record still occupies all 228 bytes, so the next set() finds no room at the end
	// and has to reclaim.
	ASSERT_TRUE(store->remove(u"A", varstore::GLOBAL_VARIABLE_GUID, &why)) << why;
	ASSERT_TRUE(store->set(u"A", varstore::GLOBAL_VARIABLE_GUID, 7, full, &why)) << why;
	// The dead copy is gone; an append would have left two records.
	ASSERT_EQ(store->records().size(), 1u);
	EXPECT_EQ(value(*store, u"A"), full);

	// An update of a live variable may use the room of the copy it replaces.
	auto used = open(used_store());
	ASSERT_TRUE(used);
	// The new A needs 564 bytes and D and E keep 144, together 708 of 740. If the old A's 164 had
	// to stay as well, the total would be 872 and the write would fail.
	const std::vector<uint8_t> bigger(500, 0xa1);
	ASSERT_TRUE(used->set(u"A", varstore::GLOBAL_VARIABLE_GUID, 7, bigger, &why)) << why;
	EXPECT_EQ(value(*used, u"A"), bigger);
	EXPECT_EQ(value(*used, u"E"), E_NEW);

	// A record that does not fit even after a reclaim changes nothing.
	auto before = used_store();
	auto refused = open(before);
	ASSERT_TRUE(refused);
	// F needs 516 bytes beside the 308 that are live, 824 in all, so even a compact store of 740
	// cannot take it.
	EXPECT_FALSE(refused->set(u"F", varstore::GLOBAL_VARIABLE_GUID, 7, std::vector<uint8_t>(450, 0xf), &why));
	EXPECT_NE(why.find("variable store full"), std::string::npos) << why;
	// The reclaim must not be left in the store when the write it was for is refused.
	EXPECT_EQ(refused->image(), before);
}

TEST(VarstoreWrite, CompactKeepsWhatTheFirmwareReadsAndNothingElse)
{
	std::string why;
	auto store = open(used_store(), &why);
	ASSERT_TRUE(store) << why;
	// A, D and the new E take 308 bytes, so 740 - 308 = 432 remain. Compacting turns all of that
	// into free room but must not change the figure.
	const size_t remaining = store->remaining_bytes();
	store->compact();
	auto again = open(store->image(), &why);
	ASSERT_TRUE(again) << why;
	using L = std::vector<std::pair<std::u16string, uint8_t>>;
	EXPECT_EQ(layout(*again),
		  (L{{u"A", varstore::STATE_ADDED}, {u"E", varstore::STATE_ADDED}, {u"D", varstore::STATE_ADDED}}));
	EXPECT_EQ(value(*again, u"A"), A_DATA);
	EXPECT_EQ(value(*again, u"D"), D_DATA);
	EXPECT_EQ(value(*again, u"E"), E_NEW);
	EXPECT_EQ(again->remaining_bytes(), remaining);
	EXPECT_EQ(again->free_bytes(), remaining);
	// Everything outside the store (here: the volume and store headers) is untouched.
	auto original = used_store();
	// Compares the bytes in front of the first record.
	EXPECT_TRUE(std::equal(original.begin(), original.begin() + FIRST_RECORD, again->image().begin()));

	// Compacting a compact store changes nothing.
	auto image = again->image();
	again->compact();
	EXPECT_EQ(again->image(), image);
}

// ---- Boot entries -----------------------------------------------------------------------

namespace {

// A disk image in memory. The function reader() returns refers to this object, so the DiskFile
// must outlive it and its bytes may be edited in between.
struct DiskFile {
	std::vector<uint8_t> bytes;
	varstore::DiskReader reader()
	{
		return [this](uint64_t offset, size_t length, uint8_t *out) {
			// The offset is checked before the subtraction, and no sum is formed: offset + length
			// could wrap for a damaged table and then look small enough.
			if (offset > bytes.size() || length > bytes.size() - offset)
				return false;
			std::memcpy(out, bytes.data() + offset, length);
			return true;
		};
	}
};

} // namespace

TEST(VarstoreRead, WriteCutOffAfterItsHeaderIsNotARecord)
{
	auto f = empty_store(0x400);
	raw_record(f, FIRST_RECORD, varstore::STATE_ADDED, 4, 0);
	// Cut off before the header was marked valid: its sizes and name are not written.
	std::fill(f.begin() + FIRST_RECORD + 64, f.begin() + FIRST_RECORD + 124, 0xff);
	// Just the start id remains in the second header; its state, sizes and name read as erased
	// flash.
	put16(f, FIRST_RECORD + 64, 0x55aa);
	auto cut = open(f);
	ASSERT_TRUE(cut);
	// A header not marked valid is skipped and does not appear among the records.
	ASSERT_EQ(cut->records().size(), 1u);
	EXPECT_EQ(cut->find(u"A", Guid{}), &cut->records()[0]);

	// Cut off after the header was marked valid, before its name was written.
	raw_record(f, FIRST_RECORD + 64, varstore::STATE_HEADER_ONLY, 0x2c, 0x30);
	// The name area, 0x2c bytes behind the 60-byte header, is erased, so the name has no
	// terminator.
	std::fill(f.begin() + FIRST_RECORD + 124, f.begin() + FIRST_RECORD + 124 + 0x2c, 0xff);
	auto unnamed = open(f);
	ASSERT_TRUE(unnamed);
	// This time the header is valid, so the record is listed, but it is not live and its
	// unreadable name is no error.
	ASSERT_EQ(unnamed->records().size(), 2u);
	EXPECT_FALSE(unnamed->records()[1].live);
	EXPECT_EQ(unnamed->find(u"A", Guid{}), &unnamed->records()[0]);

	// An added record with such a name is damage, not an interrupted write.
	f[FIRST_RECORD + 64 + 2] = varstore::STATE_ADDED;
	std::string why;
	EXPECT_FALSE(open(f, &why));
	EXPECT_NE(why.find("NUL-terminated"), std::string::npos) << why;
}

TEST(VarstoreBootEntry, ReadsThePartitionSfdiskMade)
{
	if (command_output("command -v sfdisk").empty())
		GTEST_SKIP() << "sfdisk not installed";
	char path[] = "/tmp/varstore-disk-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	// A sparse file of 8 MiB, that is 16384 sectors of 512 bytes, room enough for both partitions.
	ASSERT_EQ(ftruncate(fd, 8 << 20), 0);
	close(fd);
	command_output(std::string("printf 'label: gpt\\nstart=2048, size=4096, type=uefi\\nstart=8192, type=linux\\n'"
				   " | sfdisk --quiet ") +
		       path);
	std::string json = command_output(std::string("sfdisk --json ") + path);
	// Held in memory from here on, so the file can be removed before any assertion can end the
	// test.
	DiskFile disk{read_file(path)};
	unlink(path);

	std::string why;
	// The second entry is read first, to show that the number selects the entry.
	auto p2 = varstore::read_gpt_partition(disk.reader(), 2, &why);
	ASSERT_TRUE(p2) << why;
	EXPECT_EQ(p2->first_lba, 8192u);
	auto p1 = varstore::read_gpt_partition(disk.reader(), 1, &why);
	ASSERT_TRUE(p1) << why;
	EXPECT_EQ(p1->number, 1u);
	EXPECT_EQ(p1->first_lba, 2048u);
	EXPECT_EQ(p1->size_lba, 4096u);
	// sfdisk prints the partition's unique GUID in the registry form.
	EXPECT_NE(json.find("\"uuid\": \"" + varstore::format_guid(p1->unique_guid) + "\""), std::string::npos) << json;

	EXPECT_FALSE(varstore::read_gpt_partition(disk.reader(), 3, &why)); // unused entry
	EXPECT_NE(why.find("unused"), std::string::npos) << why;
	EXPECT_FALSE(varstore::read_gpt_partition(disk.reader(), 0, &why));
	// Partition numbers start at 1 and the table sfdisk writes has 128 entries, so both 0 and 129
	// lie outside.
	EXPECT_FALSE(varstore::read_gpt_partition(disk.reader(), 129, &why));

	// Damaged tables: each must be refused without reading outside the disk.
	auto damaged = [&](size_t at, std::initializer_list<uint8_t> b) {
		DiskFile d = disk;
		std::copy(b.begin(), b.end(), d.bytes.begin() + static_cast<std::ptrdiff_t>(at));
		return varstore::read_gpt_partition(d.reader(), 1, &why).has_value();
	};
	EXPECT_FALSE(damaged(512, {'X'}));                            // signature
	// An entry of 16 bytes has no room for the LBAs the reader needs.
	EXPECT_FALSE(damaged(512 + 84, {16, 0, 0, 0}));               // entry size
	// The sector number becomes 2^63, and 2^63 * 512 wraps to 0 in 64 bits, which would point at
	// the start of the disk.
	EXPECT_FALSE(damaged(512 + 72, {0, 0, 0, 0, 0, 0, 0, 0x80})); // entries LBA overflows
	// Sector 0x10000 lies at 32 MiB, far beyond the 8 MiB image, so the reader function itself has
	// to refuse.
	EXPECT_FALSE(damaged(512 + 72, {0, 0, 1, 0, 0, 0, 0, 0}));    // entries off the disk
	// The last LBA of the first entry becomes 0, while the partition starts at 2048.
	EXPECT_FALSE(damaged(1024 + 40, {0, 0, 0, 0, 0, 0, 0, 0}));   // ends before it starts
	// The table header starts at byte 512, and a disk of 600 bytes holds just 88 bytes of it.
	DiskFile tiny{std::vector<uint8_t>(600)};
	EXPECT_FALSE(varstore::read_gpt_partition(tiny.reader(), 1, &why));
}

TEST(VarstoreBootEntry, LoadOptionDescribesAFileOnTheGptPartition)
{
	varstore::GptPartition p;
	p.number = 1;
	p.first_lba = 2048;
	p.size_lba = 96256;
	p.unique_guid = varstore::VORN_LOCK_GUID;
	auto dp = varstore::file_on_partition_path(p, u"\\EFI\\vorn\\vornx64.efi");
	const std::u16string path = u"\\EFI\\vorn\\vornx64.efi";
	// The path has 21 characters, so its node is 4 + 22 * 2 = 48 bytes and the whole is 42 + 48 +
	// 4 = 94.
	ASSERT_EQ(dp.size(), 42u + 4 + (path.size() + 1) * 2 + 4);
	// Hard drive node: media type 4, subtype 1, 42 bytes, GPT with a GUID signature.
	EXPECT_EQ(dp[0], 4);
	EXPECT_EQ(dp[1], 1);
	EXPECT_EQ(dp[2] | dp[3] << 8, 42);
	EXPECT_EQ(dp[4], 1);
	EXPECT_EQ(dp[8] | dp[9] << 8, 2048);
	// 96256 is 0x17800, so a third byte is needed; reading two would give 0x7800.
	EXPECT_EQ(dp[16] | dp[17] << 8 | dp[18] << 16, 96256);
	EXPECT_TRUE(std::equal(p.unique_guid.begin(), p.unique_guid.end(), dp.begin() + 24));
	EXPECT_EQ(dp[40], 2);
	EXPECT_EQ(dp[41], 2);
	// File path node, then the end node.
	EXPECT_EQ(dp[42], 4);
	EXPECT_EQ(dp[43], 4);
	// The node length includes its own four-byte head and the terminator of the path.
	EXPECT_EQ(dp[44] | dp[45] << 8, static_cast<int>(4 + (path.size() + 1) * 2));
	EXPECT_EQ(dp[46], '\\');
	EXPECT_EQ(dp[48], 'E');
	// The end node; without it a reader of the path would run on into whatever follows.
	EXPECT_EQ(std::vector<uint8_t>(dp.end() - 4, dp.end()), bytes({0x7f, 0xff, 4, 0}));

	auto opt = varstore::load_option(1, u"vorn", dp, bytes({0xaa}));
	// Four bytes of attributes and two of path length, then "vorn" with its terminator in 10
	// bytes, the device path and one byte of optional data. The path therefore starts at 16.
	ASSERT_EQ(opt.size(), 6 + 10 + dp.size() + 1);
	EXPECT_EQ(opt[0], 1);
	EXPECT_EQ(opt[4] | opt[5] << 8, static_cast<int>(dp.size()));
	EXPECT_EQ(opt[6], 'v');
	EXPECT_EQ(opt[14] | opt[15], 0);
	EXPECT_TRUE(std::equal(dp.begin(), dp.end(), opt.begin() + 16));
	EXPECT_EQ(opt.back(), 0xaa);
}

// The order is a plain array of 16-bit numbers. A number already in it is moved to the front and
// not listed twice, and the others keep their order.
TEST(VarstoreBootEntry, NewEntryGoesFirstInBootOrder)
{
	struct Case {
		std::vector<uint8_t> before;
		uint16_t number;
		std::vector<uint8_t> after;
	};
	const Case cases[] = {
		{{}, 0x80, {0x80, 0}},
		{{1, 0, 2, 0}, 0x80, {0x80, 0, 1, 0, 2, 0}},
		{{1, 0, 0x80, 0, 2, 0}, 0x80, {0x80, 0, 1, 0, 2, 0}},
		{{1, 0, 2}, 0x80, {0x80, 0, 1, 0}}, // a stray odd byte is dropped
	};
	for (const Case &c : cases)
		EXPECT_EQ(varstore::boot_order_with_first(c.before, c.number), c.after);
}

// A network boot entry's device path, read back by gnu-efi's own device-path printer.
TEST(VarstoreBootOption, NetworkEntryPathReadsBackAsTheFirmwareNamesIt)
{
	varstore::NetworkBoot dhcp;
	dhcp.pci_device = 2;
	dhcp.mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
	dhcp.uri = "http://10.0.2.100:8080/boot/vornx64.efi";
	varstore::NetworkBoot fixed = dhcp;
	fixed.pci_device = 0x1f;
	fixed.pci_function = 3;
	fixed.ipv4 = varstore::Ipv4Static{{192, 168, 7, 9}, {192, 168, 7, 1}, {255, 255, 255, 0}};
	// Eleven characters, the length used in the expected size below.
	fixed.uri = "https://h/x";
	struct Case {
		const varstore::NetworkBoot *boot;
		size_t size;
		std::string text;
	} cases[] = {
		{&dhcp, 12 + 6 + 37 + 27 + 4 + dhcp.uri.size() + 4,
		 "PciRoot(0)/Pci(0x2,0x0)/Mac(525400123456,1)/IPv4(0.0.0.0,0,DHCP)/Uri(http://10.0.2.100:8080/boot/vornx64.efi)"},
		{&fixed, 12 + 6 + 37 + 27 + 4 + 11 + 4,
		 "PciRoot(0)/Pci(0x1F,0x3)/Mac(525400123456,1)/IPv4(0.0.0.0,TCP,Static,192.168.7.9,192.168.7.1,255.255.255.0)/"
		 "Uri(https://h/x)"},
	};
	// Checks the size first, then has the path rendered as text, so a wrong node length or field
	// shows up in one of the two. The size is the fixed nodes, 12 + 6 + 37 + 27, then 4 plus the
	// URI, then the end node.
	for (const auto &c : cases) {
		auto dp = varstore::network_boot_path(*c.boot);
		EXPECT_EQ(dp.size(), c.size);
		fw::reset();
		InitializeLib(fw::image_handle(), fw::system_table());
		EXPECT_EQ(fw::device_path_text(reinterpret_cast<const EFI_DEVICE_PATH *>(dp.data())), c.text);
	}
	varstore::NetworkBoot too_long = dhcp;
	// A node's length field has 16 bits, and 4 + 65536 does not fit, so an empty path comes back
	// instead of a wrapped length.
	too_long.uri.assign(0x10000, 'a');
	EXPECT_TRUE(varstore::network_boot_path(too_long).empty());
}

// ---- Signature lists and appending to them ----------------------------------------------

namespace {

// C1C41626-504C-4092-ACA9-41F936934328 (SHA-256) and A5C059A1-94E4-4AA7-87B5-AB155C2BF072 (X.509).
const Guid SHA256_TYPE = {0x26, 0x16, 0xc4, 0xc1, 0x4c, 0x50, 0x92, 0x40,
			  0xac, 0xa9, 0x41, 0xf9, 0x36, 0x93, 0x43, 0x28};
const Guid X509_TYPE = {0xa1, 0x59, 0xc0, 0xa5, 0xe4, 0x94, 0xa7, 0x4a,
			0x87, 0xb5, 0xab, 0x15, 0x5c, 0x2b, 0xf0, 0x72};
const Guid OWNER_A = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Differs from OWNER_A in its first byte alone, so an owner comparison must look at the whole
// GUID.
const Guid OWNER_B = {0xb, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// One signature entry as a list holds it: the 16-byte owner, then the data. A SHA-256 entry is
// thus 48 bytes.
std::vector<uint8_t> entry(const Guid &owner, std::vector<uint8_t> data)
{
	data.insert(data.begin(), owner.begin(), owner.end());
	return data;
}

// An EFI_SIGNATURE_LIST of `entries`, all of one size.
std::vector<uint8_t> esl(const Guid &type, std::vector<std::vector<uint8_t>> entries, std::vector<uint8_t> header = {})
{
	// A list without entries still needs an entry size in its header; 48 is that of SHA-256.
	// Otherwise the first entry sets the size, and the others must match it.
	const size_t entry_size = entries.empty() ? 48 : entries[0].size();
	std::vector<uint8_t> out(28);
	std::copy(type.begin(), type.end(), out.begin());
	// The total counts header, signature header and entries: one SHA-256 entry gives 28 + 0 + 48 =
	// 76.
	put32(out, 16, static_cast<uint32_t>(28 + header.size() + entries.size() * entry_size));
	put32(out, 20, static_cast<uint32_t>(header.size()));
	put32(out, 24, static_cast<uint32_t>(entry_size));
	out.insert(out.end(), header.begin(), header.end());
	for (auto &e : entries)
		out.insert(out.end(), e.begin(), e.end());
	return out;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> out;
	for (auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

} // namespace

// An entry counts as present when type, size, owner and data all agree with one held in any of the
// old lists. What is left keeps its own list and is put behind the old data, which stay byte for
// byte as they were.
TEST(VarstoreSignatureList, AppendDropsTheEntriesAlreadyPresent)
{
	const auto h1 = entry(OWNER_A, std::vector<uint8_t>(32, 0x11));
	const auto h2 = entry(OWNER_A, std::vector<uint8_t>(32, 0x22));
	const auto h1_b = entry(OWNER_B, std::vector<uint8_t>(32, 0x11)); // h1's digest, another owner
	// A different owner makes a different entry, so this one is appended though the digest is
	// already held.
	const auto short1 = entry(OWNER_A, std::vector<uint8_t>(31, 0x11)); // h1 shortened
	const auto old = esl(SHA256_TYPE, {h1});
	// In the signature-header case h1 is dropped, and the appended list has to be rebuilt with its
	// two header bytes: 28 + 2 + 48 = 78 bytes.
	struct Case {
		const char *what;
		std::vector<uint8_t> old, added, want;
	} cases[] = {
		{"nothing held yet", {}, esl(SHA256_TYPE, {h1, h2}), esl(SHA256_TYPE, {h1, h2})},
		{"the same entry again", old, esl(SHA256_TYPE, {h1}), old},
		{"one held, one new", old, esl(SHA256_TYPE, {h1, h2}), joined({old, esl(SHA256_TYPE, {h2})})},
		{"a held list and a new one", old, joined({esl(SHA256_TYPE, {h1}), esl(SHA256_TYPE, {h2})}),
		 joined({old, esl(SHA256_TYPE, {h2})})},
		{"another owner is another entry", old, esl(SHA256_TYPE, {h1_b}), joined({old, esl(SHA256_TYPE, {h1_b})})},
		{"another type is another entry", old, esl(X509_TYPE, {h1}), joined({old, esl(X509_TYPE, {h1})})},
		{"another size is another entry", old, esl(SHA256_TYPE, {short1}),
		 joined({old, esl(SHA256_TYPE, {short1})})},
		{"the signature header is kept", old, esl(SHA256_TYPE, {h1, h2}, {9, 9}),
		 joined({old, esl(SHA256_TYPE, {h2}, {9, 9})})},
		{"an empty list is dropped", old, esl(SHA256_TYPE, {}), old},
		{"held in a later list", joined({esl(SHA256_TYPE, {h2}), old}), esl(SHA256_TYPE, {h1}),
		 joined({esl(SHA256_TYPE, {h2}), old})},
	};
	for (const auto &c : cases) {
		std::string why;
		auto got = varstore::append_signature_lists(c.old, c.added, &why);
		ASSERT_TRUE(got) << c.what << ": " << why;
		// Compares whole byte strings, so order and the recomputed size fields are tested too.
		EXPECT_EQ(*got, c.want) << c.what;
	}
}

TEST(VarstoreSignatureList, MalformedListsAreRefused)
{
	// 76 bytes with one entry; the cases below change a single size field or the length of this
	// list.
	const auto good = esl(SHA256_TYPE, {entry(OWNER_A, std::vector<uint8_t>(32, 1))});
	auto with = [&](size_t at, uint32_t v) {
		auto l = good;
		put32(l, at, v);
		return l;
	};
	// The values sit close to the limits: 77 is one more than the data, 15 one less than an owner
	// GUID, and 47 does not divide the 48 bytes of entries. Two trailing bytes are read as the
	// start of another list and are too short for its header.
	struct Case {
		const char *what;
		std::vector<uint8_t> list;
		const char *error;
	} cases[] = {
		{"a header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 27), "header runs past"},
		{"a size past the data", with(16, 77), "size runs past"},
		{"a size below its header", with(16, 20), "signature header does not fit"},
		{"a size of zero", with(16, 0), "signature header does not fit"},
		{"a signature header past the list", with(20, 0xffffffff), "signature header does not fit"},
		{"entries shorter than an owner", with(24, 15), "shorter than an owner"},
		{"entries of size zero", with(24, 0), "shorter than an owner"},
		{"no whole number of entries", with(24, 47), "whole number of entries"},
		{"trailing bytes", joined({good, {0, 0}}), "header runs past"},
	};
	for (const auto &c : cases) {
		std::string why;
		EXPECT_FALSE(varstore::parse_signature_lists(c.list, &why)) << c.what;
		EXPECT_NE(why.find(c.error), std::string::npos) << c.what << ": " << why;
		// Cleared so that text left by the previous call cannot satisfy the next check.
		why.clear();
		// The same bad list is tried on each side, and the message has to say which input was at
		// fault.
		EXPECT_FALSE(varstore::append_signature_lists(good, c.list, &why)) << c.what;
		EXPECT_NE(why.find("the appended data"), std::string::npos) << c.what << ": " << why;
		why.clear();
		EXPECT_FALSE(varstore::append_signature_lists(c.list, good, &why)) << c.what;
		EXPECT_NE(why.find("the variable's data"), std::string::npos) << c.what << ": " << why;
	}
	std::string why;
	// The second list has a signature header and another entry size, so the parser must use each
	// list's own fields.
	auto lists = varstore::parse_signature_lists(joined({good, esl(X509_TYPE, {std::vector<uint8_t>(20, 3)}, {7})}), &why);
	ASSERT_TRUE(lists) << why;
	ASSERT_EQ(lists->size(), 2u);
	// Offsets count from the start of the whole data, so the second list begins at 76.
	EXPECT_EQ((*lists)[1].offset, good.size());
	EXPECT_EQ((*lists)[1].type, X509_TYPE);
	EXPECT_EQ((*lists)[1].header.size(), 1u);
	ASSERT_EQ((*lists)[1].entries.size(), 1u);
	EXPECT_EQ((*lists)[1].entries[0].size(), 20u);
}

// Name and GUID have to fit together: db, dbx and dbt belong to the security GUID, KEK to the
// global one, and swapping the GUIDs makes them ordinary variables.
TEST(VarstoreSignatureList, FirmwareFiltersTheKeyDatabasesOnly)
{
	EXPECT_TRUE(varstore::is_signature_list_variable(u"db", SECURITY_DB_GUID));
	EXPECT_TRUE(varstore::is_signature_list_variable(u"dbx", SECURITY_DB_GUID));
	EXPECT_TRUE(varstore::is_signature_list_variable(u"dbt", SECURITY_DB_GUID));
	EXPECT_TRUE(varstore::is_signature_list_variable(u"KEK", varstore::GLOBAL_VARIABLE_GUID));
	EXPECT_FALSE(varstore::is_signature_list_variable(u"db", varstore::GLOBAL_VARIABLE_GUID));
	EXPECT_FALSE(varstore::is_signature_list_variable(u"KEK", SECURITY_DB_GUID));
	EXPECT_FALSE(varstore::is_signature_list_variable(u"BootOrder", varstore::GLOBAL_VARIABLE_GUID));
}

TEST(VarstoreSignatureList, EntriesDecodeByTheirListType)
{
	// 826CA512-CF10-4AC9-B187-BE01496631BD (SHA-1), 3BD2A492-96C0-4079-B420-FCF98EF103ED
	// (X.509 SHA-256 with a revocation time), E2B36190-879B-4A3D-AD8D-F2E7BBA32784 (RSA-2048 SHA-256).
	const Guid sha1 = {0x12, 0xa5, 0x6c, 0x82, 0x10, 0xcf, 0xc9, 0x4a, 0xb1, 0x87, 0xbe, 0x01, 0x49, 0x66, 0x31, 0xbd};
	const Guid x509_sha256 = {0x92, 0xa4, 0xd2, 0x3b, 0xc0, 0x96, 0x79, 0x40,
				  0xb4, 0x20, 0xfc, 0xf9, 0x8e, 0xf1, 0x03, 0xed};
	const Guid rsa_sha256 = {0x90, 0x61, 0xb3, 0xe2, 0x9b, 0x87, 0x3d, 0x4a,
				 0xad, 0x8d, 0xf2, 0xe7, 0xbb, 0xa3, 0x27, 0x84};
	std::vector<uint8_t> digest(32), time(16, 0);
	for (size_t i = 0; i < digest.size(); ++i)
		digest[i] = static_cast<uint8_t>(i * 7);
	// The start of an EFI time: year 0x07e8 = 2024, low byte first, then month 12 and day 20. The
	// rest stays zero.
	time[0] = 0xe8, time[1] = 0x07, time[2] = 12, time[3] = 20;
	struct Case {
		const char *what;
		Guid type;
		std::vector<uint8_t> data;
		const char *name;
		// The digest is taken from the front of the data, so for x509-sha256 it is the first 32 of
		// 48 bytes and the 16 after it are the time.
		size_t digest_size; // 0: no digest
		bool time;
		const char *problem; // "" for none
	} cases[] = {
		{"sha256", SHA256_TYPE, digest, "sha256", 32, false, ""},
		{"sha256 cut short", SHA256_TYPE, std::vector<uint8_t>(31), "sha256", 0, false, "31 bytes where a sha256"},
		{"sha1", sha1, std::vector<uint8_t>(digest.begin(), digest.begin() + 20), "sha1", 20, false, ""},
		{"sha1 too long", sha1, digest, "sha1", 0, false, "32 bytes where a sha1 entry holds 20"},
		{"x509-sha256", x509_sha256, joined({digest, time}), "x509-sha256", 32, true, ""},
		{"x509-sha256 without its time", x509_sha256, digest, "x509-sha256", 0, false, "holds 48"},
		{"rsa2048-sha256", rsa_sha256, std::vector<uint8_t>(256, 5), "rsa2048-sha256", 256, false, ""},
		{"an unknown type", OWNER_B, {1, 2, 3}, "", 0, false, ""},
		{"x509 that is not a certificate", X509_TYPE, {0x30, 0x03, 1, 2, 3}, "x509", 0, false, "not a DER X.509"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(varstore::signature_type_name(c.type), c.name) << c.what;
		const auto e = entry(OWNER_A, c.data);
		auto d = varstore::decode_entry(c.type, e);
		EXPECT_EQ(d.owner, OWNER_A) << c.what;
		EXPECT_EQ(std::vector<uint8_t>(d.data.begin(), d.data.end()), c.data) << c.what;
		// With digest_size 0 an empty digest is expected: data of the wrong length give a problem
		// text and no partial digest.
		EXPECT_EQ(d.digest, std::vector<uint8_t>(c.data.begin(), c.data.begin() + static_cast<long>(c.digest_size)))
			<< c.what;
		EXPECT_EQ(d.revocation_time.has_value(), c.time) << c.what;
		if (c.time) {
			EXPECT_EQ(std::vector<uint8_t>(d.revocation_time->begin(), d.revocation_time->end()), time);
		}
		// Holds for the X.509 case as well, whose data are not a certificate; the problem text
		// then reports it.
		EXPECT_FALSE(d.certificate) << c.what;
		if (*c.problem) {
			EXPECT_NE(d.problem.find(c.problem), std::string::npos) << c.what << ": " << d.problem;
		} else {
			EXPECT_EQ(d.problem, "") << c.what;
		}
	}
	// Fifteen bytes cannot hold the 16-byte owner, so decoding has to stop before it reads any
	// data.
	EXPECT_EQ(varstore::decode_entry(SHA256_TYPE, std::vector<uint8_t>(15)).problem, "shorter than an owner GUID");
}

TEST(VarstoreSignatureList, CertificateEntryNamesWhatTheOpensslCommandLineNames)
{
	char dir[] = "/tmp/varstore-decode-XXXXXX";
	ASSERT_TRUE(mkdtemp(dir));
	const std::string d = dir;
	// A certificate with a multi-valued subject, characters RFC 2253 escapes and a
	// serial with a high bit set.
	command_output("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/k.pem -out " + d +
		       "/c.der -outform DER -days 10 -set_serial 0x80a1b2c3d4e5f60718 "
		       "-subj '/O=Vorn, Test+OU=Keys/CN=Decode \"me\"' 2>/dev/null");
	auto der = read_file(d + "/c.der");
	// Catches a failed openssl call here, where it is easier to understand than as a decoding
	// error further down.
	ASSERT_GT(der.size(), 100u);
	auto field = [&](const std::string &opt) {
		std::string out = command_output("openssl x509 -inform DER -in " + d + "/c.der -noout -nameopt RFC2253 " + opt);
		// Cut at the first '=', the one after the field's label; a subject contains more of them,
		// as in "CN=".
		out = out.substr(out.find('=') + 1);
		while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
			out.pop_back();
		return out;
	};
	const std::string subject = field("-subject"), issuer = field("-issuer"), serial = field("-serial");
	std::string fingerprint = field("-fingerprint -sha256");
	// openssl puts colons between the bytes, while the decoder gives plain hex digits.
	fingerprint.erase(std::remove(fingerprint.begin(), fingerprint.end(), ':'), fingerprint.end());
	command_output("rm -rf " + d);
	// The expected values come from a command, so an empty answer is ruled out before anything is
	// compared with it.
	ASSERT_NE(subject.find("Decode"), std::string::npos) << subject;

	auto got = varstore::decode_entry(X509_TYPE, entry(OWNER_B, der));
	EXPECT_EQ(got.problem, "");
	ASSERT_TRUE(got.certificate);
	EXPECT_EQ(got.owner, OWNER_B);
	EXPECT_EQ(got.certificate->subject, subject);
	EXPECT_EQ(got.certificate->issuer, issuer);
	EXPECT_EQ(got.certificate->serial, serial);
	EXPECT_EQ(got.certificate->sha256, fingerprint);
	// A full certificate entry reports its hash in certificate->sha256; `digest` is for the entry
	// types that hold a bare digest.
	EXPECT_TRUE(got.digest.empty());

	// The whole entry is the certificate: anything after it is said, the names still given.
	auto padded = varstore::decode_entry(X509_TYPE, entry(OWNER_B, joined({der, {0}})));
	ASSERT_TRUE(padded.certificate);
	EXPECT_EQ(padded.certificate->subject, subject);
	// One extra byte is a problem but does not hide the certificate, so a caller has to look at
	// both fields.
	EXPECT_EQ(padded.problem, "bytes after the certificate");
}

// ---- Authenticated writes ----------------------------------------------------------------

namespace {

// The contents of the DER element at `at` (tag, short or long length, contents).
size_t der_contents(const std::vector<uint8_t> &der, size_t at)
{
	// A set high bit means the long form, where the low seven bits count the length bytes that
	// follow. For 30 82 the contents start 4 bytes on, for a short length 2. at() throws on a
	// truncated input instead of reading past it.
	const uint8_t n = der.at(at + 1);
	return at + 2 + ((n & 0x80) ? (n & 0x7f) : 0);
}

// A key pair and self-signed certificate made by the openssl command line in `dir`, as
// DER, and detached PKCS#7 signatures by it: the SignedData alone, as an authenticated
// variable carries it, or (in_content_info) inside the ContentInfo openssl writes.
struct TestKey {
	std::string dir, name;
	std::vector<uint8_t> der;
	std::vector<uint8_t> sign(const std::vector<uint8_t> &content, const char *digest = "sha256",
				  bool in_content_info = false) const
	{
		// Fixed names in the key's directory, overwritten on each call. The signature is read back
		// before the next call, so this works as long as calls do not overlap.
		const std::string in = dir + "/content", out = dir + "/sig";
		// The stream is a temporary, so it is flushed and closed at the end of this statement,
		// before openssl opens the file.
		std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char *>(content.data()),
							   static_cast<std::streamsize>(content.size()));
		// -binary keeps line ends as they are, and -noattr signs the content itself rather than a
		// set of attributes. The signature is detached by default, so the content is not in the
		// output.
		command_output("openssl smime -sign -binary -noattr -md " + std::string(digest) + " -in " + in +
			       " -signer " + dir + "/" + name + ".crt -inkey " + dir + "/" + name + ".key -outform DER -out " +
			       out);
		std::vector<uint8_t> p7 = read_file(out);
		if (in_content_info)
			return p7;
		// ContentInfo: SEQUENCE { OID signedData, [0] { SignedData } }.
		size_t at = der_contents(p7, 0);
		// `at` was at the OID; adding tag, length byte and contents steps over it. This relies on
		// the OID having a short length.
		at += 2 + p7.at(at + 1);
		// The contents of the [0] wrapper are the SignedData, which runs to the end of the file.
		return std::vector<uint8_t>(p7.begin() + static_cast<std::ptrdiff_t>(der_contents(p7, at)), p7.end());
	}
};

TestKey make_key(const std::string &dir, const std::string &name)
{
	// Leaves three files named after the key: .key and .crt, which sign() hands to openssl, and
	// .cer, the DER form that goes into the signature lists.
	command_output("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir + "/" + name + ".key -out " + dir +
		       "/" + name + ".crt -days 30 -subj /CN=" + name + " 2>/dev/null && openssl x509 -in " + dir + "/" +
		       name + ".crt -outform DER -out " + dir + "/" + name + ".cer");
	// If openssl failed, `der` is empty.
	return {dir, name, read_file(dir + "/" + name + ".cer")};
}

// What the firmware hashes for an authenticated write.
std::vector<uint8_t> signed_content(std::u16string_view name, const Guid &guid, uint32_t attributes,
				    const std::array<uint8_t, 16> &time, const std::vector<uint8_t> &data)
{
	std::vector<uint8_t> c;
	// The name goes in without its terminator, each character low byte first. A terminator would
	// change the hash and no signature would verify.
	for (char16_t ch : name) {
		c.push_back(static_cast<uint8_t>(ch));
		c.push_back(static_cast<uint8_t>(ch >> 8));
	}
	c.insert(c.end(), guid.begin(), guid.end());
	for (int i = 0; i < 4; ++i)
		c.push_back(static_cast<uint8_t>(attributes >> (8 * i)));
	c.insert(c.end(), time.begin(), time.end());
	c.insert(c.end(), data.begin(), data.end());
	return c;
}

// An EFI time in January 2025 (0x07e9) with the other fields zero, so stamps can be ordered by day
// alone.
std::array<uint8_t, 16> day(uint8_t d) { return {0xe9, 0x07, 1, d}; }

} // namespace

// Builds a store with its own PK, KEK and db, then judges writes signed with three keys. PK
// vouches for KEK and KEK for db. The check changes nothing in the store, so the cases do not
// depend on each other.
TEST(VarstoreAuth, WritesAreCheckedAgainstTheStoresOwnKeys)
{
	char dir[] = "/tmp/varstore-auth-XXXXXX";
	ASSERT_TRUE(mkdtemp(dir));
	const TestKey pk = make_key(dir, "pk"), kek = make_key(dir, "kek"), other = make_key(dir, "other");
	ASSERT_GT(pk.der.size(), 100u);
	ASSERT_GT(kek.der.size(), 100u);
	const Guid global = varstore::GLOBAL_VARIABLE_GUID;
	const auto db_data = esl(SHA256_TYPE, {entry(OWNER_A, std::vector<uint8_t>(32, 0x44))});
	// Large enough for the three certificates and db; the small stores used elsewhere would be
	// full.
	auto store = open(empty_store(0x8000));
	ASSERT_TRUE(store);
	std::string detail;

	// Without a PK the firmware takes any write.
	EXPECT_EQ(varstore::check_authenticated_write(*store, u"db", SECURITY_DB_GUID, 0x27, day(1), {}, db_data, &detail),
		  varstore::AuthResult::setup_mode);
	std::string why;
	// PK and KEK are stamped day 1 and db day 5, so a db write must be later than day 5 while a
	// KEK write of day 2 is late enough.
	const auto day1 = day(1), day5 = day(5);
	ASSERT_TRUE(store->set(u"PK", global, 0x27, esl(X509_TYPE, {entry(OWNER_A, pk.der)}), &why, &day1)) << why;
	// Two lists of one certificate each: `kek` sits in the second, so the search for a signer must
	// go beyond the first list.
	ASSERT_TRUE(store->set(u"KEK", global, 0x27, joined({esl(X509_TYPE, {entry(OWNER_A, other.der)}), esl(X509_TYPE, {entry(OWNER_A, kek.der)})}),
			       &why, &day1))
		<< why;
	ASSERT_TRUE(store->set(u"db", SECURITY_DB_GUID, 0x27, db_data, &why, &day5)) << why;

	const auto new_db = esl(SHA256_TYPE, {entry(OWNER_B, std::vector<uint8_t>(32, 0x55))});
	auto signed_by = [&](const TestKey &key, std::u16string_view name, const Guid &guid, uint32_t attrs,
			     std::array<uint8_t, 16> time, const std::vector<uint8_t> &data) {
		return key.sign(signed_content(name, guid, attrs, time, data));
	};
	// The valid signature several cases reuse. They change the data, attributes or name it was
	// made for, one at a time, to show that each of these is covered by it.
	auto kek_db = signed_by(kek, u"db", SECURITY_DB_GUID, 0x27, day(6), new_db);
	auto tampered = kek_db;
	tampered[tampered.size() - 5] ^= 1; // in the signature value, which comes last
	auto late_ns = day(6);
	// Byte 8 is where the nanosecond field begins. The case signs this very time, so the signature
	// is good and the refusal comes from the field.
	late_ns[8] = 1;
	// Attributes 0x67 are 0x27 with the append bit 0x40. Such a write is accepted with the stamp
	// of day 2 although db is at day 5, but the replacing write stamped day 5 is refused: equal is
	// not later.
	struct Case {
		const char *what;
		std::u16string name;
		Guid guid;
		uint32_t attrs;
		std::array<uint8_t, 16> time;
		std::vector<uint8_t> signature, data;
		varstore::AuthResult want;
		// Part of the expected message. For a verified write it names the variable whose
		// certificate matched, for a refusal the reason, so a case cannot pass on the wrong
		// ground.
		const char *detail;
	} cases[] = {
		{"db by a KEK certificate", u"db", SECURITY_DB_GUID, 0x27, day(6), kek_db, new_db,
		 varstore::AuthResult::verified, "KEK"},
		{"db by the second KEK certificate's key only", u"db", SECURITY_DB_GUID, 0x27, day(6),
		 signed_by(other, u"db", SECURITY_DB_GUID, 0x27, day(6), new_db), new_db, varstore::AuthResult::verified,
		 "KEK"},
		{"db by PK, which is not in KEK", u"db", SECURITY_DB_GUID, 0x27, day(6),
		 signed_by(pk, u"db", SECURITY_DB_GUID, 0x27, day(6), new_db), new_db, varstore::AuthResult::refused,
		 "does not verify against the store's KEK"},
		{"other data", u"db", SECURITY_DB_GUID, 0x27, day(6), kek_db, db_data, varstore::AuthResult::refused,
		 "does not verify"},
		{"other attributes", u"db", SECURITY_DB_GUID, 0x67, day(6), kek_db, new_db, varstore::AuthResult::refused,
		 "does not verify"},
		{"another name", u"dbx", SECURITY_DB_GUID, 0x27, day(6), kek_db, new_db, varstore::AuthResult::refused,
		 "does not verify"},
		{"a damaged signature", u"db", SECURITY_DB_GUID, 0x27, day(6), tampered, new_db,
		 varstore::AuthResult::refused, "does not verify"},
		{"not PKCS#7 at all", u"db", SECURITY_DB_GUID, 0x27, day(6), {0x30, 0x00}, new_db,
		 varstore::AuthResult::refused, "not a DER PKCS#7"},
		{"the SignedData inside its ContentInfo", u"db", SECURITY_DB_GUID, 0x27, day(6),
		 kek.sign(signed_content(u"db", SECURITY_DB_GUID, 0x27, day(6), new_db), "sha256", true), new_db,
		 varstore::AuthResult::refused, "is a PKCS#7 ContentInfo"},
		{"signed with SHA-384", u"db", SECURITY_DB_GUID, 0x27, day(6),
		 kek.sign(signed_content(u"db", SECURITY_DB_GUID, 0x27, day(6), new_db), "sha384"), new_db,
		 varstore::AuthResult::refused, "not SHA-256"},
		{"a time stamp not later than db's", u"db", SECURITY_DB_GUID, 0x27, day(5),
		 signed_by(kek, u"db", SECURITY_DB_GUID, 0x27, day(5), new_db), new_db, varstore::AuthResult::refused,
		 "not later"},
		{"an append, held to no time stamp", u"db", SECURITY_DB_GUID, 0x67, day(2),
		 signed_by(kek, u"db", SECURITY_DB_GUID, 0x67, day(2), new_db), new_db, varstore::AuthResult::verified,
		 "KEK"},
		{"a nanosecond field set", u"db", SECURITY_DB_GUID, 0x27, late_ns,
		 signed_by(kek, u"db", SECURITY_DB_GUID, 0x27, late_ns, new_db), new_db, varstore::AuthResult::refused,
		 "nanosecond"},
		{"KEK by PK", u"KEK", global, 0x27, day(2), signed_by(pk, u"KEK", global, 0x27, day(2), new_db), new_db,
		 varstore::AuthResult::verified, "PK"},
		{"KEK by a KEK key", u"KEK", global, 0x27, day(2), signed_by(kek, u"KEK", global, 0x27, day(2), new_db),
		 new_db, varstore::AuthResult::refused, "does not verify against the store's PK"},
		{"a variable of another GUID", u"db", global, 0x27, day(6), kek_db, new_db,
		 varstore::AuthResult::not_a_key_variable, "only writes to"},
	};
	for (const auto &c : cases) {
		// Emptied so that a message from the case before cannot satisfy the check below.
		detail.clear();
		EXPECT_EQ(varstore::check_authenticated_write(*store, c.name, c.guid, c.attrs, c.time, c.signature, c.data,
							      &detail),
			  c.want)
			<< c.what << ": " << detail;
		EXPECT_NE(detail.find(c.detail), std::string::npos) << c.what << ": " << detail;
	}
	command_output(std::string("rm -rf ") + dir);
}
