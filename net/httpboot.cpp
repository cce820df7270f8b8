// SPDX-License-Identifier: BSD-2-Clause
// HTTP fetch of the second stage: the URI node of our own device path names the server
// and directory; the interface is configured with the addresses the firmware recorded
// there, and one GET reads the body into a buffer sized by its Content-Length. Every
// wait on the firmware is bounded, and no body byte is written past that buffer.

#include "net/httpboot.h"

#include "lib/device_path.h"
#include "lib/errlog.h"
#include "lib/path8.h"
#include "base/event_owner.h"
#include "base/pool.h"
#include "base/protocol.h"
#include "base/safe_math.h"

namespace {

constexpr UINT8 MESSAGING = 0x03;
constexpr UINT8 MSG_MAC = 0x0b, MSG_IPV4 = 0x0c, MSG_IPV6 = 0x0d, MSG_URI = 0x18;
constexpr UINT8 END_TYPE = 0x7f, END_ENTIRE = 0xff;
constexpr UINTN NODE_HEADER = 4;

// Fields of the IPv4 and IPv6 nodes (offsets from the node's start, UEFI layout).
constexpr UINTN IP4_LOCAL = 4, IP4_GATEWAY = 19, IP4_SUBNET = 23;
constexpr UINTN IP6_LOCAL = 4, IP6_PREFIX = 43, IP6_GATEWAY = 44;

constexpr char HTTP_SCHEME[] = "http://";
constexpr char HTTPS_SCHEME[] = "https://";

const EFI_GUID http_sb_guid = EFI_HTTP_SERVICE_BINDING_PROTOCOL_GUID;

EFI_GUID *guid_arg(const EFI_GUID &g) { return const_cast<EFI_GUID *>(&g); }

// The length of the scheme prefix of an http:// or https:// URI, 0 for anything else.
UINTN scheme_length(const CHAR8 *text)
{
	for (const char *scheme : {HTTP_SCHEME, HTTPS_SCHEME}) {
		UINTN i = 0;
		while (scheme[i] && text[i] == static_cast<CHAR8>(scheme[i]))
			i++;
		if (!scheme[i])
			return i;
	}
	return 0;
}

bool equal_ignoring_case(const CHAR8 *a, const char *b)
{
	for (;; a++, b++) {
		CHAR8 x = *a, y = static_cast<CHAR8>(*b);
		if (x >= 'A' && x <= 'Z')
			x = static_cast<CHAR8>(x - 'A' + 'a');
		if (y >= 'A' && y <= 'Z')
			y = static_cast<CHAR8>(y - 'A' + 'a');
		if (x != y)
			return false;
		if (!x)
			return true;
	}
}

// The size of a whole device path, its nodes checked: each at least a header long and
// the walk ending at an end-of-entire-path node within DEVICE_PATH_TEXT_MAX_BYTES.
// Null when the path is malformed. The nodes are then read in place, bytewise (they
// are packed records at any address), never past that size.
const UINT8 *unpack_device_path(const EFI_DEVICE_PATH *path, UINTN *size)
{
	const auto *p = reinterpret_cast<const UINT8 *>(path);
	UINTN at = 0;
	for (;;) {
		if (!vorn::range_in(DEVICE_PATH_TEXT_MAX_BYTES, at, NODE_HEADER))
			return nullptr;
		const UINTN length = vorn::load_le16(p + at + 2);
		if (length < NODE_HEADER || !vorn::range_in(DEVICE_PATH_TEXT_MAX_BYTES, at, length))
			return nullptr;
		const bool last = p[at] == END_TYPE && p[at + 1] == END_ENTIRE;
		at += length;
		if (last)
			break;
	}
	*size = at;
	return p;
}

EFI_DEVICE_PATH *device_path_of(EFI_HANDLE handle)
{
	EFI_DEVICE_PATH *dp = nullptr;
	if (EFI_ERROR(vorn::handle_protocol(handle, &dp)))
		return nullptr;
	return dp;
}

// Copies up to `room` bytes of a node into `out`, zero-filling the rest.
void copy_node(UINT8 *out, UINTN room, const UINT8 *node, UINTN length)
{
	SetMem(out, room, 0);
	CopyMem(out, const_cast<UINT8 *>(node), length < room ? length : room);
}

// Whether the unpacked path has a MAC node whose address equals mac_addr.
bool has_our_mac(const UINT8 *nodes, UINTN size)
{
	for (UINTN at = 0; at + NODE_HEADER <= size;) {
		const UINTN length = vorn::load_le16(nodes + at + 2);
		if (nodes[at] == MESSAGING && nodes[at + 1] == MSG_MAC &&
		    length >= NODE_HEADER + sizeof(httpboot_st.mac_addr) &&
		    CompareMem(const_cast<UINT8 *>(nodes + at + NODE_HEADER), httpboot_st.mac_addr,
			       sizeof(httpboot_st.mac_addr)) == 0)
			return true;
		if (nodes[at] == END_TYPE && nodes[at + 1] == END_ENTIRE)
			return false;
		at += length; // unpack_device_path checked every length
	}
	return false;
}

EFI_STATUS get_nic_handle(EFI_HANDLE *nic)
{
	UINTN count = 0;
	EFI_HANDLE *raw = nullptr;
	EFI_STATUS status = BS->LocateHandleBuffer(ByProtocol, guid_arg(http_sb_guid), nullptr, &count, &raw);
	if (EFI_ERROR(status))
		return EFI_NOT_FOUND;
	vorn::pool_ptr<EFI_HANDLE> handles(raw);
	for (UINTN i = 0; i < count; i++) {
		EFI_DEVICE_PATH *dp = device_path_of(handles.get()[i]);
		UINTN size = 0;
		const UINT8 *nodes = dp ? unpack_device_path(dp, &size) : nullptr;
		if (!nodes) {
			report_error(u"Failed to unpack device path\n");
			continue;
		}
		if (has_our_mac(nodes, size)) {
			*nic = handles.get()[i];
			return EFI_SUCCESS;
		}
	}
	return EFI_NOT_FOUND;
}

EFI_STATUS set_ip4(EFI_HANDLE nic)
{
	EFI_IP4_CONFIG2_PROTOCOL *config = nullptr;
	EFI_STATUS status = vorn::handle_protocol(nic, &config);
	if (EFI_ERROR(status))
		return status;

	EFI_IP4_CONFIG2_MANUAL_ADDRESS address;
	CopyMem(&address.Address, httpboot_st.ip4_node + IP4_LOCAL, 4);
	CopyMem(&address.SubnetMask, httpboot_st.ip4_node + IP4_SUBNET, 4);
	status = config->SetData(config, Ip4Config2DataTypeManualAddress, sizeof(address), &address);
	if (EFI_ERROR(status)) {
		report_error(u"Failed to Set IPv4 Address:\nIP:");
		print_ip4_addr(address.Address);
		report_error(u"Mask:");
		print_ip4_addr(address.SubnetMask);
		return status;
	}

	EFI_IPv4_ADDRESS gateway;
	CopyMem(&gateway, httpboot_st.ip4_node + IP4_GATEWAY, 4);
	static constexpr UINT8 zero[16] = {};
	if (CompareMem(&gateway, const_cast<UINT8 *>(zero), sizeof(gateway)) != 0) {
		status = config->SetData(config, Ip4Config2DataTypeGateway, sizeof(gateway), &gateway);
		if (EFI_ERROR(status)) {
			report_error(u"Failed to Set IPv4 Gateway:\nGateway:");
			print_ip4_addr(gateway);
			return status;
		}
	}
	return EFI_SUCCESS;
}

EFI_STATUS set_ip6(EFI_HANDLE nic)
{
	EFI_IP6_CONFIG_PROTOCOL *config = nullptr;
	EFI_STATUS status = vorn::handle_protocol(nic, &config);
	if (EFI_ERROR(status))
		return status;

	EFI_IP6_CONFIG_MANUAL_ADDRESS address;
	CopyMem(&address.Address, httpboot_st.ip6_node + IP6_LOCAL, 16);
	address.IsAnycast = FALSE;
	address.PrefixLength = httpboot_st.ip6_node[IP6_PREFIX];
	status = config->SetData(config, Ip6ConfigDataTypeManualAddress, sizeof(address), &address);
	if (EFI_ERROR(status)) {
		report_error(u"Failed to set IPv6 Address:\nIP:");
		print_ip6_addr(address.Address);
		report_error(u"Prefix Length: %u\n", address.PrefixLength);
		return status;
	}

	EFI_IPv6_ADDRESS gateway;
	CopyMem(&gateway, httpboot_st.ip6_node + IP6_GATEWAY, 16);
	static constexpr UINT8 zero[16] = {};
	if (CompareMem(&gateway, const_cast<UINT8 *>(zero), sizeof(gateway)) != 0) {
		status = config->SetData(config, Ip6ConfigDataTypeGateway, sizeof(gateway), &gateway);
		if (EFI_ERROR(status)) {
			report_error(u"Failed to set IPv6 Gateway:\nIP:");
			print_ip6_addr(gateway);
			return status;
		}
	}
	return EFI_SUCCESS;
}

using vorn::event_owner;

// Polls until `done` is set. The wait is bounded: after HTTP_WAIT_LIMIT_US on the
// `deadline` timer, or once the fetch passes its bound with `received` body bytes in,
// the token is cancelled (so the firmware writes no more into our buffers and signals
// no closed event) and EFI_TIMEOUT is the token's status.
void wait_for_token(EFI_HTTP_PROTOCOL *http, EFI_HTTP_TOKEN *token, volatile BOOLEAN *done, EFI_EVENT deadline,
		    fetch_bound *bound, UINT64 received)
{
	while (!*done) {
		http->Poll(http);
		if (*done)
			break;
		if (BS->CheckEvent(deadline) == EFI_SUCCESS || bound->over(received)) {
			http->Cancel(http, token);
			*done = TRUE;
			token->Status = EFI_TIMEOUT;
			break;
		}
		BS->Stall(HTTP_POLL_INTERVAL_US);
	}
}

EFI_STATUS arm(EFI_EVENT timer)
{
	return BS->SetTimer(timer, TimerRelative, HTTP_WAIT_LIMIT_US * 10); // 100 ns units
}

EFI_STATUS http_fetch(EFI_HANDLE image, EFI_HANDLE nic, vorn::pool_ptr<void> *buffer, UINT64 *buf_size, CHAR8 *hostname,
		      CHAR8 *next_uri, UINT64 max_size)
{
	buffer->reset();
	*buf_size = 0;

	EFI_HTTP_SERVICE_BINDING_PROTOCOL *service = nullptr;
	EFI_STATUS status = vorn::open_protocol(nic, &service, image, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (EFI_ERROR(status))
		return status;

	EFI_HANDLE child = nullptr;
	status = service->CreateChild(service, &child);
	if (EFI_ERROR(status)) {
		report_error(u"Failed to create the ChildHandle\n");
		return status;
	}

	EFI_HTTP_PROTOCOL *http = nullptr;
	status = vorn::handle_protocol(child, &http);
	if (EFI_ERROR(status)) {
		report_error(u"Failed to get http\n");
	} else {
		EFI_HTTPv4_ACCESS_POINT ip4_point{};
		ip4_point.UseDefaultAddress = TRUE;
		EFI_HTTPv6_ACCESS_POINT ip6_point{};
		EFI_HTTP_CONFIG_DATA config{};
		config.HttpVersion = HttpVersion11;
		config.TimeOutMillisec = 0;
		config.LocalAddressIsIPv6 = httpboot_st.is_ip6;
		if (httpboot_st.is_ip6)
			config.AccessPoint.IPv6Node = &ip6_point;
		else
			config.AccessPoint.IPv4Node = &ip4_point;
		status = http->Configure(http, &config);
		if (EFI_ERROR(status)) {
			report_error(u"Failed to configure http: %r\n", status);
		} else {
			// The bound runs from the request to the last byte of the body.
			fetch_bound bound("HTTP body", true);
			status = bound.start();
			if (!EFI_ERROR(status))
				status = send_http_request(http, hostname, next_uri, &bound);
			if (EFI_ERROR(status)) {
				report_error(u"Failed to send HTTP request: %r\n", status);
			} else {
				status = receive_http_response(http, buffer, buf_size, &bound, max_size);
				if (EFI_ERROR(status))
					report_error(u"Failed to receive HTTP response: %r\n", status);
			}
		}
	}

	EFI_STATUS destroyed = service->DestroyChild(service, child);
	if (!EFI_ERROR(status) && EFI_ERROR(destroyed)) {
		status = destroyed;
		buffer->reset();
		*buf_size = 0;
	}
	return status;
}

} // namespace

bool parse_content_length(const CHAR8 *value, UINT64 *length)
{
	auto skip_ows = [](const CHAR8 *p) {
		while (*p == ' ' || *p == '\t')
			p++;
		return p;
	};
	bool first = true;
	UINT64 length_seen = 0;
	for (const CHAR8 *p = value;;) {
		p = skip_ows(p);
		if (*p < '0' || *p > '9')
			return false;
		UINT64 v = 0;
		for (; *p >= '0' && *p <= '9'; p++)
			if (!vorn::checked_mul<UINT64>(v, 10, &v) ||
			    !vorn::checked_add<UINT64>(v, static_cast<UINT64>(*p - '0'), &v))
				return false;
		if (!first && v != length_seen)
			return false;
		length_seen = v;
		first = false;
		p = skip_ows(p);
		if (*p == '\0')
			break;
		if (*p != ',')
			return false;
		p++;
	}
	*length = length_seen;
	return true;
}

EFI_STATUS http_next_uri(const CHAR8 *current, const CHAR8 *name, vorn::pool_ptr<CHAR8> *next)
{
	next->reset();
	const UINTN scheme = scheme_length(current);
	if (!scheme)
		return EFI_INVALID_PARAMETER;
	const UINTN len = str8_len(current);
	UINTN keep = 0;
	for (UINTN i = len; i > scheme; i--)
		if (current[i - 1] == '/') {
			keep = i;
			break;
		}
	*next = join(current, keep, name, str8_len(name));
	return *next ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS http_uri_host(const CHAR8 *uri_text, vorn::pool_ptr<CHAR8> *host)
{
	host->reset();
	const UINTN scheme = scheme_length(uri_text);
	if (!scheme)
		return EFI_INVALID_PARAMETER;
	UINTN end = scheme;
	while (uri_text[end] && uri_text[end] != '/')
		end++;
	*host = join(uri_text + scheme, end - scheme, nullptr, 0);
	return *host ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

UINTN convert_http_status_code(EFI_HTTP_STATUS_CODE status_code)
{
	static constexpr UINT16 numbers[] = {
		0,   100, 101, 200, 201, 202, 203, 204, 205, 206, 300, 301, 302, 303, 304,
		305, 307, 400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 410, 411, 412,
		413, 414, 415, 416, 417, 500, 501, 502, 503, 504, 505, 308, 429,
	};
	static_assert(sizeof(numbers) / sizeof(numbers[0]) == HTTP_STATUS_429_TOO_MANY_REQUESTS + 1);
	return status_code < sizeof(numbers) / sizeof(numbers[0]) ? numbers[status_code] : 0;
}

VOID EFIAPI httpnotify(EFI_EVENT event, VOID *context)
{
	(void)event;
	*static_cast<volatile BOOLEAN *>(context) = TRUE;
}

void print_ip4_addr(EFI_IPv4_ADDRESS addr)
{
	report_error(u"%u.%u.%u.%u\n", addr.Addr[0], addr.Addr[1], addr.Addr[2], addr.Addr[3]);
}

void print_ip6_addr(EFI_IPv6_ADDRESS addr)
{
	UINTN g[8];
	for (int i = 0; i < 8; i++)
		g[i] = static_cast<UINTN>((addr.Addr[2 * i] << 8) | addr.Addr[2 * i + 1]);
	report_error(u"%x:%x:%x:%x:%x:%x:%x:%x\n", g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7]);
}

BOOLEAN find_httpboot(EFI_HANDLE device)
{
	if (httpboot_st.uri) {
		FreePool(httpboot_st.uri);
		httpboot_st.uri = nullptr;
	}

	EFI_DEVICE_PATH *dp = device_path_of(device);
	if (!dp) {
		report_error(u"Failed to get device path\n");
		return FALSE;
	}
	UINTN size = 0;
	const UINT8 *n = unpack_device_path(dp, &size);
	if (!n) {
		report_error(u"Failed to unpack device path\n");
		return FALSE;
	}

	bool ip_seen = false;
	for (UINTN at = 0; at + NODE_HEADER <= size;) {
		const UINT8 type = n[at], subtype = n[at + 1];
		const UINTN length = vorn::load_le16(n + at + 2);
		if (type == END_TYPE && subtype == END_ENTIRE)
			return FALSE;
		if (type == MESSAGING && subtype == MSG_MAC) {
			copy_node(httpboot_st.mac_addr, sizeof(httpboot_st.mac_addr), n + at + NODE_HEADER,
				  length - NODE_HEADER);
		} else if (type == MESSAGING && subtype == MSG_IPV4) {
			copy_node(httpboot_st.ip4_node, sizeof(httpboot_st.ip4_node), n + at, length);
			httpboot_st.is_ip6 = FALSE;
			ip_seen = true;
		} else if (type == MESSAGING && subtype == MSG_IPV6) {
			copy_node(httpboot_st.ip6_node, sizeof(httpboot_st.ip6_node), n + at, length);
			httpboot_st.is_ip6 = TRUE;
			ip_seen = true;
		} else if (type == MESSAGING && subtype == MSG_URI && ip_seen) {
			// The URI must be the last node: the end of the whole path follows it
			// (unpack_device_path guarantees a node follows anything that is not it).
			const UINTN next = at + length;
			if (n[next] != END_TYPE || n[next + 1] != END_ENTIRE)
				return FALSE;
			const auto *text = reinterpret_cast<const CHAR8 *>(n + at + NODE_HEADER);
			UINTN text_len = 0;
			while (text_len < length - NODE_HEADER && text[text_len])
				text_len++;
			// Kept by the HTTP boot state until the next fetch takes it.
			httpboot_st.uri = join(text, text_len, nullptr, 0).release();
			if (!httpboot_st.uri) {
				report_error(u"Failed to allocate uri\n");
				return FALSE;
			}
			return TRUE;
		}
		at += length;
	}
	return FALSE;
}

EFI_STATUS send_http_request(EFI_HTTP_PROTOCOL *http, CHAR8 *hostname, CHAR8 *url, fetch_bound *bound)
{
	const UINTN len = str8_len(url);
	UINTN size = 0;
	if (!vorn::checked_add<UINTN>(len, 1, &size) || !vorn::checked_mul<UINTN>(size, sizeof(CHAR16), &size))
		return EFI_OUT_OF_RESOURCES;
	vorn::pool_ptr<CHAR16> url16(static_cast<CHAR16 *>(AllocatePool(size)));
	if (!url16)
		return EFI_OUT_OF_RESOURCES;
	for (UINTN i = 0; i <= len; i++)
		url16.get()[i] = static_cast<UINT8>(url[i]);

	volatile BOOLEAN done = FALSE;
	event_owner event;
	EFI_STATUS status =
		BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, httpnotify, const_cast<BOOLEAN *>(&done), event.out());
	if (EFI_ERROR(status)) {
		*event.out() = nullptr;
		report_error(u"Failed to Create Event for HTTP request: %r\n", status);
		return status;
	}
	event_owner deadline;
	status = BS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, deadline.out());
	if (EFI_ERROR(status)) {
		*deadline.out() = nullptr;
		report_error(u"Failed to Create Event for HTTP request: %r\n", status);
		return status;
	}

