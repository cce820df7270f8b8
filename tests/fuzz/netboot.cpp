// SPDX-License-Identifier: BSD-2-Clause
// What the network hands a network boot: the first byte picks the parser, the rest is
// its input. 0: a DHCPv4 boot file (128 bytes) and a second-stage name; 1: a DHCPv6
// option area, searched for the boot file URL and read as one; 2: the HTTP texts (a
// Content-Length value, a URI and a name); 3: our own device path (nodes of any kind
// and content), as HTTP boot detection and the device-path printer read it; 4: a whole HTTP response (status,
// headers, body in chunks of sizes and delays the input gives, on the stand-in's
// virtual clock) fetched through the stand-in's HTTP protocol. Nothing may be read or
// written outside its buffer, a fetch may not outlast its bound on the clock however
// the body trickles, and after a fetch no HTTP child or token may be left that the
// firmware could still complete.

#include "tests/fuzz/harness.h"

#include "host/firmware/network.h"

#include "lib/device_path.h"
#include "lib/errlog.h"
#include "net/httpboot.h"
#include "net/netboot.h"

#include <string>

namespace {

constexpr size_t LARGEST_INPUT = 64u << 10;
constexpr size_t BOOTFILE_SIZE = 128;

CHAR8 *c8(char *s) { return reinterpret_cast<CHAR8 *>(s); }

const EFI_HTTP_STATUS_CODE status_codes[] = {
	HTTP_STATUS_200_OK,
	HTTP_STATUS_404_NOT_FOUND,
	HTTP_STATUS_301_MOVED_PERMANENTLY,
	HTTP_STATUS_500_INTERNAL_SERVER_ERROR,
	HTTP_STATUS_UNSUPPORTED_STATUS,
};

void free_uri()
{
	if (httpboot_st.uri) {
		FreePool(httpboot_st.uri);
		httpboot_st.uri = nullptr;
	}
}

void http_response(const uint8_t *p, size_t n)
{
	if (n < 2)
		return;
	fw::net::Script script;
	script.status_code = status_codes[p[0] % (sizeof(status_codes) / sizeof(status_codes[0]))];
	// Interim answers before the final one (up to one more than are passed over), and
	// a connection kept open after the end.
	script.interim.assign((p[0] >> 4) % (HTTP_INTERIM_MAX + 2), HTTP_STATUS_100_CONTINUE);
	script.after_end_hangs = (p[0] & 8) != 0;
	const uint8_t chunk_unit = static_cast<uint8_t>(p[1] | 1);
	p += 2;
	n -= 2;
	// Header lines "name: value\n" up to an empty line; the rest is the body.
	size_t at = 0;
	while (at < n && p[at] != '\n') {
		size_t end = at;
		while (end < n && p[end] != '\n')
			end++;
		std::string line(reinterpret_cast<const char *>(p + at), end - at);
		size_t colon = line.find(':');
		if (colon != std::string::npos)
			script.headers.push_back({line.substr(0, colon), line.substr(colon + 1)});
		at = end + 1;
	}
	at = at < n ? at + 1 : n;
	// The body in chunks of multiples of `chunk_unit` bytes, each completing after a
	// delay on the virtual clock that its first byte picks: at once, a few polls, or
	// the pieces of a trickling server (a second, 15 s: within the wait limit; 25 s:
	// beyond it).
	static constexpr unsigned delays[8] = {
		0, 1, 2, 50, static_cast<unsigned>(1000000 / HTTP_POLL_INTERVAL_US),
		static_cast<unsigned>(15000000 / HTTP_POLL_INTERVAL_US),
		static_cast<unsigned>(25000000 / HTTP_POLL_INTERVAL_US), 3,
	};
	size_t body_bytes = 0;
	while (at < n) {
		size_t piece = static_cast<size_t>(chunk_unit) * (1 + (p[at] & 7));
		if (piece > n - at)
			piece = n - at;
		fw::net::Chunk chunk;
		chunk.data.assign(p + at, p + at + piece);
		chunk.polls = delays[(p[at] >> 3) & 7];
		script.body.push_back(chunk);
		at += piece;
		body_bytes += piece;
	}
	if (script.body.empty())
		script.body.push_back({});

	const std::vector<uint8_t> mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
	fw::net::add_nic(mac);
	fw::net::PathBuilder b;
	b.pci(3, 0)
		.mac(mac)
		.ipv4({10, 0, 2, 15}, {10, 0, 2, 2}, {255, 255, 255, 0})
		.uri("http://10.0.2.100:8080/boot/vornx64.efi")
		.end();
	EFI_HANDLE device = fw::net::add_device(b.bytes);
	fw::net::set_http_script(script);
	// It allocates: with an allocation failing it may say no.
	if (!find_httpboot(device))
		return;
	vorn::pool_ptr<void> buffer;
	UINT64 size = 0;
	char name[] = "\\grubx64.efi";
	const uint64_t began = fw::clock_us();
	EFI_STATUS status = httpboot_fetch_buffer(fw::image_handle(), &buffer, &size, c8(name));
	// The whole fetch is bounded, however the pieces trickle: a wait for the request
	// and the headers, the body kept to its minimum average rate after the grace
	// period (the script holds body_bytes at most), and one last wait; and in any case
	// by the fetch's limit, give or take a poll.
	const uint64_t paced =
		3 * HTTP_WAIT_LIMIT_US + FETCH_GRACE_US + 2 * FETCH_CHECK_US + body_bytes * 1000000 / FETCH_MIN_RATE;
	const uint64_t bound = std::min<uint64_t>(paced, FETCH_LIMIT_US + FETCH_CHECK_US);
	if (fw::clock_us() - began > bound)
		fuzz::fail("a fetch outlasted its bound on the virtual clock");
	if (!EFI_ERROR(status)) {
		if (!buffer && size)
			fuzz::fail("a fetch succeeded without its body");
		buffer.reset();
	} else if (buffer) {
		fuzz::fail("a failed fetch handed back a buffer");
	}
	free_uri();
	if (fw::net::http_children_alive() != 0 || fw::net::http_outstanding_tokens() != 0)
		fuzz::fail("a fetch left an HTTP child or a token behind");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size == 0 || size > LARGEST_INPUT)
		return -1;
	const unsigned which = data[0] % 5;
	const uint8_t *p = data + 1;
	const size_t n = size - 1;

