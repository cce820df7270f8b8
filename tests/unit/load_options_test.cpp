// SPDX-License-Identifier: BSD-2-Clause
// The load options parser: option buffers of every shape firmware, boot managers and the
// shell hand over, each in an exactly sized heap buffer so that AddressSanitizer catches
// any read past its end; path resolution relative to the program's own directory; the
// 8-bit slash translation and the case-insensitive comparisons.

#include "tests/unit/fixture.h"
#include "tests/unit/support.h"

#include "lib/device_path.h"
#include "lib/errlog.h"
#include "vorn/load-options.h"
#include "vorn/second_stage.h"

#include <cstring>
#include <memory>
#include <optional>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes each unit low byte first, so u"ab" becomes 61 00 62 00 and then 00 00. With terminate
// false the buffer stops right after the last character, which is how the cases build text that
// nothing ends.
Bytes u16(const std::u16string &text, bool terminate = true)
{
	Bytes out;
	for (char16_t c : text) {
		out.push_back(static_cast<uint8_t>(c));
		out.push_back(static_cast<uint8_t>(c >> 8));
	}
	if (terminate)
		out.insert(out.end(), {0, 0});
	return out;
}

// from must not exceed b.size(). The cases pass 4 to name everything after the first two UCS-2
// units of a load option.
Bytes slice(const Bytes &b, size_t from) { return Bytes(b.begin() + static_cast<long>(from), b.end()); }

void put16(Bytes &b, uint16_t v)
{
	b.push_back(static_cast<uint8_t>(v));
	b.push_back(static_cast<uint8_t>(v >> 8));
}

// A media file-path device-path node (type 4, subtype 4) holding `path`.
Bytes file_node(const std::u16string &path)
{
	// The name keeps its zero terminator, and the node's length has to count it.
	Bytes name = u16(path);
	Bytes node{4, 4};
	// The length covers the 4-byte header as well as the name: \a.efi is 6 characters plus the
	// zero, 14 bytes, so its node says 18.
	put16(node, static_cast<uint16_t>(4 + name.size()));
	return cat({node, name});
}

// Type 0x7f, subtype 0xff and a little-endian length of 4, the node that closes an entire device
// path.
const Bytes END_NODE{0x7f, 0xff, 4, 0};

// An EFI_LOAD_OPTION as a boot manager writes it. `path_length` overrides the
// FilePathListLength field (by default the size of `paths`).
Bytes load_option(const Bytes &description, const Bytes &paths, const Bytes &optional,
		  std::optional<uint16_t> path_length = std::nullopt)
{
	Bytes out{1, 0, 0, 0}; // LOAD_OPTION_ACTIVE
	// value_or lets a case state a length that disagrees with the bytes that follow. Nothing here
	// checks it, so malformed options are built the same way as good ones.
	put16(out, path_length.value_or(static_cast<uint16_t>(paths.size())));
	return cat({out, description, paths, optional});
}

// Namespace-scope constants in one source file are initialised in the order they are defined, so
// END_NODE has to stay above this line.
const Bytes BOOT_PATH = cat({file_node(u"\\EFI\\distro\\vornx64.efi"), END_NODE});

// BDS_GUID 8108AC4E-9F11-4D59-850E-E21A522C59B2 in UEFI byte order.
const Bytes BDS_GUID_BYTES{0x4e, 0xac, 0x08, 0x81, 0x11, 0x9f, 0x59, 0x4d,
			   0x85, 0x0e, 0xe2, 0x1a, 0x52, 0x2c, 0x59, 0xb2};

// The options in a heap buffer of exactly their size, installed in the loaded-image
// record of the program's own image handle.
class OptionBuffer {
public:
	// For empty data, new uint8_t[0] still returns a non-null pointer, so the record then holds a
	// real address with size 0, not a null LoadOptions.
	explicit OptionBuffer(const Bytes &data) : size_(data.size()), data_(new uint8_t[data.size()])
	{
		// The data() of an empty vector may be null, and memcpy must not be given a null pointer
		// even for zero bytes.
		if (!data.empty())
			std::memcpy(data_.get(), data.data(), data.size());
		EFI_LOADED_IMAGE *li = fw::loaded_image();
		// The record borrows the buffer, and the parser ends words by writing zeros into it. The
		// object must therefore outlive every use of the pointers that parsing leaves behind.
		li->LoadOptions = data_.get();
		li->LoadOptionsSize = static_cast<UINT32>(size_);
	}
	// The body runs before data_ is destroyed, so the record never points at freed memory once the
	// object goes out of scope.
	~OptionBuffer()
	{
		EFI_LOADED_IMAGE *li = fw::loaded_image();
		li->LoadOptions = nullptr;
		li->LoadOptionsSize = 0;
	}

	const uint8_t *begin() const { return data_.get(); }
	size_t size() const { return size_; }

