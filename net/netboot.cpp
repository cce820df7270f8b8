// SPDX-License-Identifier: BSD-2-Clause
// PXE/TFTP fetch of the second stage: the packet the firmware's DHCP left us names the
// server and the boot file; the second stage is read from the boot file's directory.
// Every field of the cached packets is read within the packet's 1472 bytes.

#include "net/netboot.h"

#include "lib/errlog.h"
#include "lib/path8.h"
#include "net/fetch_bound.h"
#include "base/pool.h"
#include "base/protocol.h"
#include "base/safe_math.h"

#include <cstddef>
#include <type_traits>

namespace {

// BOOTP fields of a DHCPv4 packet.
constexpr UINTN BOOTP_SIADDR = 20;
constexpr UINTN BOOTP_FILE = 108;
constexpr UINTN BOOTP_FILE_SIZE = 128;
constexpr UINTN BOOT_FILE_MAX = 127;
static_assert(offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpSiAddr) == BOOTP_SIADDR);
static_assert(offsetof(EFI_PXE_BASE_CODE_DHCPV4_PACKET, BootpBootFile) == BOOTP_FILE);
static_assert(sizeof(EFI_PXE_BASE_CODE_PACKET) == 1472);

// A DHCPv6 packet: message type, transaction id, then the option area.
constexpr UINTN DHCPV6_OPTIONS = 4;
constexpr UINTN DHCPV6_OPTIONS_SIZE = 1024;
static_assert(offsetof(EFI_PXE_BASE_CODE_DHCPV6_PACKET, DhcpOptions) == DHCPV6_OPTIONS);
constexpr UINT16 DHCPV6_OPT_BOOTFILE_URL = 59;
// An option header (code, length) plus the two bytes of a minimal option.
constexpr UINTN DHCPV6_OPTION_MIN_ROOM = 6;

constexpr char TFTP_SCHEME[] = "tftp://";
constexpr UINTN TFTP_SCHEME_LEN = sizeof(TFTP_SCHEME) - 1;
constexpr UINTN IPV6_TEXT_MAX = 39; // eight groups of four digits and seven colons

// Block size of the TFTP read. The server decides the rest.
constexpr UINTN TFTP_BLOCK_SIZE = 512;
// A TFTP packet: a 16-bit opcode (3 for data), the block number, then the data.
constexpr UINT16 TFTP_OPCODE_DATA = 3;
constexpr UINT32 TFTP_DATA_HEADER = 4;

UINT16 be16(const UINT8 *p) { return static_cast<UINT16>((p[0] << 8) | p[1]); }

bool starts_with(const CHAR8 *s, UINTN len, const char *prefix, UINTN prefix_len)
{
	if (len < prefix_len)
		return false;
	for (UINTN i = 0; i < prefix_len; i++)
		if (s[i] != static_cast<CHAR8>(prefix[i]))
			return false;
	return true;
}

UINT8 hex_digit(CHAR8 c)
{
	if (c >= '0' && c <= '9')
		return static_cast<UINT8>(c - '0');
	if (c >= 'a' && c <= 'f')
		return static_cast<UINT8>(c - 'a' + 10);
	if (c >= 'A' && c <= 'F')
		return static_cast<UINT8>(c - 'A' + 10);
	return 0;
}

// str2ns over `len` characters.
UINT16 group_value(const CHAR8 *text, UINTN len)
{
	UINT16 v = 0;
	for (UINTN i = 0; i < len; i++)
		v = static_cast<UINT16>((v << 4) | hex_digit(text[i]));
	return static_cast<UINT16>((v >> 8) | (v << 8));
}

// Stores a group (already in network order) as group `index` of the address.
void put_group(EFI_IP_ADDRESS *addr, UINTN index, UINT16 network_order)
{
	CopyMem(&addr->v6.Addr[2 * index], &network_order, 2);
}

// Splits text[from, to) at its colons into at most 8 groups; returns how many.
UINTN split_groups(const CHAR8 *text, UINTN from, UINTN to, UINTN starts[8], UINTN ends[8])
{
	UINTN n = 0, group = from;
	for (UINTN i = from; i <= to && n < 8; i++)
		if (i == to || text[i] == ':') {
			starts[n] = group;
			ends[n] = i;
			n++;
			group = i + 1;
		}
	return n;
}

