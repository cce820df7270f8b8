// SPDX-License-Identifier: BSD-2-Clause
// PXE/TFTP fetch of the second stage against the stand-in's PXE Base Code protocol:
// detection, the DHCPv4 packet choice and directory joins, the DHCPv6 boot file URL,
// the TFTP size query and read, and read_image's TFTP branch.

#include "tests/unit/fixture.h"
#include "tests/unit/support.h"

#include "host/firmware/network.h"

#include "lib/errlog.h"
#include "net/fetch_bound.h"
#include "net/netboot.h"
#include "vorn/second_stage.h"

#include <cstring>

namespace net = fw::net;

namespace {

using Addr16 = std::array<uint8_t, 16>;

// The twelve elements not named here are zero, so comparing with tftp_address() also requires the
// rest of the 16-byte address field to be zero after an IPv4 parse.
Addr16 ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// Copies the address out of the firmware's union type into a std::array, which compares with ==
// and prints byte by byte when an expectation fails.
Addr16 tftp_address()
{
	Addr16 a;
	std::memcpy(a.data(), &netboot_st.tftp_addr, 16);
	return a;
}

// Repeatable contents in which neighbouring bytes differ, so a block that lands at the wrong
// offset shows up in memcmp. Each byte is bits 13 to 20 of the product: index 0 gives 0, index 1
// gives 187, index 2 gives 119. The sequence repeats after 2 MiB.
std::vector<uint8_t> pattern(size_t size)
{
	std::vector<uint8_t> v(size);
	for (size_t i = 0; i < size; i++)
		v[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
	return v;
}

class NetbootTest : public FirmwareTest {
protected:
	EFI_HANDLE nic = nullptr;
	// Points at the mode record of the PXE protocol on nic. Tests write to it directly and the
	// next parse() sees the change. Both members are set anew by SetUp, so a pointer copied before
	// a restart() must not be used after it.
	EFI_PXE_BASE_CODE_MODE *mode = nullptr;

	void SetUp() override
	{
		FirmwareTest::SetUp();
		net::PathBuilder b;
		b.pci(3, 0).mac({0x52, 0x54, 0, 0x12, 0x34, 0x56}).ipv4({0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}).end();
		nic = net::add_device(b.bytes);
		mode = net::install_pxe(nic);
		mode->DhcpAck = net::dhcpv4_packet({10, 0, 2, 2}, "efi/boot/vornx64.efi");
		// read_image and FetchNetbootimage are given the image handle and no device, so the image
		// has to come from this network card for the TFTP branch to be reached.
		fw::set_image_path(u"\\vornx64.efi", nic);
		// The console's first use sets it up for good; that is not ours to count.
		console_print(W(u""));
		// Taken as the last step, so that whatever the setup above allocated belongs to the
		// baseline. Moving it up would make extra_pool() count setup buffers as leaks.
		baseline_pool = fw::live_pool_allocations();
	}
	void TearDown() override
	{
		// netboot_st is not part of the fixture, so the path has to be released here, before the
		// base class tears down. The pointer is cleared as well because path() and extra_pool()
		// decide by it whether a path exists.
		if (netboot_st.full_path) {
			FreePool(netboot_st.full_path);
			netboot_st.full_path = nullptr;
		}
		FirmwareTest::TearDown();
	}
	// parseNetbootinfo for `name` on the mode as the test left it.
	EFI_STATUS parse(const char *name)
	{
		// findNetboot has to come first: it sets netboot_st.pxe, without which parseNetbootinfo
		// answers EFI_NOT_READY. EXPECT is used because an ASSERT macro cannot stand in a function
		// that returns a value.
		EXPECT_TRUE(findNetboot(nic));
		return parseNetbootinfo(fw::image_handle(), c8(name));
	}
	std::string path() const
	{
		// A null path becomes a visible text, since a std::string must not be built from a null
		// pointer.
		return netboot_st.full_path ? reinterpret_cast<const char *>(netboot_st.full_path) : "(null)";
	}
	// Pool buffers beyond the baseline other than full_path, which lives for the boot.
	size_t extra_pool() const
	{
		// The arithmetic is unsigned: if fewer buffers are live than at the baseline, the result
		// wraps to a huge number, so a buffer freed by mistake also breaks a comparison with 0.
		return fw::live_pool_allocations() - baseline_pool - (netboot_st.full_path ? 1 : 0);
	}
	// At the end of a case: nothing but full_path is left, which is then dropped so
	// that the next case starts without it.
	void expect_only_the_path_left()
	{
		// A buffer still held by a pool_ptr counts as extra, so callers reset theirs before they
		// call this.
		EXPECT_EQ(extra_pool(), 0u);
		FreePool(netboot_st.full_path);
		netboot_st.full_path = nullptr;
	}
};

// ---- Detection ----------------------------------------------------------------------------

TEST_F(NetbootTest, OnlyAStartedModeWithADhcpAcknowledgementIsAPxeBoot)
{
	struct Case {
		const char *what;
		// The four inputs are applied in order: without protocol nothing is installed and the
		// other three have no effect, and without has_mode there is no record to hold started and
		// ack.
		bool protocol, has_mode, started, ack;
		bool expected;
	} cases[] = {
		{"no PXE protocol on the device", false, true, true, true, false},
		{"protocol without a mode record", true, false, true, true, false},
		{"mode not started", true, true, false, true, false},
		{"started, no DHCP acknowledgement", true, true, true, false, false},
		{"started with an acknowledgement", true, true, true, true, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		net::PathBuilder b;
		b.pci(4, 0).end();
		// Each case gets a device of its own, so no protocol installed for an earlier case can
		// answer for this one.
		EFI_HANDLE device = net::add_device(b.bytes);
		if (c.protocol && !c.has_mode)
			net::install_pxe_without_mode(device);
		if (c.protocol && c.has_mode) {
			EFI_PXE_BASE_CODE_MODE *m = net::install_pxe(device);
			m->Started = c.started;
			m->DhcpAckReceived = c.ack;
		}
		ASSERT_TRUE(findNetboot(nic)); // a stale answer from before must not count
		EXPECT_EQ(findNetboot(device), c.expected);
		// The call on nic just before left a pointer behind, so for a refused device this shows
		// that findNetboot clears it and does not merely return false.
		EXPECT_EQ(netboot_st.pxe != nullptr, c.expected);
		if (!c.expected) {
			EXPECT_EQ(parseNetbootinfo(fw::image_handle(), c8("\\\\grubx64.efi")), EFI_NOT_READY);
		}
	}
}

// ---- IPv4: the boot file's directory --------------------------------------------------------

TEST_F(NetbootTest, SecondStageIsJoinedToTheBootFilesDirectory)
{
	// 120 characters put the separators of the long cases right at the limit. In "/abcde/x" the
	// second slash is byte 127 and ends the directory. In "/abcdef/x.efi" it is byte 128, so the
	// directory ends at the slash before it, byte 121.
	const std::string long_dir(120, 'd');
	struct Case {
		std::string boot_file; // as the BOOTP field holds it (cut at 128 bytes)
		const char *name;      // as start_image hands it on
		// The directory runs up to and including the last slash or backslash and is kept as
		// written. The name loses its leading backslashes and the others become slashes:
		// "efi/boot\x.efi" with "\EFI\vorn\grubx64.efi" gives "efi/boot\EFI/vorn/grubx64.efi".
		std::string expected;
	} cases[] = {
		{"efi/boot/bootx64.efi", "\\\\grubx64.efi", "efi/boot/grubx64.efi"},
		{"efi\\boot\\bootx64.efi", "\\\\grubx64.efi", "efi\\boot\\grubx64.efi"},
		{"bootx64.efi", "\\\\grubx64.efi", "grubx64.efi"},
		{"/bootx64.efi", "\\kwx64.efi", "/kwx64.efi"},
		{"", "\\\\grubx64.efi", "grubx64.efi"},
		{"efi/boot/", "grubx64.efi", "efi/boot/grubx64.efi"},
		{"efi/boot\\x.efi", "\\EFI\\vorn\\grubx64.efi", "efi/boot\\EFI/vorn/grubx64.efi"},
		// Only the first 127 bytes count: a separator as byte 128 is not seen.
		{long_dir + "/abcde/x", "\\\\grubx64.efi", long_dir + "/abcde/grubx64.efi"},
		{long_dir + "/abcdef/x.efi", "\\\\grubx64.efi", long_dir + "/grubx64.efi"},
		{std::string(126, 'a') + "/", "\\\\grubx64.efi", std::string(126, 'a') + "/grubx64.efi"},
		{std::string(127, 'a') + "/", "\\\\grubx64.efi", "grubx64.efi"},
		{std::string(128, 'b'), "\\\\grubx64.efi", "grubx64.efi"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.boot_file + " + " + c.name);
		mode->DhcpAck = net::dhcpv4_packet({192, 168, 1, 9}, c.boot_file);
		ASSERT_EQ(parse(c.name), EFI_SUCCESS);
		EXPECT_EQ(path(), c.expected);
		EXPECT_EQ(tftp_address(), ipv4(192, 168, 1, 9));
	}
	EXPECT_EQ(extra_pool(), 0u) << "each parse replaces the previous path";
}

// Each of the three packets has its own server address and directory, so the expected address and
// path both tell which one was chosen. The order is acknowledgement, proxy offer, PXE reply, and
// the first with a file name wins. If none has one, the acknowledgement's server is used with the
// bare name.
TEST_F(NetbootTest, ProxyOfferAndPxeReplyAreUsedOnlyWhenTheAcknowledgementNamesNoFile)
{
	struct Case {
		const char *what;
		std::string ack_file;
		bool proxy;
		std::string proxy_file;
		bool reply;
		std::string reply_file;
		Addr16 server;
		std::string path;
	} cases[] = {
		{"acknowledgement with a file", "a/boot.efi", true, "p/boot.efi", true, "r/boot.efi", ipv4(1, 1, 1, 1),
		 "a/grubx64.efi"},
		{"empty acknowledgement, proxy offer", "", true, "p/boot.efi", false, "", ipv4(2, 2, 2, 2), "p/grubx64.efi"},
		{"proxy offer not received", "", false, "p/boot.efi", false, "", ipv4(1, 1, 1, 1), "grubx64.efi"},
		{"empty proxy offer, PXE reply", "", true, "", true, "r/boot.efi", ipv4(3, 3, 3, 3), "r/grubx64.efi"},
		{"no proxy offer, PXE reply", "", false, "p/x", true, "r/boot.efi", ipv4(3, 3, 3, 3), "r/grubx64.efi"},
		{"proxy offer with a file wins over the reply", "", true, "p/boot.efi", true, "r/boot.efi",
		 ipv4(2, 2, 2, 2), "p/grubx64.efi"},
		{"empty PXE reply keeps the acknowledgement", "", false, "", true, "", ipv4(1, 1, 1, 1), "grubx64.efi"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		mode->DhcpAck = net::dhcpv4_packet({1, 1, 1, 1}, c.ack_file);
		mode->ProxyOfferReceived = c.proxy;
		mode->ProxyOffer = net::dhcpv4_packet({2, 2, 2, 2}, c.proxy_file);
		mode->PxeReplyReceived = c.reply;
		mode->PxeReply = net::dhcpv4_packet({3, 3, 3, 3}, c.reply_file);
		ASSERT_EQ(parse("\\\\grubx64.efi"), EFI_SUCCESS);
		EXPECT_EQ(tftp_address(), c.server);
		EXPECT_EQ(path(), c.path);
	}
}

// ---- IPv6: the boot file URL -------------------------------------------------------------

Addr16 v6(std::initializer_list<uint16_t> groups)
{
	// Groups are stored high byte first, as on the wire, and those not given stay zero:
	// v6({0x1111}) is 0x11, 0x11 and fourteen zero bytes. At most eight groups fit.
	Addr16 a{};
	size_t i = 0;
	for (uint16_t g : groups) {
		a[2 * i] = static_cast<uint8_t>(g >> 8);
		a[2 * i + 1] = static_cast<uint8_t>(g);
		i++;
	}
	return a;
}

// The address between the brackets may be 39 characters long, the length of eight groups of four
// digits with seven colons; 40 is refused. A group keeps its last four digits, so 12345 becomes
// 0x2345, and a character that is no hexadecimal digit counts as 0, so Ab1g becomes 0xab10. "::"
// stands for the zero groups needed to reach eight: 1:2::7:8 gets four.
TEST_F(NetbootTest, Ipv6BootFileUrlChecksAndAddresses)
{
	const char *scheme = "URLS MUST START WITH tftp://\n";
	const char *enclosed = "TFTP SERVER MUST BE ENCLOSED IN [..]\n";
	const char *malformed = "TFTP URL includes malformed IPv6 address\n";
	struct Case {
		// A std::string so that it can hold a NUL byte. The last case passes its length, 22,
		// because the constructor would otherwise stop at the NUL. The URL counts as ending there:
		// its path is "/a", and the directory is "/".
		std::string url;
		EFI_STATUS status;
		// Refusals are not all announced: the all-zero address and a wrong number of groups give
		// EFI_NOT_FOUND with an empty console.
		const char *message; // nullptr: nothing printed
		Addr16 address;
		// Compared, like the address, just for the cases that succeed. A URL without a path, or
		// with text directly after the bracket, gives the root directory.
		std::string path;
	} cases[] = {
		{"tftp://[fe80::1]/boot/bootx64.efi", EFI_SUCCESS, nullptr, v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}),
		 "/boot/grubx64.efi"},
		{"tftp://[2001:db8:0:0:0:0:0:2]/x.efi", EFI_SUCCESS, nullptr, v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2}),
		 "/grubx64.efi"},
		{"tftp://[1:2::7:8]/a/b/c.efi", EFI_SUCCESS, nullptr, v6({1, 2, 0, 0, 0, 0, 7, 8}), "/a/b/grubx64.efi"},
		{"tftp://[::5]/x", EFI_SUCCESS, nullptr, v6({0, 0, 0, 0, 0, 0, 0, 5}), "/grubx64.efi"},
		{"tftp://[9::]/x", EFI_SUCCESS, nullptr, v6({9, 0, 0, 0, 0, 0, 0, 0}), "/grubx64.efi"},
		{"tftp://[FE80::Ab1g]/x", EFI_SUCCESS, nullptr, v6({0xfe80, 0, 0, 0, 0, 0, 0, 0xab10}), "/grubx64.efi"},
		{"tftp://[12345::1]/x", EFI_SUCCESS, nullptr, v6({0x2345, 0, 0, 0, 0, 0, 0, 1}), "/grubx64.efi"},
		{"tftp://[1111:2222:3333:4444:5555:6666:7777:8888]/x", EFI_SUCCESS, nullptr,
		 v6({0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777, 0x8888}), "/grubx64.efi"},
		{"tftp://[fe80::1]", EFI_SUCCESS, nullptr, v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), "/grubx64.efi"},
		{"tftp://[fe80::1]boot.efi", EFI_SUCCESS, nullptr, v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), "/grubx64.efi"},
		{"tftp://[::]/x.efi", EFI_NOT_FOUND, nullptr, {}, "(null)"},
		{"tftp://[1:2:3:4:5:6:7:8:9]/x.efi", EFI_NOT_FOUND, nullptr, {}, "(null)"},
		{"tftp://[1:2:3:4::5:6:7:8]/x.efi", EFI_NOT_FOUND, nullptr, {}, "(null)"},
		{"tftp://fe80::1/x.efi", EFI_NOT_FOUND, enclosed, {}, "(null)"},
		{"tftp://", EFI_NOT_FOUND, enclosed, {}, "(null)"},
		{"tftp://[fe80::1", EFI_NOT_FOUND, enclosed, {}, "(null)"},
		{"tftp://[" + std::string(39, '1') + "]/x", EFI_SUCCESS, nullptr, v6({0x1111}), "/grubx64.efi"},
		{"tftp://[" + std::string(40, '1'), EFI_NOT_FOUND, malformed, {}, "(null)"},
		{"tftp://[" + std::string(40, '1') + "]/x", EFI_NOT_FOUND, malformed, {}, "(null)"},
		{"http://[fe80::1]/x.efi", EFI_NOT_FOUND, scheme, {}, "(null)"},
		{"TFTP://[fe80::1]/x.efi", EFI_NOT_FOUND, scheme, {}, "(null)"},
		{std::string("tftp://[fe80::1]/a\0/b", 22), EFI_SUCCESS, nullptr, v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}),
		 "/grubx64.efi"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.url);
		// Without this a successful case could be checked against the path that an earlier one
		// left.
		if (netboot_st.full_path) {
			FreePool(netboot_st.full_path);
			netboot_st.full_path = nullptr;
		}
		fw::clear_console_log();
		mode->UsingIpv6 = TRUE;
		// Option 59 carries the boot file URL. Its data has no terminating NUL of its own, so the
		// parser has to go by the option's length.
		mode->DhcpAck = net::dhcpv6_packet(net::dhcpv6_option(59, bytes(c.url)));
		EXPECT_EQ(parse("\\\\grubx64.efi"), c.status);
		EXPECT_EQ(fw::console_text(), c.message ? c.message : "");
		if (c.status == EFI_SUCCESS) {
			EXPECT_EQ(tftp_address(), c.address);
			EXPECT_EQ(path(), c.path);
		}
		EXPECT_EQ(extra_pool(), 0u);
	}
}