	// Offset of p inside the buffer (p may point at its end), or nothing.
	std::optional<size_t> offset_of(const void *p) const
	{
		auto *b = static_cast<const uint8_t *>(p);
		// An address equal to the end is accepted, since a rest of zero bytes may start there.
		// Callers that read through the offset must check the length themselves.
		if (b < begin() || b > begin() + size_)
			return std::nullopt;
		return static_cast<size_t>(b - begin());
	}

	// The zero-terminated UCS-2 text at p, which must lie inside the buffer and end in it.
	std::optional<std::u16string> text_at(const void *p) const
	{
		auto off = offset_of(p);
		if (!off)
			return std::nullopt;
		std::u16string out;
		// Both bytes of a unit must be inside the buffer, so a lone last byte of an odd-sized
		// buffer is not read as half a character.
		for (size_t i = *off; i + 1 < size_; i += 2) {
			// The unit is put together from bytes because the text may start at an odd address,
			// where reading a char16_t directly would be misaligned.
			char16_t c = static_cast<char16_t>(begin()[i] | (begin()[i + 1] << 8));
			if (!c)
				return out;
			out.push_back(c);
		}
		// Running out of buffer before a zero unit is a failure, not a shorter string, so an
		// unterminated word can't compare equal to the expected text.
		return std::nullopt;
	}

private:
	size_t size_;
	std::unique_ptr<uint8_t[]> data_;
};

// An empty second_stage differs from none: u"" means the parser chose a word of no characters,
// none means the pointer stays null. An empty passed expects load_options null and its size 0.
struct ParseCase {
	std::string name;
	Bytes options;
	std::optional<std::u16string> second_stage; // nothing: the defaults stay
	Bytes passed;                               // the bytes of load_options
};