	EFI_HTTP_REQUEST_DATA request{HttpMethodGet, url16.get()};
	EFI_HTTP_HEADER headers[] = {
		{reinterpret_cast<CHAR8 *>(const_cast<char *>("Host")), hostname},
		{reinterpret_cast<CHAR8 *>(const_cast<char *>("Accept")),
		 reinterpret_cast<CHAR8 *>(const_cast<char *>("*/*"))},
		{reinterpret_cast<CHAR8 *>(const_cast<char *>("User-Agent")),
		 reinterpret_cast<CHAR8 *>(const_cast<char *>("UefiHttpBoot/1.0"))},
	};
	EFI_HTTP_MESSAGE message{};
	message.Data.Request = &request;
	message.HeaderCount = sizeof(headers) / sizeof(headers[0]);
	message.Headers = headers;
	EFI_HTTP_TOKEN token{event.get(), EFI_NOT_READY, &message};

	status = http->Request(http, &token);
	if (EFI_ERROR(status)) {
		report_error(u"HTTP request failed: %r\n", status);
	} else {
		status = arm(deadline.get());
		if (!EFI_ERROR(status)) {
			wait_for_token(http, &token, &done, deadline.get(), bound, 0);
			status = token.Status;
		}
		if (EFI_ERROR(status))
			report_error(u"HTTP request: %r\n", status);
	}

