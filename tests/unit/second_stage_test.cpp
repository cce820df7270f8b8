// SPDX-License-Identifier: BSD-2-Clause
// Choosing, reading and starting the second stage against the firmware stand-in.
//
// A "second stage" here is a real PE32+ file made by the project's PE builder: its one
// code section holds `jmp *0(%rip)` followed by the address of a host function
// (`program_entry`). handle_image loads it into firmware pages like any image, and
// start_image calls its entry point in the UEFI convention; the jump lands in the host
// function with the image handle and system table still in rcx and rdx, so the test
// sees exactly what a second stage would see while it runs. The pages are made
// executable by fw::use_executable_pages().

#include "tests/unit/fixture.h"
#include "tests/unit/support.h"
#include "tests/unit/host_program.h"
#include "tests/unit/pe_builder.h"
#include "tests/unit/signed_fixtures.h"

#include "host/firmware/exec_pages.h"

#include "lib/errlog.h"
#include "vorn/hooks.h"
#include "vorn/load-options.h"
#include "vorn/vorn.h"
#include "vorn/second_stage.h"
#include "base/vorn_lock.h"
#include "vorn/policy.h"

#include <cstring>
#include <functional>
#include <map>


namespace {

constexpr uint64_t PAUSE_US = 2000000;

const EFI_GUID global_guid = EFI_GLOBAL_VARIABLE;
const EFI_GUID db_guid = {0xd719b2cb, 0x3d3a, 0x4596, {0xa3, 0xbc, 0xda, 0xd0, 0x0e, 0x67, 0x65, 0x6f}};

// What a started image saw while it ran.
struct ImageRun {
	std::string path; // text of the FilePath of the record on our image handle
	EFI_HANDLE handle;
	EFI_SYSTEM_TABLE *system_table;
	void *image_base;
	UINT64 image_size;
	std::vector<uint8_t> load_options;
	UINT32 participating;
};
std::vector<ImageRun> runs;
// What each started image does, by the path its record names; unlisted paths return
// EFI_SUCCESS.
std::map<std::string, std::function<EFI_STATUS()>> programs;

EFI_STATUS EFIAPI program_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *system_table)
{
	EFI_LOADED_IMAGE *li = fw::loaded_image();
	ImageRun r{fw::device_path_text(li->FilePath), image, system_table, li->ImageBase, li->ImageSize, {},
		   policy_st.loader_is_participating};
	if (li->LoadOptions)
		r.load_options.assign(static_cast<uint8_t *>(li->LoadOptions),
				      static_cast<uint8_t *>(li->LoadOptions) + li->LoadOptionsSize);
	runs.push_back(r);
	auto it = programs.find(r.path);
	return it == programs.end() ? EFI_SUCCESS : it->second();
}

// A loadable image whose entry point jumps to program_entry.
std::vector<uint8_t> program_image() { return host_program::image(program_entry); }

std::vector<uint8_t> u16_bytes(const std::u16string &s)
{
	std::vector<uint8_t> out;
	for (char16_t c : s) {
		out.push_back(static_cast<uint8_t>(c));
		out.push_back(static_cast<uint8_t>(c >> 8));
	}
	return out;
}

// Whether the lines appear in this order in the text.
::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &lines)
{
	size_t at = 0;
	for (const auto &line : lines) {
		size_t found = text.find(line, at);
		if (found == std::string::npos)
			return ::testing::AssertionFailure() << "missing (in order) \"" << line << "\" in:\n" << text;
		at = found + line.size();
	}
	return ::testing::AssertionSuccess();
}

// A device path of file-path nodes, one per name, then the end node.
std::vector<uint8_t> file_nodes(const std::vector<std::u16string> &names)
{
	std::vector<uint8_t> out;
	for (const auto &name : names) {
		const size_t length = 4 + 2 * (name.size() + 1);
		out.insert(out.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<uint8_t>(length),
				       static_cast<uint8_t>(length >> 8)});
		auto text = u16_bytes(name + u'\0');
		out.insert(out.end(), text.begin(), text.end());
	}
	out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
	return out;
}

std::vector<uint8_t> record_bytes()
{
	const auto *p = reinterpret_cast<const uint8_t *>(fw::loaded_image());
	return std::vector<uint8_t>(p, p + sizeof(EFI_LOADED_IMAGE));
}

class SecondStageTest : public FirmwareTest {
protected:
	EFI_HANDLE volume = nullptr;