std::vector<ParseCase> parse_cases()
{
	const Bytes grub_opts = u16(u"grubx64.efi -v");
	// U+0141 does not fit in 8 bits, which is enough to reject the description although the rest
	// of the option is well formed.
	const Bytes non_latin1 = load_option(u16(u"Bo\u0141t"), BOOT_PATH, grub_opts);
	// The node claims 2 bytes, less than its own 4-byte header. A walk that trusted such lengths
	// could stop making progress.
	const Bytes short_node = load_option(u16(u"Boot"), cat({Bytes{4, 4, 2, 0}, END_NODE}), grub_opts);
	// The length bytes 00 10 are 0x1000, so the node claims 4096 bytes in a list of 4.
	const Bytes long_node = load_option(u16(u"Boot"), Bytes{4, 4, 0x00, 0x10}, grub_opts);
	// All 6 bytes of this end node are present, so only its length, which must be exactly 4, rules
	// it out.
	const Bytes long_end = load_option(u16(u"Boot"), Bytes{0x7f, 0xff, 6, 0, 0, 0}, grub_opts);
	// Two bytes too many make the list take in the first character of the optional data, so the
	// end node no longer finishes exactly where the list does.
	const Bytes wrong_length =
		load_option(u16(u"Boot"), BOOT_PATH, grub_opts, static_cast<uint16_t>(BOOT_PATH.size() + 2));
	// FilePathListLength so large that the Description's terminator lies outside its range.
	const Bytes unterminated_description = load_option(u16(u"Boot"), {}, u16(u"xy"), static_cast<uint16_t>(8));
	const Bytes no_end_node = load_option(u16(u"Boot"), file_node(u"\\a.efi"), grub_opts);
	// A vendor node of odd length puts OptionalData at an odd address.
	const Bytes odd_node = cat({Bytes{1, 4, 5, 0, 0xaa}, END_NODE});
	// With odd_node the text starts at byte 19: 6 bytes of fixed fields, 4 of description "B" and
	// 9 of path. The single x after the 24 bytes of text is passed on as a one-byte rest.
	const Bytes odd_data = cat({u16(u"grubx64.efi"), Bytes{'x'}});
	Bytes odd_size = u16(u"grubx64.efi");
	// Dropping one byte leaves 23, so half of the terminator is gone and no whole zero unit ends
	// the word.
	odd_size.pop_back();

	// A first word counts only if a space or zero unit follows it inside the buffer, since that
	// unit becomes its terminator. So "grubx64.efi" with no terminator leaves the defaults, while
	// "grubx64.efi -v" with none works: the space turns to zero and "-v" is passed as 4 bytes. If
	// the first word is the program's own name it is dropped and the next one is chosen. A load
	// option that fails its checks is split as plain text, so its Attributes 01 00 00 00 read as
	// the word "\1", and the rest starts at byte 4.
	return {
		{"Empty", {}, std::nullopt, {}},
		{"OddSize", odd_size, std::nullopt, {}},
		{"OneByte", {'g'}, std::nullopt, {}},
		{"FirstUnitZero", u16(std::u16string(u"\0grubx64.efi", 12)), std::nullopt, {}},
		{"OnlyTerminator", u16(u""), std::nullopt, {}},
		{"BdsGuidIsCut", cat({u16(u"grubx64.efi"), BDS_GUID_BYTES}), u"grubx64.efi", {}},
		{"BdsGuidAloneIsNotCut", BDS_GUID_BYTES, std::nullopt, {}},
		{"BdsGuidAfterEmptyText", cat({u16(u""), BDS_GUID_BYTES}), std::nullopt, {}},
		{"CommandLineSecondStageAndOptions", u16(u"grubx64.efi -v quiet"), u"grubx64.efi", u16(u"-v quiet")},
		{"CommandLineWithoutTerminator", u16(u"grubx64.efi -v", false), u"grubx64.efi", u16(u"-v", false)},
		{"CommandLineOneWordWithoutTerminator", u16(u"grubx64.efi", false), std::nullopt, {}},
		{"CommandLineLeadingSpaces", u16(u"  grubx64.efi  -v"), u"grubx64.efi", u16(u" -v")},
		{"CommandLineOnlySpacesThenZero", u16(u"   "), u"", {}},
		{"CommandLineOnlySpaces", u16(u"    ", false), std::nullopt, {}},
		{"CommandLineAbsolutePath", u16(u"\\EFI\\other\\grubx64.efi"), u"\\EFI\\other\\grubx64.efi", {}},
		{"CommandLineForwardSlashesKept", u16(u"EFI/other/grubx64.efi x"), u"EFI/other/grubx64.efi", u16(u"x")},
		{"ShellOwnNameFirst", u16(u"vornx64.efi grubx64.efi -v"), u"grubx64.efi", u16(u"-v")},
		{"ShellOwnNameAnyCase", u16(u"VORNX64.EFI grubx64.efi"), u"grubx64.efi", {}},
		{"ShellOwnNameWithDirectory", u16(u"fs0:\\EFI\\distro\\vornx64.efi mm.efi"), u"mm.efi", {}},
		{"ShellOwnAbsolutePath", u16(u"\\EFI\\distro\\vornx64.efi grubx64.efi"), u"grubx64.efi", {}},
		{"ShellOnlyOwnName", u16(u"vornx64.efi"), std::nullopt, {}},
		{"ShellOnlyOwnNameWithoutTerminator", u16(u"vornx64.efi", false), std::nullopt, {}},
		{"ShellOwnNameThenSpaces", u16(u"vornx64.efi   "), u"", {}},
		{"OtherNameIsNotOurs", u16(u"vorn.efi grubx64.efi"), u"vorn.efi", u16(u"grubx64.efi")},
		{"LoadOptionWithPath",
		 load_option(u16(u"Linux"), BOOT_PATH, u16(u"\\EFI\\other\\grubx64.efi")),
		 u"\\EFI\\other\\grubx64.efi",
		 {}},
		{"LoadOptionWithOptions", load_option(u16(u"Linux"), BOOT_PATH, grub_opts), u"grubx64.efi", u16(u"-v")},
		{"LoadOptionWithoutOptionalData", load_option(u16(u"Linux"), BOOT_PATH, {}), std::nullopt, {}},
		// Without optional data the file-path list is not examined.
		{"LoadOptionWithoutOptionalDataPathNotWalked",
		 load_option(u16(u"Linux"), Bytes{9, 9, 9, 9}, {}),
		 std::nullopt,
		 {}},
		{"LoadOptionEmptyDescription", load_option(u16(u""), BOOT_PATH, grub_opts), u"grubx64.efi", u16(u"-v")},
		{"LoadOptionWithBdsGuid", cat({load_option(u16(u"Linux"), BOOT_PATH, grub_opts), BDS_GUID_BYTES}),
		 u"grubx64.efi", u16(u"-v")},
		{"LoadOptionOptionalDataUnterminated",
		 load_option(u16(u"Linux"), BOOT_PATH, u16(u"grubx64.efi", false)),
		 std::nullopt,
		 {}},
		{"LoadOptionWithoutEndNode", no_end_node, u"\1", slice(no_end_node, 4)},
		{"LoadOptionOddPathListLength", load_option(u16(u"B"), odd_node, odd_data), u"grubx64.efi", Bytes{'x'}},
		// Descriptions and file-path lists that do not hold up make the buffer a command
		// line; its first word ends at the zero high half of the Attributes.
		{"DescriptionAboveLatin1IsCommandLine", non_latin1, u"\1", slice(non_latin1, 4)},
		{"NodeShorterThanHeaderIsCommandLine", short_node, u"\1", slice(short_node, 4)},
		{"NodePastEndIsCommandLine", long_node, u"\1", slice(long_node, 4)},
		{"EndNodeLongerThanFourIsCommandLine", long_end, u"\1", slice(long_end, 4)},
		{"PathListLengthMismatchIsCommandLine", wrong_length, u"\1", slice(wrong_length, 4)},
		{"UnterminatedDescriptionIsCommandLine", unterminated_description, u"\1",
		 slice(unterminated_description, 4)},
		{"PathListLongerThanBufferIsCommandLine", load_option(u16(u"B"), {}, u16(u"ab"), 0xffff), u"\1",
		 slice(load_option(u16(u"B"), {}, u16(u"ab"), 0xffff), 4)},
		{"ShortBufferIsCommandLine", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, u"\1", Bytes{0, 0, 0, 0, 0, 0}},
	};
}