TEST_F(NetbootTest, Str2nsReadsHexadecimalInNetworkOrder)
{
	struct Case {
		const char *text;
		uint16_t host_value;
	} cases[] = {{"0", 0},          {"1", 1},     {"fe80", 0xfe80}, {"FE80", 0xfe80}, {"db8", 0xdb8},
		     {"12345", 0x2345}, {"x1", 0x01}, {"g", 0},         {"", 0},          {"ffff", 0xffff}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		// The result is in network order, so it is taken apart byte by byte, which gives the same
		// number on a host of either byte order: "fe80" must be stored as 0xfe, 0x80.
		const UINT16 n = str2ns(c8(c.text));
		const auto *b = reinterpret_cast<const uint8_t *>(&n);
		EXPECT_EQ((b[0] << 8) | b[1], c.host_value);
	}
}

// Every area is searched twice: directly with dhcpv6_find_option, where the exact bounds matter,
// and through parseNetbootinfo with the same bytes placed in the acknowledgement.
TEST_F(NetbootTest, OptionWalkStaysInTheOptionArea)
{
	const std::vector<uint8_t> url = bytes("tftp://[fe80::1]/x");
	// An option starts with four bytes, two of code and two of length, so `total` must be at least
	// 4.
	auto filler = [](size_t total) { // one option (code 7) of `total` bytes in all
		return net::dhcpv6_option(7, std::vector<uint8_t>(total - 4, 0xee));
	};
	auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t> &b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	struct Case {
		const char *what;
		std::vector<uint8_t> area;
		// The walk wants at least six bytes for an option. At offset 1018 one with two data bytes
		// fits and is found; at 1019 one with a single data byte is not, although it would end
		// exactly at 1024. At offset 1000 a length of 30 would end at 1034 and is refused.
		bool found;
	} cases[] = {
		{"first option", net::dhcpv6_option(59, url), true},
		{"after another option", join(filler(20), net::dhcpv6_option(59, url)), true},
		{"after a code 0", join(net::dhcpv6_option(0, {1, 2}), net::dhcpv6_option(59, url)), false},
		{"data ending at the end of the area", join(filler(1024 - 4 - url.size()), net::dhcpv6_option(59, url)),
		 true},
		{"starting 6 bytes before the end", join(filler(1018), net::dhcpv6_option(59, {'a', 'b'})), true},
		{"starting 5 bytes before the end", join(filler(1019), std::vector<uint8_t>{0, 59, 0, 1, 'a'}), false},
		{"data passing the end", join(filler(1000), std::vector<uint8_t>{0, 59, 0, 30}), false},
		{"a length far past the end", std::vector<uint8_t>{0, 7, 0xff, 0xff}, false},
		{"only other options to the end", join(filler(1000), filler(24)), false},
		{"none", {}, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_LE(c.area.size(), 1024u);
		std::vector<uint8_t> area = c.area;
		// The rest is filled with zeros, and a code of 0 ends the walk, as the "after a code 0"
		// case shows with a valid URL behind it.
		area.resize(1024, 0);
		// The area alone, at the end of its own heap block: a read past it is a fault.
		std::unique_ptr<uint8_t[]> exact(new uint8_t[1024]);
		std::memcpy(exact.get(), area.data(), 1024);
		UINT16 length = 0;
		const UINT8 *data = dhcpv6_find_option(exact.get(), 1024, 59, &length);
		EXPECT_EQ(data != nullptr, c.found);
		if (data) {
			// The returned data must lie inside the area as a whole, start plus length, since the
			// caller goes on to read that many bytes.
			EXPECT_LE(static_cast<size_t>(data - exact.get()) + length, 1024u);
		}

		mode->UsingIpv6 = TRUE;
		// Clears the IPv4 packet from SetUp, so that nothing but the option area can influence the
		// parse.
		std::memset(&mode->DhcpAck, 0, sizeof(mode->DhcpAck));
		std::memcpy(mode->DhcpAck.Dhcpv6.DhcpOptions, area.data(), 1024);
		fw::clear_console_log();
		const EFI_STATUS status = parse("\\\\grubx64.efi");
		// The status is checked just for areas without a URL option. One of the found cases holds
		// "ab", which is an option but not a usable URL.
		if (!c.found) {
			EXPECT_EQ(status, EFI_NOT_FOUND);
			EXPECT_EQ(fw::console_text(), "") << "no URL, no message";
		}
	}
}

// ---- The TFTP read --------------------------------------------------------------------------

TEST_F(NetbootTest, FetchAsksTheSizeThenReadsTheFileFromTheServerTheAcknowledgementNamed)
{
	const auto file = pattern(100000);
	net::add_tftp_file("efi/boot/grubx64.efi", file);
	ASSERT_EQ(parse("\\\\grubx64.efi"), EFI_SUCCESS);
	fw::clear_console_log();
	vorn::pool_ptr<void> buffer;
	UINT64 size = 0;
	ASSERT_EQ(FetchNetbootimage(fw::image_handle(), &buffer, &size), EFI_SUCCESS);
	ASSERT_EQ(size, file.size());
	EXPECT_EQ(std::memcmp(buffer.get(), file.data(), file.size()), 0);
	EXPECT_EQ(fw::console_text(), "Fetching Netboot Image efi/boot/grubx64.efi\n");
	ASSERT_EQ(net::mtftp_calls().size(), 2u);
	// The size query comes first and passes no buffer; the read then gets one of the size just
	// learned. The loop below checks each call against its entry here.
	const EFI_PXE_BASE_CODE_TFTP_OPCODE operations[] = {EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE,
							    EFI_PXE_BASE_CODE_TFTP_READ_FILE};
	for (size_t i = 0; i < 2; i++) {
		const auto &call = net::mtftp_calls()[i];
		EXPECT_EQ(call.operation, operations[i]);
		EXPECT_EQ(call.had_buffer, i == 1);
		EXPECT_FALSE(call.overwrite);
		EXPECT_EQ(call.block_size, std::optional<UINTN>(512));
		EXPECT_EQ(call.server, ipv4(10, 0, 2, 2));
		EXPECT_EQ(call.filename, "efi/boot/grubx64.efi");
		EXPECT_FALSE(call.had_info);
		EXPECT_FALSE(call.dont_use_buffer);
	}
	EXPECT_EQ(net::mtftp_calls()[1].buffer_size, file.size());
	// Released by hand because extra_pool() would count a buffer still held by the pool_ptr.
	buffer.reset();
	EXPECT_EQ(extra_pool(), 0u);
}

// One buffer, of exactly the size the server announced, whatever the file's size.
TEST_F(NetbootTest, TheOneBufferIsTheSizeTheServerAnnounced)
{
	for (size_t file_size : {size_t{1}, size_t{4} << 20, size_t{5} << 20, size_t{16} << 20}) {
		SCOPED_TRACE(file_size);
		// The calls are counted from zero for each size, so the firmware state has to start
		// afresh. SetUp then puts back the device, the mode record and the pool baseline that
		// parse() and the leak check rely on.
		restart();
		SetUp();
		const auto file = pattern(file_size);
		net::add_tftp_file("efi/boot/grubx64.efi", file);
		ASSERT_EQ(parse("\\\\grubx64.efi"), EFI_SUCCESS);
		vorn::pool_ptr<void> buffer;
		UINT64 size = 0;
		ASSERT_EQ(FetchNetbootimage(fw::image_handle(), &buffer, &size), EFI_SUCCESS);
		ASSERT_EQ(size, file.size());
		EXPECT_EQ(std::memcmp(buffer.get(), file.data(), file.size()), 0);
		ASSERT_EQ(net::mtftp_calls().size(), 2u);
		EXPECT_EQ(net::mtftp_calls()[1].buffer_size, file_size);
		// For the one-byte file some other small request, such as the path, is the largest, so the
		// comparison makes sense just for the bigger sizes.
		if (file_size > 4096) {
			EXPECT_EQ(fw::largest_pool_request(), file_size) << "a buffer beyond the file";
		}
		buffer.reset();
		expect_only_the_path_left();
	}
}

// A file that can never be started is refused on its announced size, before any read,
// and nothing beyond 2 GiB - 1 is ever asked of the pool.
TEST_F(NetbootTest, AnnouncedSizesOf2GiBAndMoreAreRefusedBeforeAnyRead)
{
	struct Case {
		uint64_t announced;
		EFI_STATUS expected;
		UINTN largest_request; // beyond the console's and the path's small ones
	} cases[] = {
		{0x80000000ull, EFI_BAD_BUFFER_SIZE, 0},
		{0xffffffffull, EFI_BAD_BUFFER_SIZE, 0},
		{0x100000000ull, EFI_BAD_BUFFER_SIZE, 0},
		{0xffffffffffffffffull, EFI_BAD_BUFFER_SIZE, 0},
		{0, EFI_BAD_BUFFER_SIZE, 0},
		// The largest that may be read: asked for once, at exactly that size (the
		// pool refuses it here, so nothing is read either).
		{0x7fffffffull, EFI_OUT_OF_RESOURCES, 0x7fffffff},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.announced);
		restart();
		SetUp();
		net::add_tftp_file("efi/boot/grubx64.efi", pattern(1000));
		net::announce_file_size(c.announced);
		ASSERT_EQ(parse("\\\\grubx64.efi"), EFI_SUCCESS);
		// Read after parsing, so that the requests made so far can be told from those of the
		// fetch.
		const UINTN before = fw::largest_pool_request();
		vorn::pool_ptr<void> buffer;
		UINT64 size = 0;
		if (c.expected == EFI_OUT_OF_RESOURCES)
			fw::fail_allocations_from(1);
		EXPECT_EQ(FetchNetbootimage(fw::image_handle(), &buffer, &size), c.expected);
		fw::stop_failing_allocations();
		EXPECT_EQ(buffer.get(), nullptr);
		// One call, the size query, proves that no read was started. This holds for 0x7fffffff
		// too, because the buffer is asked for before the read.
		ASSERT_EQ(net::mtftp_calls().size(), 1u);
		EXPECT_EQ(net::mtftp_calls()[0].operation, EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE);
		if (c.largest_request) {
			// The refused request is recorded as well, which shows that the fetch asked for
			// exactly the announced size with nothing added.
			EXPECT_EQ(fw::largest_pool_request(), c.largest_request);
		} else {
			EXPECT_LE(fw::largest_pool_request(), std::max<UINTN>(before, 4096));
		}
		expect_only_the_path_left();
	}
}