// Reads the address text (at most 39 characters between the brackets) into `addr`.
// Without "::" the groups fill from the first on; with it, the groups before it fill
// from the first and those after it from the last backwards.
void parse_ipv6_text(const CHAR8 *text, UINTN len, EFI_IP_ADDRESS *addr)
{
	UINTN colons = 0;
	for (UINTN i = 0; i < len; i++)
		if (text[i] == ':')
			colons++;
	if (colons > 7)
		return;

	UINTN gap = len; // where "::" starts; len when there is none
	for (UINTN i = 0; i + 1 < len; i++)
		if (text[i] == ':' && text[i + 1] == ':') {
			gap = i;
			break;
		}

	UINTN starts[8], ends[8];
	UINTN head = 0;
	if (gap == len || gap > 0)
		head = split_groups(text, 0, gap, starts, ends);
	for (UINTN i = 0; i < head; i++)
		put_group(addr, i, group_value(text + starts[i], ends[i] - starts[i]));
	if (gap == len || gap + 2 == len)
		return;

	const UINTN tail = split_groups(text, gap + 2, len, starts, ends);
	for (UINTN k = 0; k < tail && 8 - k > head; k++) {
		const UINTN g = tail - 1 - k;
		put_group(addr, 7 - k, group_value(text + starts[g], ends[g] - starts[g]));
	}
}

bool all_zero(const UINT8 *p, UINTN n)
{
	for (UINTN i = 0; i < n; i++)
		if (p[i])
			return false;
	return true;
}

// What the PXE Base Code callback watches during one TFTP read. The firmware calls
// the callback for every packet of the read and aborts the read when it answers
// ABORT. The record is static, not on the stack: a firmware that kept calling the
// callback after the read (its switch could not be turned off) finds it inactive.
struct tftp_watch {
	EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL proto; // first: the firmware hands back &proto
	bool active;
	UINT64 room;     // the buffer: a file longer than this is not the one announced
	UINT64 received; // data bytes seen so far
	fetch_bound *bound;
	EFI_STATUS why; // what ended the read, EFI_SUCCESS while it goes on
};
static_assert(std::is_standard_layout_v<tftp_watch> && offsetof(tftp_watch, proto) == 0);

EFI_PXE_BASE_CODE_CALLBACK_STATUS EFIAPI tftp_callback(EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL *self,
						       EFI_PXE_BASE_CODE_FUNCTION function, BOOLEAN received,
						       UINT32 length, EFI_PXE_BASE_CODE_PACKET *packet);

tftp_watch watch = {{EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL_REVISION, tftp_callback}, false, 0, 0, nullptr, EFI_SUCCESS};

EFI_PXE_BASE_CODE_CALLBACK_STATUS EFIAPI tftp_callback(EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL *self,
						       EFI_PXE_BASE_CODE_FUNCTION function, BOOLEAN received,
						       UINT32 length, EFI_PXE_BASE_CODE_PACKET *packet)
{
	tftp_watch *w = reinterpret_cast<tftp_watch *>(self);
	if (w != &watch || !w->active)
		return EFI_PXE_BASE_CODE_CALLBACK_STATUS_CONTINUE;
	if (EFI_ERROR(w->why))
		return EFI_PXE_BASE_CODE_CALLBACK_STATUS_ABORT;
	// Every packet received while the read is watched is the read's: the function
	// named is not (OVMF names the DHCP, its last function before the read).
	(void)function;
	if (received && packet && length >= TFTP_DATA_HEADER && be16(packet->Raw) == TFTP_OPCODE_DATA) {
		// A sum that could overflow has long passed the room.
		if (!vorn::checked_add<UINT64>(w->received, length - TFTP_DATA_HEADER, &w->received))
			w->received = UINT64_MAX;
		if (w->received > w->room) {
			console_print(W(u"TFTP read passed the announced %lu bytes\n"), w->room);
			w->why = EFI_BAD_BUFFER_SIZE;
			return EFI_PXE_BASE_CODE_CALLBACK_STATUS_ABORT;
		}
	}
	if (w->bound->over(w->received)) {
		w->why = EFI_TIMEOUT;
		return EFI_PXE_BASE_CODE_CALLBACK_STATUS_ABORT;
	}
	return EFI_PXE_BASE_CODE_CALLBACK_STATUS_CONTINUE;
}