	void SetUp() override
	{
		FirmwareTest::SetUp();
		runs.clear();
		programs.clear();
		fw::use_executable_pages();
		volume = fw::add_volume();
		fw::set_image_path(u"\\EFI\\vorn\\vornx64.efi", volume);
		second_stage_st.vorn_li = nullptr;
	}
	void TearDown() override
	{
		programs.clear();
		FirmwareTest::TearDown();
	}
	void add(const std::u16string &path, const std::vector<uint8_t> &data = program_image())
	{
		fw::add_file(volume, path, data);
	}
	EFI_STATUS boot()
	{
		EXPECT_EQ(set_second_stage(fw::image_handle()), EFI_SUCCESS);
		return init_grub(fw::image_handle());
	}
	std::vector<std::string> started()
	{
		std::vector<std::string> out;
		for (const auto &r : runs)
			out.push_back(r.path);
		return out;
	}
	// Neither pool buffers nor file handles are left behind; the pages of images that
	// were started stay allocated by design.
	void expect_only_started_pages()
	{
		EXPECT_EQ(fw::live_pool_allocations(), baseline_pool);
		EXPECT_EQ(fw::live_page_allocations(), runs.size());
		EXPECT_EQ(fw::open_file_handles(), 0u);
	}
	void secure_boot()
	{
		fw::put_variable(u"SecureBoot", global_guid, 6, {1});
		fw::put_variable(u"SetupMode", global_guid, 6, {0});
	}
};

using Strings = std::vector<std::string>;

// Stands in front of the stand-in's Exit, so that the Exit hook saves it as the
// firmware's service: records our loaded-image record and vorn_lock as the firmware
// finds them when the second stage's Exit reaches it.
std::vector<uint8_t> record_at_exit;
bool protocol_at_exit = true;
EFI_EXIT stand_in_exit = nullptr;

EFI_STATUS EFIAPI recording_exit(EFI_HANDLE image, EFI_STATUS status, UINTN size, CHAR16 *data)
{
	record_at_exit = record_bytes();
	protocol_at_exit = !fw::handles_with(VORN_LOCK_GUID).empty();
	return stand_in_exit(image, status, size, data);
}

TEST_F(SecondStageTest, ExitFromTheSecondStageRestoresOurRecordBeforeTheFirmwareUnwinds)
{
	add(u"\\EFI\\vorn\\grubx64.efi");
	programs["\\EFI\\vorn\\grubx64.efi"] = [] {
		EXPECT_NE(record_bytes(), record_at_exit) << "the record describes the second stage";
		return BS->Exit(fw::image_handle(), EFI_ABORTED, 0, nullptr);
	};
	startup_st.global_image_handle = fw::image_handle();
	startup_st.systab = fw::system_table();
	stand_in_exit = fw::system_table()->BootServices->Exit;
	fw::system_table()->BootServices->Exit = recording_exit;
	const auto before = record_bytes();
	record_at_exit = before;
	ASSERT_EQ(vorn_init(), EFI_SUCCESS);
	ASSERT_EQ(fw::system_table()->BootServices->Exit, do_exit);
	try {
		init_grub(fw::image_handle());
		ADD_FAILURE() << "Exit returned";
	} catch (const fw::ImageExited &e) {
		EXPECT_EQ(e.status, EFI_ABORTED);
	}
	EXPECT_EQ(record_at_exit, before) << "the firmware unwound with the second stage's record";
	EXPECT_FALSE(protocol_at_exit);
	EXPECT_EQ(fw::system_table()->BootServices->Exit, recording_exit) << "Exit still hooked";
	fw::system_table()->BootServices->Exit = stand_in_exit;
}

TEST_F(SecondStageTest, DefaultSecondStageRunsFromOurDirectoryOnOurHandle)
{
	add(u"\\EFI\\vorn\\grubx64.efi");
	policy_st.loader_is_participating = 1;
	const auto before = record_bytes();

	EXPECT_EQ(boot(), EFI_SUCCESS);

	ASSERT_EQ(started(), Strings{"\\EFI\\vorn\\grubx64.efi"});
	const ImageRun &r = runs[0];
	EXPECT_EQ(r.handle, fw::image_handle());
	EXPECT_EQ(r.system_table, fw::system_table());
	EXPECT_EQ(r.image_size, 0x3000u);
	EXPECT_NE(r.image_base, nullptr);
	EXPECT_TRUE(r.load_options.empty());
	EXPECT_EQ(r.participating, 0u) << "cleared before the entry point is called";
	EXPECT_EQ(record_bytes(), before);
	EXPECT_EQ(fw::console_text(), "");
	EXPECT_EQ(fw::clock_us(), 0u);
	expect_only_started_pages();
}