TEST_F(NetbootTest, FetchFailuresReleaseTheBuffer)
{
	struct Case {
		const char *what;
		// Kept as a function because restart() would undo settings made earlier; the loop runs it
		// on the fresh firmware.
		std::function<void()> setup;
		EFI_STATUS expected;
		// 1 means that the fetch gave up at the size query, 2 that the read was started and failed
		// or was rejected afterwards.
		size_t calls;
	} cases[] = {
		{"file missing on the server", [] {}, EFI_TFTP_ERROR, 1},
		{"TFTP timeout", [] { net::fail_mtftp(EFI_TIMEOUT); }, EFI_TIMEOUT, 1},
		// Without the size there is no bound to hold the read to.
		{"server without the size option",
		 [] {
			 net::add_tftp_file("efi/boot/grubx64.efi", pattern(1000));
			 net::fail_file_size(EFI_TFTP_ERROR);
		 },
		 EFI_TFTP_ERROR, 1},
		// The file is longer than announced: not chased with a larger buffer.
		{"server announcing less than it sends",
		 [] {
			 net::add_tftp_file("efi/boot/grubx64.efi", pattern(5000));
			 net::announce_file_size(1000);
		 },
		 EFI_BAD_BUFFER_SIZE, 2},
		// A firmware that reports more bytes than the buffer holds.
		{"success claiming more than the buffer",
		 [] {
			 net::add_tftp_file("efi/boot/grubx64.efi", pattern(1000));
			 net::claim_size_on_success(1001);
		 },
		 EFI_BAD_BUFFER_SIZE, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		SetUp();
		c.setup();
		ASSERT_EQ(parse("\\\\grubx64.efi"), EFI_SUCCESS);
		vorn::pool_ptr<void> buffer;
		UINT64 size = 0;
		EXPECT_EQ(FetchNetbootimage(fw::image_handle(), &buffer, &size), c.expected);
		EXPECT_EQ(buffer.get(), nullptr);
		EXPECT_EQ(extra_pool(), 0u);
		EXPECT_EQ(net::mtftp_calls().size(), c.calls);
		FreePool(netboot_st.full_path);
		netboot_st.full_path = nullptr;
	}
}

// The TFTP read is watched through the PXE Base Code callback. A size option answered
// in 32 bits makes a file of 4 GiB + 4 KiB look like 4 KiB, and the firmware's read
// receives the whole file before it says the buffer is too small: the read ends at the
// first block past the announced size. And it is held to the same bound as an HTTP
// body: a server that sends too slowly, or too slowly for the whole file to arrive
// within the fetch's limit, is left after the grace period; a LAN-speed read is not.
TEST_F(NetbootTest, AReadEndsPastItsAnnouncedSizeOrOutsideItsBound)
{
	// The beginning of the message; the check near the end of the loop adds the number, as in
	// "TFTP read passed the announced 4096 bytes".
	const char *past = "TFTP read passed the announced ";
	struct Case {
		const char *what;
		uint64_t file_size;
		std::optional<uint64_t> announced; // the size option's answer, if not the file's
		// The rates follow from this: 512 bytes in 40000 us are 12.5 KiB/s, in 4000 us 125 KiB/s.
		// At 4000 us, 20 MiB are 40960 blocks and take 164 s, while 12 MiB are 24576 blocks and
		// take 98 s. The fetch's limit lies between the two.
		uint64_t block_us;                 // clock time per 512-byte block
		EFI_STATUS expected;
		const char *message;
	} cases[] = {
		{"4 GiB + 4096, its size answered in 32 bits", (4ull << 30) + 4096, 4096, 100, EFI_BAD_BUFFER_SIZE, past},
		{"5000 bytes announced as 1000", 5000, 1000, 100, EFI_BAD_BUFFER_SIZE, past},
		{"one byte more than announced, in the last block", 1025, 1024, 100, EFI_BAD_BUFFER_SIZE, past},
		{"12.5 KiB/s", 16u << 20, {}, 40000, EFI_TIMEOUT, "TFTP read too slow: "},
		{"125 KiB/s for 20 MiB, 164 s", 20u << 20, {}, 4000, EFI_TIMEOUT, "TFTP read cannot end in time: "},
		{"5 MB/s for 16 MiB", 16u << 20, {}, 100, EFI_SUCCESS, nullptr},
		{"125 KiB/s for 12 MiB, 98 s", 12u << 20, {}, 4000, EFI_SUCCESS, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		SetUp();
		// The size is given apart from the 5000 bytes of content, so that a file of more than 4
		// GiB can be served.
		net::add_sparse_tftp_file("efi/boot/grubx64.efi", pattern(5000), c.file_size);
		net::announce_file_size(c.announced);
		net::set_tftp_block_time(c.block_us);
		ASSERT_EQ(parse("\\\\grubx64.efi"), EFI_SUCCESS);
		const uint64_t began = fw::clock_us();
		vorn::pool_ptr<void> buffer;
		UINT64 size = 0;
		EXPECT_EQ(FetchNetbootimage(fw::image_handle(), &buffer, &size), c.expected);
		if (c.expected == EFI_SUCCESS) {
			EXPECT_EQ(size, c.file_size);
		} else {
			EXPECT_EQ(buffer.get(), nullptr);
			EXPECT_TRUE(contains(fw::console_text(), c.message)) << fw::console_text();
			// The bound is looked at from time to time and not continuously, so a slow read may
			// run on for a little after the grace period; two check intervals are allowed for
			// that.
			EXPECT_LT(fw::clock_us() - began, FETCH_GRACE_US + 2 * FETCH_CHECK_US);
		}
		if (c.announced) {
			// The block that crosses the limit has been sent by the time the callback sees it.
			// With 4096 announced, eight blocks fit and the ninth brings the total to 4608, which
			// is 4096 + 512.
			EXPECT_LE(net::tftp_bytes_sent(), *c.announced + 512) << "the read went on past the announced size";
			EXPECT_TRUE(contains(fw::console_text(), past + std::to_string(*c.announced) + " bytes\n"));
		}
		buffer.reset();
		EXPECT_EQ(fw::protocol_count(nic), 2u) << "the callback was left on the device";
		// Callbacks were off before the fetch and must be off again, on success as well as on a
		// read that was cut short.
		EXPECT_FALSE(mode->MakeCallbacks);
		expect_only_the_path_left();
	}
}

// A firmware that offers no callbacks, or a device that already carries someone
// else's, reads as before: bounded by the size asked first alone.
TEST_F(NetbootTest, WithoutTheCallbackTheReadGoesOnUnwatched)
{
	const auto file = pattern(3000);
	// Holds no callback function. The test uses its address, to see that the device still carries
	// this very protocol after the read.
	EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL theirs{EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL_REVISION, nullptr};
	struct Case {
		const char *what;
		bool without_set_parameters;
		bool theirs_installed;
	} cases[] = {{"SetParameters unsupported", true, false}, {"another callback installed", false, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		SetUp();
		net::add_tftp_file("efi/boot/grubx64.efi", file);
		if (c.without_set_parameters)
			net::fail_set_parameters(EFI_UNSUPPORTED);
		EFI_GUID guid = EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL_GUID;
		if (c.theirs_installed)
			ASSERT_EQ(fw::install_protocol(&nic, guid, &theirs), EFI_SUCCESS);
		// Counted after the other callback is installed, so an equal count afterwards means that
		// the fetch neither left one of its own nor removed that one.
		const size_t protocols = fw::protocol_count(nic);
		ASSERT_EQ(parse("\\\\grubx64.efi"), EFI_SUCCESS);
		vorn::pool_ptr<void> buffer;
		UINT64 size = 0;
		ASSERT_EQ(FetchNetbootimage(fw::image_handle(), &buffer, &size), EFI_SUCCESS);
		ASSERT_EQ(size, file.size());
		EXPECT_EQ(std::memcmp(buffer.get(), file.data(), file.size()), 0);
		EXPECT_EQ(net::tftp_callbacks(), 0u);
		EXPECT_EQ(fw::protocol_count(nic), protocols);
		if (c.theirs_installed) {
			void *found = nullptr;
			EXPECT_EQ(BS->HandleProtocol(nic, &guid, &found), EFI_SUCCESS);
			EXPECT_EQ(found, &theirs);
		}
		buffer.reset();
		expect_only_the_path_left();
	}
}

TEST_F(NetbootTest, AllocationFailureAtEveryAllocationLeavesNothingBehind)
{
	const auto file = pattern(6u << 20);
	net::add_tftp_file("efi/boot/grubx64.efi", file);
	// The IPv4 directory has no leading slash, but the one from the URL keeps it, so the same file
	// is offered under both names.
	net::add_tftp_file("/efi/boot/grubx64.efi", file);
	for (bool ipv6 : {false, true}) {
		SCOPED_TRACE(ipv6 ? "IPv6" : "IPv4");
		if (ipv6) {
			mode->UsingIpv6 = TRUE;
			mode->DhcpAck =
				net::dhcpv6_packet(net::dhcpv6_option(59, bytes("tftp://[fe80::2]/efi/boot/vornx64.efi")));
		}
		uint64_t total = 0;
		// Fails the first allocation, then the second, and so on, until nth is beyond what a run
		// needs. If a run makes four, rounds 1 to 4 each lose one and round 5 completes and ends
		// the loop.
		for (uint64_t nth = 1;; nth++) {
			SCOPED_TRACE(nth);
			if (netboot_st.full_path) {
				FreePool(netboot_st.full_path);
				netboot_st.full_path = nullptr;
			}
			const uint64_t before = fw::allocation_count();
			fw::fail_allocation(nth);
			vorn::pool_ptr<void> buffer;
			UINT64 size = 0;
			EFI_STATUS status = parse("\\\\grubx64.efi");
			if (!EFI_ERROR(status))
				status = FetchNetbootimage(fw::image_handle(), &buffer, &size);
			// Has to include the refused request: a run that stops at its nth allocation then has
			// used equal to nth, and the loop goes on to the next one.
			const uint64_t used = fw::allocation_count() - before;
			fw::stop_failing_allocations();
			if (nth > used) {
				ASSERT_EQ(status, EFI_SUCCESS);
				ASSERT_EQ(size, file.size());
				buffer.reset();
				total = used;
				break;
			}
			// The console's own buffer for the "Fetching" line may be the one that
			// failed: the line is lost, the fetch goes on.
			if (!EFI_ERROR(status)) {
				EXPECT_EQ(size, file.size());
				buffer.reset();
			}
			EXPECT_EQ(buffer.get(), nullptr);
			EXPECT_EQ(extra_pool(), 0u);
		}
		// Guards the sweep itself: with no allocations counted it would end in its first round
		// without having tested a failure.
		EXPECT_GE(total, 3u) << "the name, the path and the buffer";
	}
}

// ---- read_image over TFTP ------------------------------------------------------------------

TEST_F(NetbootTest, ReadImageFetchesTheNameAsStartImageGaveIt)
{
	const auto file = pattern(3000);
	net::add_tftp_file("efi/boot/grubx64.efi", file);
	net::add_tftp_file("efi/boot/kwx64.efi", pattern(10));
	struct Case {
		const char16_t *path;
		const char *fetched;
	} cases[] = {{u"\\\\grubx64.efi", "efi/boot/grubx64.efi"}, {u"\\kwx64.efi", "efi/boot/kwx64.efi"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fetched);
		vorn::pool_ptr<CHAR16> generated;
		vorn::pool_ptr<void> data;
		int size = 0;
		fw::clear_console_log();
		ASSERT_EQ(read_image(fw::image_handle(), W(c.path), &generated, &data, &size), EFI_SUCCESS);
		EXPECT_EQ(fw::console_text(), std::string("Fetching Netboot Image ") + c.fetched + "\n");
		// The list grows over both cases, as nothing is restarted between them; its last entry is
		// this case's read.
		EXPECT_EQ(net::mtftp_calls().back().filename, c.fetched);
		EXPECT_NE(generated.get(), nullptr);
		// Both results belong to the caller and are released before the count after the loop. The
		// path kept in netboot_st is already allowed for there.
		generated.reset();
		data.reset();
	}
	EXPECT_EQ(extra_pool(), 0u);
}

TEST_F(NetbootTest, ReadImageReportsParsingAndFetchFailures)
{
	vorn::pool_ptr<CHAR16> generated;
	vorn::pool_ptr<void> data;
	int size = 0;
	// Missing on the server: the TFTP status is returned.
	EXPECT_EQ(read_image(fw::image_handle(), W(u"\\\\grubx64.efi"), &generated, &data, &size), EFI_TFTP_ERROR);
	// Searched for and not compared as a whole, because the console also holds the line that
	// announces the fetch.
	EXPECT_NE(fw::console_text().find("Unable to fetch TFTP image: TFTP Error\n"), std::string::npos)
		<< fw::console_text();
	EXPECT_EQ(data.get(), nullptr);
	EXPECT_EQ(generated.get(), nullptr);

	// An IPv6 acknowledgement without a boot file URL: parsing fails.
	mode->UsingIpv6 = TRUE;
	mode->DhcpAck = net::dhcpv6_packet({});
	fw::clear_console_log();
	// A parsing failure comes back as EFI_PROTOCOL_ERROR whatever its cause, and the cause, Not
	// Found, appears just in the message. The fetch failure above returns its own status
	// unchanged.
	EXPECT_EQ(read_image(fw::image_handle(), W(u"\\\\grubx64.efi"), &generated, &data, &size), EFI_PROTOCOL_ERROR);
	EXPECT_NE(fw::console_text().find("Netboot parsing failed: Not Found\n"), std::string::npos) << fw::console_text();
	// Entries that the failures left in the error log take pool memory and would be counted as
	// extra.
	ClearErrors();
	EXPECT_EQ(extra_pool(), 0u);
}

} // namespace