// Sets the callback on the PXE device for one read of up to `room` bytes. False when
// the firmware takes none (another one is installed, or callbacks are not offered):
// the read then goes on without it, bounded by the size asked first alone.
bool watch_read(UINT64 room, fetch_bound *bound)
{
	watch.room = room;
	watch.received = 0;
	watch.bound = bound;
	watch.why = EFI_SUCCESS;
	EFI_GUID guid = EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL_GUID;
	EFI_HANDLE handle = netboot_st.pxe_handle;
	EFI_STATUS status = BS->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &watch.proto);
	if (EFI_ERROR(status)) {
		dprint(u"TFTP read without a callback: %r\n", status);
		return false;
	}
	BOOLEAN on = TRUE;
	status = netboot_st.pxe->SetParameters(netboot_st.pxe, nullptr, nullptr, nullptr, nullptr, &on);
	if (EFI_ERROR(status)) {
		dprint(u"TFTP read without a callback: %r\n", status);
		BS->UninstallProtocolInterface(handle, &guid, &watch.proto);
		return false;
	}
	watch.active = true;
	return true;
}

// Turns the callback off again and takes it off the device.
void unwatch_read()
{
	watch.active = false;
	BOOLEAN off = FALSE;
	EFI_GUID guid = EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL_GUID;
	netboot_st.pxe->SetParameters(netboot_st.pxe, nullptr, nullptr, nullptr, nullptr, &off);
	BS->UninstallProtocolInterface(netboot_st.pxe_handle, &guid, &watch.proto);
}

} // namespace

UINT16 str2ns(const CHAR8 *text) { return group_value(text, str8_len(text)); }

BOOLEAN findNetboot(EFI_HANDLE device)
{
	EFI_PXE_BASE_CODE_PROTOCOL *found = nullptr;
	EFI_STATUS status = vorn::handle_protocol(device, &found);
	netboot_st.pxe = nullptr;
	netboot_st.pxe_handle = nullptr;
	if (EFI_ERROR(status) || !found || !found->Mode || !found->Mode->Started || !found->Mode->DhcpAckReceived)
		return FALSE;
	netboot_st.pxe = found;
	netboot_st.pxe_handle = device;
	return TRUE;
}