TEST_F(SecondStageTest, TheImagesOwnStatusIsReturnedAndTheRecordRestoredByteForByte)
{
	fw::set_load_options(u"second.efi --flag");
	add(u"\\EFI\\vorn\\second.efi");
	programs["\\EFI\\vorn\\second.efi"] = [] {
		// While it runs, the record describes the second stage, not us.
		EFI_LOADED_IMAGE *li = fw::loaded_image();
		EXPECT_EQ(li->Revision, static_cast<UINT32>(EFI_LOADED_IMAGE_PROTOCOL_REVISION));
		return EFI_WARN_DELETE_FAILURE;
	};
	// set_second_stage rewrites the record's options; the rest of this test starts there.
	ASSERT_EQ(set_second_stage(fw::image_handle()), EFI_SUCCESS);
	const auto before = record_bytes();
	const void *before_path = fw::loaded_image()->FilePath;

	EXPECT_EQ(init_grub(fw::image_handle()), EFI_WARN_DELETE_FAILURE) << "a warning is not a failure";

	ASSERT_EQ(started(), Strings{"\\EFI\\vorn\\second.efi"});
	EXPECT_EQ(runs[0].load_options, u16_bytes(std::u16string(u"--flag") + u'\0'));
	EXPECT_NE(runs[0].image_base, fw::loaded_image()->ImageBase);
	EXPECT_EQ(record_bytes(), before);
	EXPECT_EQ(fw::loaded_image()->FilePath, before_path);
	EXPECT_EQ(fw::console_text(), "");
	expect_only_started_pages();
}

TEST_F(SecondStageTest, MissingSecondStageFallsBackToTheDefaultWithoutOptions)
{
	fw::set_load_options(u"missing.efi opt");
	add(u"\\EFI\\vorn\\grubx64.efi");

	EXPECT_EQ(boot(), EFI_SUCCESS);

	EXPECT_TRUE(in_order(fw::console_text(), {"Failed to open \\EFI\\vorn\\missing.efi - Not Found\n",
						  "Failed to load image \\EFI\\vorn\\missing.efi: Not Found\n",
						  "start_image() returned Not Found, falling back to default loader\n"}));
	ASSERT_EQ(started(), Strings{"\\EFI\\vorn\\grubx64.efi"});
	EXPECT_TRUE(runs[0].load_options.empty());
	EXPECT_EQ(second_stage_st.load_options, nullptr);
	EXPECT_EQ(second_stage_st.load_options_size, 0u);
	EXPECT_EQ(fw::clock_us(), PAUSE_US);
	EXPECT_EQ(errlog_st.nerrs, 0u) << "the error log was printed and cleared";
	expect_only_started_pages();
}

TEST_F(SecondStageTest, NothingToStartReturnsTheLastFailure)
{
	const auto before = record_bytes();
	EXPECT_EQ(boot(), EFI_NOT_FOUND);
	// The default is tried again even when it was the second stage.
	EXPECT_TRUE(in_order(fw::console_text(), {"Failed to open \\EFI\\vorn\\grubx64.efi - Not Found\n",
						  "start_image() returned Not Found, falling back to default loader\n",
						  "Failed to open \\EFI\\vorn\\grubx64.efi - Not Found\n",
						  "start_image() returned Not Found\n"}));
	EXPECT_EQ(fw::clock_us(), 2 * PAUSE_US);
	EXPECT_TRUE(runs.empty());
	EXPECT_EQ(record_bytes(), before);
	expect_no_leaks();
	EXPECT_EQ(fw::open_file_handles(), 0u);
}

TEST_F(SecondStageTest, AnImageThatCannotBeLoadedLeavesTheRecordAsItWas)
{
	add(u"\\EFI\\vorn\\grubx64.efi", bytes("not a PE file at all"));
	const auto before = record_bytes();

	EXPECT_EQ(boot(), EFI_UNSUPPORTED);

	EXPECT_TRUE(in_order(fw::console_text(),
			     {"Failed to load image: Unsupported\n", "start_image() returned Unsupported\n"}));
	EXPECT_TRUE(runs.empty());
	EXPECT_EQ(record_bytes(), before);
	EXPECT_EQ(fw::clock_us(), PAUSE_US);
	expect_no_leaks();
}

struct RemovableCase {
	const char *name;
	std::u16string our_path;
	fw::FilePathStyle style;
	bool marker;
	const char *expected; // the image started
};