class LoadOptionsParse : public FirmwareTest, public testing::WithParamInterface<ParseCase> {};

TEST_P(LoadOptionsParse, FindsSecondStageAndOptions)
{
	const ParseCase &c = GetParam();
	// The own-name cases depend on this path: both a bare vornx64.efi and the full path have to
	// resolve to it.
	fw::set_image_path(u"\\EFI\\distro\\vornx64.efi");
	OptionBuffer buf(c.options);

	// Success is expected for malformed buffers too. They leave the defaults or are read as a
	// command line, and are not reported as errors.
	EXPECT_EQ(parse_load_options(fw::loaded_image()), EFI_SUCCESS);

	if (!c.second_stage) {
		EXPECT_EQ(second_stage_st.second_stage, nullptr);
		EXPECT_EQ(second_stage_st.load_options, nullptr);
		EXPECT_EQ(second_stage_st.load_options_size, 0u);
	} else {
		// A pointer outside the buffer, or a word with no zero after it, gives nothing here and so
		// fails the comparison as well.
		EXPECT_EQ(buf.text_at(second_stage_st.second_stage), c.second_stage);
		if (c.passed.empty()) {
			EXPECT_EQ(second_stage_st.load_options, nullptr);
			EXPECT_EQ(second_stage_st.load_options_size, 0u);
		} else {
			auto off = buf.offset_of(second_stage_st.load_options);
			ASSERT_TRUE(off) << "options point outside the firmware's buffer";
			// This has to stop the test before the next check, which would otherwise read past the
			// buffer itself.
			ASSERT_LE(*off + second_stage_st.load_options_size, buf.size());
			EXPECT_EQ(Bytes(buf.begin() + *off, buf.begin() + *off + second_stage_st.load_options_size),
				  c.passed);
		}
	}
	// Whatever the record now holds lies inside the firmware's buffer.
	EFI_LOADED_IMAGE *li = fw::loaded_image();
	// Parsing may move the record forward within the buffer, so its pointer and size are checked
	// together: a moved pointer with the old size would reach past the end.
	if (li->LoadOptions) {
		auto off = buf.offset_of(li->LoadOptions);
		ASSERT_TRUE(off);
		EXPECT_LE(*off + li->LoadOptionsSize, buf.size());
	} else {
		EXPECT_EQ(li->LoadOptionsSize, 0u);
	}
	expect_no_leaks();
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Shapes, LoadOptionsParse, testing::ValuesIn(parse_cases()),
			 [](const auto &info) { return info.param.name; });

// parse_load_options runs again at every vorn_init and sees what the first run left.
TEST_F(FirmwareTest, LoadOptionsSecondParseGivesTheSameChoice)
{
	fw::set_image_path(u"\\EFI\\distro\\vornx64.efi");
	for (const Bytes &options :
	     {u16(u"vornx64.efi grubx64.efi -v"), load_option(u16(u"Linux"), BOOT_PATH, u16(u"grubx64.efi -v"))}) {
		OptionBuffer buf(options);
		ASSERT_EQ(parse_load_options(fw::loaded_image()), EFI_SUCCESS);
		// Kept as raw addresses: the second run must find the same places in the buffer, not just
		// equal text.
		const CHAR16 *first_stage = second_stage_st.second_stage;
		const void *first_options = second_stage_st.load_options;
		// The record now starts at the chosen word, so the own name or the load option's header is
		// already skipped. The second run parses a plain command line either way.
		EXPECT_EQ(buf.text_at(fw::loaded_image()->LoadOptions), u"grubx64.efi");

		// Cleared so that the equal pointers below can only come from the second run.
		second_stage_st.second_stage = nullptr;
		second_stage_st.load_options = nullptr;
		second_stage_st.load_options_size = 0;
		// The space after grubx64.efi is a zero by now. A zero ends a word just as a space does
		// and what follows is still the rest, so "-v" is found again.
		ASSERT_EQ(parse_load_options(fw::loaded_image()), EFI_SUCCESS);
		EXPECT_EQ(second_stage_st.second_stage, first_stage);
		EXPECT_EQ(second_stage_st.load_options, first_options);
		EXPECT_EQ(buf.text_at(second_stage_st.second_stage), u"grubx64.efi");
		EXPECT_EQ(buf.text_at(second_stage_st.load_options), u"-v");
		// "-v" and its terminator are 3 units of 2 bytes.
		EXPECT_EQ(second_stage_st.load_options_size, 6u);
	}
}

