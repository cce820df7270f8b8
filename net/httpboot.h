// SPDX-License-Identifier: BSD-2-Clause
// Fetching the second stage by HTTP when the boot loader itself was booted from an
// HTTP boot URI: detection on our own device and one GET from the URI's directory.
#pragma once

#include "net/efi_http.h"
#include "net/fetch_bound.h"
#include "base/efi.h"
#include "base/pool.h"

// The HTTP boot state (a part of the one state record, vorn/state.h): what
// find_httpboot found on our device path, for the next httpboot_fetch_buffer.
// `uri` is a pool string, freed (and nulled) when a fetch ends.
struct httpboot_state {
	CHAR8 *uri = nullptr;
	UINT8 mac_addr[32] = {};
	UINT8 ip4_node[27] = {}; // MSG_IPv4_DP node, UEFI layout, zero beyond a short node
	UINT8 ip6_node[60] = {}; // MSG_IPv6_DP node, likewise
	BOOLEAN is_ip6 = FALSE;
};
extern httpboot_state &httpboot_st;

// The receive block each Response is offered.
inline constexpr UINTN HTTP_RX_BLOCK = 0x2400;
// How long a request or response token may go without completing, or a body without
// growing, before the transfer is cancelled: a server that stops answering must not
// hold the boot for ever. The fetch as a whole is bounded by fetch_bound.h.
inline constexpr UINT64 HTTP_WAIT_LIMIT_US = 20ull * 1000 * 1000;
// How many interim answers ("100 Continue") are passed over before the final one.
inline constexpr UINTN HTTP_INTERIM_MAX = 8;
// The pause between two polls of a token that has not completed.
inline constexpr UINTN HTTP_POLL_INTERVAL_US = 200;

// Whether the device path of `device` (our own loaded image's device) names an HTTP
// boot URI: an IP node, then a URI node that is the path's last.
BOOLEAN find_httpboot(EFI_HANDLE device);

// The largest body any fetch takes: read_image refuses 2 GiB and more.
inline constexpr UINT64 HTTP_BODY_MAX = 0x7fffffff;

// Fetches `name` (the second stage's path in 8-bit characters, as start_image
// received it) from the directory of our own boot URI. On success *buffer owns the new
// pool buffer of *buf_size bytes. A Content-Length above `max_size` (at most
// HTTP_BODY_MAX) is refused with EFI_BAD_BUFFER_SIZE before any of the body is read.
// Every call needs a fresh find_httpboot (EFI_NOT_READY otherwise).
EFI_STATUS httpboot_fetch_buffer(EFI_HANDLE image, vorn::pool_ptr<void> *buffer, UINT64 *buf_size, CHAR8 *name,
				 UINT64 max_size = HTTP_BODY_MAX);

// Receives one whole response on a configured HTTP instance whose request was sent,
// within `bound` (started when the request went out): the status and headers first
// (interim "100 Continue" answers passed over), then the body. On success *buffer owns
// the body of *buf_size bytes, exactly the Content-Length; nothing is ever written
// beyond it. On failure it is empty.
EFI_STATUS receive_http_response(EFI_HTTP_PROTOCOL *http, vorn::pool_ptr<void> *buffer, UINT64 *buf_size,
				 fetch_bound *bound, UINT64 max_size);

// Sends the GET of `url` with its Host header `hostname`, within `bound`.
EFI_STATUS send_http_request(EFI_HTTP_PROTOCOL *http, CHAR8 *hostname, CHAR8 *url, fetch_bound *bound);

// The HTTP status number an EFI_HTTP_STATUS_CODE stands for (0 for an unknown one).
UINTN convert_http_status_code(EFI_HTTP_STATUS_CODE status_code);

// Completion of request and response tokens: sets the BOOLEAN `context` points to.
VOID EFIAPI httpnotify(EFI_EVENT event, VOID *context);

// Report an address: "%u.%u.%u.%u\n" or eight "%x" groups.
void print_ip4_addr(EFI_IPv4_ADDRESS addr);
void print_ip6_addr(EFI_IPv6_ADDRESS addr);

// ---- The parsers, on plain byte buffers ----------------------------------------------

// The value of a Content-Length header: decimal digits, or a list of the same number
// separated by commas ("66296, 66296", as a proxy that joined two headers sends),
// with spaces and tabs around each. False for anything else (a sign, other
// characters, an empty element, differing numbers) and for a number past 64 bits.
bool parse_content_length(const CHAR8 *value, UINT64 *length);

// The URI of the next fetch: `current` cut after its last slash past the scheme, then
// `name`. EFI_INVALID_PARAMETER when `current` is not http:// or https://. On success
// *next owns the new pool string; on failure it is empty.
EFI_STATUS http_next_uri(const CHAR8 *current, const CHAR8 *name, vorn::pool_ptr<CHAR8> *next);
// The host (and port) of an http:// or https:// URI, owned by *host as above.
EFI_STATUS http_uri_host(const CHAR8 *uri_text, vorn::pool_ptr<CHAR8> *host);
