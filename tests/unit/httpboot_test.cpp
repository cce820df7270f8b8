// SPDX-License-Identifier: BSD-2-Clause
// HTTP fetch of the second stage against the stand-in's HTTP service binding, HTTP and
// IP configuration protocols: detection on our device path, the next URI and host, the
// interface by MAC, the addresses set, the request sent, the response read with its
// Content-Length rules, bounded waits, and read_image's HTTP branch.

#include "tests/unit/fixture.h"
#include "tests/unit/support.h"

#include "host/firmware/network.h"

#include "lib/errlog.h"
#include "net/httpboot.h"
#include "vorn/second_stage.h"

#include <cstring>
#include <functional>

namespace net = fw::net;

namespace {

// Drives the HTTP boot code against scripted firmware protocols and checks the bytes fetched, the
// calls the firmware saw, the console text and what stays allocated. The fixture installs a
// network interface and a device whose path carries the same MAC. A test then usually scripts the
// server and calls fetch, which runs find_httpboot before httpboot_fetch_buffer, because the
// second uses the URI the first stored in httpboot_st. Tests that loop over whole fetches call
// restart and SetUp for each round, so that counters and the allocation baseline belong to that
// round alone.
const std::vector<uint8_t> MAC = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const char *BOOT_URI = "http://10.0.2.100:8080/boot/vornx64.efi";

// Body bytes come from a multiplicative hash of the index (0, 239, 222 for the first three), so a
// piece that is lost, repeated or put in the wrong place shows up when the result is compared.
std::vector<uint8_t> pattern(size_t size)
{
	std::vector<uint8_t> v(size);
	for (size_t i = 0; i < size; i++)
		v[i] = static_cast<uint8_t>((i * 2654435761u) >> 11);
	return v;
}

// Our device path as the firmware's HTTP boot leaves it.
std::vector<uint8_t> boot_path(const std::string &uri_text = BOOT_URI)
{
	net::PathBuilder b;
	// The ipv4 arguments are local address, gateway and subnet mask. The fetch test expects
	// exactly these back in the configuration calls, so a change here has to be made there too.
	b.pci(3, 0).mac(MAC).ipv4({10, 0, 2, 15}, {10, 0, 2, 2}, {255, 255, 255, 0}).uri(uri_text).end();
	return b.bytes;
}

// Holds the device and interface the tests work on and the pool count they start from. The members
// are public because the setup functions in AddressAndInterfaceFailures replace the device from
// outside the class.
class HttpbootTest : public FirmwareTest {
public:
	EFI_HANDLE device = nullptr;
	EFI_HANDLE nic = nullptr;