TEST_F(FirmwareTest, LoadOptionsVerboseShowsOptionsAndPaths)
{
	errlog_st.verbose = 1;
	fw::set_image_path(u"\\EFI\\distro\\vornx64.efi");
	OptionBuffer buf(u16(u"vornx64.efi grubx64.efi"));
	parse_load_options(fw::loaded_image());
	const std::string out = fw::console_text();
	EXPECT_NE(out.find("parse_load_options() full load options:\n"), std::string::npos) << out;
	EXPECT_NE(out.find("is_our_path() dppath: \\EFI\\distro\\vornx64.efi\n"), std::string::npos) << out;
	// The word is shown as it was given, without the directory it is resolved against.
	EXPECT_NE(out.find("is_our_path() path:   vornx64.efi\n"), std::string::npos) << out;
	EXPECT_EQ(buf.text_at(second_stage_st.second_stage), u"grubx64.efi");
	expect_no_leaks();
}

TEST_F(FirmwareTest, LoadOptionsVerboseWithoutOptionsShowsNoEmptyDump)
{
	errlog_st.verbose = 1;
	EXPECT_EQ(parse_load_options(fw::loaded_image()), EFI_SUCCESS);
	const std::string out = fw::console_text();
	EXPECT_NE(out.find("parse_load_options() no load options\n"), std::string::npos) << out;
	// Passing the null options on to the hexdump would print this message, so the parser has to
	// return before the dump.
	EXPECT_EQ(out.find("hexdump of a NULL pointer"), std::string::npos) << out;
	expect_no_leaks();
}

TEST_F(FirmwareTest, LoadOptionsShellOwnNameLeavesRecordAtTheRest)
{
	fw::set_image_path(u"\\EFI\\distro\\vornx64.efi");
	OptionBuffer buf(u16(u"vornx64.efi grubx64.efi"));
	parse_load_options(fw::loaded_image());
	// The 11 characters of vornx64.efi and the space are 12 units, 24 bytes. The size must shrink
	// by the same 24, from 48 to 24.
	EXPECT_EQ(buf.offset_of(fw::loaded_image()->LoadOptions), 24u);
	EXPECT_EQ(fw::loaded_image()->LoadOptionsSize, buf.size() - 24);
}

TEST_F(FirmwareTest, LoadOptionsWithoutFilePathNothingIsOurs)
{
	fw::set_image_path(u"\\EFI\\distro\\vornx64.efi");
	EFI_DEVICE_PATH *saved = fw::loaded_image()->FilePath;
	// With no path of its own the program can't recognise its name, so the first word is taken as
	// the second stage even though it reads vornx64.efi.
	fw::loaded_image()->FilePath = nullptr;
	OptionBuffer buf(u16(u"vornx64.efi grubx64.efi"));
	parse_load_options(fw::loaded_image());
	EXPECT_EQ(buf.text_at(second_stage_st.second_stage), u"vornx64.efi");

	vorn::pool_ptr<CHAR16> path;
	// There is no directory to put in front either, so what remains is the bare name with its
	// leading backslash dropped.
	EXPECT_EQ(generate_path_from_image_path(fw::loaded_image(), W(u"\\grubx64.efi"), &path), EFI_SUCCESS);
	ASSERT_NE(path.get(), nullptr);
	EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(path.get())), u"grubx64.efi");
	path.reset();
	// The path is put back before the leak check, so the record again holds what set_image_path
	// installed.
	fw::loaded_image()->FilePath = saved;
	expect_no_leaks();
}

// How many allocations one text of the record's FilePath takes.
uint64_t file_path_text_allocations()
{
	const uint64_t before = fw::allocation_count();
	// reset() frees the text at once. The count is of allocations made, not of those still live,
	// so the difference stays above zero.
	device_path_to_text(fw::loaded_image()->FilePath).reset();
	return fw::allocation_count() - before;
}

// The name cannot be resolved for lack of memory: reported, and it counts as ours.
TEST_F(FirmwareTest, LoadOptionsUnresolvableNameCountsAsOurs)
{
	fw::set_image_path(u"\\EFI\\distro\\vornx64.efi");
	// Measured instead of written as a number, because one text may take several allocations. If
	// it took 2, the fifth allocation would be the one to fail below.
	const uint64_t text = file_path_text_allocations();
	OptionBuffer buf(u16(u"vornx64.efi grubx64.efi -v"));
	// is_our_path: the FilePath text, then generate_path_from_image_path: its own
	// FilePath text, then the path buffer.
	fw::fail_allocation(2 * text + 1);
	ASSERT_EQ(parse_load_options(fw::loaded_image()), EFI_SUCCESS);
	fw::stop_failing_allocations();

	EXPECT_NE(fw::console_text().find("Failed to allocate path buffer\n"), std::string::npos);
	EXPECT_NE(fw::console_text().find("Unable to generate path vornx64.efi: Out of Resources\n"), std::string::npos);
	// Counting as ours means the unresolved word is skipped, and the next one becomes the second
	// stage.
	EXPECT_EQ(buf.text_at(second_stage_st.second_stage), u"grubx64.efi");
	EXPECT_EQ(buf.text_at(second_stage_st.load_options), u"-v");
	// The error log keeps buffers of its own for the messages, which the leak check would
	// otherwise count.
	ClearErrors();
	expect_no_leaks();
}