TEST_F(SecondStageTest, RemovableMediaRule)
{
	const RemovableCase cases[] = {
		{"default program with marker", u"\\EFI\\BOOT\\BOOTX64.EFI", fw::FilePathStyle::single_node, true,
		 "\\EFI\\BOOT\\rcx64.efi"},
		{"default program without marker", u"\\EFI\\BOOT\\BOOTX64.EFI", fw::FilePathStyle::single_node, false,
		 "\\EFI\\BOOT\\grubx64.efi"},
		{"lower case", u"\\efi\\boot\\bootx64.efi", fw::FilePathStyle::single_node, true, "\\efi\\boot\\rcx64.efi"},
		{"directory node and file node", u"", fw::FilePathStyle::directory_and_file, true, "\\EFI\\BOOT\\rcx64.efi"},
		{"no leading backslash", u"EFI\\BOOT\\BOOTX64.EFI", fw::FilePathStyle::single_node, true,
		 "EFI\\BOOT\\rcx64.efi"},
		{"other extension", u"\\EFI\\BOOT\\BOOTX64.EFX", fw::FilePathStyle::single_node, true,
		 "\\EFI\\BOOT\\grubx64.efi"},
		{"other name in the same directory", u"\\EFI\\BOOT\\vornx64.efi", fw::FilePathStyle::single_node, true,
		 "\\EFI\\BOOT\\grubx64.efi"},
		{"other directory", u"\\EFI\\vorn\\BOOTX64.EFI", fw::FilePathStyle::single_node, true,
		 "\\EFI\\vorn\\grubx64.efi"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		fw::use_executable_pages();
		runs.clear();
		volume = fw::add_volume();
		std::vector<uint8_t> two_nodes;
		if (c.our_path.empty()) {
			// Firmware that ends the directory node with a backslash: the text is
			// "\EFI\BOOT\/BOOTX64.EFI".
			fw::set_image_path(u"\\EFI\\BOOT\\BOOTX64.EFI", volume, c.style);
			two_nodes = file_nodes({u"\\EFI\\BOOT\\", u"BOOTX64.EFI"});
			fw::loaded_image()->FilePath = reinterpret_cast<EFI_DEVICE_PATH *>(two_nodes.data());
			ASSERT_EQ(fw::device_path_text(fw::loaded_image()->FilePath), "\\EFI\\BOOT\\/BOOTX64.EFI");
		} else {
			fw::set_image_path(c.our_path, volume, c.style);
		}
		add(u"\\EFI\\BOOT\\grubx64.efi");
		add(u"\\EFI\\vorn\\grubx64.efi");
		if (c.marker)
			add(u"\\EFI\\BOOT\\rcx64.efi");
		// A second stage from the options is ignored when the rule applies.
		fw::set_load_options(u"grubx64.efi");

		EXPECT_EQ(boot(), EFI_SUCCESS);
		EXPECT_EQ(started(), Strings{c.expected});
		EXPECT_EQ(fw::console_text(), "");
		expect_only_started_pages();
	}
}

// The rule needs the text of our own file path; when that cannot be allocated, the
// path names no removable-media default and the second stage starts as usual.
TEST_F(SecondStageTest, AFilePathThatCannotBePrintedIsNoRemovableMediaDefault)
{
	fw::set_image_path(u"\\EFI\\BOOT\\BOOTX64.EFI", volume);
	add(u"\\EFI\\BOOT\\grubx64.efi");
	add(u"\\EFI\\BOOT\\rcx64.efi");
	ASSERT_EQ(set_second_stage(fw::image_handle()), EFI_SUCCESS);
	fw::fail_allocation(1); // the text of the file path, first thing in init_grub
	EXPECT_EQ(init_grub(fw::image_handle()), EFI_SUCCESS);
	fw::stop_failing_allocations();
	EXPECT_EQ(started(), Strings{"\\EFI\\BOOT\\grubx64.efi"});
	expect_only_started_pages();
}

TEST_F(SecondStageTest, RecoveryProgramThatCannotBeReadDoesNotFallBack)
{
	fw::set_image_path(u"\\EFI\\BOOT\\BOOTX64.EFI", volume);
	add(u"\\EFI\\BOOT\\grubx64.efi");
	fw::add_large_file(volume, u"\\EFI\\BOOT\\rcx64.efi", uint64_t{1} << 31);

	EXPECT_EQ(boot(), EFI_INVALID_PARAMETER);

	EXPECT_EQ(fw::console_text(), "start_image() returned Invalid Parameter\n");
	EXPECT_TRUE(runs.empty());
	EXPECT_EQ(fw::clock_us(), PAUSE_US);
	expect_no_leaks();
}

TEST_F(SecondStageTest, FailuresOfTheRuleCheckAreReportedAndTheSecondStageStarts)
{
	// Our record names no device: the file system cannot be found for the rule nor for
	// the read, which counts as a missing second stage.
	fw::set_image_path(u"\\EFI\\BOOT\\BOOTX64.EFI", nullptr);
	EXPECT_EQ(boot(), EFI_INVALID_PARAMETER);
	EXPECT_TRUE(in_order(fw::console_text(), {"Could not get fio for li->DeviceHandle: Invalid Parameter\n",
						  "Failed to find fs: Invalid Parameter\n", "falling back to default loader\n",
						  "start_image() returned Invalid Parameter\n"}));

	restart();
	volume = fw::add_volume();
	fw::set_image_path(u"\\EFI\\BOOT\\BOOTX64.EFI", volume);
	fw::fail_open_volume(volume, EFI_DEVICE_ERROR);
	EXPECT_EQ(boot(), EFI_DEVICE_ERROR);
	EXPECT_TRUE(in_order(fw::console_text(),
			     {"Could not open fio volume: Device Error\n", "Failed to open fs: Device Error\n",
			      "start_image() returned Device Error\n"}));
	EXPECT_EQ(fw::open_file_handles(), 0u);

	restart();
	EXPECT_EQ(init_grub(fw::new_handle()), EFI_UNSUPPORTED);
	EXPECT_TRUE(in_order(fw::console_text(),
			     {"Could not get image for bootx64.efi: Unsupported\n", "Unable to init protocol\n"}));
}

TEST_F(SecondStageTest, SetSecondStageStartsFromTheDefault)
{
	second_stage_st.second_stage = W(u"stale");
	second_stage_st.load_options = &baseline_pool;
	second_stage_st.load_options_size = 8;
	EXPECT_EQ(set_second_stage(fw::image_handle()), EFI_SUCCESS);
	EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(second_stage_st.second_stage)), u"\\\\grubx64.efi");
	EXPECT_EQ(second_stage_st.load_options, nullptr);
	EXPECT_EQ(second_stage_st.load_options_size, 0u);

	EXPECT_EQ(set_second_stage(fw::new_handle()), EFI_UNSUPPORTED);
	EXPECT_EQ(fw::console_text(), "Failed to get load options: Unsupported\n");
	EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(second_stage_st.second_stage)), u"\\\\grubx64.efi");
}