	EFI_STATUS closed = event.close();
	if (EFI_ERROR(closed))
		report_error(u"Failed to close Event for HTTP request: %r\n", closed);
	return status;
}

namespace {

// The one Content-Length of a response: every header of that name (in any case) must
// hold a valid value (parse_content_length), and all of them the same. False when
// there is none, one is malformed, or two differ.
bool content_length_of(const EFI_HTTP_HEADER *headers, UINTN count, UINT64 *size)
{
	bool found = false;
	for (UINTN i = 0; headers && i < count; i++) {
		const EFI_HTTP_HEADER &h = headers[i];
		if (!h.FieldName || !equal_ignoring_case(h.FieldName, "Content-Length"))
			continue;
		UINT64 v = 0;
		if (!h.FieldValue || !parse_content_length(h.FieldValue, &v) || (found && v != *size))
			return false;
		*size = v;
		found = true;
	}
	return found;
}

} // namespace

EFI_STATUS receive_http_response(EFI_HTTP_PROTOCOL *http, vorn::pool_ptr<void> *buffer, UINT64 *buf_size,
				 fetch_bound *bound, UINT64 max_size)
{
	buffer->reset();
	*buf_size = 0;

	volatile BOOLEAN done = FALSE;
	event_owner event;
	EFI_STATUS status =
		BS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, httpnotify, const_cast<BOOLEAN *>(&done), event.out());
	if (EFI_ERROR(status)) {
		*event.out() = nullptr;
		report_error(u"Failed to Create Event for HTTP response: %r\n", status);
		return status;
	}
	event_owner deadline;
	status = BS->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, deadline.out());
	if (EFI_ERROR(status)) {
		*deadline.out() = nullptr;
		report_error(u"Failed to Create Event for HTTP response: %r\n", status);
		return status;
	}
	vorn::pool_ptr<UINT8> rx(static_cast<UINT8 *>(AllocatePool(HTTP_RX_BLOCK)));
	if (!rx) {
		report_error(u"Failed to allocate new rx buffer\n");
		return EFI_OUT_OF_RESOURCES;
	}

	EFI_HTTP_RESPONSE_DATA response{};
	EFI_HTTP_MESSAGE message{};
	EFI_HTTP_TOKEN token{event.get(), EFI_NOT_READY, &message};
	vorn::pool_ptr<UINT8> body;
	UINT64 size = 0, received = 0;

	// One pass that every failure leaves by `break`, to the common release below.
	do {
		// The status and headers first, offering no room for the body: the firmware
		// completes such a Response as soon as the header is in. Offered room, it
		// waits for body bytes, and an answer with an empty body ("404" with
		// Content-Length 0 on a kept-alive connection, a redirect) has none to send.
		vorn::pool_ptr<EFI_HTTP_HEADER> headers;
		for (UINTN interim = 0;; interim++) {
			headers.reset();
			response.StatusCode = HTTP_STATUS_UNSUPPORTED_STATUS;
			message.Data.Response = &response;
			message.HeaderCount = 0;
			message.Headers = nullptr;
			message.BodyLength = 0;
			message.Body = nullptr;
			token.Status = EFI_NOT_READY;
			done = FALSE;
			status = http->Response(http, &token);
			if (EFI_ERROR(status)) {
				report_error(u"HTTP response failed: %r\n", status);
				break;
			}
			status = arm(deadline.get());
			if (EFI_ERROR(status))
				break;
			wait_for_token(http, &token, &done, deadline.get(), bound, 0);
			headers.reset(message.Headers);
			message.Headers = nullptr;
			// Firmware completes the token of an answer of 300 and above with
			// EFI_HTTP_ERROR and the status code filled in: that answer is the
			// status code's to tell.
			if (token.Status == EFI_HTTP_ERROR && response.StatusCode != HTTP_STATUS_UNSUPPORTED_STATUS &&
			    response.StatusCode != HTTP_STATUS_200_OK)
				token.Status = EFI_SUCCESS;
			if (EFI_ERROR(token.Status)) {
				status = token.Status;
				report_error(u"HTTP response: %r\n", status);
				break;
			}
			// A body handed over into no room would have been written somewhere: a
			// firmware fault, but never one we copy from.
			if (message.BodyLength != 0) {
				status = EFI_BAD_BUFFER_SIZE;
				break;
			}
			// An interim answer comes before the final one on the same connection.
			if (response.StatusCode != HTTP_STATUS_100_CONTINUE || interim == HTTP_INTERIM_MAX)
				break;
			dprint(u"HTTP interim answer 100 passed over\n");
		}
		if (EFI_ERROR(status))
			break;
		if (response.StatusCode != HTTP_STATUS_200_OK) {
			report_error(u"HTTP Status Code: %d\n", convert_http_status_code(response.StatusCode));
			status = EFI_TFTP_ERROR;
			break;
		}
		if (!content_length_of(headers.get(), message.HeaderCount, &size) || size == 0) {
			report_error(u"Failed to get Content-Length\n");
			status = EFI_PROTOCOL_ERROR;
			break;
		}
		headers.reset();
		// Nothing of a length we would refuse is asked of the pool or of the server.
		if (size > max_size || size > HTTP_BODY_MAX) {
			report_error(u"HTTP body of %lu bytes is more than the %lu allowed\n", size,
				     max_size < HTTP_BODY_MAX ? max_size : HTTP_BODY_MAX);
			status = EFI_BAD_BUFFER_SIZE;
			break;
		}
		body.reset(static_cast<UINT8 *>(AllocatePool(static_cast<UINTN>(size))));
		if (!body) {
			report_error(u"Failed to allocate new rx buffer\n");
			status = EFI_OUT_OF_RESOURCES;
			break;
		}
		dprint(u"HTTP body of %lu bytes\n", size);
		bound->body(size);
		status = arm(deadline.get());
		if (EFI_ERROR(status))
			break;
		while (received < size) {
			message.Data.Response = nullptr;
			message.HeaderCount = 0;
			message.Headers = nullptr;
			// Never more than the announced length still to come: a driver then
			// has no room to hand over bytes past it (OVMF's never completes a
			// Response that offers room beyond a short Content-Length).
			const UINT64 offer = size - received < HTTP_RX_BLOCK ? size - received : HTTP_RX_BLOCK;
			message.BodyLength = static_cast<UINTN>(offer);
			message.Body = rx.get();
			token.Status = EFI_NOT_READY;
			done = FALSE;
			if (errlog_st.verbose > 1)
				dprint(u"HTTP body: %lu of %lu bytes\n", received, size);
			status = http->Response(http, &token);
			if (EFI_ERROR(status)) {
				report_error(u"HTTP response failed: %r\n", status);
				break;
			}
			// The deadline is counted from the last byte that arrived: empty
			// completions do not extend it. The fetch's bound holds the whole
			// body: a byte now and then re-arms the deadline but does not keep up.
			wait_for_token(http, &token, &done, deadline.get(), bound, received);
			if (message.Headers) {
				FreePool(message.Headers);
				message.Headers = nullptr;
			}
			if (EFI_ERROR(token.Status)) {
				status = token.Status;
				report_error(u"HTTP response: %r\n", status);
				break;
			}
			if (message.BodyLength > offer) {
				status = EFI_BAD_BUFFER_SIZE;
				break;
			}
			if (message.BodyLength) {
				CopyMem(body.get() + received, rx.get(), message.BodyLength);
				received += message.BodyLength;
				status = arm(deadline.get());
				if (EFI_ERROR(status))
					break;
			} else if (BS->CheckEvent(deadline.get()) == EFI_SUCCESS || bound->over(received)) {
				// Tokens that complete without a byte, for ever, are a server
				// that stopped answering too.
				status = EFI_TIMEOUT;
				report_error(u"HTTP response: %r\n", status);
				break;
			} else {
				BS->Stall(HTTP_POLL_INTERVAL_US);
			}
		}
	} while (false);

	EFI_STATUS closed = event.close();
	if (EFI_ERROR(closed))
		report_error(u"Failed to close Event for HTTP response: %r\n", closed);
	if (EFI_ERROR(status))
		return status;
	buffer->reset(body.release());
	*buf_size = size;
	return EFI_SUCCESS;
}