// Our own FilePath that cannot be printed (its text's allocation fails) names nothing:
// the word is not ours, and nothing is left allocated.
TEST_F(FirmwareTest, LoadOptionsFilePathWithoutTextIsNotOurs)
{
	fw::set_image_path(u"\\EFI\\distro\\vornx64.efi");
	const uint64_t text = file_path_text_allocations();
	// Each allocation behind the text fails in turn, so every way out of the conversion is taken
	// once.
	for (uint64_t nth = 1; nth <= text; nth++) {
		SCOPED_TRACE(nth);
		fw::fail_allocation(nth);
		EXPECT_FALSE(is_our_path(fw::loaded_image(), W(u"vornx64.efi")));
		fw::stop_failing_allocations();
		expect_no_leaks();
	}
	// With memory available the same word is ours, which shows that the failures alone caused the
	// false results above.
	EXPECT_TRUE(is_our_path(fw::loaded_image(), W(u"vornx64.efi")));
}

// ---- split_load_options -----------------------------------------------------------------

struct SplitCase {
	std::string name;
	Bytes buffer;
	std::optional<std::u16string> word; // nothing: null, rest outputs untouched
	std::optional<size_t> rest_offset;  // nothing: rest is null
	uint32_t rest_size;
};

class LoadOptionsSplit : public FirmwareTest, public testing::WithParamInterface<SplitCase> {};

TEST_P(LoadOptionsSplit, EndsTheFirstWord)
{
	const SplitCase &c = GetParam();
	// Sized exactly, so a read of even one byte past an odd-sized buffer is noticed.
	std::unique_ptr<uint8_t[]> data(new uint8_t[c.buffer.size()]);
	if (!c.buffer.empty())
		std::memcpy(data.get(), c.buffer.data(), c.buffer.size());
	// An address that is never dereferenced. It tells an untouched output from one that was set to
	// null.
	auto *sentinel = reinterpret_cast<CHAR16 *>(uintptr_t{0x1234});
	CHAR16 *rest = sentinel;
	UINT32 rest_size = 0xdeadbeef;

	CHAR16 *word = split_load_options(reinterpret_cast<CHAR16 *>(data.get()), static_cast<UINT32>(c.buffer.size()),
					  &rest, &rest_size);
	// Without a word the call must have no effect at all: both outputs and every byte of the
	// buffer stay as they were, so a caller can keep its defaults.
	if (!c.word) {
		EXPECT_EQ(word, nullptr);
		EXPECT_EQ(rest, sentinel);
		EXPECT_EQ(rest_size, 0xdeadbeefu);
		EXPECT_EQ(Bytes(data.get(), data.get() + c.buffer.size()), c.buffer) << "buffer changed";
		return;
	}
	ASSERT_NE(word, nullptr);
	auto *w = reinterpret_cast<uint8_t *>(word);
	ASSERT_GE(w, data.get());
	std::u16string got;
	for (size_t i = static_cast<size_t>(w - data.get()); i + 1 < c.buffer.size(); i += 2) {
		char16_t ch = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
		if (!ch)
			break;
		got.push_back(ch);
	}
	EXPECT_EQ(got, *c.word);
	if (c.rest_offset)
		EXPECT_EQ(reinterpret_cast<uint8_t *>(rest), data.get() + *c.rest_offset);
	else
		EXPECT_EQ(rest, nullptr);
	EXPECT_EQ(rest_size, c.rest_size);
}

// Offsets and sizes are in bytes. "ab cd" with its zero is 12 bytes: the space at 4 becomes the
// terminator and the rest starts at 6 with 6 left. "  ab c" without a zero has its word at 4 and
// its rest at 10 with 2 left. When nothing follows the separator, the rest is null with size 0,
// not a pointer to the end.
INSTANTIATE_TEST_SUITE_P(Buffers, LoadOptionsSplit,
			 testing::Values(SplitCase{"Empty", {}, std::nullopt, std::nullopt, 0},
					 SplitCase{"OneByte", {'a'}, std::nullopt, std::nullopt, 0},
					 SplitCase{"WordAndRest", u16(u"ab cd"), u"ab", 6, 6},
					 SplitCase{"WordAtZero", u16(u"ab"), u"ab", std::nullopt, 0},
					 SplitCase{"NoTerminator", u16(u"abc", false), std::nullopt, std::nullopt, 0},
					 SplitCase{"LeadingSpaces", u16(u"  ab c", false), u"ab", 10, 2},
					 SplitCase{"OnlySpaces", u16(u"   ", false), std::nullopt, std::nullopt, 0},
					 SplitCase{"SpacesThenZero", u16(u"  "), u"", std::nullopt, 0},
					 SplitCase{"OddSizeRestOfOneByte", cat({u16(u"ab ", false), Bytes{'c'}}), u"ab",
						   6, 1},
					 SplitCase{"OddSizeNoTerminator", cat({u16(u"ab", false), Bytes{' '}}),
						   std::nullopt, std::nullopt, 0},
					 SplitCase{"TrailingSpace", u16(u"ab ", false), u"ab", std::nullopt, 0}),
			 [](const auto &info) { return info.param.name; });

