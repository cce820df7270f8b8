// SPDX-License-Identifier: BSD-2-Clause
// Loading images into pages: sections copied and zero-filled, base relocations applied
// with the right adjustment, malformed images and relocation tables refused with their
// pages freed and the loaded-image record untouched, page protections per section, and
// real images (the system's own, a test program, and one linked by an independent PE
// linker) checked against objdump's view of them.

#include "pe/load.h"

#include "lib/errlog.h"
#include "pe/memory_attributes.h"
#include "pe/pe.h"
#include "host/firmware/memattr.h"
#include "host/firmware/tcg.h"
#include "tests/unit/fixture.h"
#include "tests/unit/support.h"
#include "tests/unit/pe_builder.h"
#include "tests/unit/signed_fixtures.h"
#include "base/siglist.h"
#include "vorn/image.h"
#include "mok/mok.h"
#include "vorn/second_stage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <sstream>

namespace pb = pe_builder;
namespace sf = signed_fixtures;
using fw::memattr::Op;

namespace {

constexpr uint64_t LINK_BASE = 0x10000000;
constexpr uint32_t CODE = 0x60000020;   // code, execute, read
constexpr uint32_t DATA = 0xC0000040;   // initialised data, read, write
constexpr uint32_t RODATA = 0x40000040; // initialised data, read
constexpr uint32_t BSS = 0xC0000080;    // uninitialised data, read, write
constexpr uint32_t RELOC = 0x42000040;  // initialised data, discardable, read

// One base relocation block: page RVA, SizeOfBlock, the entries (type << 12 | offset).
std::vector<uint8_t> reloc_block(uint32_t page, const std::vector<uint16_t> &entries,
				 std::optional<uint32_t> size_of_block = {})
{
	std::vector<uint8_t> b;
	pb::put32(b, 0, page);
	pb::put32(b, 4, size_of_block.value_or(static_cast<uint32_t>(8 + 2 * entries.size())));
	for (size_t i = 0; i < entries.size(); i++)
		pb::put16(b, 8 + 2 * i, entries[i]);
	return b;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> out;
	for (auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

uint16_t entry(uint16_t type, uint16_t offset) { return static_cast<uint16_t>(type << 12 | offset); }

// .text at 0x1000 (0x200 bytes), .data at 0x2000 (0x1000 bytes), .reloc at 0x3000 with
// `table`, linked at LINK_BASE, entry point at the start of .text.
pb::Image reloc_image(const std::vector<uint8_t> &table)
{
	pb::Image img;
	img.image_base = LINK_BASE;
	img.sections = {
		{.name = ".text", .data = pb::pattern(0x200, 1), .virtual_address = 0x1000, .characteristics = CODE},
		{.name = ".data", .data = pb::pattern(0x1000, 2), .virtual_address = 0x2000, .characteristics = DATA},
		{.name = ".reloc", .data = table, .virtual_address = 0x3000, .characteristics = RELOC},
	};
	img.directories[5] = {0x3000, static_cast<uint32_t>(table.size())};
	return img;
}

uint64_t le(const uint8_t *p, int width)
{
	uint64_t v = 0;
	for (int i = width - 1; i >= 0; i--)
		v = v << 8 | p[i];
	return v;
}

struct RecordSnapshot {
	void *image_base;
	UINT64 image_size;
	void *load_options;
	UINT32 load_options_size;
	explicit RecordSnapshot(const EFI_LOADED_IMAGE *li)
	    : image_base(li->ImageBase), image_size(li->ImageSize), load_options(li->LoadOptions),
	      load_options_size(li->LoadOptionsSize)
	{}
	bool operator==(const RecordSnapshot &) const = default;
};

} // namespace

class LoadTest : public FirmwareTest {
protected:
	void TearDown() override
	{
		release();
		fw::tcg::forget_measurements();
		FirmwareTest::TearDown();
	}

	// handle_image on a copy of `f`, kept in `file`; on success `image` is the load.
	EFI_STATUS load(const std::vector<uint8_t> &f)
	{
		release();
		file = f;
		before = file;
		EFI_STATUS status = handle_image(file.data(), static_cast<UINT32>(file.size()), fw::loaded_image(),
						 &entry_point, &alloc_address, &alloc_pages);
		EXPECT_EQ(file, before) << "the file buffer was modified";
		if (!EFI_ERROR(status))
			image = static_cast<uint8_t *>(fw::loaded_image()->ImageBase);
		return status;
	}
	EFI_STATUS load(const pb::Image &img) { return load(img.build(&layout)); }
	// Section i's raw data in the file of the last load of a pb::Image.
	const uint8_t *raw(size_t i) const { return file.data() + layout.raw_offsets.at(i); }

	// Pages of a successful load belong to the caller: the tests give them back.
	void release()
	{
		if (image) {
			EXPECT_EQ(BS->FreePages(alloc_address, alloc_pages), EFI_SUCCESS);
		}
		image = nullptr;
	}

	// A refusal: its status and message, nothing left allocated, the record as it was.
	void expect_refused(const pb::Image &img, EFI_STATUS status, const std::string &message)
	{
		RecordSnapshot record(fw::loaded_image());
		fw::clear_console_log();
		EXPECT_EQ(load(img), status);
		EXPECT_NE(fw::console_text().find(message), std::string::npos) << fw::console_text();
		EXPECT_EQ(fw::live_page_allocations(), 0u);
		EXPECT_EQ(fw::live_pool_allocations(), baseline_pool + pool_in_error_log());
		EXPECT_TRUE(RecordSnapshot(fw::loaded_image()) == record);
		ClearErrors();
	}

	// The error log's own buffers, which the reports of a refusal leave behind.
	size_t pool_in_error_log() const { return errlog_st.nerrs ? errlog_st.nerrs + 1 : 0; }

	uint64_t adjustment() const { return reinterpret_cast<uint64_t>(image) - LINK_BASE; }

	std::vector<uint8_t> file, before;
	pb::Layout layout;
	uint8_t *image = nullptr;
	EFI_IMAGE_ENTRY_POINT entry_point = nullptr;
	EFI_PHYSICAL_ADDRESS alloc_address = 0;
	UINTN alloc_pages = 0;
};

// ---- Placement and contents ----------------------------------------------------------

TEST_F(LoadTest, SectionsAreCopiedZeroFilledAndRecordedInTheLoadedImage)
{
	pb::Image img;
	img.image_base = LINK_BASE;
	img.section_alignment = 0x10000; // the image start must honour it
	img.sections = {
		{.name = ".text", .data = pb::pattern(0x300, 1), .characteristics = CODE},
		// 0x200 bytes in the file, 0x1800 in memory.
		{.name = ".data", .data = pb::pattern(0x200, 2), .virtual_size = 0x1800, .characteristics = DATA},
		// Uninitialised data is zero-filled even when the file has bytes for it.
		{.name = ".bss", .data = pb::pattern(0x200, 3), .virtual_size = 0x800, .characteristics = BSS},
		// Discardable and unreadable sections are not copied.
		{.name = ".disc", .data = pb::pattern(0x200, 4), .characteristics = RELOC},
		{.name = ".noread", .data = pb::pattern(0x200, 5), .characteristics = 0x00000040},
		// More bytes in the file than in memory: only VirtualSize bytes are copied.
		{.name = ".short", .data = pb::pattern(0x400, 6), .virtual_size = 0x100, .characteristics = RODATA},
	};
	img.entry_point = 0x10010;
	img.directories[5] = {0, 0};
	pb::Layout layout;
	auto f = img.build(&layout);
	static char options[] = "opts";
	second_stage_st.load_options = options;
	second_stage_st.load_options_size = sizeof(options);

	ASSERT_EQ(load(f), EFI_SUCCESS) << fw::console_text();
	const uint32_t size_of_image = pb::get32(f, layout.optional_header + 56);
	EFI_LOADED_IMAGE *li = fw::loaded_image();
	EXPECT_EQ(li->ImageSize, size_of_image);
	EXPECT_EQ(li->LoadOptions, options);
	EXPECT_EQ(li->LoadOptionsSize, sizeof(options));
	EXPECT_EQ(reinterpret_cast<uintptr_t>(image) % 0x10000, 0u);
	EXPECT_EQ(reinterpret_cast<uint8_t *>(entry_point), image + 0x10010);
	// The pages handed out hold the whole image and are still allocated.
	EXPECT_EQ(fw::live_page_allocations(), 1u);
	EXPECT_GE(reinterpret_cast<uintptr_t>(image), alloc_address);
	EXPECT_LE(reinterpret_cast<uintptr_t>(image) + size_of_image, alloc_address + alloc_pages * 4096);

	EXPECT_EQ(0, std::memcmp(image, f.data(), layout.size_of_headers));
	auto va = [&](size_t i) { return pb::get32(f, layout.section_table + 40 * i + 12); };
	EXPECT_EQ(0, std::memcmp(image + va(0), f.data() + layout.raw_offsets[0], 0x300));
	EXPECT_EQ(0, std::memcmp(image + va(1), f.data() + layout.raw_offsets[1], 0x200));
	EXPECT_EQ(std::vector<uint8_t>(image + va(1) + 0x200, image + va(1) + 0x1800), std::vector<uint8_t>(0x1600, 0));
	EXPECT_EQ(std::vector<uint8_t>(image + va(2), image + va(2) + 0x800), std::vector<uint8_t>(0x800, 0));
	EXPECT_EQ(0, std::memcmp(image + va(5), f.data() + layout.raw_offsets[5], 0x100));
	// Every other byte is zero, whatever the fresh pages held (the stand-in fills them
	// with 0xcc): the rest of the headers' pages, past a section's VirtualSize (the
	// file's bytes there included) and the sections that are not copied.
	auto zeros = [&](uint32_t from, uint32_t to) {
		return std::vector<uint8_t>(image + from, image + to) == std::vector<uint8_t>(to - from, 0);
	};
	EXPECT_TRUE(zeros(layout.size_of_headers, va(0)));
	EXPECT_TRUE(zeros(va(0) + 0x300, va(1)));
	EXPECT_TRUE(zeros(va(1) + 0x1800, va(2)));
	EXPECT_TRUE(zeros(va(3), va(3) + 0x200)) << "discardable";
	EXPECT_TRUE(zeros(va(4), va(4) + 0x200)) << "unreadable";
	EXPECT_TRUE(zeros(va(5) + 0x100, size_of_image));
}

TEST_F(LoadTest, AllocationFailuresFreeEverythingAndLeaveTheRecordAlone)
{
	auto f = reloc_image(reloc_block(0x2000, {entry(10, 0x40), 0})).build();
	ASSERT_EQ(load(f), EFI_SUCCESS);
	release();
	const uint64_t allocations = fw::allocation_count();
	ASSERT_GT(allocations, 0u);

	bool saw_page_failure = false;
	for (uint64_t nth = 1; nth <= allocations; nth++) {
		restart();
		reset_vorn_globals();
		RecordSnapshot record(fw::loaded_image());
		fw::fail_allocation(nth);
		EFI_STATUS status = load(f);
		if (!EFI_ERROR(status)) {
			release();
			continue;
		}
		SCOPED_TRACE(nth);
		if (fw::console_text().find("Failed to allocate image buffer\n") != std::string::npos) {
			saw_page_failure = true;
			EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
		}
		EXPECT_EQ(fw::live_page_allocations(), 0u);
		EXPECT_EQ(fw::live_pool_allocations(), baseline_pool + pool_in_error_log());
		EXPECT_TRUE(RecordSnapshot(fw::loaded_image()) == record);
		ClearErrors();
	}
	EXPECT_TRUE(saw_page_failure);
}

// ---- Base relocations ----------------------------------------------------------------

TEST_F(LoadTest, EachRelocationTypePatchesItsFieldByTheAdjustment)
{
	// .data: HIGH at 0x10, LOW at 0x20, HIGHLOW at 0x30, DIR64 at 0x40, a filler entry
	// pointing at 0x50; a second block patches .text at 0x100.
	auto table = concat({reloc_block(0x2000, {entry(1, 0x10), entry(2, 0x20), entry(3, 0x30), entry(10, 0x40),
						  entry(0, 0x50), entry(0, 0)}),
			     reloc_block(0x1000, {entry(10, 0x100), 0})});
	pb::Image img = reloc_image(table);
	ASSERT_EQ(load(img), EFI_SUCCESS) << fw::console_text();
	const uint64_t d = adjustment();
	ASSERT_NE(d, 0u);

	const uint8_t *text_file = raw(0);
	const uint8_t *data_file = raw(1);
	struct Patch {
		uint32_t rva;
		int width;
		uint64_t expected;
	};
	const Patch patches[] = {
		{0x2010, 2, (le(data_file + 0x10, 2) + (d >> 16)) & 0xffff},
		{0x2020, 2, (le(data_file + 0x20, 2) + d) & 0xffff},
		{0x2030, 4, (le(data_file + 0x30, 4) + d) & 0xffffffff},
		{0x2040, 8, le(data_file + 0x40, 8) + d},
		{0x1100, 8, le(text_file + 0x100, 8) + d},
	};
	std::vector<uint8_t> expected_data(data_file, data_file + 0x1000);
	std::vector<uint8_t> expected_text(text_file, text_file + 0x200);
	for (const Patch &p : patches) {
		EXPECT_EQ(le(image + p.rva, p.width), p.expected) << std::hex << p.rva;
		auto &region = p.rva >= 0x2000 ? expected_data : expected_text;
		uint32_t at = p.rva & 0xfff;
		for (int i = 0; i < p.width; i++)
			region[at + i] = static_cast<uint8_t>(p.expected >> (8 * i));
	}
	// Every other byte (the filler's target at 0x2050 included) is the file's.
	EXPECT_EQ(std::vector<uint8_t>(image + 0x2000, image + 0x3000), expected_data);
	EXPECT_EQ(std::vector<uint8_t>(image + 0x1000, image + 0x1200), expected_text);
}

// relocate_coff directly, with the "loaded image" a buffer whose address the test
// chooses, so that an image placed at exactly its ImageBase can be had.
TEST_F(LoadTest, AnImageAtItsImageBaseIsNotRelocatedAtAll)
{
	// A table that would fail if it were read: an unknown type.
	auto f = reloc_image(reloc_block(0x2000, {entry(4, 0x10), 0})).build();
	image_context context{};
	ASSERT_EQ(read_header(f.data(), static_cast<UINT32>(f.size()), &context), EFI_SUCCESS);
	EFI_IMAGE_SECTION_HEADER reloc;
	ASSERT_TRUE(load_section_header(context, 2, &reloc));
	std::vector<uint8_t> loaded(context.SizeOfImage, 0x5a);

	context.ImageBase = reinterpret_cast<uint64_t>(loaded.data());
	EXPECT_EQ(relocate_coff(&context, &reloc, f.data(), static_cast<UINT32>(f.size()), loaded.data()), EFI_SUCCESS);
	EXPECT_EQ(loaded, std::vector<uint8_t>(context.SizeOfImage, 0x5a));

	context.ImageBase = LINK_BASE;
	EXPECT_EQ(relocate_coff(&context, &reloc, f.data(), static_cast<UINT32>(f.size()), loaded.data()), EFI_UNSUPPORTED);
	EXPECT_NE(fw::console_text().find("Reloc 0 Unknown relocation\n"), std::string::npos);
}

TEST_F(LoadTest, BadRelocationTablesAreRefused)
{
	struct Case {
		const char *name;
		std::vector<uint8_t> table;
		std::optional<uint32_t> dir_size, reloc_virtual_size;
		std::string message;
	};
	const Case cases[] = {
		{"block size 0", reloc_block(0x2000, {0, 0}, 0), {}, {}, "Reloc 0 block size 0 is invalid\n"},
		{"block larger than the directory",
		 reloc_block(0x2000, {0, 0}, 0x1000),
		 {},
		 {},
		 "Reloc 0 block size 4096 greater than reloc dirsize 12, which is invalid\n"},
		{"second block runs past the file",
		 concat({reloc_block(0x2000, {}), reloc_block(0x2000, {0, 0}, 16)}),
		 {},
		 {},
		 "Reloc 1 entry overflows binary\n"},
		// The file ends 4 bytes into the second block's header.
		{"second block header past the file",
		 concat({reloc_block(0x2000, {}), {0, 0x20, 0, 0}}),
		 {},
		 {},
		 "Reloc 1 entry overflows binary\n"},
		{"fixup base outside the image", reloc_block(0x10000, {entry(10, 0), 0}), {}, {}, "Reloc 0 Invalid fixupbase\n"},
		{"type 4", reloc_block(0x2000, {entry(4, 0x10), 0}), {}, {}, "Reloc 0 Unknown relocation\n"},
		{"type 9", reloc_block(0x2000, {entry(9, 0x10), 0}), {}, {}, "Reloc 0 Unknown relocation\n"},
		{"type 11", reloc_block(0x2000, {entry(11, 0x10), 0}), {}, {}, "Reloc 0 Unknown relocation\n"},
		{"type 15", reloc_block(0x2000, {entry(15, 0x10), 0}), {}, {}, "Reloc 0 Unknown relocation\n"},
		// SizeOfImage is 0x4000: these fields would end past it.
		{"DIR64 across the image end", reloc_block(0x3000, {entry(10, 0xffc), 0}), {}, {}, "Reloc 0 entry overflows image\n"},
		{"HIGHLOW across the image end", reloc_block(0x3000, {entry(3, 0xffd), 0}), {}, {}, "Reloc 0 entry overflows image\n"},
		{"LOW on the last byte", reloc_block(0x3000, {entry(2, 0xfff), 0}), {}, {}, "Reloc 0 entry overflows image\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		pb::Image img = reloc_image(c.table);
		if (c.dir_size)
			img.directories[5].size = *c.dir_size;
		if (c.reloc_virtual_size)
			img.sections[2].virtual_size = *c.reloc_virtual_size;
		expect_refused(img, EFI_UNSUPPORTED, c.message);
		EXPECT_NE(fw::console_text().find("Relocation failed: Unsupported\n"), std::string::npos);
	}
}

// The directory names the table; the section that holds it may have any name and any
// flags (an unreadable one included), and the table may start anywhere in it.
TEST_F(LoadTest, TheRelocationTableIsTakenFromWhicheverSectionHoldsIt)
{
	const auto table = reloc_block(0x2000, {entry(10, 0x40), entry(3, 0x80)});
	struct Case {
		const char *name;
		void (*change)(pb::Image &, const std::vector<uint8_t> &table);
	};
	const Case cases[] = {
		{".reloc", [](pb::Image &, const std::vector<uint8_t> &) {}},
		{"named .rel0c", [](pb::Image &img, const std::vector<uint8_t> &) { img.sections[2].name = ".rel0c"; }},
		{"named .notrel", [](pb::Image &img, const std::vector<uint8_t> &) { img.sections[2].name = ".notrel"; }},
		{"not readable (0x02000040)",
		 [](pb::Image &img, const std::vector<uint8_t> &) { img.sections[2].characteristics = 0x02000040; }},
		{"not readable, not discardable",
		 [](pb::Image &img, const std::vector<uint8_t> &) { img.sections[2].characteristics = 0x00000040; }},
		{"another section named .reloc beside it",
		 [](pb::Image &img, const std::vector<uint8_t> &) {
			 img.sections[2].name = ".rel";
			 img.sections.push_back(
				 {.name = ".reloc", .data = std::vector<uint8_t>(12), .characteristics = RELOC});
		 }},
		{"the table 0x20 bytes into its section",
		 [](pb::Image &img, const std::vector<uint8_t> &table) {
			 img.sections[2].data = concat({pb::pattern(0x20, 8), table});
			 img.directories[5].virtual_address = 0x3020;
		 }},
		// A section the image keeps in memory as well, with data before the table.
		{"the table at the end of a data section",
		 [](pb::Image &img, const std::vector<uint8_t> &table) {
			 img.sections.pop_back();
			 img.sections.push_back({.name = ".rdata",
						 .data = concat({pb::pattern(0x100, 8), table}),
						 .virtual_address = 0x3000,
						 .characteristics = RODATA});
			 img.directories[5].virtual_address = 0x3100;
		 }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		pb::Image img = reloc_image(table);
		c.change(img, table);
		ASSERT_EQ(load(img), EFI_SUCCESS) << fw::console_text();
		const uint64_t d = adjustment();
		ASSERT_NE(d, 0u);
		std::vector<uint8_t> expected(raw(1), raw(1) + 0x1000);
		const uint64_t dir64 = le(raw(1) + 0x40, 8) + d, highlow = (le(raw(1) + 0x80, 4) + d) & 0xffffffff;
		for (int i = 0; i < 8; i++)
			expected[0x40 + i] = static_cast<uint8_t>(dir64 >> (8 * i));
		for (int i = 0; i < 4; i++)
			expected[0x80 + i] = static_cast<uint8_t>(highlow >> (8 * i));
		EXPECT_EQ(std::vector<uint8_t>(image + 0x2000, image + 0x3000), expected);
		release();
	}
}

// A non-empty directory is applied or the image is refused: never loaded unrelocated.
TEST_F(LoadTest, ARelocationTableOutsideOneSectionsDataIsRefused)
{
	auto table = reloc_block(0x2000, {entry(10, 0x40), 0});
	struct Case {
		const char *name;
		void (*change)(pb::Image &);
		std::string message;
	};
	const std::string outside = "Relocation table is not inside a section's data\n";
	const Case cases[] = {
		{"ends past the section's VirtualSize",
		 [](pb::Image &img) {
			 img.directories[5].size = 12;
			 img.sections[2].virtual_size = 8;
		 },
		 outside},
		// The bytes after the section's raw data are outside it, whatever follows.
		{"ends past the section's raw data",
		 [](pb::Image &img) {
			 img.directories[5].size = 0x100;
			 img.sections[2].virtual_size = 0x1000;
		 },
		 outside},
		{"section without raw data", [](pb::Image &img) { img.sections[2].size_of_raw_data = 0; }, outside},
		// The headers hold the unsigned CheckSum and security directory.
		{"in the headers", [](pb::Image &img) { img.directories[5].virtual_address = 0x100; }, outside},
		{"across two sections",
		 [](pb::Image &img) {
			 img.directories[5].virtual_address = 0x2ff8;
			 img.directories[5].size = 0x20;
		 },
		 outside},
		{"beyond every section", [](pb::Image &img) { img.directories[5].virtual_address = 0x3800; }, outside},
		{"in two overlapping sections",
		 [](pb::Image &img) {
			 img.sections.push_back({.name = ".twin",
						 .data = img.sections[2].data,
						 .virtual_address = 0x3000,
						 .characteristics = RELOC});
		 },
		 "Relocation table is inside 2 sections\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		pb::Image img = reloc_image(table);
		c.change(img);
		expect_refused(img, EFI_UNSUPPORTED, c.message);
	}

	// relocate_coff itself takes the table only from the section it is given.
	auto f = reloc_image(table).build();
	image_context context{};
	ASSERT_EQ(read_header(f.data(), static_cast<UINT32>(f.size()), &context), EFI_SUCCESS);
	EFI_IMAGE_SECTION_HEADER text;
	ASSERT_TRUE(load_section_header(context, 0, &text));
	std::vector<uint8_t> loaded(context.SizeOfImage);
	fw::clear_console_log();
	EXPECT_EQ(relocate_coff(&context, &text, f.data(), static_cast<UINT32>(f.size()), loaded.data()), EFI_UNSUPPORTED);
	EXPECT_EQ(fw::console_text(), "Reloc table overflows binary\n");
	EXPECT_EQ(loaded, std::vector<uint8_t>(context.SizeOfImage));
	ClearErrors();
}

TEST_F(LoadTest, FiveDataDirectoriesMeanNoRelocationEntry)
{
	pb::Image img = reloc_image({});
	img.sections.pop_back();
	img.number_of_rva_and_sizes = 5;
	expect_refused(img, EFI_UNSUPPORTED, "Image has no relocation entry\n");
}

// ---- Entry point and section checks ------------------------------------------------------

TEST_F(LoadTest, EntryPointRules)
{
	struct Case {
		const char *name;
		uint32_t entry_point;
		bool twin_text; // a second section over the same addresses as .text
		EFI_STATUS status;
		std::string message;
		bool discardable_text = false; // .text is never copied
	};
	const Case cases[] = {
		{"first byte of .text", 0x1000, false, EFI_SUCCESS, ""},
		{"last byte but one", 0x11fe, false, EFI_SUCCESS, ""},
		{"last byte of .text", 0x11ff, false, EFI_UNSUPPORTED, "Entry point is not within sections\n"},
		{"in the headers", 0x10, false, EFI_UNSUPPORTED, "Entry point is not within sections\n"},
		{"beyond the image", 0x4000, false, EFI_UNSUPPORTED, "Entry point is invalid\n"},
		{"in two sections", 0x1010, true, EFI_UNSUPPORTED, "2 sections contain entry point\n"},
		{"in a discardable section", 0x1000, false, EFI_UNSUPPORTED, "Entry point is not within sections\n", true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		pb::Image img = reloc_image(reloc_block(0x2000, {entry(10, 0x40), 0}));
		img.entry_point = c.entry_point;
		if (c.discardable_text)
			img.sections[0].characteristics = CODE | 0x02000000;
		if (c.twin_text)
			img.sections.push_back({.name = ".text2",
						.data = pb::pattern(0x200, 9),
						.virtual_address = 0x1000,
						.characteristics = CODE});
		if (c.status == EFI_SUCCESS) {
			EXPECT_EQ(load(img), EFI_SUCCESS) << fw::console_text();
			EXPECT_EQ(reinterpret_cast<uint8_t *>(entry_point), image + c.entry_point);
			release();
		} else {
			expect_refused(img, c.status, c.message);
		}
	}
}

namespace {

// A fourth section of 0x200 file bytes at `virtual_address` in an image of SizeOfImage
// 0x4000: at or past its end, or running past it.
void add_outside(pb::Image &img, uint32_t virtual_address, std::optional<uint32_t> virtual_size, uint32_t characteristics)
{
	img.sections.push_back({.name = ".outside",
				.data = pb::pattern(0x200, 9),
				.virtual_address = virtual_address,
				.virtual_size = virtual_size,
				.characteristics = characteristics});
	img.size_of_image = 0x4000;
}

} // namespace

TEST_F(LoadTest, SectionsThatDoNotFitTheImageAreRefused)
{
	struct Case {
		const char *name;
		void (*change)(pb::Image &);
		std::string message;
	};
	const Case cases[] = {
		{"starts beyond SizeOfImage",
		 [](pb::Image &img) {
			 img.sections[1].virtual_address = 0x9000;
			 img.size_of_image = 0x4000;
		 },
		 "Section 1 has invalid base address\n"},
		{"ends beyond SizeOfImage",
		 [](pb::Image &img) {
			 img.sections[1].virtual_size = 0x8000;
			 img.size_of_image = 0x4000;
		 },
		 "Section 1 has zero size\n"},
		{"inside the headers",
		 [](pb::Image &img) {
			 img.sections[1].virtual_address = 0x100;
			 img.sections[1].virtual_size = 0x100;
		 },
		 "Section 1 is inside image headers\n"},
		// No bytes are written there, so the headers stay as built.
		{"raw data inside the headers",
		 [](pb::Image &img) {
			 img.sections[1].data.clear();
			 img.sections[1].pointer_to_raw_data = 0x100;
			 img.sections[1].size_of_raw_data = 0x80;
			 img.sections[1].virtual_size = 0x1000;
		 },
		 "Section 1 is inside image headers\n"},
		{"no size", [](pb::Image &img) { img.sections[1].virtual_size = 0; }, "Section 1 has negative size\n"},
		// A discardable section is never copied, but it must lie inside the image as
		// well: the firmware refuses to load such a file.
		{"discardable, wholly beyond SizeOfImage", [](pb::Image &img) { add_outside(img, 0x9000, {}, RELOC); },
		 "Section 3 has invalid base address\n"},
		{"discardable, its end wrapping 32 bits back into the image",
		 [](pb::Image &img) { add_outside(img, 0xFFFFF000, 0x2000, RELOC); },
		 "Section 3 has invalid base address\n"},
		// Not readable: neither copied nor protected, and still not outside the image.
		{"not readable, wholly beyond SizeOfImage",
		 [](pb::Image &img) { add_outside(img, 0x9000, {}, 0x00000040); }, "Section 3 has invalid base address\n"},
		{"not readable, discardable, running past SizeOfImage",
		 [](pb::Image &img) { add_outside(img, 0x3800, 0x1000, 0x02000040); }, "Section 3 has negative size\n"},
		{"discardable, running past SizeOfImage",
		 [](pb::Image &img) {
			 img.sections[2].virtual_size = 0x2000;
			 img.size_of_image = 0x4000;
		 },
		 "Section 2 has negative size\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		pb::Image img = reloc_image(reloc_block(0x2000, {entry(10, 0x40), 0}));
		c.change(img);
		expect_refused(img, EFI_UNSUPPORTED, c.message);
	}
}

TEST_F(LoadTest, WritableCodeIsRefusedOnlyWhenPolicyRequiresNx)
{
	struct Case {
		const char *name;
		uint8_t policy;
		uint32_t text_characteristics;
		uint16_t dll_characteristics;
		EFI_STATUS status;
		std::string message;
	};
	const Case cases[] = {
		{"writable code, no policy", 0, CODE | 0x80000000, 0x100, EFI_SUCCESS, ""},
		{"writable code, NX required", MOK_POLICY_REQUIRE_NX, CODE | 0x80000000, 0x100, EFI_UNSUPPORTED,
		 "Section 0 is writable and executable\n"},
		// A discardable section is still protected by its flags: no exception for it.
		{"discardable writable code, NX required", MOK_POLICY_REQUIRE_NX, CODE | 0x82000000, 0x100,
		 EFI_UNSUPPORTED, "Section 0 is writable and executable\n"},
		{"discardable writable code, no policy", 0, CODE | 0x82000000, 0x100, EFI_SUCCESS, ""},
		{"plain code, NX required", MOK_POLICY_REQUIRE_NX, CODE, 0x100, EFI_SUCCESS, ""},
		{"image without NX support, NX required", MOK_POLICY_REQUIRE_NX, CODE, 0, EFI_UNSUPPORTED,
		 "Policy requires NX, but image does not support NX\nFailed to read header: Unsupported\n"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		pb::Image img = reloc_image(reloc_block(0x2000, {entry(10, 0x40), 0}));
		img.sections[0].characteristics = c.text_characteristics;
		img.dll_characteristics = c.dll_characteristics;
		// The discardable case needs the entry point in a section that stays.
		if (c.text_characteristics & 0x02000000) {
			img.sections.push_back({.name = ".code",
						.data = pb::pattern(0x200, 7),
						.virtual_address = 0x4000,
						.characteristics = CODE});
			img.entry_point = 0x4000;
		}
		mok_st.mok_policy = c.policy;
		if (c.status == EFI_SUCCESS) {
			EXPECT_EQ(load(img), EFI_SUCCESS) << fw::console_text();
			release();
		} else {
			expect_refused(img, c.status, c.message);
		}
	}
}

// The PE loader follows the rules and the load options its caller hands it, whatever
// the globals the policy fills them from say.
TEST_F(LoadTest, PeLoaderTakesItsRulesAndLoadOptionsFromItsCaller)
{
	pb::Image img = reloc_image(reloc_block(0x2000, {entry(10, 0x40), 0}));
	img.sections[0].characteristics = CODE | 0x80000000; // writable code
	std::vector<uint8_t> f = img.build();
	const auto size = static_cast<UINT32>(f.size());
	char16_t options[] = u"option";
	const pe_rules none{}, nx{.require_nx = true};
	EFI_IMAGE_ENTRY_POINT entry_out = nullptr;
	EFI_PHYSICAL_ADDRESS address = 0;
	UINTN pages = 0;

	mok_st.mok_policy = MOK_POLICY_REQUIRE_NX;
	image_context context{};
	ASSERT_EQ(read_header(f.data(), size, &context, none), EFI_SUCCESS);
	EFI_LOADED_IMAGE li = *fw::loaded_image();
	ASSERT_EQ(load_pe_image(f.data(), size, &context, none, {options, sizeof(options)}, &li, &entry_out, &address,
				&pages),
		  EFI_SUCCESS)
		<< fw::console_text();
	EXPECT_EQ(li.LoadOptions, options);
	EXPECT_EQ(li.LoadOptionsSize, sizeof(options));
	EXPECT_EQ(BS->FreePages(address, pages), EFI_SUCCESS);

	mok_st.mok_policy = 0;
	context = {};
	ASSERT_EQ(read_header(f.data(), size, &context, nx), EFI_SUCCESS);
	fw::clear_console_log();
	EFI_LOADED_IMAGE untouched = *fw::loaded_image();
	li = untouched;
	EXPECT_EQ(load_pe_image(f.data(), size, &context, nx, {options, sizeof(options)}, &li, &entry_out, &address, &pages),
		  EFI_UNSUPPORTED);
	EXPECT_EQ(fw::console_text(), "Section 0 is writable and executable\n");
	EXPECT_EQ(RecordSnapshot(&li), RecordSnapshot(&untouched));

	// The header check as well: an image without NX support passes only without the rule.
	img.dll_characteristics = 0;
	f = img.build();
	context = {};
	EXPECT_EQ(read_header(f.data(), size, &context, none), EFI_SUCCESS);
	EXPECT_EQ(read_header(f.data(), size, &context, nx), EFI_UNSUPPORTED);
	ClearErrors();
	expect_no_leaks();
}

// ---- Verification and measurement -------------------------------------------------------

class SecureLoadTest : public LoadTest {
protected:
	void secure_boot()
	{
		EFI_GUID global = EFI_GLOBAL_VARIABLE;
		fw::put_variable(u"SecureBoot", global, 6, {1});
		fw::put_variable(u"SetupMode", global, 6, {0});
	}
	// An EFI_SIGNATURE_LIST of one SHA-256 entry.
	static std::vector<uint8_t> sha256_list(const std::vector<uint8_t> &digest)
	{
		std::vector<uint8_t> l(28 + 16 + digest.size());
		EFI_GUID type = EFI_CERT_SHA256_GUID;
		std::memcpy(l.data(), &type, 16);
		pb::put32(l, 16, static_cast<uint32_t>(l.size()));
		pb::put32(l, 20, 0);
		pb::put32(l, 24, static_cast<uint32_t>(16 + digest.size()));
		std::copy(digest.begin(), digest.end(), l.begin() + 44);
		return l;
	}
};

TEST_F(SecureLoadTest, InSecureModeOnlyAnAllowedImageIsLoaded)
{
	secure_boot();
	auto hello = sf::image("hello.sbsign");
	RecordSnapshot record(fw::loaded_image());
	fw::push_key({0, u'\r'}); // dismisses the error box
	EFI_STATUS refused = load(hello);
	EXPECT_TRUE(refused == EFI_SECURITY_VIOLATION || refused == EFI_ACCESS_DENIED) << refused;
	EXPECT_NE(fw::console_text().find("Verification failed"), std::string::npos);
	EXPECT_EQ(fw::live_page_allocations(), 0u);
	EXPECT_TRUE(RecordSnapshot(fw::loaded_image()) == record);
	ClearErrors();

	// The digest osslsigncode computes, allowed in db.
	EFI_GUID db = EFI_SECURE_BOOT_DB_GUID;
	fw::put_variable(u"db", db, 7, sha256_list(sf::file_digest("hello", "sha256")));
	fw::clear_console_log();
	fw::push_key({0, u'\r'}); // in case it is refused after all
	EXPECT_EQ(load(hello), EFI_SUCCESS) << fw::console_text();
}

// The relocation table is read from a section's raw data only. Here the directory
// claims 0x10 bytes more than the last section has: those would come from the
// attribute certificate table, which the signature does not cover. A junk entry put in
// front of the real signature there leaves the image's digest and signature intact
// (verification only reports its type) and would carry a relocation block into .text.
TEST_F(SecureLoadTest, RelocationsAreNeverReadFromTheCertificateTable)
{
	// 0x1f8 bytes of filler entries, then a block header for .text whose 16 bytes of
	// entries lie past the raw data.
	std::vector<uint8_t> table = reloc_block(0x2000, std::vector<uint16_t>((0x1f8 - 8) / 2, 0));
	table = concat({table, reloc_block(0x1000, {}, 24)});
	ASSERT_EQ(table.size(), 0x200u);
	pb::Image img = reloc_image(table);
	img.sections[2].virtual_size = 0x1000;
	img.directories[5] = {0x3000, 0x210};
	const std::string dir = pb::fixture_dir() + "/reloc-certtable";
	ASSERT_EQ(pb::run("mkdir -p '" + dir + "'"), 0);
	pb::write_file(dir + "/unsigned.efi", img.build(&layout));
	ASSERT_TRUE(pb::osslsign(dir + "/unsigned.efi", dir + "/signed.efi", "sha256"));
	auto signed_file = pb::read_file(dir + "/signed.efi");
	ASSERT_EQ(pb::get32(signed_file, layout.optional_header + 112 + 4 * 8), layout.sections_end)
		<< "the certificate table must follow the .reloc raw data";

	// The junk entry: its header and data read as DIR64 entries at .text + 0x10 to 0x50.
	std::vector<uint8_t> junk(16);
	pb::put32(junk, 0, 16);
	pb::put16(junk, 4, 0x0200);
	pb::put16(junk, 6, entry(10, 0x10)); // an unsupported certificate type
	for (int i = 0; i < 4; i++)
		pb::put16(junk, 8 + 2 * i, entry(10, static_cast<uint16_t>(0x20 + 0x10 * i)));
	auto tampered = signed_file;
	tampered.insert(tampered.begin() + layout.sections_end, junk.begin(), junk.end());
	const uint32_t security_size = layout.optional_header + 112 + 4 * 8 + 4;
	pb::put32(tampered, security_size, pb::get32(tampered, security_size) + 16);
	pb::write_file(dir + "/tampered.efi", tampered);
	// The tampered file has the digest osslsigncode calculates for the signed one.
	auto expected = pb::calculated_digests(dir + "/signed.efi");
	ASSERT_EQ(expected.size(), 1u);
	image_context context{};
	ASSERT_EQ(read_header(tampered.data(), static_cast<UINT32>(tampered.size()), &context), EFI_SUCCESS);
	UINT8 sha256[32], sha1[20];
	ASSERT_EQ(generate_hash(reinterpret_cast<char *>(tampered.data()), static_cast<UINT32>(tampered.size()),
				&context, sha256, sha1),
		  EFI_SUCCESS);
	EXPECT_EQ(pb::hex(sha256, 32), expected[0]);

	secure_boot();
	ASSERT_EQ(pb::run("openssl x509 -in '" + pb::signing_cert() + "' -outform DER -out '" + dir + "/signer.der'"), 0);
	auto der = pb::read_file(dir + "/signer.der");
	std::vector<uint8_t> db(28 + 16 + der.size());
	EFI_GUID x509 = EFI_CERT_X509_GUID;
	std::memcpy(db.data(), &x509, 16);
	pb::put32(db, 16, static_cast<uint32_t>(db.size()));
	pb::put32(db, 24, static_cast<uint32_t>(16 + der.size()));
	std::copy(der.begin(), der.end(), db.begin() + 44);
	fw::put_variable(u"db", EFI_SECURE_BOOT_DB_GUID, 7, db);

	for (const auto *f : {&signed_file, &tampered}) {
		SCOPED_TRACE(f == &tampered ? "tampered" : "signed");
		fw::clear_console_log();
		fw::push_key({0, u'\r'}); // dismisses an error box, should there be one
		EFI_STATUS status = load(*f);
		EXPECT_EQ(status, EFI_UNSUPPORTED) << fw::console_text();
		EXPECT_EQ(fw::console_text().find("Verification failed"), std::string::npos) << fw::console_text();
		EXPECT_NE(fw::console_text().find("Relocation table is not inside a section's data\n"), std::string::npos);
		EXPECT_EQ(fw::live_page_allocations(), 0u);
		ClearErrors();
	}
}

TEST_F(SecureLoadTest, VerifyImageChecksAndMeasuresWithoutLoading)
{
	fw::tcg::install(fw::tcg::Service::tcg2);
	auto hello = sf::image("hello");
	image_context context{};
	EXPECT_EQ(verify_image(hello.data(), static_cast<UINT32>(hello.size()), fw::loaded_image(), &context), EFI_SUCCESS);
	EXPECT_EQ(fw::live_page_allocations(), 0u);
	EXPECT_EQ(context.PeHeader, hello.data() + pb::get32(hello, 0x3c));
	auto logged = fw::tcg::logged(fw::tcg::Service::tcg2);
	ASSERT_EQ(logged.size(), 1u);
	EXPECT_EQ(logged[0].index, 4u);
	EXPECT_EQ(logged[0].data_address, reinterpret_cast<EFI_PHYSICAL_ADDRESS>(hello.data()));

	secure_boot();
	fw::push_key({0, u'\r'});
	EFI_STATUS status = verify_image(hello.data(), static_cast<UINT32>(hello.size()), fw::loaded_image(), &context);
	EXPECT_TRUE(status == EFI_SECURITY_VIOLATION || status == EFI_ACCESS_DENIED) << status;
	EXPECT_EQ(fw::tcg::logged(fw::tcg::Service::tcg2).size(), 1u) << "a refused image is not measured";
}

// ---- Page protections --------------------------------------------------------------------

TEST_F(LoadTest, EachSectionGetsTheProtectionItsCharacteristicsAskFor)
{
	fw::memattr::install();
	pb::Image img;
	img.image_base = LINK_BASE;
	img.sections = {
		{.name = ".text", .data = pb::pattern(0x200, 1), .virtual_address = 0x1000, .characteristics = CODE},
		{.name = ".data",
		 .data = pb::pattern(0x200, 2),
		 .virtual_address = 0x2000,
		 .virtual_size = 0x1800,
		 .characteristics = DATA},
		{.name = ".rdata", .data = pb::pattern(0x200, 3), .virtual_address = 0x4000, .characteristics = RODATA},
		{.name = ".wx", .data = pb::pattern(0x200, 4), .virtual_address = 0x5000, .characteristics = CODE | 0x80000000},
		{.name = ".reloc",
		 .data = reloc_block(0x2000, {entry(10, 0x40), 0}),
		 .virtual_address = 0x6000,
		 .characteristics = RELOC},
	};
	img.directories[5] = {0x6000, 12};
	ASSERT_EQ(load(img), EFI_SUCCESS) << fw::console_text();

	struct Expect {
		uint32_t rva;
		uint64_t length, set, clear, final;
	};
	const uint64_t RP = EFI_MEMORY_RP, XP = EFI_MEMORY_XP, RO = EFI_MEMORY_RO;
	const Expect expected[] = {
		{0x1000, 0x1000, RO, RP | XP, RO},      // read + execute
		{0x2000, 0x2000, XP, RP | RO, XP},      // read + write, two pages
		{0x4000, 0x1000, RO | XP, RP, RO | XP}, // read only
		{0x5000, 0x1000, 0, RP | XP | RO, 0},   // read + write + execute: clear only
		{0x6000, 0x1000, RO | XP, RP, RO | XP}, // discardable, still readable
	};
	auto sets = fw::memattr::calls_of(Op::set);
	auto clears = fw::memattr::calls_of(Op::clear);
	// The whole allocation first: readable, writable, not executable.
	ASSERT_FALSE(sets.empty());
	ASSERT_FALSE(clears.empty());
	EXPECT_EQ(sets[0].base, alloc_address);
	EXPECT_EQ(sets[0].length, alloc_pages * 4096);
	EXPECT_EQ(sets[0].attributes, XP);
	EXPECT_EQ(clears[0].base, alloc_address);
	EXPECT_EQ(clears[0].attributes, RP | RO);

	size_t s = 1, c = 1;
	for (const Expect &e : expected) {
		SCOPED_TRACE(e.rva);
		auto base = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(image + e.rva);
		if (e.set) {
			ASSERT_LT(s, sets.size());
			EXPECT_EQ(sets[s].base, base);
			EXPECT_EQ(sets[s].length, e.length);
			EXPECT_EQ(sets[s++].attributes, e.set);
		}
		ASSERT_LT(c, clears.size());
		EXPECT_EQ(clears[c].base, base);
		EXPECT_EQ(clears[c].length, e.length);
		EXPECT_EQ(clears[c++].attributes, e.clear);
		for (uint64_t off = 0; off < e.length; off += 4096)
			EXPECT_EQ(fw::memattr::page_attributes(base + off), e.final);
	}
	EXPECT_EQ(s, sets.size());
	EXPECT_EQ(c, clears.size());
	// The headers keep the allocation's protection.
	EXPECT_EQ(fw::memattr::page_attributes(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(image)), XP);
}

// A page is executable only when it holds its section's bytes copied from the file.
// A section that is not copied (discardable, unreadable) or holds no file bytes
// (uninitialised data) asks for execution in vain, and the headers' pages, with their
// unsigned CheckSum and security directory, never get it, whatever section claims them.
TEST_F(LoadTest, OnlyPagesHoldingCopiedSectionBytesAreExecutable)
{
	struct Case {
		const char *name;
		uint32_t characteristics;
		uint32_t virtual_address;
		bool executable;
		bool zeros; // the section's pages hold zeros rather than the file's bytes
	};
	const Case cases[] = {
		{"code", CODE, 0x4000, true, false},
		{"discardable code (an .init section, 0x62000020)", 0x62000020, 0x4000, false, true},
		{"unreadable code", 0x20000020, 0x4000, false, true},
		{"uninitialised code", 0x60000080, 0x4000, false, true},
		{"discardable uninitialised code at address 0 (0x62000080)", 0x62000080, 0, false, false},
		{"uninitialised code at address 0", 0x60000080, 0, false, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fw::memattr::install();
		pb::Image img = reloc_image(reloc_block(0x2000, {entry(10, 0x40), 0}));
		img.sections.push_back({.name = ".extra",
					.data = pb::pattern(0x1000, 11),
					.virtual_address = c.virtual_address,
					.virtual_size = 0x1000,
					.characteristics = c.characteristics});
		ASSERT_EQ(load(img), EFI_SUCCESS) << fw::console_text();
		const auto page = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(image + c.virtual_address);
		EXPECT_EQ((fw::memattr::page_attributes(page) & EFI_MEMORY_XP) == 0, c.executable);
		const std::vector<uint8_t> held(image + c.virtual_address, image + c.virtual_address + 0x1000);
		if (c.zeros)
			EXPECT_EQ(held, std::vector<uint8_t>(0x1000, 0));
		else if (c.virtual_address == 0)
			EXPECT_TRUE(std::equal(file.begin(), file.begin() + layout.size_of_headers, held.begin()))
				<< "the headers as in the file";
		else
			EXPECT_TRUE(std::equal(held.begin(), held.end(), raw(3)));
		// The headers' page and .text keep what they always had.
		EXPECT_NE(fw::memattr::page_attributes(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(image)) & EFI_MEMORY_XP, 0u);
		EXPECT_EQ(fw::memattr::page_attributes(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(image + 0x1000)),
			  EFI_MEMORY_RO);
		release();
		restart();
	}
}

TEST_F(LoadTest, SectionsOffPageBoundariesKeepTheAllocationsProtection)
{
	fw::memattr::install();
	pb::Image img;
	img.section_alignment = 0x200;
	img.sections = {
		{.name = ".text", .data = pb::pattern(0x200, 1), .characteristics = CODE},
		{.name = ".data", .data = pb::pattern(0x200, 2), .characteristics = DATA},
	};
	pb::Layout layout;
	auto f = img.build(&layout);
	// The builder puts .text right after the headers: off a page boundary.
	ASSERT_NE(pb::get32(f, layout.section_table + 12) % 4096, 0u);
	pb::put32(f, layout.optional_header + 16, pb::get32(f, layout.section_table + 12));
	ASSERT_EQ(load(f), EFI_SUCCESS) << fw::console_text();
	EXPECT_EQ(fw::memattr::calls_of(Op::set).size(), 1u);
	EXPECT_EQ(fw::memattr::calls_of(Op::clear).size(), 1u);
	EXPECT_EQ(fw::memattr::page_attributes(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(image) +
					       pb::get32(f, layout.section_table + 12)),
		  EFI_MEMORY_XP);
}

TEST_F(LoadTest, WithoutTheProtocolTheLoadIsTheSame)
{
	pb::Image img = reloc_image({});
	img.sections.pop_back();
	img.directories[5] = {0, 0};
	auto f = img.build();

	ASSERT_EQ(load(f), EFI_SUCCESS) << fw::console_text();
	std::vector<uint8_t> without(image, image + fw::loaded_image()->ImageSize);
	release();

	fw::memattr::install();
	ASSERT_EQ(load(f), EFI_SUCCESS) << fw::console_text();
	std::vector<uint8_t> with(image, image + fw::loaded_image()->ImageSize);
	EXPECT_EQ(with, without);
	EXPECT_FALSE(fw::memattr::calls().empty());
}

// A protection the firmware refuses is in the error log and, without the NX policy,
// does not stop the load (old firmware must keep booting); under the policy it fails
// the load, since the pages may stay writable and executable.
TEST_F(LoadTest, RefusedProtectionsAreLoggedAndFailTheLoadUnderTheNxPolicy)
{
	auto img = reloc_image(reloc_block(0x2000, {entry(10, 0x40), 0}));
	auto log = [] { return without_cr(error_log_messages()); };

	fw::memattr::install();
	fw::memattr::fail(Op::get, EFI_DEVICE_ERROR);
	fw::memattr::fail(Op::set, EFI_ACCESS_DENIED);
	ASSERT_EQ(load(img), EFI_SUCCESS) << fw::console_text();
	// Every range asks for a set (each keeps read access, so read-only or
	// execute-protect); a refused set leaves its range alone, so nothing is cleared.
	EXPECT_EQ(fw::memattr::calls_of(Op::set).size(), 4u);
	EXPECT_TRUE(fw::memattr::calls_of(Op::clear).empty());
	EXPECT_EQ(log(), "Failed to set memory attributes of the image: Access Denied\n"
			 "Failed to set memory attributes of section 0: Access Denied\n"
			 "Failed to set memory attributes of section 1: Access Denied\n"
			 "Failed to set memory attributes of section 2: Access Denied\n");
	EXPECT_EQ(fw::console_text().find("Failed to set memory attributes"), std::string::npos)
		<< "the log only: " << fw::console_text();
	release();
	ClearErrors();

	mok_st.mok_policy = MOK_POLICY_REQUIRE_NX;
	expect_refused(img, EFI_UNSUPPORTED, "Failed to set memory attributes of the image: Access Denied\n");
	EXPECT_EQ(fw::memattr::calls_of(Op::set).size(), 5u) << "nothing after the first refusal";

	// A refused clear counts as well: here the one that takes write access from .text
	// (the only range that clears read-protect and execute-protect).
	fw::memattr::fail(Op::set, EFI_SUCCESS);
	fw::memattr::fail(Op::clear, EFI_DEVICE_ERROR, 0, EFI_MEMORY_RP | EFI_MEMORY_XP);
	expect_refused(img, EFI_UNSUPPORTED, "Failed to set memory attributes of section 0: Device Error\n");
}

// ---- Real images, checked against objdump --------------------------------------------------

namespace {

struct ObjdumpSection {
	std::string name;
	uint64_t size, vma, file_offset;
};
struct ObjdumpView {
	uint64_t image_base = 0, entry = 0;
	std::vector<ObjdumpSection> sections;
	std::map<uint64_t, std::string> relocations; // RVA -> type, filler entries left out
	size_t fillers = 0;
};

// What objdump (an independent PE reader; `objdump` one that reads the image's
// architecture) says about `path`.
std::optional<ObjdumpView> objdump_view(const std::string &path, const std::string &objdump = "objdump")
{
	std::string headers, privates;
	if (pb::run(objdump + " -h '" + path + "'", &headers) != 0 ||
	    pb::run(objdump + " -p '" + path + "'", &privates) != 0)
		return std::nullopt;
	ObjdumpView v;
	std::istringstream h(headers);
	std::string line;
	std::regex section_line(R"(^\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s)");
	while (std::getline(h, line)) {
		std::smatch m;
		if (std::regex_search(line, m, section_line))
			v.sections.push_back({m[1], std::stoull(m[2], nullptr, 16), std::stoull(m[3], nullptr, 16),
					      std::stoull(m[4], nullptr, 16)});
	}
	std::istringstream p(privates);
	std::regex base_line(R"(^ImageBase\s+([0-9a-f]+))"), entry_line(R"(^AddressOfEntryPoint\s+([0-9a-f]+))");
	std::regex reloc_line(R"(^\s*reloc\s+\d+\s+offset\s+[0-9a-f]+\s+\[([0-9a-f]+)\]\s+(\S+))");
	while (std::getline(p, line)) {
		std::smatch m;
		if (std::regex_search(line, m, base_line))
			v.image_base = std::stoull(m[1], nullptr, 16);
		else if (std::regex_search(line, m, entry_line))
			v.entry = std::stoull(m[1], nullptr, 16);
		else if (std::regex_search(line, m, reloc_line)) {
			if (m[2] == "ABSOLUTE")
				v.fillers++;
			else
				v.relocations[std::stoull(m[1], nullptr, 16)] = m[2];
		}
	}
	return v;
}

// An EFI application linked by the LLVM PE linker from C with pointers in its data,
// so that its .reloc holds real DIR64 entries.
std::optional<std::string> independent_pe()
{
	if (pb::run("command -v clang >/dev/null && command -v lld-link >/dev/null") != 0)
		return std::nullopt;
	const std::string dir = pb::fixture_dir() + "/lld";
	const std::string src = dir + "/r.c", obj = dir + "/r.obj", out = dir + "/r.efi";
	pb::run("mkdir -p '" + dir + "'");
	pb::write_file(src, bytes(R"(
static int counter = 5;
int *ptrs[3] = { &counter, 0, &counter };
const char *msg = "hello";
static void f(void) { counter++; }
struct { void (*g)(void); const char **m; } table = { f, &msg };
void (*fn)(void);
unsigned long long efi_main(void *h, void *st) { fn = f; return (unsigned long long)ptrs[0] + (unsigned long long)table.m; }
)"));
	if (pb::run("clang -target x86_64-unknown-windows -ffreestanding -fno-stack-protector -mno-red-zone -O1 -c '" +
		    src + "' -o '" + obj +
		    "' && lld-link /nologo /subsystem:efi_application /entry:efi_main /nodefaultlib "
		    "/dynamicbase /base:0x140000000 '/out:" +
		    out + "' '" + obj + "'") != 0)
		return std::nullopt;
	return out;
}

} // namespace

class RealImageLoadTest : public LoadTest {
protected:
	void TearDown() override
	{
		set_image_machine(VORN_ARCH_MACHINE);
		LoadTest::TearDown();
	}

	// Loads `path` twice, the first load held while the second is made, so that the two
	// lie at different addresses and are adjusted by different amounts; compares every
	// section objdump lists in each with the file's bytes, each listed relocation
	// applied by that load's adjustment.
	void check(const std::string &path, const std::string &objdump = "objdump")
	{
		SCOPED_TRACE(path);
		auto view = objdump_view(path, objdump);
		ASSERT_TRUE(view);
		ASSERT_FALSE(view->sections.empty());
		const std::vector<uint8_t> f = pb::read_file(path);
		ASSERT_EQ(load(f), EFI_SUCCESS) << fw::console_text();
		ASSERT_NO_FATAL_FAILURE(compare(*view));
		uint8_t *const first = image;
		const EFI_PHYSICAL_ADDRESS first_address = alloc_address;
		const UINTN first_pages = alloc_pages;
		image = nullptr; // held until the second load is compared
		const EFI_STATUS second = load(f);
		EXPECT_EQ(second, EFI_SUCCESS) << fw::console_text();
		if (second == EFI_SUCCESS) {
			EXPECT_NE(image, first) << "the second load is at the first one's address";
			compare(*view);
		}
		EXPECT_EQ(BS->FreePages(first_address, first_pages), EFI_SUCCESS);
		relocations_seen = view->relocations.size();
		fillers_seen = view->fillers;
	}

	// The last load against `view`.
	void compare(const ObjdumpView &view)
	{
		std::ostringstream at;
		at << "loaded at " << static_cast<const void *>(image);
		SCOPED_TRACE(at.str());
		const uint64_t d = reinterpret_cast<uint64_t>(image) - view.image_base;
		EXPECT_EQ(reinterpret_cast<uint8_t *>(entry_point), image + view.entry);

		size_t applied = 0;
		for (const auto &s : view.sections) {
			SCOPED_TRACE(s.name);
			const uint64_t rva = s.vma - view.image_base;
			ASSERT_LE(rva + s.size, fw::loaded_image()->ImageSize);
			ASSERT_LE(s.file_offset + s.size, file.size());
			// All these images mark .reloc discardable: the loader reads it from the
			// file and never copies it, so its place is zero-filled.
			if (s.name == ".reloc") {
				EXPECT_EQ(std::vector<uint8_t>(image + rva, image + rva + s.size),
					  std::vector<uint8_t>(s.size, 0));
				continue;
			}
			std::vector<uint8_t> expected(file.begin() + s.file_offset, file.begin() + s.file_offset + s.size);
			for (auto &[reloc_rva, type] : view.relocations) {
				if (reloc_rva < rva || reloc_rva + 8 > rva + s.size)
					continue;
				ASSERT_EQ(type, "DIR64");
				uint8_t *field = expected.data() + (reloc_rva - rva);
				uint64_t value = le(field, 8) + d;
				for (int i = 0; i < 8; i++)
					field[i] = static_cast<uint8_t>(value >> (8 * i));
				applied++;
			}
			EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image + rva));
		}
		EXPECT_EQ(applied, view.relocations.size());
	}

	// The number of RELATIVE relocations (`type`) readelf lists in the ELF object.
	static size_t elf_relative_count(const std::string &elf, const std::string &type)
	{
		std::string count;
		EXPECT_EQ(pb::run("readelf -rW '" + elf + "' | grep -c ' " + type + " '", &count), 0);
		return count.empty() ? 0 : std::stoul(count);
	}
	size_t relocations_seen = 0, fillers_seen = 0;
};

TEST_F(RealImageLoadTest, IndependentlyLinkedImageIsRelocatedAsObjdumpLists)
{
	auto path = independent_pe();
	if (!path)
		GTEST_SKIP() << "clang and lld-link are needed";
	check(*path);
	EXPECT_EQ(relocations_seen, 5u) << "the C source holds five pointers";
}

// gnu-efi's test images relocate themselves from their ELF .rela at entry: their PE
// .reloc is a single block of filler entries, so the load must leave every section byte
// as in the file.
TEST_F(RealImageLoadTest, GnuEfiImagesLoadUnpatched)
{
	check(std::string(VORN_BINARY_DIR) + "/tests/images/hello.efi");
	EXPECT_EQ(relocations_seen, 0u);
	EXPECT_GT(fillers_seen, 0u);
}

// vornx64.efi carries its link's relocations as PE base relocations: loaded, it is
// relocated at every place objdump lists, one per R_X86_64_RELATIVE that readelf lists in
// the ELF object it was made from.
TEST_F(RealImageLoadTest, OurImageIsRelocatedAtEveryPlaceOfItsLink)
{
	check(std::string(VORN_BINARY_DIR) + "/vornx64.efi");
	EXPECT_EQ(relocations_seen, elf_relative_count(std::string(VORN_BINARY_DIR) + "/vornx64.so", "R_X86_64_RELATIVE"));
	EXPECT_GT(relocations_seen, 1000u);
}

// The same for vornaa64.efi, loaded by the AArch64 rule and read with the AArch64
// objdump: one DIR64 place per R_AARCH64_RELATIVE of its link.
TEST_F(RealImageLoadTest, OurAArch64ImageIsRelocatedAtEveryPlaceOfItsLink)
{
	const std::string build = VORN_AA64_BUILD_DIR;
	if (build.empty())
		GTEST_SKIP() << "the build makes no AArch64 image (VORN_AA64 off)";
	set_image_machine(VORN_MACHINE_AA64);
	check(build + "/vornaa64.efi", "aarch64-linux-gnu-objdump");
	EXPECT_EQ(relocations_seen, elf_relative_count(build + "/vornaa64.so", "R_AARCH64_RELATIVE"));
	EXPECT_GT(relocations_seen, 1000u);
}
