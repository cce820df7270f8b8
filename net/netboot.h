// SPDX-License-Identifier: BSD-2-Clause
// Fetching the second stage by PXE/TFTP when the boot loader itself came from the
// network: detection on our own device, the server and file name from the DHCP
// answer, and the TFTP read.
#pragma once

#include "base/efi.h"
#include "base/pool.h"

// The PXE boot state (a part of the one state record, vorn/state.h): the PXE Base Code
// protocol of our own device (null when not PXE-booted) and that device, the TFTP
// server and the second stage's path on it. All live as long as we do.
struct netboot_state {
	EFI_PXE_BASE_CODE_PROTOCOL *pxe = nullptr;
	EFI_HANDLE pxe_handle = nullptr;
	EFI_IP_ADDRESS tftp_addr = {};
	CHAR8 *full_path = nullptr;
};
extern netboot_state &netboot_st;

// Whether `device` (our own loaded image's device) was booted by PXE.
BOOLEAN findNetboot(EFI_HANDLE device);

// Finds the TFTP server and the full path of `netbootname` (the second stage's path
// in 8-bit characters, as start_image received it). The image handle is not used.
EFI_STATUS parseNetbootinfo(EFI_HANDLE image_handle, CHAR8 *netbootname);

// The largest file any fetch reads: read_image refuses 2 GiB and more.
inline constexpr UINT64 TFTP_FILE_MAX = 0x7fffffff;

// Reads the file parseNetbootinfo found: its size is asked of the server first, and a
// file of 0 bytes, of 2 GiB and more, or above `max_size` is refused
// (EFI_BAD_BUFFER_SIZE) before any read. A buffer the caller holds is used at *bufsiz
// when the file fits it; otherwise one of exactly the announced size is made. The read
// itself is watched through the PXE Base Code callback: it is aborted as soon as more
// than the buffer has arrived (EFI_BAD_BUFFER_SIZE: the size answered was not the
// file's, as a server that answers it in 32 bits does for a file of 4 GiB and more),
// or when it passes its fetch_bound (EFI_TIMEOUT). On success *buffer owns the *bufsiz
// bytes read; on failure it is released and empty.
EFI_STATUS FetchNetbootimage(EFI_HANDLE image_handle, vorn::pool_ptr<void> *buffer, UINT64 *bufsiz,
			     UINT64 max_size = TFTP_FILE_MAX);

// The text read as hexadecimal (any other character counts as the digit 0, only the
// last four digits count), in network byte order.
UINT16 str2ns(const CHAR8 *text);

// ---- The parsers, on plain byte buffers (the DHCP packets are firmware data) ---------

// The full path of `name` (already translated to "/" separators) beside the boot file
// `bootfile` of a DHCPv4 packet (128 bytes, read up to its first zero and at most 127).
// *path owns the new pool string; EFI_OUT_OF_RESOURCES (and *path empty) when it
// cannot be made.
EFI_STATUS netboot_ipv4_path(const UINT8 *bootfile, const CHAR8 *name, vorn::pool_ptr<CHAR8> *path);

// The data of the first option `code` in a DHCPv6 option area of `size` bytes, walked
// as the firmware lays the options out; null when there is none or its data would
// pass the end. *length is the data's length.
const UINT8 *dhcpv6_find_option(const UINT8 *options, UINTN size, UINT16 code, UINT16 *length);

// The server address and full path of `name` from the boot file URL (option 59) of
// a DHCPv6 answer: `url` holds `url_size` bytes, not necessarily zero-terminated.
// *path owns the new pool string of the path. Prints the URL checks' messages;
// EFI_NOT_FOUND (and *path empty) on any failure.
EFI_STATUS netboot_ipv6_info(const UINT8 *url, UINTN url_size, const CHAR8 *name, EFI_IP_ADDRESS *server,
			     vorn::pool_ptr<CHAR8> *path);