TEST_F(FirmwareTest, LoadOptionsSplitNullBuffer)
{
	CHAR16 *rest = nullptr;
	// Any value other than 0 would do; it shows that the size is not even cleared for a null
	// buffer.
	UINT32 rest_size = 7;
	EXPECT_EQ(split_load_options(nullptr, 0, &rest, &rest_size), nullptr);
	EXPECT_EQ(rest_size, 7u);
}

// ---- generate_path_from_image_path ------------------------------------------------------

struct PathCase {
	std::string name;
	std::u16string image_path;
	fw::FilePathStyle style;
	std::u16string name_in;
	std::u16string expected;
};

class LoadOptionsPath : public FirmwareTest, public testing::WithParamInterface<PathCase> {};

TEST_P(LoadOptionsPath, ResolvesAgainstOwnDirectory)
{
	const PathCase &c = GetParam();
	fw::set_image_path(c.image_path, nullptr, c.style);
	// A writable copy, since the function takes a non-const pointer. For an empty name data()
	// still points at a terminator.
	std::u16string name = c.name_in;
	vorn::pool_ptr<CHAR16> path;
	ASSERT_EQ(generate_path_from_image_path(fw::loaded_image(), reinterpret_cast<CHAR16 *>(name.data()), &path),
		  EFI_SUCCESS);
	ASSERT_NE(path.get(), nullptr);
	EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(path.get())), c.expected);
	// The result belongs to the caller, so it must be freed before the leak check.
	path.reset();
	expect_no_leaks();
}

constexpr auto ONE = fw::FilePathStyle::single_node;
constexpr auto TWO = fw::FilePathStyle::directory_and_file;

INSTANTIATE_TEST_SUITE_P(
	Names, LoadOptionsPath,
	testing::Values(PathCase{"PlainName", u"\\EFI\\distro\\vornx64.efi", ONE, u"grubx64.efi",
				 u"\\EFI\\distro\\grubx64.efi"},
			PathCase{"LeadingBackslash", u"\\EFI\\distro\\vornx64.efi", ONE, u"\\grubx64.efi",
				 u"\\EFI\\distro\\grubx64.efi"},
			PathCase{"DefaultWithTwoBackslashes", u"\\EFI\\distro\\vornx64.efi", ONE, u"\\\\grubx64.efi",
				 u"\\EFI\\distro\\grubx64.efi"},
			PathCase{"AbsoluteUnchanged", u"\\EFI\\distro\\vornx64.efi", ONE,
				 u"\\EFI\\other\\sub\\grubx64.efi", u"\\EFI\\other\\sub\\grubx64.efi"},
			PathCase{"AbsoluteIsCaseSensitive", u"\\EFI\\distro\\vornx64.efi", ONE,
				 u"\\efi\\other\\grubx64.efi", u"\\EFI\\distro\\grubx64.efi"},
			PathCase{"DirectoryOfNameDropped", u"\\EFI\\distro\\vornx64.efi", ONE, u"sub\\dir\\mm.efi",
				 u"\\EFI\\distro\\mm.efi"},
			PathCase{"ForwardSlashInNameKept", u"\\EFI\\distro\\vornx64.efi", ONE, u"sub/mm.efi",
				 u"\\EFI\\distro\\sub/mm.efi"},
			PathCase{"EmptyName", u"\\EFI\\distro\\vornx64.efi", ONE, u"", u"\\EFI\\distro\\"},
			PathCase{"ImageWithoutBackslash", u"vornx64.efi", ONE, u"\\grubx64.efi", u"grubx64.efi"},
			PathCase{"ImageAtRoot", u"\\vornx64.efi", ONE, u"\\\\grubx64.efi", u"\\grubx64.efi"},
			PathCase{"ImageAtRootAfterRun", u"\\\\\\vornx64.efi", ONE, u"grubx64.efi", u"\\grubx64.efi"},
			PathCase{"TwoNodePathJoinedBySlash", u"\\EFI\\BOOT\\BOOTX64.EFI", TWO, u"grubx64.efi",
				 u"\\EFI\\BOOT\\grubx64.efi"},
			PathCase{"SlashesInFilePathText", u"\\EFI\\BOOT\\/BOOTX64.EFI", ONE, u"grubx64.efi",
				 u"\\EFI\\BOOT\\grubx64.efi"},
			PathCase{"ForwardSlashesOnly", u"/EFI/distro/vornx64.efi", ONE, u"grubx64.efi",
				 u"\\EFI\\distro\\grubx64.efi"},
			PathCase{"RunsOfBackslashesCollapsed", u"\\\\EFI\\\\\\distro\\\\vornx64.efi", ONE,
				 u"grubx64.efi", u"\\EFI\\distro\\grubx64.efi"},
			PathCase{"RelativeDirectory", u"EFI\\distro\\vornx64.efi", ONE, u"grubx64.efi",
				 u"EFI\\distro\\grubx64.efi"}),
	[](const auto &info) { return info.param.name; });

