// SPDX-License-Identifier: BSD-2-Clause
// PE32+ header validation (read_header), ImageAddress and the section check.

#include "tests/unit/fixture.h"
#include "tests/unit/support.h"
#include "tests/unit/pe_builder.h"

#include "lib/errlog.h"
#include "pe/pe.h"
#include "vorn/image.h"
#include "mok/mok.h"

#include <cstring>
#include <functional>

using namespace pe_builder;

namespace {

// The tests feed PE32+ images, built in memory and then changed in one respect, to read_header,
// get_section_vma and load_section_header, and compare the status, the console text and the error
// log with what is expected. Tables of cases drive the parameterised tests, while accepted images
// and single rules have tests of their own. A test builds or patches the file bytes, has them read
// into an image_context, and may pass that context on to the section functions. The context holds
// pointers into the file buffer, so the vector must stay alive and unresized while the context is
// in use. Any policy must be in mok_st before the header is read.
class PeTest : public FirmwareTest {
protected:
	// Reports went to the error log, which is pool memory of its own.
	void expect_released()
	{
		// Has to come first, since entries still in the log would count as leaks in the check that
		// follows.
		ClearErrors();
		expect_no_leaks();
	}

	// Under the rules the policy derives from mok_policy, as every image is read.
	EFI_STATUS read(std::vector<uint8_t> &file, image_context *ctx = nullptr)
	{
		// Used when the caller passes no context and wants only the status and the reports.
		image_context local{};
		return read_header(file.data(), static_cast<UINT32>(file.size()), ctx ? ctx : &local, image_rules());
	}
};

// A case's name as a test name: every character but letters and digits becomes '_'.
std::string case_name(const char *text)
{
	// GoogleTest takes only letters, digits and underscores here and wants each name unique within
	// its suite, so two cases must not differ in punctuation alone. "63 bytes" becomes "63_bytes".
	// The cast matters because isalnum is undefined for negative char values.
	std::string n;
	for (const char *c = text; *c; c++)
		n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
	return n;
}

// ---- Refusals ---------------------------------------------------------------------

struct Refusal {
	const char *name;
	// A function rather than the bytes, so that the image is built when its test runs and not
	// while the table is being initialised.
	std::function<std::vector<uint8_t>()> make;
	EFI_STATUS status;
	// The console text in full, ending in "\n"; the test works out the logged form from it and
	// needs that last character to be there.
	const char *message;
	// Value for mok_st.mok_policy during the read; rows that leave it out run with no policy bits
	// set.
	UINT8 policy = 0;
};

// Changes the description before the build, so values left unset still follow from the change. Use
// it when the rest of the file should stay consistent with the new field.
std::vector<uint8_t> with(std::function<void(Image &)> change)
{
	Image img = simple_image();
	change(img);
	return img.build();
}

// Changes the finished bytes, so nothing else in the file moves or is recomputed. This suits
// cut-off files and values that depend on offsets known only from the layout.
std::vector<uint8_t> patched(std::function<void(std::vector<uint8_t> &, const Layout &)> change)
{
	Layout l;
	std::vector<uint8_t> f = simple_image().build(&l);
	change(f, l);
	return f;
}

// Most rows sit one step beyond a limit and keep the other fields acceptable, so that the intended
// check is the one that answers. Several checks share a message, so a new row should be worked out
// against the earlier checks too: the expected text alone does not show which of them refused.
const Refusal refusals[] = {
	{"63 bytes", [] { return std::vector<uint8_t>(63, 0); }, EFI_UNSUPPORTED, "Invalid image\n"},
	{"e_lfanew below 64", [] { return with([](Image &i) { i.e_lfanew = 63; }); }, EFI_UNSUPPORTED, "Invalid image\n"},
	{"e_lfanew past the end",
	 [] { return patched([](auto &f, auto &) { put32(f, 0x3C, static_cast<uint32_t>(f.size()) - 3); }); },
	 EFI_UNSUPPORTED, "Invalid image\n"},
	// Passes the e_lfanew bound, then leaves fewer than 248 bytes.
	{"e_lfanew at datasize - 4",
	 [] { return patched([](auto &f, auto &) { put32(f, 0x3C, static_cast<uint32_t>(f.size()) - 4); }); },
	 EFI_UNSUPPORTED, "Invalid image\n"},
	{"247 bytes of PE header", [] { return patched([](auto &f, auto &l) { f.resize(l.pe_offset + 247); }); },
	 EFI_UNSUPPORTED, "Invalid image\n"},
	{"PE32+ header cut at 263 bytes", [] { return patched([](auto &f, auto &l) { f.resize(l.pe_offset + 263); }); },
	 EFI_UNSUPPORTED, "Invalid image\n"},
	// The short-header rule is for PE32+ only: a short PE32 header is refused by platform.
	{"PE32 header of 250 bytes",
	 [] {
		 return patched([](auto &f, auto &l) {
			 // 0x10B marks PE32. The 250 bytes left are above the 248 that every image needs but
			 // below the 264 (24 + 240) of a full PE32+ header, so a length check applied to both
			 // formats would give "Invalid image" instead.
			 put16(f, l.optional_header, 0x10B);
			 f.resize(l.pe_offset + 250);
		 });
	 },
	 EFI_UNSUPPORTED, "Platform does not support this image\n"},
	{"PE32 magic", [] { return with([](Image &i) { i.magic = 0x10B; }); }, EFI_UNSUPPORTED,
	 "Platform does not support this image\n"},
	{"i386 machine", [] { return with([](Image &i) { i.machine = 0x14C; }); }, EFI_UNSUPPORTED,
	 "Platform does not support this image\n"},
	{"AArch64 machine", [] { return with([](Image &i) { i.machine = 0xAA64; }); }, EFI_UNSUPPORTED,
	 "Platform does not support this image\n"},
	// The machine is tested before the signature.
	{"bad machine and signature",
	 [] {
		 return with([](Image &i) {
			 // Either value alone is refused with a message of its own, so the platform message
			 // here shows which test ran first.
			 i.machine = 0x14C;
			 i.signature = {'P', 'X'};
		 });
	 },
	 EFI_UNSUPPORTED, "Platform does not support this image\n"},
	{"odd FileAlignment", [] { return with([](Image &i) { i.file_alignment = 0x201; }); }, EFI_UNSUPPORTED,
	 "File Alignment is invalid (513)\n"},
	{"17 data directories",
	 [] {
		 return with([](Image &i) {
			 // 112 + 17 * 8 = 248, so the optional header size agrees with the count and only the
			 // limit of 16 directories is left to refuse the image.
			 i.number_of_rva_and_sizes = 17;
			 i.size_of_optional_header = 248;
		 });
	 },
	 EFI_UNSUPPORTED, "Image header too large\n"},
	{"optional header longer than its directories",
	 [] { return with([](Image &i) { i.size_of_optional_header = 248; }); }, EFI_UNSUPPORTED,
	 "Image header overflows data directory\n"},
	{"optional header shorter than its directories",
	 [] { return with([](Image &i) { i.size_of_optional_header = 232; }); }, EFI_UNSUPPORTED,
	 "Image header overflows data directory\n"},
	{"optional header below 112 bytes",
	 [] {
		 return with([](Image &i) {
			 i.sections.clear();
			 // With no directories the optional header should be exactly 112 bytes. 104 cuts into
			 // the fixed part, and an unsigned 104 - 112 would wrap to a huge number instead of
			 // going negative.
			 i.number_of_rva_and_sizes = 0;
			 i.size_of_optional_header = 104;
		 });
	 },
	 EFI_UNSUPPORTED, "Image header overflows data directory\n"},
	// Two sections: the image size must leave room for three section headers.
	{"SizeOfImage with room for exactly the section headers",
	 [] {
		 // Offset 56 of the optional header is SizeOfImage. The value leaves 2 * 40 + 39 = 119
		 // bytes after the start of the table, one short of a third header.
		 return patched([](auto &f, auto &l) { put32(f, l.optional_header + 56, l.section_table + 2 * 40 + 39); });
	 },
	 EFI_UNSUPPORTED, "Image sections overflow image size\n"},
	{"SizeOfImage below the section table",
	 [] { return patched([](auto &f, auto &l) { put32(f, l.optional_header + 56, l.section_table - 1); }); },
	 EFI_UNSUPPORTED, "Image sections overflow image size\n"},
	{"SizeOfHeaders one byte short of the section table's end",
	 [] { return patched([](auto &f, auto &l) { put32(f, l.optional_header + 60, l.section_table + 2 * 40 - 1); }); },
	 EFI_UNSUPPORTED, "Image sections overflow section headers\n"},
	{"SizeOfHeaders below the section table",
	 [] { return patched([](auto &f, auto &l) { put32(f, l.optional_header + 60, l.section_table - 8); }); },
	 EFI_UNSUPPORTED, "Image sections overflow section headers\n"},
	// Header and image sizes allow 64 sections, the file holds fewer headers.
	{"section table past the end of the file",
	 [] {
		 return patched([](auto &f, auto &l) {
			 // Offset 6 from the PE signature is NumberOfSections. SizeOfHeaders (offset 60) and
			 // SizeOfImage are raised to suit 64 headers, then the file is cut one byte before the
			 // end of the 64th, so only the file length can be at fault.
			 put16(f, l.pe_offset + 6, 64);
			 put32(f, l.optional_header + 60, l.section_table + 64 * 40);
			 put32(f, l.optional_header + 56, 0x100000);
			 f.resize(l.section_table + 63 * 40 + 39);
		 });
	 },
	 EFI_UNSUPPORTED, "Image sections overflow section headers\n"},
	{"signature PX", [] { return with([](Image &i) {
				      i.signature = {'P', 'X'};
			      }); }, EFI_UNSUPPORTED,
	 "Unsupported image type\n"},
	{"relocations stripped", [] { return with([](Image &i) { i.characteristics |= 1; }); }, EFI_UNSUPPORTED,
	 "Unsupported image - Relocations have been stripped\n"},
	{"no NX while the policy requires it", [] { return with([](Image &i) { i.dll_characteristics = 0; }); },
	 EFI_UNSUPPORTED, "Policy requires NX, but image does not support NX\n", MOK_POLICY_REQUIRE_NX},
	{"SizeOfImage below SizeOfHeaders",
	 [] {
		 return with([](Image &i) {
			 // Both sizes are large enough for the section table, so the earlier overflow checks
			 // pass and the comparison between the two decides.
			 i.size_of_headers = 0x2000;
			 i.size_of_image = 0x1000;
		 });
	 },
	 EFI_UNSUPPORTED, "Invalid image\n"},
	{"certificate table starting past the file",
	 [] {
		 return with([](Image &i) {
			 // A first build gives the file length. Filling in directory 4 does not add bytes, so
			 // the length still holds for the build that with() makes afterwards.
			 uint32_t size = static_cast<uint32_t>(i.build().size());
			 i.security = DataDirectory{size + 1, 0};
		 });
	 },
	 EFI_INVALID_PARAMETER, "Malformed security header\n"},
	{"certificate table at the end of the file with a size",
	 [] {
		 return with([](Image &i) {
			 uint32_t size = static_cast<uint32_t>(i.build().size());
			 // The same start with a size of 0 is accepted, as a later test shows; it is the 8
			 // bytes beyond the end that make it malformed.
			 i.security = DataDirectory{size, 8};
		 });
	 },
	 EFI_INVALID_PARAMETER, "Malformed security header\n"},
};

class ReadHeaderRefusal : public PeTest, public testing::WithParamInterface<Refusal> {};

TEST_P(ReadHeaderRefusal, IsReportedAndLogged)
{
	const Refusal &r = GetParam();
	// Must be set before read(), which derives its rules from this value.
	mok_st.mok_policy = r.policy;
	std::vector<uint8_t> file = r.make();
	EXPECT_EQ(read(file), r.status);
	EXPECT_EQ(fw::console_text(), r.message);
	std::vector<std::string> log = error_log_entries();
	// One report makes two entries: where it was raised, then the message. The assertion stops the
	// test before the indexing below can run past a shorter log.
	ASSERT_EQ(log.size(), 2u);
	// rfind with position 0 can match only at the start, so this is a prefix test. The source line
	// number after the colon is left unchecked.
	EXPECT_EQ(log[0].rfind("pe/pe.cpp:", 0), 0u) << log[0];
	EXPECT_NE(log[0].find(" read_header() "), std::string::npos) << log[0];
	std::string logged = r.message;
	// The log ends its lines with "\r\n" where the console text has "\n". "Invalid image\n" has 14
	// characters, so the "\r" goes in at index 13, just before the newline.
	logged.insert(logged.size() - 1, "\r");
	EXPECT_EQ(log[1], logged);
	expect_released();
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadHeaderRefusal, testing::ValuesIn(refusals),
			 [](const testing::TestParamInfo<Refusal> &info) { return case_name(info.param.name); });

TEST_F(PeTest, RefusalDuringProtocolCallIsOnlyLogged)
{
	// The same image as the i386 row above, whose message does reach the console when quiet is
	// off. Both log entries must still be written.
	errlog_set_quiet(true);
	std::vector<uint8_t> file = with([](Image &i) { i.machine = 0x14C; });
	EXPECT_EQ(read(file), EFI_UNSUPPORTED);
	EXPECT_EQ(fw::console_text(), "");
	ASSERT_EQ(error_log_entries().size(), 2u);
	EXPECT_EQ(error_log_entries()[1], "Platform does not support this image\r\n");
}

// ---- The Machine rule of each build ---------------------------------------------------

// Each build runs only images of its own architecture; the other build's images, and
// every other Machine value, are refused before anything else of the header is used.
struct MachineCase {
	const char *name;
	// Machine value the checker is told to accept, which lets one test program try the rules of
	// both builds.
	UINT16 build;
	UINT16 image;
	bool accepted;
};

const MachineCase machine_cases[] = {
	{"x64 build, x64 image", VORN_MACHINE_X64, 0x8664, true},
	{"x64 build, AArch64 image", VORN_MACHINE_X64, 0xAA64, false},
	{"x64 build, i386 image", VORN_MACHINE_X64, 0x14C, false},
	{"AArch64 build, AArch64 image", VORN_MACHINE_AA64, 0xAA64, true},
	{"AArch64 build, x64 image", VORN_MACHINE_AA64, 0x8664, false},
	{"AArch64 build, 32-bit ARM Thumb-2 image", VORN_MACHINE_AA64, 0x1C4, false},
	{"AArch64 build, ARM64EC image", VORN_MACHINE_AA64, 0xA641, false},
	{"AArch64 build, RISC-V 64 image", VORN_MACHINE_AA64, 0x5064, false},
};

class MachineRule : public PeTest, public testing::WithParamInterface<MachineCase> {
protected:
	void TearDown() override
	{
		// The accepted machine is global and outlasts the test. Left at the last case's value, it
		// would make later tests refuse ordinary images for the host and would break
		// MachineRuleDefault.
		set_image_machine(VORN_ARCH_MACHINE);
		PeTest::TearDown();
	}
};

TEST_P(MachineRule, AcceptsOnlyTheBuildsOwnArchitecture)
{
	const MachineCase &c = GetParam();
	set_image_machine(c.build);
	ASSERT_EQ(image_machine(), c.build);
	std::vector<uint8_t> file = with([&](Image &i) { i.machine = c.image; });
	image_context ctx{};
	if (c.accepted) {
		EXPECT_EQ(read(file, &ctx), EFI_SUCCESS);
		EXPECT_EQ(fw::console_text(), "");
		EXPECT_EQ(ctx.NumberOfSections, 2);
	} else {
		EXPECT_EQ(read(file, &ctx), EFI_UNSUPPORTED);
		EXPECT_EQ(fw::console_text(), "Platform does not support this image\n");
	}
	expect_released();
}

INSTANTIATE_TEST_SUITE_P(Builds, MachineRule, testing::ValuesIn(machine_cases),
			 [](const testing::TestParamInfo<MachineCase> &info) { return case_name(info.param.name); });

TEST(MachineRuleDefault, IsTheHostBuildsOwn)
{
	EXPECT_EQ(image_machine(), VORN_ARCH_MACHINE);
}

// ---- Accepted images ------------------------------------------------------------------

TEST_F(PeTest, FillsTheContextFromTheHeaders)
{
	Image img = simple_image();
	img.image_base = 0x123456789000;
	img.entry_point = 0x1234;
	Layout l;
	std::vector<uint8_t> f = img.build(&l);
	image_context ctx;
	// Filled with a non-zero pattern so that a field read_header forgets to set shows up instead
	// of passing as zero. Reserved gets a value of its own to show that it is left alone.
	std::memset(&ctx, 0xA5, sizeof ctx);
	ctx.Reserved = 0xBEEF;
	ASSERT_EQ(read(f, &ctx), EFI_SUCCESS);
	uint8_t *base = f.data();
	EXPECT_EQ(ctx.ImageBase, 0x123456789000u);
	EXPECT_EQ(ctx.SizeOfImage, get32(f, l.optional_header + 56));
	// The second section starts at 0x2000 and holds 0x400 bytes; its end, 0x2400, rounded up to
	// the section alignment of 0x1000 gives 0x3000.
	EXPECT_EQ(ctx.SizeOfImage, 0x3000u);
	EXPECT_EQ(ctx.EntryPoint, 0x1234u);
	EXPECT_EQ(ctx.SizeOfHeaders, l.size_of_headers);
	EXPECT_EQ(ctx.Reserved, 0xBEEF) << "Reserved belongs to the caller";
	EXPECT_EQ(ctx.NumberOfSections, 2);
	EXPECT_EQ(ctx.SectionAlignment, 0x1000u);
	EXPECT_EQ(ctx.SectionHeaders, base + l.section_table);
	// The directories start 112 bytes into the PE32+ optional header and take 8 bytes each; entry
	// 5 is base relocations and entry 4 the certificate table.
	EXPECT_EQ(ctx.BaseRelocDir, base + l.optional_header + 112 + 5 * 8);
	EXPECT_EQ(ctx.SecDir, base + l.optional_header + 112 + 4 * 8);
	EXPECT_EQ(ctx.NumberOfRvaAndSizes, 16u);
	EXPECT_EQ(ctx.PeHeader, base + l.pe_offset);
	EXPECT_EQ(fw::console_text(), "");
	EXPECT_EQ(errlog_st.nerrs, 0u);
}

TEST_F(PeTest, ImageWithoutLegacyHeaderHasItsPeHeaderAtZero)
{
	Image img = simple_image();
	img.mz = false;
	std::vector<uint8_t> f = img.build();
	image_context ctx{};
	ASSERT_EQ(read(f, &ctx), EFI_SUCCESS);
	EXPECT_EQ(ctx.PeHeader, f.data());
	// With the PE header at offset 0, the section table follows the 24 bytes of signature and file
	// header and the 240 bytes of optional header.
	EXPECT_EQ(ctx.SectionHeaders, f.data() + 24 + 240);
}

TEST_F(PeTest, FewerDataDirectoriesStillPointAtTheFixedEntries)
{
	Image img = simple_image();
	// Six is the smallest count that still includes entry 5, the relocations. The optional header
	// shrinks to 112 + 48 bytes and the section table moves up with it.
	img.number_of_rva_and_sizes = 6;
	Layout l;
	std::vector<uint8_t> f = img.build(&l);
	image_context ctx{};
	ASSERT_EQ(read(f, &ctx), EFI_SUCCESS);
	EXPECT_EQ(ctx.NumberOfRvaAndSizes, 6u);
	EXPECT_EQ(ctx.SectionHeaders, f.data() + l.optional_header + 112 + 48);
	EXPECT_EQ(ctx.SecDir, f.data() + l.optional_header + 112 + 32);
}

struct Alignment {
	uint32_t section, file, effective;
};

TEST_F(PeTest, EffectiveAlignmentIsTheLargerWithDefaultsForZero)
{
	// A zero section alignment counts as 0x1000 and a zero file alignment as 0x200, and the larger
	// of the two wins. So {0x40, 0} gives 0x200, while {0, 0x2000} gives 0x2000.
	const Alignment cases[] = {
		{0, 0, 0x1000},          {0x200, 0x1000, 0x1000}, {0x1000, 0x200, 0x1000},
		{0x2000, 0x200, 0x2000}, {0, 0x2000, 0x2000},     {0x40, 0, 0x200},
	};
	for (const Alignment &c : cases) {
		Image img = simple_image();
		img.section_alignment = c.section;
		img.file_alignment = c.file;
		std::vector<uint8_t> f = img.build();
		image_context ctx{};
		ASSERT_EQ(read(f, &ctx), EFI_SUCCESS) << c.section << " " << c.file;
		EXPECT_EQ(ctx.SectionAlignment, c.effective) << c.section << " " << c.file;
	}
}

TEST_F(PeTest, ZeroSectionsNeedRoomForOneSectionHeaderInTheImage)
{
	Image img;
	Layout l;
	// This build only finds where the section table starts; the sizes that depend on it are set
	// before the real one.
	img.build(&l);
	img.size_of_headers = l.section_table;
	img.size_of_image = l.section_table + 39;
	std::vector<uint8_t> f = img.build();
	EXPECT_EQ(read(f), EFI_UNSUPPORTED);
	EXPECT_EQ(fw::console_text(), "Image sections overflow image size\n");

	// One byte more makes room for a whole 40-byte header. The console still holds the first
	// refusal's text, so only the status and the context are checked from here on.
	img.size_of_image = l.section_table + 40;
	f = img.build();
	image_context ctx{};
	EXPECT_EQ(read(f, &ctx), EFI_SUCCESS);
	EXPECT_EQ(ctx.NumberOfSections, 0);
}

TEST_F(PeTest, SectionTableMayEndExactlyAtTheEndOfTheFile)
{
	Image img = simple_image();
	Layout l;
	img.build(&l);
	img.size_of_headers = l.section_table + 2 * 40;
	img.size_of_image = 0x3000;
	std::vector<uint8_t> f = img.build();
	// Cuts off all section data as well. The header check still accepts the file, so whoever uses
	// the raw data has to check its bounds separately.
	f.resize(l.section_table + 2 * 40);
	EXPECT_EQ(read(f), EFI_SUCCESS);
}

TEST_F(PeTest, CertificateTableAtTheEndOfTheFileWithoutSizeIsAccepted)
{
	Image img = simple_image();
	img.security = DataDirectory{static_cast<uint32_t>(img.build().size()), 0};
	std::vector<uint8_t> f = img.build();
	EXPECT_EQ(read(f), EFI_SUCCESS);
}

// The certificate table's extent is the digest's business, not the header check's.
TEST_F(PeTest, CertificateTableRunningPastTheFileIsLeftToTheDigest)
{
	Image img = simple_image();
	uint32_t size = static_cast<uint32_t>(img.build().size());
	// The start lies inside the file, which is all that is tested here, although the table would
	// end 0xFF8 bytes past it.
	img.security = DataDirectory{size - 8, 0x1000};
	std::vector<uint8_t> f = img.build();
	EXPECT_EQ(read(f), EFI_SUCCESS);
}

TEST_F(PeTest, NxImageMeetsTheNxPolicy)
{
	mok_st.mok_policy = MOK_POLICY_REQUIRE_NX;
	// The builder's default DllCharacteristics, 0x0100, is the NX-compatible bit; the refusal
	// table clears it to get the opposite result.
	std::vector<uint8_t> f = simple_image().build();
	EXPECT_EQ(read(f), EFI_SUCCESS);
}

TEST_F(PeTest, ReadsTheBuiltImage)
{
	// Needs vornx64.efi to be in the build directory before the tests run.
	std::vector<uint8_t> f = read_file(VORN_BINARY_DIR "/vornx64.efi");
	image_context ctx{};
	ASSERT_EQ(read(f, &ctx), EFI_SUCCESS) << fw::console_text();
	EXPECT_GT(ctx.NumberOfSections, 3);
	EXPECT_NE(ctx.EntryPoint, 0u);
}

// ---- ImageAddress ----------------------------------------------------------------------

TEST(ImageAddress, AcceptsOnlyOffsetsInsideTheBuffer)
{
	char buf[16];
	EXPECT_EQ(ImageAddress(buf, 16, 0), buf);
	EXPECT_EQ(ImageAddress(buf, 16, 15), buf + 15);
	EXPECT_EQ(ImageAddress(buf, 16, 16), nullptr);
	EXPECT_EQ(ImageAddress(buf, 0, 0), nullptr);
	EXPECT_EQ(ImageAddress(buf, 16, UINT64_MAX), nullptr);
}

TEST(ImageAddress, RefusesAnAdditionThatWraps)
{
	// Five bytes below the wrap: adding 4 gives the highest address and adding 5 gives 0. The size
	// is the maximum, so the bounds test passes and only the wrap test can refuse. The address is
	// never dereferenced.
	auto *top = reinterpret_cast<void *>(UINTPTR_MAX - 4);
	EXPECT_EQ(ImageAddress(top, UINT64_MAX, 4), reinterpret_cast<void *>(UINTPTR_MAX));
	EXPECT_EQ(ImageAddress(top, UINT64_MAX, 5), nullptr);
}

// ---- Section check ---------------------------------------------------------------------

struct SectionCase {
	const char *name;
	// Written into the header of section 1 as given. The status and message below are those of
	// get_section_vma; read_header has to accept every one of these images.
	uint32_t virtual_address, virtual_size, pointer_to_raw_data, characteristics;
	EFI_STATUS status;
	const char *message;
};

// The image: headers 0x200 bytes, SizeOfImage 0x3000, section 1 under test.
const SectionCase section_cases[] = {
	{"valid", 0x2000, 0x400, 0x800, 0x40000040, EFI_SUCCESS, ""},
	{"last byte at the image end", 0x2000, 0x1000, 0x800, 0x40000040, EFI_SUCCESS, ""},
	{"start past the image", 0x3000, 0x10, 0x800, 0x40000040, EFI_UNSUPPORTED, "Section 1 has invalid base address\n"},
	{"end past the image", 0x2000, 0x1001, 0x800, 0x40000040, EFI_UNSUPPORTED, "Section 1 has zero size\n"},
	// A discardable section needs no address, but one that starts inside the image
	// must end inside it too.
	{"discardable wholly past the image", 0x3000, 0x10, 0x800, 0x42000040, EFI_SUCCESS, ""},
	{"discardable running past the image", 0x2000, 0x1001, 0x800, 0x42000040, EFI_UNSUPPORTED,
	 "Section 1 has negative size\n"},
	{"address inside the headers", 0x100, 0x10, 0x800, 0x40000040, EFI_UNSUPPORTED,
	 "Section 1 is inside image headers\n"},
	{"raw data inside the headers", 0x2000, 0x10, 0x1FF, 0x40000040, EFI_UNSUPPORTED,
	 "Section 1 is inside image headers\n"},
	{"uninitialised data without file data", 0x2000, 0x10, 0, 0xC0000080, EFI_SUCCESS, ""},
	{"empty", 0x2000, 0, 0x800, 0x40000040, EFI_UNSUPPORTED, "Section 1 has negative size\n"},
	{"end wrapping 32 bits", 0x2000, 0xFFFFE001, 0x800, 0x40000040, EFI_UNSUPPORTED, "Section 1 has negative size\n"},
};

class SectionCheck : public PeTest, public testing::WithParamInterface<SectionCase> {};

TEST_P(SectionCheck, Case)
{
	const SectionCase &c = GetParam();
	Image img = simple_image(0x400);
	// Set here instead of being left to the builder, so that the limit stays at 0x3000 whatever
	// address and size a row gives.
	img.size_of_image = 0x3000;
	img.sections[1].virtual_address = c.virtual_address;
	// The last byte is address + size - 1. From 0x2000, a size of 0x1000 ends at 0x2FFF and fits,
	// while 0x1001 reaches 0x3000. A size of 0 ends at 0x1FFF, before the start, and 0xFFFFE001
	// wraps the 32-bit sum to 1, so both are reported as negative.
	img.sections[1].virtual_size = c.virtual_size;
	img.sections[1].pointer_to_raw_data = c.pointer_to_raw_data;
	img.sections[1].characteristics = c.characteristics;
	if (c.pointer_to_raw_data < 0x200) {
		// Keep the headers intact: the section's data is not written there.
		img.sections[1].data.clear();
		// With the data cleared the size would come out as 0; giving it keeps the header at the
		// 0x400 that is compared below.
		img.sections[1].size_of_raw_data = 0x400;
	}
	std::vector<uint8_t> f = img.build();
	image_context ctx{};
	ASSERT_EQ(read(f, &ctx), EFI_SUCCESS) << fw::console_text();
	// Zero-filled, so the header values expected below can only come from the table the context
	// points to. This buffer only supplies the base address for the result.
	std::vector<char> loaded(0x3000);
	char *base = nullptr;
	EFI_IMAGE_SECTION_HEADER header{};
	EXPECT_EQ(get_section_vma(1, loaded.data(), &ctx, &base, &header), c.status);
	EXPECT_EQ(fw::console_text(), c.message);
	if (c.status == EFI_SUCCESS) {
		// Success does not promise an address: a discardable section that starts past the image
		// yields a null base, which callers must allow for.
		EXPECT_EQ(base, c.virtual_address < 0x3000 ? loaded.data() + c.virtual_address : nullptr);
		EXPECT_EQ(header.VirtualAddress, c.virtual_address);
		EXPECT_EQ(header.VirtualSize, c.virtual_size);
		EXPECT_EQ(header.PointerToRawData, c.pointer_to_raw_data);
		EXPECT_EQ(header.SizeOfRawData, 0x400u);
		EXPECT_EQ(header.Characteristics, c.characteristics);
		EXPECT_EQ(std::memcmp(header.Name, ".data\0\0\0", 8), 0);
	} else {
		EXPECT_EQ(errlog_st.nerrs, 2u);
	}
}

INSTANTIATE_TEST_SUITE_P(Cases, SectionCheck, testing::ValuesIn(section_cases),
			 [](const testing::TestParamInfo<SectionCase> &info) {
				 std::string n;
				 for (const char *c = info.param.name; *c; c++)
					 n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
				 return n;
			 });

TEST_F(PeTest, SectionPastTheLastIsNotFoundSilently)
{
	std::vector<uint8_t> f = simple_image().build();
	image_context ctx{};
	ASSERT_EQ(read(f, &ctx), EFI_SUCCESS);
	char *base = nullptr;
	EFI_IMAGE_SECTION_HEADER header{};
	// Index 2 equals NumberOfSections. The separate status and the lack of any report let a caller
	// walk the sections until it gets EFI_NOT_FOUND.
	EXPECT_EQ(get_section_vma(2, reinterpret_cast<char *>(f.data()), &ctx, &base, &header), EFI_NOT_FOUND);
	EXPECT_EQ(fw::console_text(), "");
	EXPECT_EQ(errlog_st.nerrs, 0u);
}

TEST_F(PeTest, SectionCheckWithoutSectionTableIsRefused)
{
	std::vector<uint8_t> f = simple_image().build();
	image_context ctx{};
	ASSERT_EQ(read(f, &ctx), EFI_SUCCESS);
	// Index 0 is within the count, so the missing table alone causes the refusal, and unlike an
	// index past the end it is reported.
	ctx.SectionHeaders = nullptr;
	char *base = nullptr;
	EFI_IMAGE_SECTION_HEADER header{};
	EXPECT_EQ(get_section_vma(0, reinterpret_cast<char *>(f.data()), &ctx, &base, &header), EFI_UNSUPPORTED);
	EXPECT_EQ(fw::console_text(), "Invalid section 0 requested\n");
}

// The section table of a file buffer is rarely aligned; it is read byte-wise.
TEST_F(PeTest, UnalignedSectionTableIsRead)
{
	Image img = simple_image();
	// Puts the section table at the odd offset 0x81 + 24 + 240 = 393.
	img.e_lfanew = 0x81;
	std::vector<uint8_t> f = img.build();
	image_context ctx{};
	ASSERT_EQ(read(f, &ctx), EFI_SUCCESS);
	char *base = nullptr;
	EFI_IMAGE_SECTION_HEADER header{};
	// The buffer is in file layout, not loaded layout, so the returned base is only an address
	// here and is not read through.
	ASSERT_EQ(get_section_vma(1, reinterpret_cast<char *>(f.data()), &ctx, &base, &header), EFI_SUCCESS);
	EXPECT_EQ(header.VirtualAddress, 0x2000u);
}

// The header reader stays inside the table the context describes: the last header is
// read whole, the one after it (or any index whose offset would overflow) is not.
TEST_F(PeTest, SectionHeaderReaderStopsAtTheEndOfTheTable)
{
	Image img = simple_image();
	img.e_lfanew = 0x81;
	Layout l;
	std::vector<uint8_t> f = img.build(&l);
	image_context ctx{};
	ASSERT_EQ(read(f, &ctx), EFI_SUCCESS);
	ASSERT_EQ(ctx.NumberOfSections, 2);

	EFI_IMAGE_SECTION_HEADER header{};
	ASSERT_TRUE(load_section_header(ctx, 1, &header));
	// A header is 40 bytes, so the second starts at 40; within it VirtualAddress is at 12,
	// SizeOfRawData at 16 and Characteristics at 36.
	EXPECT_EQ(header.VirtualAddress, get32(f, l.section_table + 40 + 12));
	EXPECT_EQ(header.SizeOfRawData, get32(f, l.section_table + 40 + 16));
	EXPECT_EQ(header.Characteristics, get32(f, l.section_table + 40 + 36));

	// The last value is the smallest index whose offset overflows. With a 64-bit UINTN,
	// multiplying it by 40 wraps to 24, which would look like a valid place inside the 80-byte
	// table if only the product were checked.
	const UINTN refused[] = {2, 3, ~UINTN{0}, ~UINTN{0} / EFI_IMAGE_SIZEOF_SECTION_HEADER + 1};
	for (UINTN index : refused) {
		EFI_IMAGE_SECTION_HEADER untouched;
		// The pattern shows that a refused read leaves the output untouched, so callers must go by
		// the return value and not by the contents.
		std::memset(&untouched, 0xA5, sizeof untouched);
		EFI_IMAGE_SECTION_HEADER out = untouched;
		EXPECT_FALSE(load_section_header(ctx, index, &out)) << index;
		EXPECT_EQ(std::memcmp(&out, &untouched, sizeof out), 0) << index;
	}

	image_context empty = ctx;
	empty.NumberOfSections = 0;
	EXPECT_FALSE(load_section_header(empty, 0, &header));
	// Copied afresh to restore the count of 2; with the count still 0, the null table would not be
	// what is tested.
	empty = ctx;
	empty.SectionHeaders = nullptr;
	EXPECT_FALSE(load_section_header(empty, 0, &header));
}

} // namespace