EFI_STATUS netboot_ipv4_path(const UINT8 *bootfile, const CHAR8 *name, vorn::pool_ptr<CHAR8> *path)
{
	path->reset();
	UINTN file_len = 0;
	while (file_len < BOOT_FILE_MAX && bootfile[file_len])
		file_len++;

	UINTN dir_len = 0;
	for (UINTN i = file_len; i > 0; i--)
		if (bootfile[i - 1] == '/' || bootfile[i - 1] == '\\') {
			dir_len = i;
			break;
		}

	const auto *dir = reinterpret_cast<const CHAR8 *>(bootfile);
	const UINTN name_len = str8_len(name);
	const bool name_slash = name_len && name[0] == '/';
	if (dir_len && dir[dir_len - 1] == '/' && name_slash)
		*path = join(dir, dir_len - 1, name, name_len);
	else if (dir_len && dir[dir_len - 1] == '\\' && name_slash)
		*path = join(dir, dir_len, name + 1, name_len - 1); // the name's slash becomes the backslash
	else if (!dir_len && name_slash)
		*path = join(dir, 0, name + 1, name_len - 1);
	else
		*path = join(dir, dir_len, name, name_len);
	return *path ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

const UINT8 *dhcpv6_find_option(const UINT8 *options, UINTN size, UINT16 code, UINT16 *length)
{
	UINTN at = 0;
	while (vorn::range_in(size, at, 4)) {
		const UINT16 this_code = be16(options + at);
		const UINT16 this_len = be16(options + at + 2);
		if (this_code == 0)
			return nullptr;
		if (this_code == code) {
			if (!vorn::range_in(size, at + 4, this_len))
				return nullptr;
			*length = this_len;
			return options + at + 4;
		}
		const UINTN next = at + 4 + this_len; // at most size + 65539: no overflow
		if (next > size || size - next < DHCPV6_OPTION_MIN_ROOM)
			return nullptr;
		at = next;
	}
	return nullptr;
}

EFI_STATUS netboot_ipv6_info(const UINT8 *url_data, UINTN url_size, const CHAR8 *name, EFI_IP_ADDRESS *server,
			     vorn::pool_ptr<CHAR8> *path)
{
	path->reset();
	// The option's data as a string: it need not carry a terminating zero.
	vorn::pool_ptr<CHAR8> url(join(reinterpret_cast<const CHAR8 *>(url_data), url_size, nullptr, 0));
	if (!url)
		return EFI_NOT_FOUND;
	const CHAR8 *u = url.get();
	const UINTN len = str8_len(u);

	if (!starts_with(u, len, TFTP_SCHEME, TFTP_SCHEME_LEN)) {
		console_print(W(u"URLS MUST START WITH tftp://\n"));
		return EFI_NOT_FOUND;
	}
	if (len == TFTP_SCHEME_LEN || u[TFTP_SCHEME_LEN] != '[') {
		console_print(W(u"TFTP SERVER MUST BE ENCLOSED IN [..]\n"));
		return EFI_NOT_FOUND;
	}
	const UINTN addr_start = TFTP_SCHEME_LEN + 1;
	UINTN addr_len = 0;
	for (;;) {
		if (addr_start + addr_len >= len) {
			console_print(W(u"TFTP SERVER MUST BE ENCLOSED IN [..]\n"));
			return EFI_NOT_FOUND;
		}
		if (u[addr_start + addr_len] == ']')
			break;
		if (++addr_len > IPV6_TEXT_MAX) {
			console_print(W(u"TFTP URL includes malformed IPv6 address\n"));
			return EFI_NOT_FOUND;
		}
	}

	SetMem(server, sizeof(*server), 0);
	parse_ipv6_text(u + addr_start, addr_len, server);
	if (all_zero(server->v6.Addr, sizeof(server->v6.Addr)))
		return EFI_NOT_FOUND;

	const CHAR8 *rest = u + addr_start + addr_len + 1;
	const UINTN rest_len = len - (addr_start + addr_len + 1);
	UINTN keep = 0;
	for (UINTN i = rest_len; i > 0; i--)
		if (rest[i - 1] == '/') {
			keep = i - 1;
			break;
		}
	*path = join(rest, keep, name, str8_len(name));
	return *path ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS parseNetbootinfo(EFI_HANDLE image_handle, CHAR8 *netbootname)
{
	(void)image_handle;
	if (!netboot_st.pxe || !netboot_st.pxe->Mode)
		return EFI_NOT_READY;
	SetMem(&netboot_st.tftp_addr, sizeof(netboot_st.tftp_addr), 0);

	vorn::pool_ptr<CHAR8> name(static_cast<CHAR8 *>(AllocatePool(str8_len(netbootname) + 1)));
	if (!name)
		return EFI_OUT_OF_RESOURCES;
	translate_slashes(reinterpret_cast<char *>(name.get()), reinterpret_cast<const char *>(netbootname));

	const EFI_PXE_BASE_CODE_MODE *mode = netboot_st.pxe->Mode;
	vorn::pool_ptr<CHAR8> path;
	EFI_STATUS status;
	if (mode->UsingIpv6) {
		UINT16 url_len = 0;
		const UINT8 *url = dhcpv6_find_option(mode->DhcpAck.Dhcpv6.DhcpOptions, DHCPV6_OPTIONS_SIZE,
						      DHCPV6_OPT_BOOTFILE_URL, &url_len);
		if (!url)
			return EFI_NOT_FOUND;
		status = netboot_ipv6_info(url, url_len, name.get(), &netboot_st.tftp_addr, &path);
	} else {
		const EFI_PXE_BASE_CODE_PACKET *packet = &mode->DhcpAck;
		if (mode->ProxyOfferReceived && packet->Raw[BOOTP_FILE] == 0)
			packet = &mode->ProxyOffer;
		if (mode->PxeReplyReceived && packet->Raw[BOOTP_FILE] == 0 && mode->PxeReply.Raw[BOOTP_FILE] != 0)
			packet = &mode->PxeReply;
		static_assert(BOOTP_FILE + BOOTP_FILE_SIZE <= sizeof(packet->Raw));
		status = netboot_ipv4_path(packet->Raw + BOOTP_FILE, name.get(), &path);
		if (!EFI_ERROR(status))
			CopyMem(&netboot_st.tftp_addr, const_cast<UINT8 *>(packet->Raw + BOOTP_SIADDR), 4);
	}
	if (EFI_ERROR(status))
		return status;
	// A later fetch (KeyWarden, the default second stage) replaces the path.
	if (netboot_st.full_path)
		FreePool(netboot_st.full_path);
	// Kept by the PXE boot state for the fetches that follow.
	netboot_st.full_path = path.release();
	return EFI_SUCCESS;
}

EFI_STATUS FetchNetbootimage(EFI_HANDLE image_handle, vorn::pool_ptr<void> *buffer, UINT64 *bufsiz, UINT64 max_size)
{
	(void)image_handle;
	if (!netboot_st.pxe || !netboot_st.full_path)
		return EFI_NOT_READY;
	console_print(W(u"Fetching Netboot Image %a\n"), netboot_st.full_path);

	// The size first: the firmware's read reports a buffer too small only after it
	// received the whole file, so a file that can never be started (read_image
	// refuses 2 GiB and more) is refused before any byte of it is read, and the one
	// buffer made is exactly the size the server announced.
	UINT64 size = 0;
	UINTN block_size = TFTP_BLOCK_SIZE;
	EFI_STATUS status = netboot_st.pxe->Mtftp(netboot_st.pxe, EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE, nullptr, FALSE,
						  &size, &block_size, &netboot_st.tftp_addr,
						  reinterpret_cast<UINT8 *>(netboot_st.full_path), nullptr, FALSE);
	if (EFI_ERROR(status)) {
		buffer->reset();
		return status;
	}
	if (size == 0 || size > TFTP_FILE_MAX) {
		buffer->reset();
		return EFI_BAD_BUFFER_SIZE;
	}
	if (size > max_size) {
		console_print(W(u"TFTP file of %lu bytes is more than the %lu allowed\n"), size, max_size);
		buffer->reset();
		return EFI_BAD_BUFFER_SIZE;
	}
	// A buffer the caller holds is used when the file fits it.
	if (!*buffer || *bufsiz < size) {
		buffer->reset();
		buffer->reset(AllocatePool(static_cast<UINTN>(size)));
		if (!*buffer)
			return EFI_OUT_OF_RESOURCES;
		*bufsiz = size;
	}

	const UINT64 held = *bufsiz;
	// The firmware's read goes on to the end of the file whatever the buffer holds,
	// and only then reports a buffer too small: a file that is not the size answered
	// (a size option of 32 bits answers 4 GiB + 4 KiB as 4 KiB) would keep it busy
	// for as long as the whole file takes. The callback ends it at the first byte
	// past the buffer, and holds it to the fetch's bound.
	fetch_bound bound("TFTP read", false);
	status = bound.start();
	if (EFI_ERROR(status)) {
		buffer->reset();
		return status;
	}
	bound.body(size);
	const bool watched = watch_read(held, &bound);
	block_size = TFTP_BLOCK_SIZE;
	status = netboot_st.pxe->Mtftp(netboot_st.pxe, EFI_PXE_BASE_CODE_TFTP_READ_FILE, buffer->get(), FALSE, bufsiz,
				       &block_size, &netboot_st.tftp_addr,
				       reinterpret_cast<UINT8 *>(netboot_st.full_path), nullptr, FALSE);
	if (watched) {
		unwatch_read();
		// What the callback ended the read for, whatever the firmware answers then.
		if (EFI_ERROR(watch.why))
			status = watch.why;
	}
	// A file larger than the server announced (a server that lied, or a file that
	// grew) is not chased with larger buffers: the fetch fails.
	if (status == EFI_BUFFER_TOO_SMALL)
		status = EFI_BAD_BUFFER_SIZE;
	// A firmware that claims more than the buffer holds would hand on bytes beyond it.
	if (!EFI_ERROR(status) && *bufsiz > held)
		status = EFI_BAD_BUFFER_SIZE;
	if (EFI_ERROR(status)) {
		buffer->reset();
		return status;
	}
	return EFI_SUCCESS;
}