TEST_F(FirmwareTest, LoadOptionsPathAllocationFailureLeaksNothing)
{
	fw::set_image_path(u"\\EFI\\distro\\vornx64.efi");
	const uint64_t text = file_path_text_allocations();
	// If the text took no allocations, the loop below would add only the path buffer's failure and
	// leave the text's untested.
	ASSERT_GE(text, 1u);
	// An absolute name needs only the copy; a relative one the FilePath text first,
	// and any of its allocations may fail.
	std::vector<std::pair<const char16_t *, uint64_t>> cases = {{u"\\EFI\\other\\grubx64.efi", 1}};
	// The extra round is the path buffer itself: with a text of 2 allocations, rounds 1 and 2 fail
	// the text and round 3 the buffer.
	for (uint64_t nth = 1; nth <= text + 1; nth++)
		cases.push_back({u"grubx64.efi", nth});
	for (const auto &[name, nth] : cases) {
		SCOPED_TRACE(nth);
		// Cleared each round, so the message found below was printed by this failure and not by an
		// earlier one.
		fw::clear_console_log();
		fw::fail_allocation(nth);
		vorn::pool_ptr<CHAR16> path;
		EXPECT_EQ(generate_path_from_image_path(fw::loaded_image(), W(name), &path), EFI_OUT_OF_RESOURCES);
		fw::stop_failing_allocations();
		EXPECT_EQ(path.get(), nullptr);
		EXPECT_NE(fw::console_text().find("Failed to allocate path buffer\n"), std::string::npos);
		ClearErrors();
		expect_no_leaks();
	}
}

// ---- translate_slashes, StrnCaseCmp, StrCaseCmp -----------------------------------------

TEST(LoadOptionsTranslateSlashes, BackslashesBecomeSlashes)
{
	// A pair of backslashes becomes one slash, and so does a single one, but longer runs are not
	// collapsed further: three give two slashes (a pair, then one), and four also give two.
	const std::pair<std::string, std::string> cases[] = {
		{"\\\\grubx64.efi", "/grubx64.efi"},
		{"\\EFI\\distro\\grubx64.efi", "/EFI/distro/grubx64.efi"},
		{"a\\\\\\b", "a//b"},
		{"a\\\\\\\\b\\", "a//b/"},
		{"already/slashed", "already/slashed"},
		{"", ""},
	};
	for (const auto &[in, expected] : cases) {
		std::unique_ptr<char[]> src(new char[in.size() + 1]);
		std::memcpy(src.get(), in.c_str(), in.size() + 1);
		// The result is never longer than the input, so a buffer of the input's size is enough.
		std::unique_ptr<char[]> out(new char[in.size() + 1]);
		EXPECT_EQ(translate_slashes(out.get(), src.get()), out.get());
		EXPECT_EQ(std::string(out.get()), expected) << in;
	}
	char buf[4];
	// Null for either argument returns null, and neither buffer is touched.
	EXPECT_EQ(translate_slashes(nullptr, "a"), nullptr);
	EXPECT_EQ(translate_slashes(buf, nullptr), nullptr);
}

TEST(LoadOptionsCaseCompare, FoldsOnlyAsciiLetters)
{
	struct Case {
		const char16_t *a, *b;
		int n;
		bool equal;
	};
	// n is a limit in characters: 0 or less compares nothing and counts as equal, and a shared
	// terminator ends the comparison early, as with 100. The 14 of the first case covers exactly
	// \EFI\BOOT\BOOT. The pairs @ and `, [ and { differ only in bit 0x20, like upper and lower
	// case letters, so folding by that bit without a range check would wrongly match them.
	const Case cases[] = {
		{u"\\EFI\\BOOT\\BOOT", u"\\efi\\boot\\bootx64.efi", 14, true},
		{u"abc", u"ABD", 3, false},
		{u"abc", u"ABD", 2, true},
		{u"abc", u"xyz", 0, true},
		{u"abc", u"xyz", -1, true},
		{u"abc", u"abcdef", 6, false},
		{u"abcdef", u"abc", 6, false},
		{u"abc", u"abc", 100, true},
		{u"\u00e9", u"\u00c9", 1, false}, // only a to z fold
		{u"@", u"`", 1, false},
		{u"[", u"{", 1, false},
		{u"z", u"Z", 1, true},
	};
	// Only equal or not equal is checked, so the sign of the result is left open here.
	for (const auto &c : cases)
		EXPECT_EQ(StrnCaseCmp(W(c.a), W(c.b), c.n) == 0, c.equal) << "case " << (&c - cases);

	EXPECT_EQ(StrCaseCmp(W(u".EFI"), W(u".efi")), 0);
	// Both orders are tried, because the shorter string may end on either side.
	EXPECT_NE(StrCaseCmp(W(u"efi"), W(u"efix")), 0);
	EXPECT_NE(StrCaseCmp(W(u"efix"), W(u"efi")), 0);
	EXPECT_EQ(StrCaseCmp(W(u""), W(u"")), 0);
}

} // namespace