struct ReadFailure {
	const char *name;
	std::function<void(EFI_HANDLE volume)> inject;
	EFI_STATUS status;
	Strings messages;
};

TEST_F(SecondStageTest, ReadFailuresAreReportedAndReleaseEverything)
{
	const std::u16string file = u"\\EFI\\vorn\\grubx64.efi";
	const ReadFailure cases[] = {
		{"open volume",
		 [](EFI_HANDLE v) { fw::fail_open_volume(v, EFI_DEVICE_ERROR); },
		 EFI_DEVICE_ERROR,
		 {"Failed to open fs: Device Error\n"}},
		{"open file",
		 [&](EFI_HANDLE v) { fw::fail_open(v, file, EFI_ACCESS_DENIED); },
		 EFI_ACCESS_DENIED,
		 {"Failed to open \\EFI\\vorn\\grubx64.efi - Access Denied\n"}},
		{"get info",
		 [&](EFI_HANDLE v) { fw::fail_get_info(v, file, EFI_DEVICE_ERROR); },
		 EFI_DEVICE_ERROR,
		 {"Unable to get file info: Device Error\n"}},
		{"read",
		 [&](EFI_HANDLE v) { fw::fail_read(v, file, EFI_VOLUME_CORRUPTED); },
		 EFI_VOLUME_CORRUPTED,
		 {"Unexpected return from initial read: Volume Corrupt, buffersize "}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		restart();
		volume = fw::add_volume();
		fw::set_image_path(u"\\EFI\\vorn\\vornx64.efi", volume);
		add(file);
		c.inject(volume);

		// Owners that already hold buffers: a refused read leaves them empty.
		vorn::pool_ptr<CHAR16> path(static_cast<CHAR16 *>(AllocatePool(sizeof(CHAR16))));
		vorn::pool_ptr<void> data(AllocatePool(1));
		int size = -1;
		EXPECT_EQ(read_image(fw::image_handle(), W(u"\\grubx64.efi"), &path, &data, &size), c.status);
		EXPECT_EQ(path.get(), nullptr);
		EXPECT_EQ(data.get(), nullptr);
		Strings expected = c.messages;
		expected.push_back("Failed to load image \\EFI\\vorn\\grubx64.efi: ");
		EXPECT_TRUE(in_order(fw::console_text(), expected));
		EXPECT_EQ(errlog_st.nerrs, 0u);
		EXPECT_EQ(fw::open_file_handles(), 0u);
		expect_no_leaks();
	}
}

// The last allocations of a read are this Part's own: the file-information buffer, its
// reallocation at the size the driver asks for (the name is longer than one
// character), and the file buffer. The earlier ones resolve the path (the text of our
// own file path, then the path itself).
TEST_F(SecondStageTest, AllocationFailuresOfAReadAreReportedAndReleased)
{
	const auto image = program_image();
	add(u"\\EFI\\vorn\\grubx64.efi", image);
	auto read = [](vorn::pool_ptr<CHAR16> *path, vorn::pool_ptr<void> *data, int *size) {
		return read_image(fw::image_handle(), W(u"grubx64.efi"), path, data, size);
	};
	const uint64_t start = fw::allocation_count();
	vorn::pool_ptr<CHAR16> path;
	vorn::pool_ptr<void> data;
	int size = 0;
	ASSERT_EQ(read(&path, &data, &size), EFI_SUCCESS);
	const uint64_t total = fw::allocation_count() - start;
	ASSERT_EQ(size, static_cast<int>(image.size()));
	EXPECT_EQ(std::memcmp(data.get(), image.data(), image.size()), 0);
	EXPECT_EQ(fw::utf8(reinterpret_cast<const char16_t *>(path.get())), "\\EFI\\vorn\\grubx64.efi");
	path.reset();
	data.reset();
	ASSERT_GE(total, 3u);

	const std::pair<uint64_t, const char *> cases[] = {
		{total, "Unable to allocate file buffer\n"},
		{total - 1, "Unable to allocate file info buffer\n"},
		{total - 2, "Unable to allocate file info buffer\n"},
	};
	// The read with its nth allocation failing: refused, nothing handed out, no file
	// left open.
	auto refused_at = [&](uint64_t nth) {
		fw::clear_console_log();
		// Owners that already hold buffers: a refused read leaves them empty.
		path.reset(static_cast<CHAR16 *>(AllocatePool(sizeof(CHAR16))));
		data.reset(AllocatePool(1));
		fw::fail_allocation(nth);
		EXPECT_EQ(read(&path, &data, &size), EFI_OUT_OF_RESOURCES);
		fw::stop_failing_allocations();
		EXPECT_EQ(path.get(), nullptr);
		EXPECT_EQ(data.get(), nullptr);
		EXPECT_EQ(fw::open_file_handles(), 0u);
	};
	for (uint64_t nth = 1; nth + 3 <= total; nth++) {
		SCOPED_TRACE(nth);
		refused_at(nth);
		EXPECT_TRUE(in_order(fw::console_text(), {"Failed to allocate path buffer\n",
							  "Unable to generate path grubx64.efi: Out of Resources\n"}));
		EXPECT_EQ(fw::live_pool_allocations(), baseline_pool + (errlog_st.nerrs ? errlog_st.nerrs + 1 : 0))
			<< "only the error log's";
		ClearErrors();
	}
	for (const auto &[nth, message] : cases) {
		SCOPED_TRACE(nth);
		refused_at(nth);
		EXPECT_TRUE(in_order(fw::console_text(),
				     {message, "Failed to load image \\EFI\\vorn\\grubx64.efi: Out of Resources\n"}));
		EXPECT_EQ(fw::live_pool_allocations(), baseline_pool);
	}

	// The allocation after the read makes the record's new file path.
	const auto before = record_bytes();
	fw::clear_console_log();
	fw::fail_allocation(total + 1);
	EXPECT_EQ(start_image(fw::image_handle(), W(u"grubx64.efi")), EFI_OUT_OF_RESOURCES);
	fw::stop_failing_allocations();
	EXPECT_EQ(fw::console_text(), "Unable to update loaded image file path\n");
	EXPECT_TRUE(runs.empty());
	EXPECT_EQ(record_bytes(), before);
	ClearErrors(); // the report stays in the error log
	expect_no_leaks();
}

TEST_F(SecondStageTest, FilesOf2GiBAndMoreAreRefused)
{
	const std::pair<uint64_t, EFI_STATUS> sizes[] = {
		{uint64_t{1} << 31, EFI_INVALID_PARAMETER},
		{(uint64_t{1} << 32) + 0x400, EFI_INVALID_PARAMETER}, // 0x400 once cut to 32 bits
	};
	for (const auto &[size, status] : sizes) {
		SCOPED_TRACE(size);
		fw::add_large_file(volume, u"\\EFI\\vorn\\big.efi", size, program_image());
		vorn::pool_ptr<CHAR16> path;
		vorn::pool_ptr<void> data;
		int got = 0;
		EXPECT_EQ(read_image(fw::image_handle(), W(u"big.efi"), &path, &data, &got), status);
		EXPECT_EQ(path.get(), nullptr);
		EXPECT_EQ(data.get(), nullptr);
		EXPECT_EQ(fw::open_file_handles(), 0u);
		EXPECT_EQ(fw::live_pool_allocations(), baseline_pool);
	}

	// Through init_grub the refusal counts as a missing second stage.
	fw::set_load_options(u"big.efi");
	add(u"\\EFI\\vorn\\grubx64.efi");
	EXPECT_EQ(boot(), EFI_SUCCESS);
	EXPECT_TRUE(contains(fw::console_text(),
			     "start_image() returned Invalid Parameter, falling back to default loader\n"));
	EXPECT_EQ(started(), Strings{"\\EFI\\vorn\\grubx64.efi"});
}

// A caller's bound (an add-on's 1 MiB) refuses a larger file on our volume before a
// byte of it is read; a file at the bound is read.
TEST_F(SecondStageTest, AFileAboveTheCallersBoundIsNotRead)
{
	constexpr UINT64 bound = 1024 * 1024;
	const std::pair<uint64_t, EFI_STATUS> sizes[] = {{bound + 1, EFI_INVALID_PARAMETER}, {bound, EFI_SUCCESS}};
	for (const auto &[size, status] : sizes) {
		SCOPED_TRACE(size);
		fw::add_large_file(volume, u"\\EFI\\vorn\\addon.efi", size, program_image());
		vorn::pool_ptr<CHAR16> path;
		vorn::pool_ptr<void> data;
		int got = 0;
		EXPECT_EQ(read_image(fw::image_handle(), W(u"addon.efi"), &path, &data, &got, bound), status);
		EXPECT_EQ(data.get() != nullptr, status == EFI_SUCCESS);
		EXPECT_EQ(static_cast<uint64_t>(got), status == EFI_SUCCESS ? size : 0);
		if (status != EFI_SUCCESS) {
			EXPECT_LE(fw::largest_pool_request(), 4096u) << "a buffer for the file was asked for";
		}
		path.reset();
		data.reset();
		EXPECT_EQ(fw::open_file_handles(), 0u);
		EXPECT_EQ(fw::live_pool_allocations(), baseline_pool);
	}
}

TEST_F(SecondStageTest, Str16ToStr8KeepsTheLowByte)
{
	CHAR8 *out = nullptr;
	ASSERT_EQ(str16_to_str8(W(u"\\\\grubx64.efi"), &out), EFI_SUCCESS);
	EXPECT_STREQ(reinterpret_cast<char *>(out), "\\\\grubx64.efi");
	FreePool(out);

	ASSERT_EQ(str16_to_str8(W(u"a\u0142b"), &out), EFI_SUCCESS);
	EXPECT_STREQ(reinterpret_cast<char *>(out), "aBb");
	FreePool(out);

	fw::fail_allocation(1);
	out = reinterpret_cast<CHAR8 *>(&out);
	EXPECT_EQ(str16_to_str8(W(u"x"), &out), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(out, nullptr);
	expect_no_leaks();
}

// A boot entry whose file-path list has an odd length (a 5-byte vendor node and the end
// node) puts its OptionalData, and so second_stage, at an odd address inside the
// option buffer. Every reader of the name (path resolution, the file read, the 8-bit
// copy for the network paths, the comparisons) must take it from there as it is.
TEST_F(SecondStageTest, ASecondStageNamedAtAnOddAddressIsResolvedReadAndStarted)
{
	std::vector<uint8_t> option{1, 0, 0, 0, 9, 0, 0, 0}; // active, 9-byte list, no description
	option.insert(option.end(), {1, 4, 5, 0, 0xaa, 0x7f, 0xff, 4, 0});
	auto name = u16_bytes(std::u16string(u"s.efi") + u'\0');
	option.insert(option.end(), name.begin(), name.end());
	option.push_back('x');
	ASSERT_EQ(option.size(), 30u);
	fw::set_load_options(option);
	add(u"\\EFI\\vorn\\s.efi");

	ASSERT_EQ(set_second_stage(fw::image_handle()), EFI_SUCCESS);
	ASSERT_EQ(reinterpret_cast<uintptr_t>(second_stage_st.second_stage) % 2, 1u) << "the name is not at an odd address";
	CHAR8 *narrow = nullptr;
	ASSERT_EQ(str16_to_str8(second_stage_st.second_stage, &narrow), EFI_SUCCESS);
	EXPECT_STREQ(reinterpret_cast<char *>(narrow), "s.efi");
	FreePool(narrow);
	EXPECT_EQ(StrCaseCmp(second_stage_st.second_stage, W(u"S.EFI")), 0);
	EXPECT_FALSE(is_our_path(fw::loaded_image(), second_stage_st.second_stage));

	EXPECT_EQ(init_grub(fw::image_handle()), EFI_SUCCESS);
	EXPECT_EQ(started(), Strings{"\\EFI\\vorn\\s.efi"});
	ASSERT_EQ(runs.size(), 1u);
	EXPECT_EQ(runs[0].load_options, std::vector<uint8_t>{'x'});
	expect_only_started_pages();
}

TEST_F(SecondStageTest, RestoreWithoutAReplacedRecordChangesNothing)
{
	const auto before = record_bytes();
	second_stage_st.vorn_li = fw::loaded_image();
	restore_loaded_image();
	EXPECT_EQ(record_bytes(), before);
	expect_no_leaks();
}

// ---- Secure mode: a refused second stage, KeyWarden and the retry ---------------------

// An image of program_image() signed by sbsign with certs/CERT of the signing fixtures.
std::vector<uint8_t> signed_program(const std::string &name, const std::string &cert)
{
	return host_program::signed_image(program_entry, name, cert);
}

using host_program::db_of;

class SecureSecondStageTest : public SecondStageTest {
protected:
	void SetUp() override
	{
		SecondStageTest::SetUp();
		secure_boot();
		// KeyWarden is signed by a key db trusts; the second stage by one it does not.
		fw::put_variable(u"db", db_guid, 7, db_of({"self-signer"}));
		add(u"\\EFI\\vorn\\kwx64.efi", signed_program("kw", "self-signer"));
		add(u"\\EFI\\vorn\\grubx64.efi", signed_program("grub", "eku-codesign"));
		// The error box after a refusal waits for a key.
		for (int i = 0; i < 4; i++)
			fw::push_key({SCAN_NULL, u'\r'});
	}
};

TEST_F(SecureSecondStageTest, RefusedSecondStageStartsKeyWardenAndIsRetriedOnce)
{
	const auto before = record_bytes();
	EXPECT_EQ(boot(), EFI_SECURITY_VIOLATION);

	EXPECT_EQ(started(), Strings{"\\EFI\\vorn\\kwx64.efi"}) << "KeyWarden ran, the second stage never";
	const std::string out = fw::console_text();
	// gnu-efi's %r text of EFI_SECURITY_VIOLATION is "Security Policy Violation".
	EXPECT_TRUE(in_order(out, {"Verification failed", "Failed to load image: Security Policy Violation\n",
				   "Verification failed", "Failed to load image: Security Policy Violation\n",
				   "start_image() returned Security Policy Violation\n"}));
	EXPECT_FALSE(contains(out, "falling back"));
	EXPECT_EQ(record_bytes(), before);
	EXPECT_EQ(fw::clock_us(), PAUSE_US);
}

TEST_F(SecureSecondStageTest, KeyWardenEnrolmentLetsTheRetrySucceed)
{
	programs["\\EFI\\vorn\\kwx64.efi"] = [] {
		// The machine owner enrols the second stage's signer.
		fw::put_variable(u"db", db_guid, 7, db_of({"self-signer", "eku-codesign"}));
		return EFI_SUCCESS;
	};
	programs["\\EFI\\vorn\\grubx64.efi"] = [] { return EFI_SUCCESS; };
	const auto before = record_bytes();

	EXPECT_EQ(boot(), EFI_SUCCESS);

	EXPECT_EQ(started(), (Strings{"\\EFI\\vorn\\kwx64.efi", "\\EFI\\vorn\\grubx64.efi"}));
	EXPECT_EQ(record_bytes(), before);
	EXPECT_FALSE(contains(fw::console_text(), "start_image() returned"));
}

TEST_F(SecureSecondStageTest, KeyWardenFailingEndsTheChain)
{
	programs["\\EFI\\vorn\\kwx64.efi"] = [] { return EFI_ABORTED; };
	EXPECT_EQ(boot(), EFI_ABORTED);
	EXPECT_EQ(started(), Strings{"\\EFI\\vorn\\kwx64.efi"});
	const std::string out = fw::console_text();
	EXPECT_TRUE(contains(out, "start_image() returned Aborted\n"));
	EXPECT_EQ(out.find("start_image() returned"), out.rfind("start_image() returned")) << "printed once";
	EXPECT_EQ(fw::clock_us(), PAUSE_US);
}

TEST_F(SecureSecondStageTest, KeyWardenMissingReturnsItsStatus)
{
	fw::fail_open(volume, u"\\EFI\\vorn\\kwx64.efi", EFI_NOT_FOUND);
	EXPECT_EQ(boot(), EFI_NOT_FOUND);
	EXPECT_TRUE(runs.empty());
	const std::string out = fw::console_text();
	EXPECT_TRUE(in_order(out, {"Verification failed", "Failed to open \\EFI\\vorn\\kwx64.efi - Not Found\n",
				   "start_image() returned Not Found\n"}));
	EXPECT_FALSE(contains(out, "falling back")) << "a missing KeyWarden is not a missing second stage";
	EXPECT_EQ(fw::clock_us(), PAUSE_US);
}

} // namespace