	void SetUp() override
	{
		FirmwareTest::SetUp();
		nic = net::add_nic(MAC);
		device = net::add_device(boot_path());
		fw::set_image_path(u"\\vornx64.efi", device);
		console_print(W(u"")); // the console's first use sets it up for good
		// Has to come last: the interface, the device path and the console may keep allocations of
		// their own, and expect_released would otherwise count those as left over from the fetch.
		baseline_pool = fw::live_pool_allocations();
	}
	void TearDown() override
	{
		// A test that stops after detection leaves its URI in httpboot_st, which is global and
		// outlives the fixture. Resetting the pointer keeps a later test from using or freeing the
		// same buffer again.
		if (httpboot_st.uri) {
			FreePool(httpboot_st.uri);
			httpboot_st.uri = nullptr;
		}
		FirmwareTest::TearDown();
	}
	// find_httpboot on our device, then one fetch of `name`.
	EFI_STATUS fetch(std::vector<uint8_t> *out, const char *name = "\\\\grubx64.efi")
	{
		// An ASSERT cannot be used in a function that returns a value, so a failed detection is
		// recorded and the fetch still runs.
		EXPECT_TRUE(find_httpboot(device));
		vorn::pool_ptr<void> buffer;
		UINT64 size = 0;
		EFI_STATUS status = httpboot_fetch_buffer(fw::image_handle(), &buffer, &size, c8(name));
		if (!EFI_ERROR(status)) {
			const auto *bytes = static_cast<const uint8_t *>(buffer.get());
			// The bytes are copied out and the pool buffer released at once, so that a caller can
			// go straight on to expect_released.
			out->assign(bytes, bytes + size);
			buffer.reset();
		} else {
			// A failed fetch must not hand over a partly filled buffer.
			EXPECT_EQ(buffer.get(), nullptr);
		}
		return status;
	}
	// Nothing the transfer took is left: pool buffers (but the error log's), children,
	// tokens the firmware could still complete into freed memory.
	void expect_released()
	{
		// The error log may keep one buffer for each entry and one more besides: three logged
		// errors allow four buffers above the baseline, an empty log allows none.
		EXPECT_EQ(fw::live_pool_allocations(), baseline_pool + (errlog_st.nerrs ? errlog_st.nerrs + 1 : 0));
		EXPECT_EQ(net::http_children_alive(), 0u);
		EXPECT_EQ(net::http_outstanding_tokens(), 0u);
		EXPECT_EQ(httpboot_st.uri, nullptr);
	}
};

// ---- Detection ------------------------------------------------------------------------------

TEST_F(HttpbootTest, OnlyAUriNodeAfterAnIpNodeAndLastInThePathIsAnHttpBoot)
{
	using PB = net::PathBuilder;
	auto path = [](std::function<void(PB &)> f) {
		PB b;
		f(b);
		return b.bytes;
	};
	// For a case that expects no HTTP boot, uri_text and ipv6 are fillers and are not compared.
	struct Case {
		const char *what;
		std::vector<uint8_t> path;
		bool expected;
		std::string uri_text;
		bool ipv6;
	} cases[] = {
		{"MAC, IPv4, URI", boot_path(), true, BOOT_URI, false},
		{"URI followed by another node",
		 path([](PB &b) { b.pci(3, 0).mac(MAC).ipv4({}, {}, {}).uri(BOOT_URI).pci(1, 0).end(); }), false, "", false},
		{"URI followed by an instance end",
		 path([](PB &b) { b.pci(3, 0).mac(MAC).ipv4({}, {}, {}).uri(BOOT_URI).end_instance().end(); }), false,
		 "", false},
		{"URI before any IP node only", path([](PB &b) { b.pci(3, 0).mac(MAC).uri(BOOT_URI).end(); }), false,
		 "", false},
		{"URI before the IP node is passed over, the later one taken", path([](PB &b) {
			 b.pci(3, 0).uri("http://first/x").mac(MAC).ipv6({}, 64, {}).uri("http://later/y").end();
		 }),
		 true, "http://later/y", true},
		{"the last IP node decides the family",
		 path([](PB &b) { b.pci(3, 0).mac(MAC).ipv6({}, 64, {}).ipv4({}, {}, {}).uri(BOOT_URI).end(); }), true,
		 BOOT_URI, false},
		{"an instance end is passed over",
		 path([](PB &b) { b.pci(3, 0).end_instance().mac(MAC).ipv4({}, {}, {}).uri(BOOT_URI).end(); }), true,
		 BOOT_URI, false},
		{"URI text ends at its first zero",
		 path([](PB &b) { b.pci(3, 0).mac(MAC).ipv4({}, {}, {}).uri(std::string("http://a/b\0junk", 15)).end(); }),
		 true, "http://a/b", false},
		{"no URI", path([](PB &b) { b.pci(3, 0).mac(MAC).ipv4({}, {}, {}).end(); }), false, "", false},
		{"a short IPv4 node (UEFI 1.x) is read within its length",
		 path([](PB &b) { b.pci(3, 0).mac(MAC).node(3, 0x0c, std::vector<uint8_t>(15, 7)).uri(BOOT_URI).end(); }),
		 true, BOOT_URI, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EFI_HANDLE d = net::add_device(c.path);
		// The URI stored by the case before is still in httpboot_st here, so a path that is no
		// HTTP boot must also clear it, not merely return false.
		EXPECT_EQ(find_httpboot(d), c.expected);
		EXPECT_EQ(httpboot_st.uri != nullptr, c.expected);
		if (c.expected) {
			EXPECT_EQ(reinterpret_cast<const char *>(httpboot_st.uri), c.uri_text);
			EXPECT_EQ(httpboot_st.is_ip6, c.ipv6);
		}
	}
	// Six of the ten cases store a URI, yet one at most may be live at the end: each detection has
	// to free what the one before it stored.
	EXPECT_EQ(fw::live_pool_allocations(), baseline_pool + (httpboot_st.uri ? 1 : 0));
}

TEST_F(HttpbootTest, DetectionReportsAPathItCannotRead)
{
	struct Case {
		const char *what;
		// In the second case the URI node gives its length as 2, less than the four bytes of its
		// own header. A walk that trusted such a length would step into the middle of the node.
		std::vector<uint8_t> path; // empty: no device path at all
		const char *message;
	} cases[] = {
		{"no device path", {}, "Failed to get device path\n"},
		{"a node shorter than its header", {3, 0x18, 2, 0, 0x7f, 0xff, 4, 0}, "Failed to unpack device path\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fw::clear_console_log();
		EFI_HANDLE d = c.path.empty() ? fw::new_handle() : net::add_device(c.path);
		// The handle gets an unrelated protocol, so that it is a real handle on which just the
		// device path is missing.
		if (c.path.empty())
			fw::install_protocol(&d, EFI_GUID{0x1, 0, 0, {}}, nullptr);
		EXPECT_FALSE(find_httpboot(d));
		EXPECT_EQ(fw::console_text(), c.message);
	}
	// A path without an end node within the walk's limit: 0x10000 bytes of nodes.
	std::vector<uint8_t> endless;
	// Each node is a well-formed six-byte PCI node, so nothing but the total length can stop the
	// walk. The loop ends at 10924 nodes, 65544 bytes, just past the limit.
	while (endless.size() < 0x10000 + 8)
		endless.insert(endless.end(), {1, 1, 6, 0, 0, 0});
	fw::clear_console_log();
	EXPECT_FALSE(find_httpboot(net::add_device(endless)));
	EXPECT_EQ(fw::console_text(), "Failed to unpack device path\n");
	// Failed detections may have left entries in the error log; they are dropped so that the plain
	// baseline holds.
	ClearErrors();
	EXPECT_EQ(fw::live_pool_allocations(), baseline_pool);
}

// ---- URIs and headers -------------------------------------------------------------------------

TEST_F(HttpbootTest, NextUriAndHost)
{
	// The name replaces whatever follows the last slash of the path: ".../boot/vornx64.efi" keeps
	// ".../boot/" and gains "/grubx64.efi", hence the double slash. With no slash after the host,
	// nothing of the current URI is kept, and the bare "/x.efi" then fails the host step. The host
	// columns are fillers where next_status is an error.
	struct Case {
		const char *current;
		const char *name;
		EFI_STATUS next_status;
		const char *next;
		EFI_STATUS host_status;
		const char *host;
	} cases[] = {
		{BOOT_URI, "/grubx64.efi", EFI_SUCCESS, "http://10.0.2.100:8080/boot//grubx64.efi", EFI_SUCCESS,
		 "10.0.2.100:8080"},
		{"https://h.example/a/b/c.efi", "/kwx64.efi", EFI_SUCCESS, "https://h.example/a/b//kwx64.efi",
		 EFI_SUCCESS, "h.example"},
		{"http://host/", "/x.efi", EFI_SUCCESS, "http://host//x.efi", EFI_SUCCESS, "host"},
		{"http://host", "/x.efi", EFI_SUCCESS, "/x.efi", EFI_INVALID_PARAMETER, nullptr},
		{"http://", "/x.efi", EFI_SUCCESS, "/x.efi", EFI_INVALID_PARAMETER, nullptr},
		{"ftp://host/a", "/x.efi", EFI_INVALID_PARAMETER, nullptr, EFI_SUCCESS, nullptr},
		{"HTTP://host/a", "/x.efi", EFI_INVALID_PARAMETER, nullptr, EFI_SUCCESS, nullptr},
		{"", "/x.efi", EFI_INVALID_PARAMETER, nullptr, EFI_SUCCESS, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.current);
		vorn::pool_ptr<CHAR8> next;
		// Fatal on a mismatch, because the code below reads the string behind next.
		ASSERT_EQ(http_next_uri(c8(c.current), c8(c.name), &next), c.next_status);
		if (c.next_status != EFI_SUCCESS) {
			EXPECT_EQ(next.get(), nullptr);
			continue;
		}
		// One side is a std::string, which makes this a comparison of text; two char pointers
		// would be compared by address.
		EXPECT_EQ(reinterpret_cast<const char *>(next.get()), std::string(c.next));
		vorn::pool_ptr<CHAR8> host;
		// The host is taken from the new URI, not the current one, in the same order as a fetch
		// does it.
		EXPECT_EQ(http_uri_host(next.get(), &host), c.host_status);
		if (c.host) {
			EXPECT_EQ(reinterpret_cast<const char *>(host.get()), std::string(c.host));
		} else {
			EXPECT_EQ(host.get(), nullptr);
		}
	}
	// Both strings of each case have gone out of scope by now, so any surplus comes from inside
	// the two functions.
	EXPECT_EQ(fw::live_pool_allocations(), baseline_pool);
}

TEST_F(HttpbootTest, ContentLengthValue)
{
	struct Case {
		const char *value;
		bool ok;
		UINT64 length;
	} cases[] = {
		{"1234", true, 1234},
		{"  1234", true, 1234},
		// Only digits: trailing text is no part of a length.
		{"  1234abc", false, 0},
		{"66296xyz", false, 0},
		{"1234 5", false, 0},
		{"0x10", false, 0},
		{"12.0", false, 0},
		{"-1", false, 0},
		// Spaces and tabs around the value are not part of it.
		{"1234 ", true, 1234},
		{"\t5\t", true, 5},
		// A list of the same number, as a proxy joining two headers sends it; any
		// other list is no length at all.
		{"66296, 66296", true, 66296},
		{"7,7,7", true, 7},
		{"66296, 66297", false, 0},
		{"66296,", false, 0},
		{",66296", false, 0},
		{"66296,,66296", false, 0},
		{"66296, 66296x", false, 0},
		{"0", true, 0},
		{"007", true, 7},
		{"7, 007", true, 7},
		{"", false, 0},
		{"   ", false, 0},
		{"abc", false, 0},
		{"+5", false, 0},
		{"18446744073709551615", true, UINT64_MAX},
		{"18446744073709551616", false, 0},
		{"99999999999999999999999", false, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value);
		UINT64 v = 42;
		EXPECT_EQ(parse_content_length(c8(c.value), &v), c.ok);
		if (c.ok) {
			EXPECT_EQ(v, c.length);
		}
	}
}

TEST_F(HttpbootTest, StatusCodesConvertToTheirNumbers)
{
	// UEFI numbers these enumerators in its own way and not by HTTP code, so a cast will not do
	// for the conversion. A value outside the enumeration, here 999, gives 0 just as the
	// unsupported status does.
	struct Case {
		EFI_HTTP_STATUS_CODE code;
		UINTN number;
	} cases[] = {{HTTP_STATUS_UNSUPPORTED_STATUS, 0},
		     {HTTP_STATUS_100_CONTINUE, 100},
		     {HTTP_STATUS_200_OK, 200},
		     {HTTP_STATUS_206_PARTIAL_CONTENT, 206},
		     {HTTP_STATUS_307_TEMPORARY_REDIRECT, 307},
		     {HTTP_STATUS_404_NOT_FOUND, 404},
		     {HTTP_STATUS_417_EXPECTATION_FAILED, 417},
		     {HTTP_STATUS_505_HTTP_VERSION_NOT_SUPPORTED, 505},
		     {HTTP_STATUS_308_PERMANENT_REDIRECT, 308},
		     {HTTP_STATUS_429_TOO_MANY_REQUESTS, 429},
		     {static_cast<EFI_HTTP_STATUS_CODE>(999), 0}};
	for (const auto &c : cases)
		EXPECT_EQ(convert_http_status_code(c.code), c.number) << c.code;
}

// ---- The whole fetch ---------------------------------------------------------------------------

TEST_F(HttpbootTest, FetchSetsTheAddressesSendsOneGetAndReadsTheBody)
{
	const auto body = pattern(50000); // 13 chunks, the last short
	net::set_http_script(net::ok_response(body, 4000));
	std::vector<uint8_t> got;
	ASSERT_EQ(fetch(&got), EFI_SUCCESS);
	EXPECT_EQ(got, body);

	// Two calls in this order: the address first, then the gateway. The count is asserted because
	// both entries are indexed below.
	ASSERT_EQ(net::set_data_calls().size(), 2u);
	const auto &address = net::set_data_calls()[0];
	EXPECT_FALSE(address.ipv6);
	EXPECT_EQ(address.type, Ip4Config2DataTypeManualAddress);
	// Four bytes of address followed by four of subnet mask, the layout of the IPv4 manual address
	// structure.
	EXPECT_EQ(address.data, (std::vector<uint8_t>{10, 0, 2, 15, 255, 255, 255, 0}));
	const auto &gateway = net::set_data_calls()[1];
	EXPECT_EQ(gateway.type, Ip4Config2DataTypeGateway);
	EXPECT_EQ(gateway.data, (std::vector<uint8_t>{10, 0, 2, 2}));

	ASSERT_EQ(net::http_configs().size(), 1u);
	const auto &config = net::http_configs()[0];
	EXPECT_EQ(config.version, HttpVersion11);
	EXPECT_EQ(config.timeout, 0u);
	EXPECT_FALSE(config.ipv6);
	// The HTTP instance uses the station address set through the configuration protocol, which
	// ties it to the manual address checked above.
	EXPECT_TRUE(config.use_default_address);
	EXPECT_TRUE(config.access_point_zero);

	ASSERT_EQ(net::http_requests().size(), 1u);
	const auto &request = net::http_requests()[0];
	EXPECT_EQ(request.method, HttpMethodGet);
	// The two leading backslashes of the name arrive as a single slash, and the base keeps its own
	// trailing slash, which makes "boot//grubx64.efi".
	EXPECT_EQ(request.url, u"http://10.0.2.100:8080/boot//grubx64.efi");
	// The headers are compared in order. Host keeps the port, and the IPv6 test relies on it being
	// the first entry.
	EXPECT_EQ(request.headers,
		  (std::vector<std::pair<std::string, std::string>>{
			  {"Host", "10.0.2.100:8080"}, {"Accept", "*/*"}, {"User-Agent", "UefiHttpBoot/1.0"}}));
	EXPECT_FALSE(request.had_body);
	EXPECT_EQ(net::http_children_created(), 1u);
	expect_released();

	// The URI was for this one fetch.
	vorn::pool_ptr<void> buffer;
	UINT64 size = 0;
	EXPECT_EQ(httpboot_fetch_buffer(fw::image_handle(), &buffer, &size, c8("\\\\grubx64.efi")), EFI_NOT_READY);
	// Still one request: the refusal comes before anything is sent.
	EXPECT_EQ(net::http_requests().size(), 1u);
}

TEST_F(HttpbootTest, Ipv6AddressesAndAZeroGateway)
{
	net::PathBuilder b;
	std::array<uint8_t, 16> local = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x15};
	// The empty braces are the gateway, sixteen zero bytes, which is why a single configuration
	// call is expected below.
	b.pci(3, 0).mac(MAC).ipv6(local, 64, {}).uri("http://[2001:db8::2]/boot/x.efi").end();
	device = net::add_device(b.bytes);
	net::set_http_script(net::ok_response(pattern(100)));
	std::vector<uint8_t> got;
	ASSERT_EQ(fetch(&got), EFI_SUCCESS);
	ASSERT_EQ(net::set_data_calls().size(), 1u) << "a zero gateway is not set";
	const auto &address = net::set_data_calls()[0];
	EXPECT_TRUE(address.ipv6);
	EXPECT_EQ(address.type, Ip6ConfigDataTypeManualAddress);
	// The IPv6 manual address structure is the sixteen address bytes, an anycast flag and the
	// prefix length, 18 bytes in all.
	std::vector<uint8_t> expected(local.begin(), local.end());
	expected.push_back(0);  // not anycast
	expected.push_back(64); // prefix length
	EXPECT_EQ(address.data, expected);
	ASSERT_EQ(net::http_configs().size(), 1u);
	EXPECT_TRUE(net::http_configs()[0].ipv6);
	EXPECT_TRUE(net::http_configs()[0].access_point_zero);
	// The brackets around the literal address stay in the Host header.
	EXPECT_EQ(net::http_requests()[0].headers[0].second, "[2001:db8::2]");
	expect_released();
}

TEST_F(HttpbootTest, WhateverTheServerOrFirmwareDoesTheFetchFailsWithItsMessage)
{
	const auto body = pattern(20000);
	auto with = [&](std::function<void(net::Script &)> change) {
		net::Script s = net::ok_response(body, 4096);
		change(s);
		return s;
	};
	struct Case {
		const char *what;
		net::Script script;
		EFI_STATUS expected;
		std::vector<std::string> messages;
	} cases[] = {
		{"404",
		 with([](net::Script &s) { s.status_code = HTTP_STATUS_404_NOT_FOUND; }),
		 EFI_TFTP_ERROR,
		 {"HTTP Status Code: 404\n", "Failed to receive HTTP response: TFTP Error\n",
		  "Failed to fetch image: TFTP Error\n"}},
		{"404 completed with EFI_HTTP_ERROR, as firmware does",
		 with([](net::Script &s) {
			 s.status_code = HTTP_STATUS_404_NOT_FOUND;
			 s.body[0].token_status = EFI_HTTP_ERROR;
		 }),
		 EFI_TFTP_ERROR,
		 {"HTTP Status Code: 404\n"}},
		{"500",
		 with([](net::Script &s) { s.status_code = HTTP_STATUS_500_INTERNAL_SERVER_ERROR; }),
		 EFI_TFTP_ERROR,
		 {"HTTP Status Code: 500\n"}},
		{"Content-Length with trailing text",
		 with([](net::Script &s) {
			 s.headers = {{"Content-Length", "20000xyz"}};
		 }),
		 EFI_PROTOCOL_ERROR,
		 {"Failed to get Content-Length\n"}},
		{"a list of differing Content-Length values",
		 with([](net::Script &s) {
			 s.headers = {{"Content-Length", "20000, 4000"}};
		 }),
		 EFI_PROTOCOL_ERROR,
		 {"Failed to get Content-Length\n"}},
		{"a driver handing over more than the announced size",
		 with([](net::Script &s) {
			 s.headers = {{"Content-Length", "5000"}};
			 s.body[1].claim_length = 905;
		 }),
		 EFI_BAD_BUFFER_SIZE,
		 {}},
		{"no Content-Length",
		 with([](net::Script &s) {
			 s.headers = {{"Content-Type", "x"}};
		 }),
		 EFI_PROTOCOL_ERROR,
		 {"Failed to get Content-Length\n"}},
		{"Content-Length 0",
		 with([](net::Script &s) {
			 s.headers = {{"Content-Length", "0"}};
		 }),
		 EFI_PROTOCOL_ERROR,
		 {"Failed to get Content-Length\n"}},
		{"Content-Length without digits",
		 with([](net::Script &s) {
			 s.headers = {{"Content-Length", "many"}};
		 }),
		 EFI_PROTOCOL_ERROR,
		 {"Failed to get Content-Length\n"}},
		{"Content-Length past 64 bits",
		 with([](net::Script &s) {
			 s.headers = {{"content-length", "99999999999999999999"}};
		 }),
		 EFI_PROTOCOL_ERROR,
		 {"Failed to get Content-Length\n"}},
		{"a Content-Length no memory can hold",
		 with([](net::Script &s) {
			 s.headers = {{"Content-Length", "18446744073709551615"}};
		 }),
		 EFI_BAD_BUFFER_SIZE,
		 {"HTTP body of ", " bytes is more than the 2147483647 allowed\n"}},
		{"a Content-Length of 2 GiB",
		 with([](net::Script &s) {
			 s.headers = {{"Content-Length", "2147483648"}};
		 }),
		 EFI_BAD_BUFFER_SIZE,
		 {"HTTP body of 2147483648 bytes is more than the 2147483647 allowed\n"}},
		{"two Content-Length headers that differ",
		 with([&](net::Script &s) {
			 s.headers = {{"Content-Length", std::to_string(body.size())}, {"CONTENT-LENGTH", "100"}};
		 }),
		 EFI_PROTOCOL_ERROR,
		 {"Failed to get Content-Length\n"}},
		{"body cut short: the connection fails",
		 with([](net::Script &s) {
			 s.body.resize(2);
			 s.after_end = EFI_DEVICE_ERROR;
		 }),
		 EFI_DEVICE_ERROR,
		 {"HTTP response: Device Error\n"}},
		{"server stops answering mid-body",
		 with([](net::Script &s) { s.body[2].hang = true; }),
		 EFI_TIMEOUT,
		 {"HTTP response: Time out\n", "Failed to receive HTTP response: Time out\n"}},
		{"empty completions for ever",
		 with([](net::Script &s) {
			 s.body.resize(1);
			 for (int i = 0; i < 100; i++)
				 s.body.push_back(net::Chunk{});
			 s.after_end = EFI_SUCCESS;
		 }),
		 EFI_TIMEOUT,
		 {"HTTP response: Time out\n"}},
		{"the first response never comes",
		 with([](net::Script &s) { s.body[0].hang = true; }),
		 EFI_TIMEOUT,
		 {"HTTP response: Time out\n"}},
		{"the request never completes",
		 with([](net::Script &s) { s.request_hang = true; }),
		 EFI_TIMEOUT,
		 {"HTTP request: Time out\n", "Failed to send HTTP request: Time out\n"}},
		{"a driver claiming more than the receive block",
		 with([](net::Script &s) { s.body[1].claim_length = HTTP_RX_BLOCK + 1; }),
		 EFI_BAD_BUFFER_SIZE,
		 {}},
		{"a driver claiming more than the first block",
		 with([](net::Script &s) { s.body[0].claim_length = HTTP_RX_BLOCK + 1; }),
		 EFI_BAD_BUFFER_SIZE,
		 {}},
		{"a driver handing over body bytes with the headers, into no room",
		 with([](net::Script &s) { s.body[0].claim_length = 10; }),
		 EFI_BAD_BUFFER_SIZE,
		 {}},
		{"Response refused",
		 with([](net::Script &s) { s.body[1].call_status = EFI_ACCESS_DENIED; }),
		 EFI_ACCESS_DENIED,
		 {"HTTP response failed: Access Denied\n"}},
		{"first Response refused",
		 with([](net::Script &s) { s.body[0].call_status = EFI_NOT_STARTED; }),
		 EFI_NOT_STARTED,
		 {"HTTP response failed: Not started\n"}},
		{"request token fails",
		 with([](net::Script &s) { s.request_token_status = EFI_NO_MEDIA; }),
		 EFI_NO_MEDIA,
		 {"HTTP request: No Media\n"}},
		{"Request refused",
		 with([](net::Script &s) { s.request_call_status = EFI_NOT_STARTED; }),
		 EFI_NOT_STARTED,
		 {"HTTP request failed: Not started\n"}},
		{"Configure fails",
		 with([](net::Script &s) { s.configure_status = EFI_UNSUPPORTED; }),
		 EFI_UNSUPPORTED,
		 {"Failed to configure http: Unsupported\n", "Failed to fetch image: Unsupported\n"}},
		{"no child",
		 with([](net::Script &s) { s.create_child_status = EFI_OUT_OF_RESOURCES; }),
		 EFI_OUT_OF_RESOURCES,
		 {"Failed to create the ChildHandle\n"}},
		{"a child without HTTP",
		 with([](net::Script &s) { s.child_without_http = true; }),
		 EFI_UNSUPPORTED,
		 {"Failed to get http\n"}},
		{"destroying the child fails after a good transfer",
		 with([](net::Script &s) { s.destroy_child_status = EFI_DEVICE_ERROR; }),
		 EFI_DEVICE_ERROR,
		 {"Failed to fetch image: Device Error\n"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		SetUp();
		net::set_http_script(c.script);
		std::vector<uint8_t> got;
		EXPECT_EQ(fetch(&got), c.expected);
		const std::string text = fw::console_text();
		size_t at = 0;
		for (const auto &m : c.messages) {
			const size_t found = text.find(m, at);
			EXPECT_NE(found, std::string::npos) << "missing (in order) \"" << m << "\" in:\n" << text;
			at = found == std::string::npos ? at : found;
		}
		EXPECT_TRUE(contains(text, "Failed to fetch image: ")) << text;
		// Bounded: a wait ends within the limit of the last progress, on the clock.
		EXPECT_LE(fw::clock_us(), 3 * HTTP_WAIT_LIMIT_US);
		expect_released();
	}
}

// Answers without a body come back at once with what they say: the headers are asked
// for alone, so a Content-Length of 0 on a connection the server keeps open (where the
// firmware would wait for body bytes that never come) is a complete answer, and a
// redirect shows its status instead of running into the wait limit.
TEST_F(HttpbootTest, AnswersWithoutABodyAreReportedAtOnce)
{
	auto empty = [](EFI_HTTP_STATUS_CODE code, bool location) {
		net::Script s;
		s.status_code = code;
		s.headers = {{"Content-Length", "0"}};
		if (location)
			s.headers.push_back({"Location", "http://elsewhere/boot/grubx64.efi"});
		net::Chunk k;
		// As firmware completes an answer of 300 and above.
		if (code != HTTP_STATUS_200_OK)
			k.token_status = EFI_HTTP_ERROR;
		s.body = {k};
		s.after_end_hangs = true;
		return s;
	};
	struct Case {
		const char *what;
		net::Script script;
		EFI_STATUS expected;
		const char *message;
	} cases[] = {
		{"an empty 404", empty(HTTP_STATUS_404_NOT_FOUND, false), EFI_TFTP_ERROR, "HTTP Status Code: 404\n"},
		{"301", empty(HTTP_STATUS_301_MOVED_PERMANENTLY, true), EFI_TFTP_ERROR, "HTTP Status Code: 301\n"},
		{"302", empty(HTTP_STATUS_302_FOUND, true), EFI_TFTP_ERROR, "HTTP Status Code: 302\n"},
		{"303", empty(HTTP_STATUS_303_SEE_OTHER, true), EFI_TFTP_ERROR, "HTTP Status Code: 303\n"},
		{"307", empty(HTTP_STATUS_307_TEMPORARY_REDIRECT, true), EFI_TFTP_ERROR, "HTTP Status Code: 307\n"},
		{"308", empty(HTTP_STATUS_308_PERMANENT_REDIRECT, true), EFI_TFTP_ERROR, "HTTP Status Code: 308\n"},
		{"an empty 200", empty(HTTP_STATUS_200_OK, false), EFI_PROTOCOL_ERROR, "Failed to get Content-Length\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		SetUp();
		net::set_http_script(c.script);
		const uint64_t began = fw::clock_us();
		std::vector<uint8_t> got;
		EXPECT_EQ(fetch(&got), c.expected);
		const std::string text = fw::console_text();
		EXPECT_TRUE(contains(text, c.message)) << text;
		EXPECT_FALSE(contains(text, "Time out")) << text;
		EXPECT_LT(fw::clock_us() - began, 1000u * 1000) << "the answer was not taken at once";
		EXPECT_EQ(net::http_response_calls(), 1u);
		expect_released();
	}
}

// Interim answers ("100 Continue") before the final one are passed over, up to
// HTTP_INTERIM_MAX of them; anything else that is not the final answer is refused.
TEST_F(HttpbootTest, InterimAnswersBeforeTheFinalOneArePassedOver)
{
	const auto body = pattern(10000);
	struct Case {
		const char *what;
		std::vector<EFI_HTTP_STATUS_CODE> interim;
		unsigned interim_polls;
		EFI_STATUS expected;
		const char *message;
	} cases[] = {
		{"one 100 Continue", {HTTP_STATUS_100_CONTINUE}, 0, EFI_SUCCESS, nullptr},
		{"as many as are passed over",
		 std::vector<EFI_HTTP_STATUS_CODE>(HTTP_INTERIM_MAX, HTTP_STATUS_100_CONTINUE), 0, EFI_SUCCESS, nullptr},
		{"one more than are passed over",
		 std::vector<EFI_HTTP_STATUS_CODE>(HTTP_INTERIM_MAX + 1, HTTP_STATUS_100_CONTINUE), 0, EFI_TFTP_ERROR,
		 "HTTP Status Code: 100\n"},
		{"101 Switching Protocols is no interim answer to a GET",
		 {HTTP_STATUS_101_SWITCHING_PROTOCOLS},
		 0,
		 EFI_TFTP_ERROR,
		 "HTTP Status Code: 101\n"},
		// Each within the wait limit, together past the fetch's limit.
		{"interim answers 19 s apart", std::vector<EFI_HTTP_STATUS_CODE>(7, HTTP_STATUS_100_CONTINUE),
		 static_cast<unsigned>(19 * 1000 * 1000 / HTTP_POLL_INTERVAL_US), EFI_TIMEOUT,
		 "HTTP body did not end within 120 s of the request: 0 of 0 bytes\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		SetUp();
		net::Script s = net::ok_response(body);
		s.interim = c.interim;
		s.interim_polls = c.interim_polls;
		net::set_http_script(s);
		std::vector<uint8_t> got;
		EXPECT_EQ(fetch(&got), c.expected);
		if (c.expected == EFI_SUCCESS) {
			EXPECT_EQ(got, body);
		} else {
			EXPECT_TRUE(contains(fw::console_text(), c.message)) << fw::console_text();
		}
		EXPECT_LE(fw::clock_us(), FETCH_LIMIT_US + FETCH_CHECK_US);
		expect_released();
	}
}

// A caller's bound on the size (an add-on's) refuses a longer Content-Length before a
// byte of the body is asked for.
TEST_F(HttpbootTest, AContentLengthAboveTheCallersBoundIsRefusedBeforeTheBody)
{
	constexpr UINT64 MiB = 1024 * 1024;
	struct Case {
		UINT64 length;
		EFI_STATUS expected;
	} cases[] = {{25165824, EFI_BAD_BUFFER_SIZE}, {MiB + 1, EFI_BAD_BUFFER_SIZE}, {MiB, EFI_SUCCESS}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.length);
		restart();
		SetUp();
		const auto body = pattern(MiB);
		net::Script s = net::ok_response(body, HTTP_RX_BLOCK);
		s.headers = {{"Content-Length", std::to_string(c.length)}};
		net::set_http_script(s);
		ASSERT_TRUE(find_httpboot(device));
		vorn::pool_ptr<void> buffer;
		UINT64 size = 0;
		EXPECT_EQ(httpboot_fetch_buffer(fw::image_handle(), &buffer, &size, c8("revocations.efi"), MiB),
			  c.expected);
		if (c.expected == EFI_SUCCESS) {
			EXPECT_EQ(size, MiB);
		} else {
			EXPECT_TRUE(contains(fw::console_text(), "HTTP body of " + std::to_string(c.length) +
									 " bytes is more than the 1048576 allowed\n"))
				<< fw::console_text();
			EXPECT_EQ(net::http_response_calls(), 1u) << "the body was asked for";
			EXPECT_LE(fw::largest_pool_request(), HTTP_RX_BLOCK);
		}
		buffer.reset();
		expect_released();
	}
}

TEST_F(HttpbootTest, TokensThatCompleteLateAndBodiesThatFillTheBlockExactly)
{
	const auto body = pattern(3 * HTTP_RX_BLOCK);
	net::Script s = net::ok_response(body, HTTP_RX_BLOCK);
	s.request_polls = 7;
	s.body[0].polls = 3;
	s.body[2].polls = 50;
	net::set_http_script(s);
	std::vector<uint8_t> got;
	ASSERT_EQ(fetch(&got), EFI_SUCCESS);
	EXPECT_EQ(got, body);
	EXPECT_EQ(net::http_response_offers(), (std::vector<UINTN>{0, HTTP_RX_BLOCK, HTTP_RX_BLOCK, HTTP_RX_BLOCK}))
		<< "the headers first, then the exact length ends the reading";
	EXPECT_EQ(net::http_cancels(), 0u);
	expect_released();
}

// A body is bounded as a whole, on the virtual clock: every piece arrives well within
// the wait limit, yet a body that falls behind the minimum average rate after the
// grace period fails, while an honest slow link loads. Each piece of `piece` bytes
// takes `every_us` of the clock (the polls of its token), the first one `first_us`.
TEST_F(HttpbootTest, ABodyThatFallsBehindTheMinimumRateFailsAfterTheGracePeriod)
{
	constexpr UINT64 S = 1000 * 1000;
	const char *too_slow = "HTTP body too slow: ";
	const char *late = "HTTP body cannot end in time: ";
	struct Case {
		const char *what;
		size_t length;   // Content-Length
		size_t pieces;   // pieces the server sends (the connection fails after them)
		size_t piece;    // bytes in each piece
		UINT64 every_us; // clock time each piece takes
		UINT64 first_us; // ... the first body piece after the headers
		EFI_STATUS expected;
		const char *message;
	} cases[] = {
		{"a byte every 15 s", 1u << 20, 8, 1, 15 * S, 15 * S, EFI_TIMEOUT, too_slow},
		{"16 KiB/s, half the bound", 1u << 20, 256, 4096, S / 4, S / 4, EFI_TIMEOUT, too_slow},
		{"1 MiB/s for 16 MiB", 16u << 20, (16u << 20) / HTTP_RX_BLOCK + 1, HTTP_RX_BLOCK,
		 HTTP_RX_BLOCK * S / (1u << 20), HTTP_RX_BLOCK * S / (1u << 20), EFI_SUCCESS, nullptr},
		{"40 KiB/s, just above the bound", 1u << 20, 256, 4096, S / 10, S / 10, EFI_SUCCESS, nullptr},
		{"nothing for 9 s, then fast", 1u << 20, 256, 4096, 1000, 9 * S, EFI_SUCCESS, nullptr},
		// Above the minimum rate, but the whole body would take past the fetch's
		// limit: refused once the grace period shows the rate, not at the watchdog.
		{"24 MiB at 40 KiB/s", 24u << 20, (24u << 20) / 4096, 4096, S / 10, S / 10, EFI_TIMEOUT, late},
		{"12 MiB at 80 KiB/s, 154 s", 12u << 20, (12u << 20) / 4096, 4096, S / 20, S / 20, EFI_TIMEOUT, late},
		{"8 MiB at 80 KiB/s, 103 s", 8u << 20, (8u << 20) / 4096, 4096, S / 20, S / 20, EFI_SUCCESS, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		SetUp();
		const auto body = pattern(100 + c.pieces * c.piece);
		net::Script s = net::ok_response(std::vector<uint8_t>(body.begin(), body.begin() + 100), 100);
		s.headers = {{"Content-Length", std::to_string(c.length)}};
		for (size_t i = 0; i < c.pieces; i++) {
			net::Chunk k;
			const size_t from = 100 + i * c.piece;
			const size_t to = std::min(std::min(from + c.piece, body.size()), c.length);
			if (from >= to)
				break;
			k.data.assign(body.begin() + static_cast<long>(from), body.begin() + static_cast<long>(to));
			k.polls = static_cast<unsigned>((i == 0 ? c.first_us : c.every_us) / HTTP_POLL_INTERVAL_US);
			s.body.push_back(k);
		}
		s.after_end = EFI_DEVICE_ERROR;
		net::set_http_script(s);
		const uint64_t began = fw::clock_us();
		std::vector<uint8_t> got;
		EXPECT_EQ(fetch(&got), c.expected);
		const std::string text = fw::console_text();
		if (c.expected == EFI_SUCCESS) {
			EXPECT_EQ(got, std::vector<uint8_t>(body.begin(), body.begin() + static_cast<long>(c.length)));
		} else {
			EXPECT_TRUE(contains(text, c.message)) << text;
			EXPECT_TRUE(contains(text, "Failed to receive HTTP response: Time out\n")) << text;
			// Well under a minute of the clock, and the rest of the body never asked for.
			EXPECT_LT(fw::clock_us() - began, FETCH_GRACE_US + HTTP_WAIT_LIMIT_US);
		}
		expect_released();
	}
}

// A server that closes the connection after an answer ("Connection: close"): the next
// fetch must not go out on that connection. Every fetch has an HTTP child of its own,
// made for it and destroyed after it, so its request opens a connection of its own.
TEST_F(HttpbootTest, EveryFetchGoesOutOnAChildOfItsOwn)
{
	net::Script closing = net::ok_response(bytes("not found\n"));
	closing.status_code = HTTP_STATUS_404_NOT_FOUND;
	closing.headers.push_back({"Connection", "close"});
	net::set_http_script(closing);
	std::vector<uint8_t> got;
	EXPECT_EQ(fetch(&got, "revocations.efi"), EFI_TFTP_ERROR);
	// The created count keeps growing over the test and the alive count must fall back to zero, so
	// together they show that the child was made and destroyed even though the fetch failed.
	EXPECT_EQ(net::http_children_created(), 1u);
	EXPECT_EQ(net::http_children_alive(), 0u);

	const auto body = pattern(5000);
	// There is no restart before this second fetch, so the counters below cover both fetches.
	net::set_http_script(net::ok_response(body));
	ASSERT_EQ(fetch(&got), EFI_SUCCESS);
	EXPECT_EQ(got, body);
	EXPECT_EQ(net::http_children_created(), 2u);
	EXPECT_EQ(net::http_configs().size(), 2u) << "the new child is configured afresh";
	// The 404 may have left entries in the error log; they are dropped before the buffers are
	// counted.
	ClearErrors();
	expect_released();
}

TEST_F(HttpbootTest, ABodyLongerThanItsContentLengthIsReadOnlyToTheAnnouncedSize)
{
	const auto body = pattern(20000);
	struct Case {
		size_t length;
		std::vector<UINTN> offers;
	} cases[] = {
		// The headers alone first; then room for the bytes still announced, no more.
		{5000, {0, 5000, 904}},
		// Shorter than the server's first piece: the firmware hands over only what
		// was announced.
		{4000, {0, 4000}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.length);
		restart();
		SetUp();
		net::Script s = net::ok_response(body, 4096);
		s.headers = {{"Content-Length", std::to_string(c.length)}};
		net::set_http_script(s);
		std::vector<uint8_t> got;
		ASSERT_EQ(fetch(&got), EFI_SUCCESS);
		EXPECT_EQ(got, std::vector<uint8_t>(body.begin(), body.begin() + static_cast<long>(c.length)));
		EXPECT_EQ(net::http_response_offers(), c.offers);
		expect_released();
	}
}

TEST_F(HttpbootTest, AddressAndInterfaceFailures)
{
	struct Case {
		const char *what;
		// Takes the fixture as an argument, so that a case can swap the device after SetUp has
		// run.
		std::function<void(HttpbootTest &)> setup;
		EFI_STATUS expected;
		std::vector<std::string> messages;
		std::vector<std::string> absent;
	} cases[] = {
		{"address refused",
		 [](HttpbootTest &) { net::fail_set_data(false, Ip4Config2DataTypeManualAddress, EFI_DEVICE_ERROR); },
		 EFI_DEVICE_ERROR,
		 {"Failed to Set IPv4 Address:\nIP:10.0.2.15\nMask:255.255.255.0\n",
		  "Failed to set IP for HTTPBoot: Device Error\n"},
		 {"Failed to fetch image"}},
		{"gateway refused",
		 [](HttpbootTest &) { net::fail_set_data(false, Ip4Config2DataTypeGateway, EFI_ABORTED); },
		 EFI_ABORTED,
		 {"Failed to Set IPv4 Gateway:\nGateway:10.0.2.2\n", "Failed to set IP for HTTPBoot: Aborted\n"},
		 {}},
		{"no interface with our MAC",
		 [](HttpbootTest &t) {
			 net::PathBuilder b;
			 // The interface from SetUp keeps its own MAC, so no installed interface matches this
			 // path.
			 b.pci(3, 0).mac({9, 9, 9, 9, 9, 9}).ipv4({10, 0, 2, 15}, {}, {255, 0, 0, 0}).uri(BOOT_URI).end();
			 t.device = net::add_device(b.bytes);
			 // Detection works on the device, while the running image has a device path of its
			 // own; both have to point at the new device.
			 fw::set_image_path(u"\\vornx64.efi", t.device);
		 },
		 EFI_NOT_FOUND,
		 {},
		 {"Failed to fetch image", "Failed to set IP"}},
		{"URI without a path",
		 [](HttpbootTest &t) {
			 // With no slash after the host, the next URI shrinks to "/grubx64.efi". That is the
			 // text in the expected message, and no host can be read from it.
			 t.device = net::add_device(boot_path("http://10.0.2.100"));
			 fw::set_image_path(u"\\vornx64.efi", t.device);
		 },
		 EFI_INVALID_PARAMETER,
		 {"hostname: /grubx64.efi, Invalid Parameter\n"},
		 {}},
		{"URI of another scheme",
		 [](HttpbootTest &t) {
			 // Detection does not look at the scheme, so find_httpboot still succeeds; the refusal
			 // comes when the next URI is built.
			 t.device = net::add_device(boot_path("tftp://10.0.2.2/x.efi"));
			 fw::set_image_path(u"\\vornx64.efi", t.device);
		 },
		 EFI_INVALID_PARAMETER,
		 {"Next URI: tftp://10.0.2.2/x.efi, Invalid Parameter\n"},
		 {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		restart();
		SetUp();
		c.setup(*this);
		// The server would answer properly, so the failure can come from nothing but the case's
		// own setup.
		net::set_http_script(net::ok_response(pattern(10)));
		std::vector<uint8_t> got;
		EXPECT_EQ(fetch(&got), c.expected);
		const std::string text = fw::console_text();
		for (const auto &m : c.messages)
			EXPECT_TRUE(contains(text, m)) << "missing \"" << m << "\" in:\n" << text;
		for (const auto &m : c.absent)
			EXPECT_FALSE(contains(text, m)) << "unexpected \"" << m << "\" in:\n" << text;
		// All of these failures come before the HTTP child is made.
		EXPECT_EQ(net::http_children_created(), 0u);
		expect_released();
	}
}

TEST_F(HttpbootTest, AMissingConfigurationProtocolFailsTheAddressStep)
{
	// Drops the interface that the framework's SetUp call added. The base class SetUp is used here
	// because the fixture's own would add an interface with IPv4 configuration again.
	restart();
	FirmwareTest::SetUp();
	net::NicOptions o;
	o.ip4_config = false;
	nic = net::add_nic(MAC, 3, o);
	device = net::add_device(boot_path());
	fw::set_image_path(u"\\vornx64.efi", device);
	console_print(W(u""));
	// The steps of the fixture's SetUp are repeated by hand, and here too the baseline comes after
	// everything that may keep memory.
	baseline_pool = fw::live_pool_allocations();
	std::vector<uint8_t> got;
	EXPECT_EQ(fetch(&got), EFI_UNSUPPORTED);
	EXPECT_TRUE(contains(fw::console_text(), "Failed to set IP for HTTPBoot: Unsupported\n")) << fw::console_text();
	expect_released();
}

TEST_F(HttpbootTest, AllocationFailureAtEveryAllocationLeavesNothingBehind)
{
	const auto body = pattern(30000);
	uint64_t total = 0;
	// Fails the first allocation, then the second, and so on, each time from a fresh start. The
	// loop has no upper limit of its own; it ends at the first successful round in which the
	// chosen allocation was never reached.
	for (uint64_t nth = 1;; nth++) {
		SCOPED_TRACE(nth);
		restart();
		SetUp();
		net::set_http_script(net::ok_response(body, 4096));
		const uint64_t before = fw::allocation_count();
		fw::fail_allocation(nth);
		vorn::pool_ptr<void> buffer;
		UINT64 size = 0;
		// Stands for the failure when detection itself runs out of memory and no fetch is tried.
		// The fetch helper is not used here because it expects detection to succeed.
		EFI_STATUS status = EFI_NOT_READY;
		if (find_httpboot(device))
			status = httpboot_fetch_buffer(fw::image_handle(), &buffer, &size, c8("\\\\grubx64.efi"));
		const uint64_t used = fw::allocation_count() - before;
		// Switched off before the checks, so that a failure still pending cannot hit something
		// other than the code under test.
		fw::stop_failing_allocations();
		if (!EFI_ERROR(status)) {
			// Only a console line's own buffer may have failed without failing the fetch.
			ASSERT_EQ(size, body.size());
			EXPECT_EQ(std::memcmp(buffer.get(), body.data(), body.size()), 0);
			buffer.reset();
			// Fewer allocations were made than the one chosen to fail, so this run was undisturbed
			// and its count is the full number.
			if (nth > used) {
				total = used;
				break;
			}
		}
		// Reached by failed rounds and by rounds that succeeded despite a failed allocation; the
		// latter have just released their buffer.
		EXPECT_EQ(buffer.get(), nullptr);
		expect_released();
	}
	// Guards against a loop that ends at once and has tested nothing.
	EXPECT_GE(total, 7u);
}

// ---- read_image over HTTP ---------------------------------------------------------------------

TEST_F(HttpbootTest, ReadImageFetchesOverHttpAndReportsFailures)
{
	const auto body = pattern(7000);
	net::set_http_script(net::ok_response(body));
	vorn::pool_ptr<CHAR16> generated;
	vorn::pool_ptr<void> data;
	int size = 0;
	ASSERT_EQ(read_image(fw::image_handle(), W(u"\\\\grubx64.efi"), &generated, &data, &size), EFI_SUCCESS);
	// read_image gives the size as an int, unlike the 64-bit size of the fetch itself.
	ASSERT_EQ(size, static_cast<int>(body.size()));
	EXPECT_EQ(std::memcmp(data.get(), body.data(), body.size()), 0);
	// Both results are released here because the same two pointers take the results of the second
	// read.
	data.reset();
	generated.reset();

	// Each read finds the URI afresh: a second read works as the first.
	net::Script s = net::ok_response(body);
	s.status_code = HTTP_STATUS_404_NOT_FOUND;
	net::set_http_script(s);
	fw::clear_console_log();
	EXPECT_EQ(read_image(fw::image_handle(), W(u"\\kwx64.efi"), &generated, &data, &size), EFI_TFTP_ERROR);
	// This line names the image as the caller gave it, backslash included, not the URI that was
	// requested.
	EXPECT_TRUE(contains(fw::console_text(), "Unable to fetch HTTP image \\kwx64.efi: TFTP Error\n"))
		<< fw::console_text();
	// One leading backslash gives the same double slash in the URL as two do.
	EXPECT_EQ(net::http_requests().back().url, u"http://10.0.2.100:8080/boot//kwx64.efi");
	EXPECT_EQ(data.get(), nullptr);
	// The failed read may have logged errors; without them the pool must be back at the baseline.
	ClearErrors();
	expect_released();
}

} // namespace