	fuzz::run(data, size, [&] {
		switch (which) {
		case 0: {
			fuzz::buffer bootfile(p, n < BOOTFILE_SIZE ? n : BOOTFILE_SIZE,
					      n < BOOTFILE_SIZE ? BOOTFILE_SIZE - n : 0);
			std::string name = n > BOOTFILE_SIZE
						   ? std::string(reinterpret_cast<const char *>(p + BOOTFILE_SIZE),
								 n - BOOTFILE_SIZE)
						   : std::string("grubx64.efi");
			fuzz::buffer name_buffer(reinterpret_cast<const uint8_t *>(name.c_str()), name.size(), 1);
			vorn::pool_ptr<CHAR8> path;
			if (!EFI_ERROR(netboot_ipv4_path(bootfile.data(), name_buffer.data(), &path)) && !path)
				fuzz::fail("a DHCPv4 path succeeded without its text");
			break;
		}
		case 1: {
			fuzz::buffer options(p, n);
			UINT16 length = 0;
			const UINT8 *url = dhcpv6_find_option(options.data(), options.size(), 59, &length);
			if (url) {
				if (url < options.data() || url + length > options.data() + options.size())
					fuzz::fail("the boot file URL lies outside the option area");
				EFI_IP_ADDRESS server{};
				vorn::pool_ptr<CHAR8> path;
				char name[] = "grubx64.efi";
				if (!EFI_ERROR(netboot_ipv6_info(url, length, c8(name), &server, &path)) && !path)
					fuzz::fail("a DHCPv6 path succeeded without its text");
			}
			break;
		}
		case 2: {
			size_t cut = 0;
			while (cut < n && p[cut])
				cut++;
			fuzz::buffer first(p, cut, 1);
			fuzz::buffer second(cut < n ? p + cut + 1 : p, cut < n ? n - cut - 1 : 0, 1);
			UINT64 length = 0;
			(void)parse_content_length(first.data(), &length);
			{
				vorn::pool_ptr<CHAR8> next;
				http_next_uri(first.data(), second.data(), &next);
			}
			vorn::pool_ptr<CHAR8> host;
			http_uri_host(first.data(), &host);
			break;
		}
		case 3: {
			// The firmware hands over device paths whose node lengths chain up to an
			// end node (nothing can walk one otherwise); what the nodes say is free.
			// The input gives each node as type, subtype, body length and body.
			std::vector<uint8_t> path;
			for (size_t at = 0; at + 3 <= n;) {
				size_t body = p[at + 2];
				if (body > n - at - 3)
					body = n - at - 3;
				const size_t length = 4 + body;
				path.insert(path.end(), {p[at], p[at + 1], static_cast<uint8_t>(length),
							 static_cast<uint8_t>(length >> 8)});
				path.insert(path.end(), p + at + 3, p + at + 3 + body);
				at += 3 + body;
			}
			path.insert(path.end(), {0x7f, 0xff, 0x04, 0x00});
			EFI_HANDLE device = fw::net::add_device(path);
			(void)find_httpboot(device);
			free_uri();
			fuzz::buffer copy(path.data(), path.size());
			device_path_to_text(reinterpret_cast<const EFI_DEVICE_PATH *>(copy.data()));
			break;
		}
		default:
			http_response(p, n);
			break;
		}
		ClearErrors();
	});
	return 0;
}