EFI_STATUS httpboot_fetch_buffer(EFI_HANDLE image, vorn::pool_ptr<void> *buffer, UINT64 *buf_size, CHAR8 *name,
				 UINT64 max_size)
{
	if (!httpboot_st.uri)
		return EFI_NOT_READY;
	// Every fetch needs a fresh find_httpboot: the URI is ours only for this one.
	vorn::pool_ptr<CHAR8> current(httpboot_st.uri);
	httpboot_st.uri = nullptr;

	vorn::pool_ptr<CHAR8> translated(static_cast<CHAR8 *>(AllocatePool(str8_len(name) + 1)));
	if (!translated) {
		report_error(u"Next URI: %a, %r\n", current.get(), EFI_OUT_OF_RESOURCES);
		return EFI_OUT_OF_RESOURCES;
	}
	translate_slashes(reinterpret_cast<char *>(translated.get()), reinterpret_cast<const char *>(name));

	vorn::pool_ptr<CHAR8> next_uri;
	EFI_STATUS status = http_next_uri(current.get(), translated.get(), &next_uri);
	if (EFI_ERROR(status)) {
		report_error(u"Next URI: %a, %r\n", current.get(), status);
		return status;
	}
	vorn::pool_ptr<CHAR8> hostname;
	status = http_uri_host(next_uri.get(), &hostname);
	if (EFI_ERROR(status)) {
		report_error(u"hostname: %a, %r\n", next_uri.get(), status);
		return status;
	}

	EFI_HANDLE nic = nullptr;
	status = get_nic_handle(&nic);
	if (EFI_ERROR(status))
		return status;

	status = httpboot_st.is_ip6 ? set_ip6(nic) : set_ip4(nic);
	if (EFI_ERROR(status)) {
		report_error(u"Failed to set IP for HTTPBoot: %r\n", status);
		return status;
	}

	status = http_fetch(image, nic, buffer, buf_size, hostname.get(), next_uri.get(), max_size);
	if (EFI_ERROR(status))
		report_error(u"Failed to fetch image: %r\n", status);
	return status;
}
