// SPDX-License-Identifier: BSD-2-Clause
// The Authenticode digest (generate_hash) and the SHA contexts beneath it. The digests
// are checked against osslsigncode's own calculation on images signed by osslsigncode
// and sbsign, and, for layouts no signing tool makes, against OpenSSL's digest of the
// byte ranges the fixture defines.

#include "tests/unit/fixture.h"
#include "tests/unit/pe_builder.h"

#include "crypto/sha.h"
#include "lib/errlog.h"
#include "pe/pe.h"

#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

using namespace pe_builder;

namespace {

// Result of one digest_of() run. The status is that of the first step that failed, and both
// strings stay empty unless the whole run succeeded, so a test should check the status before it
// compares digests.
struct Digests {
	// Starts as an error value, so a Digests nobody filled in cannot pass for a successful run.
	EFI_STATUS status = EFI_NOT_READY;
	std::string sha256, sha1;
};

// Takes the path of a real caller: read_header() fills the context from the file, then
// generate_hash() digests the same buffer with that context. The context starts zeroed, and a
// header that does not parse ends the run before any hashing.
Digests digest_of(std::vector<uint8_t> &file, image_context *context = nullptr)
{
	image_context local{};
	image_context *ctx = context ? context : &local;
	Digests d;
	auto *data = reinterpret_cast<char *>(file.data());
	auto size = static_cast<UINT32>(file.size());
	d.status = read_header(data, size, ctx);
	if (EFI_ERROR(d.status))
		return d;
	UINT8 sha256[32], sha1[20];
	d.status = generate_hash(data, size, ctx, sha256, sha1);
	// The two arrays are uninitialised before the call, so they are turned into text only once
	// generate_hash() has reported success.
	if (!EFI_ERROR(d.status)) {
		d.sha256 = hex(sha256, 32);
		d.sha1 = hex(sha1, 20);
	}
	return d;
}

// OpenSSL's digest of the given [offset, offset + length) ranges of `file`, in order.
std::string evp_digest(const EVP_MD *md, const std::vector<uint8_t> &file,
		       const std::vector<std::pair<size_t, size_t>> &ranges)
{
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	EVP_DigestInit_ex(ctx, md, nullptr);
	// One context takes the ranges one after another, so the result is the digest of their
	// concatenation. The order of the list matters, and a range that overlaps an earlier one is
	// hashed again; the test with two sections at one offset relies on both.
	for (auto [offset, length] : ranges) {
		EXPECT_LE(offset + length, file.size());
		EVP_DigestUpdate(ctx, file.data() + offset, length);
	}
	uint8_t out[EVP_MAX_MD_SIZE];
	unsigned int n = 0;
	EVP_DigestFinal_ex(ctx, out, &n);
	EVP_MD_CTX_free(ctx);
	return hex(out, n);
}

// The header ranges of a builder image: all headers less CheckSum and directory 4.
std::vector<std::pair<size_t, size_t>> header_ranges(const Layout &l)
{
	// CheckSum lies 64 bytes into the optional header and is 4 bytes long, which is why the second
	// range starts at checksum + 4.
	size_t checksum = l.optional_header + 64;
	// In a PE32+ optional header the data directories start at offset 112. Entries are 8 bytes
	// each, so entry 4, the security directory, is at 112 + 4 * 8 = 144.
	size_t secdir = l.optional_header + 112 + 32;
	// Counted from the optional header, the second range covers 68 up to 144, which is 76 bytes,
	// and the third runs from 152 to the end of the headers. This needs an image with at least
	// five directories; the test for fewer builds its own ranges.
	return {{0, checksum}, {checksum + 4, secdir - checksum - 4}, {secdir + 8, l.size_of_headers - secdir - 8}};
}

class HashTest : public FirmwareTest {
protected:
	// Reports went to the error log, which is pool memory of its own.
	void expect_released()
	{
		// This drops the logged messages, so a test that inspects errlog_st has to do it before
		// calling here.
		ClearErrors();
		expect_no_leaks();
	}
};

// Turns a description into a name GoogleTest accepts, which means letters, digits and underscores:
// "two sections" becomes "two_sections". The result also names a directory, so two descriptions
// that differ only in punctuation would collide.
std::string test_name(const char *text)
{
	std::string n;
	// The cast is needed because isalnum() is undefined for negative values, which a plain char
	// can hold.
	for (const char *c = text; *c; c++)
		n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
	return n;
}

// ---- Against osslsigncode ---------------------------------------------------------------

struct Variant {
	// The description feeds test_name(), and the builder is a plain function pointer, so the
	// lambdas in the table cannot capture anything.
	const char *name;
	Image (*make)();
};

// Both parameterised suites below run over this table. An entry with trailing bytes is also shown
// to pesign, so its sections must stand in file order.
const Variant variants[] = {
	{"two sections", [] { return simple_image(); }},
	{"sections in reverse file order",
	 [] {
		 // Each section has 0x400 bytes. The second takes 0x200 to 0x600 and the first follows at
		 // 0x600, so the file has no gap and only the order differs from the table's.
		 Image img = simple_image(0x400);
		 img.sections[0].pointer_to_raw_data = 0x600;
		 img.sections[1].pointer_to_raw_data = 0x200;
		 return img;
	 }},
	{"bytes after the last section",
	 [] {
		 Image img = simple_image();
		 img.trailing = pattern(0x20, 99);
		 return img;
	 }},
	{"bytes after the last section, not a multiple of 8",
	 [] {
		 Image img = simple_image();
		 // 0x23 is 35, which leaves 3 modulo 8. Signing therefore pads the file before the table,
		 // and the tail test skips its osslsigncode comparison for this entry.
		 img.trailing = pattern(0x23, 98);
		 return img;
	 }},
	{"uninitialised section without file data",
	 [] {
		 Image img = simple_image();
		 // The section sits between two that do have data. Its raw offset of 0 would sort before
		 // theirs, and its raw size of 0 must add nothing to the digest.
		 Section bss{.name = ".bss", .virtual_size = 0x800, .size_of_raw_data = 0, .characteristics = 0xC0000080};
		 bss.pointer_to_raw_data = 0;
		 img.sections.insert(img.sections.begin() + 1, bss);
		 return img;
	 }},
	{"unaligned PE header and odd sizes",
	 [] {
		 // 0x3F0 is a multiple of 0x10 but not of 0x200, hence the smaller file alignment below.
		 // The odd e_lfanew puts the PE header and the fields behind it at unaligned addresses.
		 Image img = simple_image(0x3F0, 7);
		 img.e_lfanew = 0x8D;
		 img.file_alignment = 0x10;
		 return img;
	 }},
	{"many sections",
	 [] {
		 // The sizes grow from 0x200 to 12 * 0x200 = 0x1800 and each section gets its own pattern,
		 // so leaving out or swapping sections would show in the digest.
		 Image img;
		 for (uint32_t i = 0; i < 12; i++)
			 img.sections.push_back(
				 Section{.name = ".s" + std::to_string(i), .data = pattern(0x200 * (i + 1), i)});
		 return img;
	 }},
};

class MatchesOsslsigncode : public HashTest, public testing::WithParamInterface<Variant> {};

TEST_P(MatchesOsslsigncode, Sha256AndSha1)
{
	// The unsigned image is signed once per algorithm, and both sides then digest the same signed
	// file. Padding and directory changes made by the signing tool are thus part of the input for
	// both.
	std::string dir = fixture_dir() + "/" + test_name(GetParam().name);
	std::filesystem::create_directories(dir);
	write_file(dir + "/unsigned.efi", GetParam().make().build());
	for (const char *md : {"sha256", "sha1"}) {
		std::string signed_file = dir + "/" + md + ".efi";
		ASSERT_TRUE(osslsign(dir + "/unsigned.efi", signed_file, md)) << md;
		std::vector<std::string> expected = calculated_digests(signed_file);
		// One signature gives one digest; the check also keeps expected[0] below from reading an
		// empty vector.
		ASSERT_EQ(expected.size(), 1u) << md;
		std::vector<uint8_t> f = read_file(signed_file);
		Digests d = digest_of(f);
		ASSERT_EQ(d.status, EFI_SUCCESS) << fw::console_text();
		// generate_hash() produces both digests in each run, but the file carries a signature for
		// one algorithm, so only that digest has a counterpart to compare.
		EXPECT_EQ(std::string(md) == "sha256" ? d.sha256 : d.sha1, expected[0]) << md;
	}
	expect_released();
}

INSTANTIATE_TEST_SUITE_P(Builder, MatchesOsslsigncode, testing::ValuesIn(variants),
			 [](const testing::TestParamInfo<Variant> &info) { return test_name(info.param.name); });

// pesign's digest of an unsigned file (it hashes the file as it is, signing nothing).
std::string pesign_digest(const std::string &file, const char *md)
{
	// Failures come back as text instead of a digest. The caller's comparison with hex digits then
	// fails and prints what pesign said.
	std::string text;
	if (run(std::string("pesign -h -d ") + md + " -i " + file, &text) != 0)
		return "pesign failed: " + text;
	size_t at = text.find("hash: ");
	if (at == std::string::npos)
		return "no hash in: " + text;
	// The 6 skips the length of "hash: ". The digest ends at the first character that is not a
	// lower-case hex digit, such as a line break, or at the end of the text.
	std::string digest = text.substr(at + 6);
	return digest.substr(0, digest.find_first_not_of("0123456789abcdef"));
}

// The digests with the trailing bytes are those the signing tools compute for the
// unsigned file: pesign's, and osslsigncode's for a copy it signs (signing appends a
// certificate table, which turns the trailing bytes into bytes before the table);
// without trailing bytes there is no second pair. (pesign takes sections in table
// order, so it is asked only about the images with trailing bytes, whose sections are
// in file order.)
class TailDigestMatchesSigningTools : public HashTest, public testing::WithParamInterface<Variant> {};

TEST_P(TailDigestMatchesSigningTools, Sha256AndSha1)
{
	// The prefix keeps these files apart from those of MatchesOsslsigncode, which derives its
	// directories from the same descriptions.
	std::string dir = fixture_dir() + "/tail-" + test_name(GetParam().name);
	std::filesystem::create_directories(dir);
	Image img = GetParam().make();
	std::vector<uint8_t> f = img.build();
	write_file(dir + "/unsigned.efi", f);

	image_context ctx{};
	auto *data = reinterpret_cast<char *>(f.data());
	auto size = static_cast<UINT32>(f.size());
	ASSERT_EQ(read_header(data, size, &ctx), EFI_SUCCESS);
	UINT8 sha256[32], sha1[20];
	tail_digests tail;
	// Filling the structure with non-zero bytes makes sure that generate_hash() itself clears the
	// present flag; with a zeroed structure, a flag left untouched would look like a correct
	// answer.
	std::memset(&tail, 0xA5, sizeof tail);
	ASSERT_EQ(generate_hash(data, size, &ctx, sha256, sha1, &tail), EFI_SUCCESS) << fw::console_text();
	// digest_of() calls generate_hash() without the tail argument. Asking for the tail digests
	// must not change the two main ones.
	Digests plain = digest_of(f);
	EXPECT_EQ(hex(sha256, 32), plain.sha256);
	EXPECT_EQ(hex(sha1, 20), plain.sha1);

	if (img.trailing.empty()) {
		EXPECT_FALSE(tail.present);
		return;
	}
	ASSERT_TRUE(tail.present);
	// The main digest leaves the trailing bytes out, so with bytes present an equal value would
	// mean that the tail was not hashed.
	EXPECT_NE(hex(tail.sha256hash, 32), plain.sha256);
	EXPECT_EQ(hex(tail.sha256hash, 32), pesign_digest(dir + "/unsigned.efi", "sha256"));
	EXPECT_EQ(hex(tail.sha1hash, 20), pesign_digest(dir + "/unsigned.efi", "sha1"));
	// osslsigncode pads the file to 8 bytes before its table, so its digest is that of
	// the unsigned file only when the file length is a multiple of 8.
	if (f.size() % 8 == 0) {
		ASSERT_TRUE(osslsign(dir + "/unsigned.efi", dir + "/signed.efi", "sha256"));
		// In the signed copy the trailing bytes lie between the last section and the certificate
		// table, where they belong to the ordinary digest. That digest must equal the tail digest
		// of the unsigned file.
		EXPECT_EQ(calculated_digests(dir + "/signed.efi"), std::vector<std::string>{hex(tail.sha256hash, 32)});
	}
	expect_released();
}

INSTANTIATE_TEST_SUITE_P(Builder, TailDigestMatchesSigningTools, testing::ValuesIn(variants),
			 [](const testing::TestParamInfo<Variant> &info) { return test_name(info.param.name); });

TEST_F(HashTest, SignedImageHasNoTailDigest)
{
	Layout l;
	Image img = simple_image();
	// The image has bytes after its sections, so a tail digest is refused because of the
	// certificate table and not for lack of trailing bytes.
	img.trailing = pattern(0x20, 5);
	// The table has 8 header bytes before its contents, so 0x500 - 8 bytes of pattern make a table
	// of 0x500.
	img.certificate_table = win_certificate(pattern(0x500 - 8, 43));
	std::vector<uint8_t> f = img.build(&l);
	image_context ctx{};
	auto *data = reinterpret_cast<char *>(f.data());
	ASSERT_EQ(read_header(data, static_cast<UINT32>(f.size()), &ctx), EFI_SUCCESS);
	UINT8 sha256[32], sha1[20];
	// The flag starts as TRUE, so the check below passes only if generate_hash() resets it.
	tail_digests tail{.present = TRUE, .sha256hash = {}, .sha1hash = {}};
	ASSERT_EQ(generate_hash(data, static_cast<UINT32>(f.size()), &ctx, sha256, sha1, &tail), EFI_SUCCESS);
	EXPECT_FALSE(tail.present);
	expect_released();
}

TEST_F(HashTest, TailDigestAllocationFailuresReleaseEverything)
{
	Image img = simple_image();
	img.trailing = pattern(0x40, 3);
	std::vector<uint8_t> f = img.build();
	image_context ctx{};
	ASSERT_EQ(read_header(f.data(), static_cast<UINT32>(f.size()), &ctx), EFI_SUCCESS);
	char *data = reinterpret_cast<char *>(f.data());
	UINT8 sha256[32], sha1[20];
	tail_digests tail{};
	// The first three allocations are generate_hash's own; then the two copies.
	for (uint64_t nth = 4; nth <= 5; nth++) {
		fw::clear_console_log();
		ClearErrors();
		// Armed right before the call, so that the count starts with the allocations of
		// generate_hash(). Earlier ones, such as those of read_header(), would shift it.
		fw::fail_allocation(nth);
		EXPECT_EQ(generate_hash(data, static_cast<UINT32>(f.size()), &ctx, sha256, sha1, &tail), EFI_OUT_OF_RESOURCES)
			<< nth;
		// After a failed run the caller must not find digests marked as present.
		EXPECT_FALSE(tail.present) << nth;
		EXPECT_EQ(fw::console_text(), "Unable to allocate memory for hash context\n") << nth;
		fw::stop_failing_allocations();
		// The fourth or fifth allocation fails while the first three are held, so this checks that
		// the error path gives those back too.
		expect_released();
	}
	// The same context is used again without another read_header(), which shows that the failed
	// runs left it usable.
	EXPECT_EQ(generate_hash(data, static_cast<UINT32>(f.size()), &ctx, sha256, sha1, &tail), EFI_SUCCESS);
	EXPECT_TRUE(tail.present);
	expect_released();
}

// VORN_BINARY_DIR is a string literal that the compiler joins with the file name. The image has to
// be built before the tests that sign it run.
const std::string built_image = VORN_BINARY_DIR "/vornx64.efi";

TEST_F(HashTest, BuiltImageSignedBySbsignMatchesOsslsigncode)
{
	std::string out = fixture_dir() + "/vorn-sbsign.efi";
	ASSERT_EQ(run("sbsign --key " + signing_key() + " --cert " + signing_cert() + " --output " + out + " " + built_image),
		  0);
	std::vector<std::string> expected = calculated_digests(out);
	ASSERT_EQ(expected.size(), 1u);
	std::vector<uint8_t> f = read_file(out);
	Digests d = digest_of(f);
	ASSERT_EQ(d.status, EFI_SUCCESS) << fw::console_text();
	EXPECT_EQ(d.sha256, expected[0]);
}

TEST_F(HashTest, BuiltImageSignedTwiceMatchesOsslsigncode)
{
	std::string once = fixture_dir() + "/vorn-once.efi", twice = fixture_dir() + "/vorn-twice.efi";
	// The first signature uses SHA-256 and the second is nested with SHA-1. Adding the second
	// alters the certificate table and the directory entry, both outside the digest, so one
	// generate_hash() run must match both signatures.
	ASSERT_TRUE(osslsign(built_image, once, "sha256"));
	ASSERT_TRUE(osslsign(once, twice, "sha1", true));
	std::vector<std::string> expected = calculated_digests(twice);
	// The order of the list counts below: the primary SHA-256 digest comes first and the nested
	// SHA-1 digest second.
	ASSERT_EQ(expected.size(), 2u) << "a primary and a nested signature";
	std::vector<uint8_t> f = read_file(twice);
	Digests d = digest_of(f);
	ASSERT_EQ(d.status, EFI_SUCCESS) << fw::console_text();
	EXPECT_EQ(d.sha256, expected[0]);
	EXPECT_EQ(d.sha1, expected[1]);
}

TEST_F(HashTest, SixteenMebibyteImageMatchesOsslsigncode)
{
	Image img;
	img.sections.push_back(Section{.name = ".text", .data = pattern(0x1000, 5), .characteristics = 0x60000020});
	// 16 << 20 is 16777216 bytes in one section, so a single hashed range is far longer than in
	// the other variants.
	img.sections.push_back(Section{.name = ".big", .data = pattern(16 << 20, 6)});
	std::string in = fixture_dir() + "/big.efi", out = fixture_dir() + "/big-signed.efi";
	write_file(in, img.build());
	ASSERT_TRUE(osslsign(in, out, "sha256"));
	std::vector<std::string> expected = calculated_digests(out);
	ASSERT_EQ(expected.size(), 1u);
	std::vector<uint8_t> f = read_file(out);
	// Makes sure the file read back is really larger than 16 MiB, so that the test cannot pass on
	// a truncated one.
	ASSERT_GT(f.size(), 16u << 20);
	Digests d = digest_of(f);
	ASSERT_EQ(d.status, EFI_SUCCESS) << fw::console_text();
	EXPECT_EQ(d.sha256, expected[0]);
	expect_released();
}

// ---- Layouts no signing tool makes --------------------------------------------------

TEST_F(HashTest, SectionsAtEqualOffsetsAreHashedInTableOrder)
{
	Image img = simple_image(0x400);
	// Both sections start at 0x200, so the bytes from 0x200 to 0x400 are hashed twice. Headers and
	// sections count as 0x200 + 0x200 + 0x400 = 0x800 bytes although the section data ends at
	// 0x600, which is what the extra bytes make room for.
	img.sections[0].pointer_to_raw_data = 0x200;
	img.sections[0].size_of_raw_data = 0x200;
	img.sections[1].pointer_to_raw_data = 0x200;
	img.sections[1].size_of_raw_data = 0x400;
	img.trailing = pattern(0x400, 3); // room for the sizes' sum
	Layout l;
	std::vector<uint8_t> f = img.build(&l);
	Digests d = digest_of(f);
	ASSERT_EQ(d.status, EFI_SUCCESS) << fw::console_text();

	auto ranges = header_ranges(l);
	// Hashing the longer section first would give another digest, so sections that compare equal
	// must keep their table order when they are sorted.
	ranges.push_back({0x200, 0x200});
	ranges.push_back({0x200, 0x400});
	EXPECT_EQ(d.sha256, evp_digest(EVP_sha256(), f, ranges));
	EXPECT_EQ(d.sha1, evp_digest(EVP_sha1(), f, ranges));
}

TEST_F(HashTest, SectionsAreHashedInFileOrder)
{
	Image img = simple_image(0x400);
	img.sections[0].pointer_to_raw_data = 0x600;
	img.sections[1].pointer_to_raw_data = 0x200;
	Layout l;
	std::vector<uint8_t> f = img.build(&l);
	Digests d = digest_of(f);
	ASSERT_EQ(d.status, EFI_SUCCESS);
	auto ranges = header_ranges(l);
	// The ranges follow the file offsets: the second table entry at 0x200 comes before the first
	// at 0x600.
	ranges.push_back({0x200, 0x400});
	ranges.push_back({0x600, 0x400});
	EXPECT_EQ(d.sha256, evp_digest(EVP_sha256(), f, ranges));
	// Sorting the headers in place would rewrite the section table inside the buffer, and this
	// comparison would then fail.
	EXPECT_EQ(f, img.build()) << "the file buffer is not modified";
}

// A certificate table of 0x500 bytes ending at the end of the file, 0x20 bytes after the
// last section.
Image image_with_table(std::vector<uint8_t> gap = pattern(0x20, 42))
{
	Image img = simple_image();
	img.trailing = std::move(gap);
	img.certificate_table = win_certificate(pattern(0x500 - 8, 43));
	return img;
}

TEST_F(HashTest, BytesBetweenSectionsAndCertificateTableAreHashed)
{
	Layout l;
	std::vector<uint8_t> f = image_with_table().build(&l);
	// Confirms that the table ends exactly at the end of the file, the condition under which the
	// bytes before it are hashed.
	ASSERT_EQ(l.certificate_table, f.size() - 0x500);
	Digests d = digest_of(f);
	ASSERT_EQ(d.status, EFI_SUCCESS) << fw::console_text();
	auto ranges = header_ranges(l);
	ranges.push_back({l.raw_offsets[0], 0x400});
	ranges.push_back({l.raw_offsets[1], 0x400});
	// The gap is hashed after the sections and stops where the certificate table begins.
	ranges.push_back({l.sections_end, 0x20});
	EXPECT_EQ(d.sha256, evp_digest(EVP_sha256(), f, ranges));
	EXPECT_EQ(d.sha1, evp_digest(EVP_sha1(), f, ranges));

	// Another pattern of the same length: the digest has to depend on the contents of the gap and
	// not just on its size.
	std::vector<uint8_t> other = image_with_table(pattern(0x20, 44)).build();
	EXPECT_NE(digest_of(other).sha256, d.sha256);
}

TEST_F(HashTest, CertificateTableEndingBeforeTheFileIsRefused)
{
	Layout l;
	Image img = image_with_table();
	// The first build serves to learn the offsets. The directory is then overridden and the image
	// built again.
	img.build(&l);
	uint32_t file_size = l.certificate_table + 0x500;
	// The directory starts 8 bytes early with its size unchanged, so the table it describes ends 8
	// bytes before the end of the file.
	img.security = DataDirectory{l.certificate_table - 8, 0x500};
	std::vector<uint8_t> f = img.build();
	errlog_set_quiet(true); // the two detail lines reach the console regardless
	Digests d = digest_of(f);
	EXPECT_EQ(d.status, EFI_INVALID_PARAMETER);
	// Headers and sections adjoin, so the bytes hashed so far equal the end of the last section:
	// 0x200 + 2 * 0x400 = 2560. The file has 2560 + 32 + 1280 = 3872 bytes, and the expected
	// hashsize is 3872 - 1280 - 2560 = 32.
	uint32_t sum = l.sections_end;
	EXPECT_EQ(
		fw::console_text(), "datasize: " + std::to_string(file_size) +
					    " SumOfBytesHashed: " + std::to_string(sum) + " SecDir->Size: 1280\n" +
					    "hashsize: " + std::to_string(file_size - 0x500 - sum) +
					    " SecDir->VirtualAddress: 0x00000" +
					    [&] {
						    char b[16];
						    // The literal before it already holds five zeros, so three digits
						    // complete the eight. This works while the address is below 0x1000;
						    // here it is 0xA20 - 8 = 0xA18.
						    snprintf(b, sizeof b, "%03X", l.certificate_table - 8);
						    return std::string(b);
					    }() +
					    "\n");
	// Has to hold before errs[1] is read. Log entries end in "\r\n", while the console text is
	// compared with "\n".
	ASSERT_EQ(errlog_st.nerrs, 2u);
	EXPECT_EQ(fw::utf8(reinterpret_cast<char16_t *>(errlog_st.errs[1])),
		  "Malformed binary after Attribute Certificate Table\r\n");
	expect_released();
}

TEST_F(HashTest, CertificateTableRunningPastTheFileIsRefused)
{
	Image img = simple_image();
	// The table is said to start at the end of the sections and to be 0x500 bytes long, but only
	// 0x100 bytes follow, so it runs 0x400 bytes past the file.
	img.trailing = pattern(0x100, 1);
	Layout l;
	img.build(&l);
	img.security = DataDirectory{l.sections_end, 0x500};
	std::vector<uint8_t> f = img.build();
	Digests d = digest_of(f);
	EXPECT_EQ(d.status, EFI_INVALID_PARAMETER);
	// Searches for the line instead of comparing the whole text, because the error log is not
	// quietened here and further lines may surround it.
	EXPECT_NE(fw::console_text().find("Malformed binary after Attribute Certificate Table\n"), std::string::npos);
	expect_released();
}

TEST_F(HashTest, WithoutCertificateTableTrailingBytesAreNotHashed)
{
	Image img = simple_image();
	std::vector<uint8_t> plain = img.build();
	// 0x123 extra bytes after the last section, with no certificate table to make them part of the
	// digest.
	img.trailing = pattern(0x123, 9);
	std::vector<uint8_t> longer = img.build();
	Digests a = digest_of(plain), b = digest_of(longer);
	ASSERT_EQ(a.status, EFI_SUCCESS);
	ASSERT_EQ(b.status, EFI_SUCCESS);
	EXPECT_EQ(a.sha256, b.sha256);
	EXPECT_EQ(a.sha1, b.sha1);
}

TEST_F(HashTest, OnlyExcludedBytesLeaveTheDigestUnchanged)
{
	Layout l;
	std::vector<uint8_t> base = image_with_table().build(&l);
	Digests original = digest_of(base);
	ASSERT_EQ(original.status, EFI_SUCCESS);

	// The last member says whether a change at that offset has to alter the digests.
	struct Change {
		const char *what;
		size_t offset;
		bool changes;
	};
	size_t secdir = l.optional_header + 112 + 32;
	// The entries probe both sides of each excluded range. CheckSum takes bytes 64 to 67 of the
	// optional header, so 67 must not matter and 68 must; the security directory takes 8 bytes, so
	// the bytes at secdir - 1 and secdir + 8 must matter.
	const Change changes[] = {
		{"CheckSum", l.optional_header + 64, false},
		{"CheckSum last byte", l.optional_header + 67, false},
		{"certificate table contents", l.certificate_table + 0x100, false},
		{"certificate table last byte", base.size() - 1, false},
		{"legacy header", 0x10, true},
		{"Win32VersionValue, before SizeOfImage", l.optional_header + 55, true},
		{"byte after CheckSum", l.optional_header + 68, true},
		{"byte before the security directory", secdir - 1, true},
		{"byte after the security directory", secdir + 8, true},
		{"last header byte", l.size_of_headers - 1, true},
		{"section data", l.raw_offsets[1] + 5, true},
		{"gap before the table", l.sections_end + 3, true},
	};
	for (const Change &c : changes) {
		// Each case starts from a new copy, so exactly one byte differs from the original.
		std::vector<uint8_t> f = base;
		// XOR with a non-zero value changes the byte whatever it was.
		f[c.offset] ^= 0x5A;
		Digests d = digest_of(f);
		// The altered files must still be accepted; a refusal would leave the digests empty and
		// make them look changed.
		ASSERT_EQ(d.status, EFI_SUCCESS) << c.what;
		EXPECT_EQ(d.sha256 != original.sha256, c.changes) << c.what;
		EXPECT_EQ(d.sha1 != original.sha1, c.changes) << c.what;
	}
}

TEST_F(HashTest, SecurityDirectoryEntryIsNotHashed)
{
	Layout l;
	std::vector<uint8_t> f = simple_image().build(&l);
	Digests original = digest_of(f);
	ASSERT_EQ(original.status, EFI_SUCCESS);
	// Without a table (Size 0) the entry's address may point anywhere inside the file.
	put32(f, l.optional_header + 112 + 32, 0x123);
	Digests moved = digest_of(f);
	ASSERT_EQ(moved.status, EFI_SUCCESS);
	// Only the 4 address bytes of the entry differ between the two runs.
	EXPECT_EQ(moved.sha256, original.sha256);
	EXPECT_EQ(moved.sha1, original.sha1);
}

// With four data directories or fewer the image has no security directory: the bytes
// where entry 4 would be belong to the section table (the first section's name with
// four, its flags with none), and the digest covers every header byte from CheckSum + 4
// to SizeOfHeaders, as the firmware's does. No signing tool makes or reads such an
// image (osslsigncode wants a certificate table entry, sbsign an optional header that
// holds one), so the ranges here are the fixture's own, digested by OpenSSL.
TEST_F(HashTest, WithFewerThanFiveDirectoriesEveryHeaderByteAfterCheckSumIsHashed)
{
	struct Case {
		uint32_t directories;
		std::string first_name;
	};
	// With four directories the section table starts at 112 + 4 * 8 = 144, just where entry 4
	// would be. Read as a directory, the second name would give address 0 with size 1 and the
	// third address 1 with size 0. The explicit length of 8 keeps the zero bytes in the strings.
	const Case cases[] = {
		{4, std::string(8, '\0')},
		{4, std::string("\0\0\0\0\1\0\0\0", 8)},
		{4, std::string("\1\0\0\0\0\0\0\0", 8)},
		// As a security directory these read VirtualAddress 0x7865742e: past the file.
		{4, ".text"},
		{3, ".text"},
		{0, ".text"},
	};
	std::set<std::string> seen;
	for (const Case &c : cases) {
		// The name is traced in hex because some of the names consist mostly of zero bytes.
		SCOPED_TRACE(testing::Message()
			     << c.directories << " directories, name "
			     << hex(reinterpret_cast<const uint8_t *>(c.first_name.data()), c.first_name.size()));
		Image img = simple_image();
		img.number_of_rva_and_sizes = c.directories;
		img.sections[0].name = c.first_name;
		Layout l;
		std::vector<uint8_t> f = img.build(&l);
		const size_t checksum = l.optional_header + 64;
		// If the section table began later, the image would have a real entry 4 and the case would
		// test nothing.
		ASSERT_LE(l.section_table, l.optional_header + 112 + 8 * 4)
			<< "the section table begins at or before entry 4";
		Digests d = digest_of(f);
		ASSERT_EQ(d.status, EFI_SUCCESS) << fw::console_text();
		// Unlike header_ranges(), the second range has no hole for the security directory and runs
		// on to the end of the headers.
		std::vector<std::pair<size_t, size_t>> ranges = {
			{0, checksum},
			{checksum + 4, l.size_of_headers - checksum - 4},
			{l.raw_offsets[0], 0x400},
			{l.raw_offsets[1], 0x400},
		};
		EXPECT_EQ(d.sha256, evp_digest(EVP_sha256(), f, ranges));
		EXPECT_EQ(d.sha1, evp_digest(EVP_sha1(), f, ranges));
		seen.insert(d.sha256);

		// CheckSum stays out; the image has no signature to find.
		put32(f, checksum, 0x12345678);
		// The four bytes just overwritten are the one header field still left out, so the digest
		// must stay as it was.
		EXPECT_EQ(digest_of(f).sha256, d.sha256);
	}
	// The six cases differ in the bytes of the section table or in its position, and a digest that
	// skipped those bytes could come out the same for two of them.
	EXPECT_EQ(seen.size(), std::size(cases)) << "images that differ in the section table hash apart";
}

// ---- Refusals ---------------------------------------------------------------------------

TEST_F(HashTest, FileWithoutLegacyHeaderOrTooShortIsRefused)
{
	Image img = simple_image();
	img.mz = false;
	std::vector<uint8_t> f = img.build();
	image_context ctx{};
	// read_header() accepts the file without its legacy signature, so the refusal that follows
	// comes from generate_hash().
	ASSERT_EQ(read_header(f.data(), static_cast<UINT32>(f.size()), &ctx), EFI_SUCCESS);
	UINT8 sha256[32], sha1[20];
	EXPECT_EQ(generate_hash(reinterpret_cast<char *>(f.data()), static_cast<UINT32>(f.size()), &ctx, sha256, sha1),
		  EFI_INVALID_PARAMETER);
	EXPECT_EQ(fw::console_text(), "Invalid signature\n");

	fw::clear_console_log();
	std::vector<uint8_t> small = simple_image().build();
	// The buffer holds a complete image and only the length passed in is short. 64 bytes is the
	// size of the legacy header alone, and a file of exactly that length is refused too.
	EXPECT_EQ(generate_hash(reinterpret_cast<char *>(small.data()), 64, &ctx, sha256, sha1), EFI_INVALID_PARAMETER);
	EXPECT_EQ(fw::console_text(), "Invalid signature\n");
	expect_released();
}

TEST_F(HashTest, HeadersLargerThanTheFileAreRefused)
{
	Image img = simple_image();
	std::vector<uint8_t> plain = img.build();
	uint32_t size = static_cast<uint32_t>(plain.size());

	// Far larger: the header length alone exceeds the file.
	img.size_of_headers = 2 * size;
	img.size_of_image = 4 * size;
	std::vector<uint8_t> f = img.build();
	f.resize(size);
	Layout l;
	img.build(&l);
	// What the headers would still hold after the security directory, which ends at 112 + 5 * 8 =
	// 152 in the optional header. This remainder is larger than the whole file.
	uint32_t rest = 2 * size - (l.optional_header + 112 + 40);
	EXPECT_EQ(digest_of(f).status, EFI_INVALID_PARAMETER);
	EXPECT_EQ(fw::console_text(), "Data Directory size " + std::to_string(rest) + " is invalid\n");

	// A little larger: the range test catches it.
	fw::clear_console_log();
	// The headers end just 16 bytes past the file, so the remainder after the security directory
	// is smaller than the file and passes the first test. The range still ends outside the buffer.
	img.size_of_headers = size + 0x10;
	f = img.build();
	f.resize(size);
	EXPECT_EQ(digest_of(f).status, EFI_INVALID_PARAMETER);
	EXPECT_NE(fw::console_text().find(" Invalid hash size 0x"), std::string::npos) << fw::console_text();
	// rfind() with position 0 can match only at the very start, so this checks a prefix. The tests
	// below use the same idiom.
	EXPECT_EQ(fw::console_text().rfind("vorn:", 0), 0u) << fw::console_text();
	expect_released();
}

TEST_F(HashTest, SectionsLargerThanTheFileAreRefused)
{
	struct Case {
		const char *what;
		void (*change)(Image &);
		const char *message;
	};
	// In the first case the sizes come to 0x200 + 0x400 + 0x401 = 0xA01, one byte more than the
	// file's 0xA00.
	const Case cases[] = {
		{"sizes add up past the file", [](Image &i) { i.sections[1].size_of_raw_data = 0x401; },
		 "Malformed section 1 size\n"},
		// The sorted position is reported: the second section in the table is first in file.
		{"data running past the file",
		 [](Image &i) {
			 // The sizes add up to 0x200 + 0x200 + 0x400 = 0x800 and fit, but the first section
			 // runs from 0x700 to 0xB00. Sorted by offset it comes second, hence the 1 in the
			 // message.
			 i.sections[0].pointer_to_raw_data = 0x700;
			 i.sections[1].pointer_to_raw_data = 0x200;
			 i.sections[1].size_of_raw_data = 0x200;
		 },
		 "Malformed section raw size 1\n"},
		{"data starting past the file",
		 [](Image &i) {
			 // The size is small enough for the sum to fit, 0x200 + 0x400 + 0x10 = 0x610, so it is
			 // the start offset that gets the section refused.
			 i.sections[1].pointer_to_raw_data = 0x10000;
			 i.sections[1].size_of_raw_data = 0x10;
			 i.sections[1].data.clear();
		 },
		 "Malformed section header\n"},
	};
	for (const Case &c : cases) {
		fw::clear_console_log();
		ClearErrors();
		Image img = simple_image(0x400);
		c.change(img);
		std::vector<uint8_t> f = img.build();
		f.resize(0xA00); // headers 0x200, two sections of 0x400
		EXPECT_EQ(digest_of(f).status, EFI_INVALID_PARAMETER) << c.what;
		EXPECT_EQ(fw::console_text(), c.message) << c.what;
	}
	expect_released();
}

TEST_F(HashTest, RefusedSectionHeaderReportsBothMessages)
{
	Image img = simple_image();
	img.sections[1].virtual_address = 0x100; // inside the headers
	std::vector<uint8_t> f = img.build();
	// The status differs from the EFI_INVALID_PARAMETER of the refusals above, so a caller can
	// tell this case apart.
	EXPECT_EQ(digest_of(f).status, EFI_UNSUPPORTED);
	EXPECT_EQ(fw::console_text(), "Section 1 is inside image headers\nMalformed section header\n");
	expect_released();
}

// ---- The context ------------------------------------------------------------------------

TEST_F(HashTest, MissingSectionTableIsTakenFromTheFileHeader)
{
	std::vector<uint8_t> f = simple_image().build();
	Digests normal = digest_of(f);
	ASSERT_EQ(normal.status, EFI_SUCCESS);

	image_context ctx{};
	ASSERT_EQ(read_header(f.data(), static_cast<UINT32>(f.size()), &ctx), EFI_SUCCESS);
	void *table = ctx.SectionHeaders;
	// A context without a section table makes generate_hash() locate the table through the file
	// header and store it in the context, as the checks after the call show.
	ctx.SectionHeaders = nullptr;
	UINT8 sha256[32], sha1[20];
	ASSERT_EQ(generate_hash(reinterpret_cast<char *>(f.data()), static_cast<UINT32>(f.size()), &ctx, sha256, sha1),
		  EFI_SUCCESS);
	EXPECT_EQ(hex(sha256, 32), normal.sha256);
	EXPECT_EQ(ctx.SectionHeaders, table);
	EXPECT_EQ(ctx.NumberOfSections, 2);

	// A count of zero has the same effect even though the table pointer is set by now.
	ctx.NumberOfSections = 0;
	ASSERT_EQ(generate_hash(reinterpret_cast<char *>(f.data()), static_cast<UINT32>(f.size()), &ctx, sha256, sha1),
		  EFI_SUCCESS);
	EXPECT_EQ(hex(sha1, 20), normal.sha1);
	EXPECT_EQ(ctx.NumberOfSections, 2);
}

TEST_F(HashTest, SectionTableOutsideTheFileIsReported)
{
	Layout l;
	std::vector<uint8_t> f = simple_image().build(&l);
	image_context ctx{};
	ASSERT_EQ(read_header(f.data(), static_cast<UINT32>(f.size()), &ctx), EFI_SUCCESS);
	// A zero count makes generate_hash() go back to the file header, whose fields the test then
	// falsifies. With the count from read_header() the changes would go unnoticed.
	ctx.NumberOfSections = 0;
	UINT8 sha256[32], sha1[20];
	char *data = reinterpret_cast<char *>(f.data());
	auto size = static_cast<UINT32>(f.size());

	// Forty thousand sections: the last header lies far past the file.
	put16(f, l.pe_offset + 6, 40000);
	EXPECT_EQ(generate_hash(data, size, &ctx, sha256, sha1), EFI_INVALID_PARAMETER);
	char expected[200];
	// The message names the last header, index 40000 - 1. Section headers are 40 bytes each, so it
	// would start 40 * 39999 = 1599960 bytes after the table, and the address is shown as an
	// offset into the file.
	snprintf(expected, sizeof expected,
		 "Malformed file header.\nImage address for Section Header 39999 is 0x%016llX\n"
		 "File size is 0x%016llX\n",
		 static_cast<unsigned long long>(l.section_table) + 40ull * 39999, static_cast<unsigned long long>(size));
	EXPECT_EQ(fw::console_text(), expected);

	// The last header starting inside the file but ending past it.
	fw::clear_console_log();
	// This many whole headers fit behind the start of the table. One more gives the last header
	// the index fit, and it starts inside the file as long as the division leaves a remainder.
	uint16_t fit = static_cast<uint16_t>((size - l.section_table) / 40);
	put16(f, l.pe_offset + 6, fit + 1);
	EXPECT_EQ(generate_hash(data, size, &ctx, sha256, sha1), EFI_INVALID_PARAMETER);
	EXPECT_EQ(fw::console_text().rfind(
			  "Malformed file header.\nImage address for Section Header " + std::to_string(fit) + " is ", 0),
		  0u)
		<< fw::console_text();

	// The table itself past the end.
	fw::clear_console_log();
	// Offset 20 from the PE signature holds the size of the optional header, and the section table
	// starts at pe_offset + 24 plus that size. 0xFFF0 moves it far beyond the file.
	put16(f, l.pe_offset + 20, 0xFFF0);
	// Clearing the pointer makes generate_hash() work out the table's position again from the
	// falsified size. The message then names header 0, although the count in the file is still fit
	// + 1.
	ctx.SectionHeaders = nullptr;
	EXPECT_EQ(generate_hash(data, size, &ctx, sha256, sha1), EFI_INVALID_PARAMETER);
	snprintf(expected, sizeof expected,
		 "Malformed file header.\nImage address for Section Header 0 is 0x%016llX\n"
		 "File size is 0x%016llX\n",
		 static_cast<unsigned long long>(l.pe_offset) + 24 + 0xFFF0, static_cast<unsigned long long>(size));
	EXPECT_EQ(fw::console_text(), expected);
	expect_released();
}

TEST_F(HashTest, ImageWithoutSectionsIsHashed)
{
	Image img;
	// With no sections, these bytes follow the headers directly. They are hashed because a
	// certificate table comes after them.
	img.trailing = pattern(0x30, 4);
	img.certificate_table = win_certificate(pattern(0x100, 5));
	Layout l;
	std::vector<uint8_t> f = img.build(&l);
	Digests d = digest_of(f);
	ASSERT_EQ(d.status, EFI_SUCCESS) << fw::console_text();
	auto ranges = header_ranges(l);
	// Hashing resumes at the end of the headers and stops after 0x30 bytes, where the table
	// starts.
	ranges.push_back({l.size_of_headers, 0x30});
	EXPECT_EQ(d.sha256, evp_digest(EVP_sha256(), f, ranges));
	expect_released();
}

// ---- Resources and output --------------------------------------------------------------

TEST_F(HashTest, AllocationFailuresAreReportedAndReleaseEverything)
{
	std::vector<uint8_t> f = simple_image().build();
	image_context ctx{};
	ASSERT_EQ(read_header(f.data(), static_cast<UINT32>(f.size()), &ctx), EFI_SUCCESS);
	char *data = reinterpret_cast<char *>(f.data());
	UINT8 sha256[32], sha1[20];
	// Indexed by nth - 1: the first two allocations are for the hash contexts and the third is for
	// the section headers. A new allocation in generate_hash() would shift this list and the
	// numbers in the tail digest test.
	const char *messages[] = {"Unable to allocate memory for hash context\n",
				  "Unable to allocate memory for hash context\n", "Unable to allocate section header\n"};
	for (uint64_t nth = 1; nth <= 3; nth++) {
		fw::clear_console_log();
		ClearErrors();
		// Armed after the clean-up and directly before the call, so nth counts the allocations of
		// generate_hash() alone.
		fw::fail_allocation(nth);
		EXPECT_EQ(generate_hash(data, static_cast<UINT32>(f.size()), &ctx, sha256, sha1), EFI_OUT_OF_RESOURCES)
			<< nth;
		EXPECT_EQ(fw::console_text(), messages[nth - 1]) << nth;
		fw::stop_failing_allocations();
		// On the later rounds, one or two allocations had succeeded before the failure, and they
		// must have been released as well.
		expect_released();
	}
	EXPECT_EQ(generate_hash(data, static_cast<UINT32>(f.size()), &ctx, sha256, sha1), EFI_SUCCESS);
	expect_released();
}

TEST_F(HashTest, VerboseModeShowsBothDigests)
{
	// Set in the test body because SetUp() has already put the globals back; the next test's
	// SetUp() does so again.
	errlog_st.verbose = 1;
	std::vector<uint8_t> f = simple_image().build();
	Digests d = digest_of(f);
	ASSERT_EQ(d.status, EFI_SUCCESS);
	std::string text = fw::console_text();
	size_t sha1_line = text.find("generate_hash() sha1 authenticode hash:\n");
	size_t sha256_line = text.find("generate_hash() sha256 authenticode hash:\n");
	ASSERT_NE(sha1_line, std::string::npos) << text;
	ASSERT_NE(sha256_line, std::string::npos) << text;
	// The order is fixed: the SHA-1 dump comes before the SHA-256 dump.
	EXPECT_LT(sha1_line, sha256_line);
	EXPECT_EQ(text.rfind("pe/hash.cpp:", 0), 0u) << text;
	// The dumps show the bytes as hex pairs.
	std::string first = d.sha1.substr(0, 2) + " " + d.sha1.substr(2, 2);
	EXPECT_NE(text.find(first, sha1_line), std::string::npos) << text;
}

// ---- The SHA contexts ------------------------------------------------------------------

TEST(Sha, ContextSizesAreThoseCallersAllocate)
{
	// The tests below declare context buffers of exactly these sizes, so a change here means
	// changing those arrays as well.
	EXPECT_EQ(Sha1GetContextSize(), 96u);
	EXPECT_EQ(Sha256GetContextSize(), 112u);
}

TEST(Sha, MissingArgumentsAreRefused)
{
	// The contexts are raw bytes supplied by the caller, and alignas gives them the alignment a
	// byte array alone would not have.
	alignas(8) uint8_t c1[96], c256[112];
	UINT8 out[32];
	EXPECT_FALSE(Sha1Init(nullptr));
	EXPECT_FALSE(Sha256Init(nullptr));
	ASSERT_TRUE(Sha1Init(c1));
	ASSERT_TRUE(Sha256Init(c256));
	EXPECT_FALSE(Sha1Update(nullptr, "a", 1));
	EXPECT_FALSE(Sha256Update(nullptr, "a", 1));
	EXPECT_FALSE(Sha1Update(c1, nullptr, 1));
	EXPECT_FALSE(Sha256Update(c256, nullptr, 1));
	// A null pointer is refused together with a length but accepted when the length is 0.
	EXPECT_TRUE(Sha1Update(c1, nullptr, 0));
	EXPECT_TRUE(Sha256Update(c256, nullptr, 0));
	EXPECT_FALSE(Sha1Final(nullptr, out));
	EXPECT_FALSE(Sha256Final(nullptr, out));
	// A refused call must leave the context as it was: both contexts are finished properly below
	// and must still give the right digest.
	EXPECT_FALSE(Sha1Final(c1, nullptr));
	EXPECT_FALSE(Sha256Final(c256, nullptr));
	// The accepted empty update changed nothing: these are the digests of "".
	ASSERT_TRUE(Sha1Final(c1, out));
	EXPECT_EQ(hex(out, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
	ASSERT_TRUE(Sha256Final(c256, out));
	EXPECT_EQ(hex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha, PiecewiseUpdatesMatchOpenSslOverTheWhole)
{
	std::vector<uint8_t> data = pattern(100000, 77);
	alignas(8) uint8_t c1[96], c256[112];
	ASSERT_TRUE(Sha1Init(c1));
	ASSERT_TRUE(Sha256Init(c256));
	size_t pos = 0;
	// The pieces work around the 64-byte block of both algorithms: 1 + 63 fills a block exactly,
	// 64 passes a whole one, and 65 leaves one byte waiting, so the later pieces start in the
	// middle of a block.
	for (size_t piece : {1, 63, 64, 65, 1000, 4096, 30000}) {
		ASSERT_TRUE(Sha1Update(c1, data.data() + pos, piece));
		ASSERT_TRUE(Sha256Update(c256, data.data() + pos, piece));
		pos += piece;
	}
	// The pieces add up to 35289 bytes, so this last update takes the remaining 64711.
	ASSERT_TRUE(Sha1Update(c1, data.data() + pos, data.size() - pos));
	ASSERT_TRUE(Sha256Update(c256, data.data() + pos, data.size() - pos));
	UINT8 d1[20], d256[32];
	ASSERT_TRUE(Sha1Final(c1, d1));
	ASSERT_TRUE(Sha256Final(c256, d256));
	// evp_digest() gets the data as a single range, so the splitting above must have no influence
	// on the result.
	EXPECT_EQ(hex(d1, 20), evp_digest(EVP_sha1(), data, {{0, data.size()}}));
	EXPECT_EQ(hex(d256, 32), evp_digest(EVP_sha256(), data, {{0, data.size()}}));
}

} // namespace
