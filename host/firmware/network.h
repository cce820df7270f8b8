// SPDX-License-Identifier: BSD-2-Clause
// The stand-in's network: devices with device paths made of raw nodes, a PXE Base Code
// protocol (mode record with the three cached packets, Mtftp over an in-memory file
// table), an HTTP service binding whose HTTP children play a scripted response in
// chunks, and IP4 Config2 / IP6 Config protocols that record SetData. Everything is
// removed by fw::reset().
#pragma once

#include "net/efi_http.h"
#include "host/firmware/firmware.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fw::net {

// ---- Device paths of raw nodes ---------------------------------------------------------
// A device path under construction: nodes are appended as (type, subtype, body).
struct PathBuilder {
	std::vector<uint8_t> bytes;
	PathBuilder &node(UINT8 type, UINT8 subtype, const std::vector<uint8_t> &body);
	PathBuilder &pci(UINT8 device, UINT8 function);
	PathBuilder &mac(const std::vector<uint8_t> &address); // 32-byte field, IfType 1
	// A 27-byte IPv4 node: local, remote, ports 0, protocol 6, static, gateway, mask.
	PathBuilder &ipv4(const std::array<uint8_t, 4> &local, const std::array<uint8_t, 4> &gateway,
			  const std::array<uint8_t, 4> &mask);
	// A 60-byte IPv6 node: local, remote 0, ports 0, protocol 6, origin 0, prefix, gateway.
	PathBuilder &ipv6(const std::array<uint8_t, 16> &local, uint8_t prefix, const std::array<uint8_t, 16> &gateway);
	PathBuilder &uri(const std::string &text, bool terminate = false);
	PathBuilder &end_instance();
	PathBuilder &end();
};
// A new handle carrying this device path (which must end in an end node).
EFI_HANDLE add_device(const std::vector<uint8_t> &path);

// ---- PXE Base Code -----------------------------------------------------------------------
// A DHCPv4 packet: next-server address and BOOTP boot file (copied as given, up to
// 128 bytes, not necessarily terminated).
EFI_PXE_BASE_CODE_PACKET dhcpv4_packet(const std::array<uint8_t, 4> &next_server, const std::string &boot_file);
// A DHCPv6 packet whose option area holds `options` (at most 1024 bytes).
EFI_PXE_BASE_CODE_PACKET dhcpv6_packet(const std::vector<uint8_t> &options);
// One DHCPv6 option: code, length, data (both in network order).
std::vector<uint8_t> dhcpv6_option(uint16_t code, const std::vector<uint8_t> &data);

// Installs the PXE Base Code protocol on `device`; the mode record starts Started and
// DhcpAckReceived, IPv4, all packets empty. Returns the mode record to fill.
EFI_PXE_BASE_CODE_MODE *install_pxe(EFI_HANDLE device);
// Installs the protocol with no mode record (Mode null).
void install_pxe_without_mode(EFI_HANDLE device);

// Files Mtftp serves, by the exact name asked for: EFI_PXE_BASE_CODE_TFTP_READ_FILE
// reads one, EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE answers its size in *BufferSize.
// The read is played as firmware does it: the server sends every block of the file,
// one each set_tftp_block_time of the virtual clock (100 us: 5 MB/s), the blocks that
// fit the buffer are kept, and a file longer than the buffer is received to its end
// before EFI_BUFFER_TOO_SMALL. When SetParameters switched callbacks on (which takes
// the EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL installed on the PXE device), every data
// packet goes to the callback first; an answer other than CONTINUE ends the read with
// EFI_ABORTED.
void add_tftp_file(const std::string &name, const std::vector<uint8_t> &data);
// A file of `size` bytes: `data`, then zeros (held as a count, not in memory).
void add_sparse_tftp_file(const std::string &name, const std::vector<uint8_t> &data, uint64_t size);
void set_tftp_block_time(uint64_t us);
// Data bytes the server sent in all reads so far, and the callbacks made.
uint64_t tftp_bytes_sent();
size_t tftp_callbacks();
// Makes SetParameters answer `status` (a firmware without callbacks; EFI_SUCCESS
// restores it).
void fail_set_parameters(EFI_STATUS status);
// What an EFI_BUFFER_TOO_SMALL answer leaves in *BufferSize.
enum class TooSmall { file_size, unchanged, zero };
void set_too_small_answer(TooSmall how);
// Makes every Mtftp answer `status` (EFI_SUCCESS restores it).
void fail_mtftp(EFI_STATUS status);
// A faulty firmware: a successful read reports this size instead of the file's.
void claim_size_on_success(std::optional<uint64_t> size);
// The size EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE answers instead of the file's (a server
// that lies, or one serving a file too large to hold here).
void announce_file_size(std::optional<uint64_t> size);
// Makes the size query of an existing file answer `status` (a server without the size
// option; EFI_SUCCESS restores it).
void fail_file_size(EFI_STATUS status);
struct MtftpCall {
	EFI_PXE_BASE_CODE_TFTP_OPCODE operation;
	bool had_buffer;
	bool overwrite;
	uint64_t buffer_size; // as handed in
	std::optional<UINTN> block_size;
	std::array<uint8_t, 16> server;
	std::string filename;
	bool had_info;
	bool dont_use_buffer;
	EFI_STATUS status;
};
const std::vector<MtftpCall> &mtftp_calls();

// ---- HTTP --------------------------------------------------------------------------------
// One piece of a scripted response, handed to one Response token.
struct Chunk {
	std::vector<uint8_t> data;
	EFI_STATUS call_status = EFI_SUCCESS;  // what Response() itself answers
	EFI_STATUS token_status = EFI_SUCCESS; // the token's status on completion
	unsigned polls = 0;                    // Poll calls before the token completes
	bool hang = false;                     // the token never completes
	std::optional<UINTN> claim_length;     // a faulty driver: BodyLength reported
};
struct Script {
	EFI_STATUS create_child_status = EFI_SUCCESS;
	EFI_STATUS destroy_child_status = EFI_SUCCESS;
	bool child_without_http = false; // CreateChild makes a handle without HTTP
	EFI_STATUS configure_status = EFI_SUCCESS;
	EFI_STATUS request_call_status = EFI_SUCCESS;
	EFI_STATUS request_token_status = EFI_SUCCESS;
	unsigned request_polls = 0;
	bool request_hang = false;
	EFI_HTTP_STATUS_CODE status_code = HTTP_STATUS_200_OK;
	std::vector<std::pair<std::string, std::string>> headers;
	// Chunk 0 answers the first Response (with status and headers); once all are
	// handed out, further Response tokens complete with `after_end`.
	std::vector<Chunk> body;
	EFI_STATUS after_end = EFI_DEVICE_ERROR;
	// The connection stays open once everything was sent: tokens after the end never
	// complete (instead of completing with `after_end`), and neither does a first
	// Response that offers room for the body of a message whose body is empty.
	bool after_end_hangs = false;
	// Interim answers ("100 Continue") before the final one: the first Responses that
	// ask for a status get these, each without headers or body.
	std::vector<EFI_HTTP_STATUS_CODE> interim;
	unsigned interim_polls = 0; // Poll calls before each interim answer completes
};
// A response of `body` with a Content-Length header, in chunks of at most `piece`.
Script ok_response(const std::vector<uint8_t> &body, size_t piece = 4096);

// A network interface: a handle with device path PciRoot(0)/Pci(device,0)/MAC(mac),
// the HTTP service binding, IP4 Config2 and IP6 Config.
struct NicOptions {
	bool ip4_config = true;
	bool ip6_config = true;
	bool http = true;
};
EFI_HANDLE add_nic(const std::vector<uint8_t> &mac, UINT8 pci_device = 3, const NicOptions &options = {});
void set_http_script(const Script &script);

struct HttpRequest {
	EFI_HTTP_METHOD method;
	std::u16string url;
	std::vector<std::pair<std::string, std::string>> headers;
	bool had_body;
};
const std::vector<HttpRequest> &http_requests();
struct HttpConfig {
	EFI_HTTP_VERSION version;
	UINT32 timeout;
	bool ipv6;
	bool use_default_address; // IPv4 access point
	bool access_point_zero;   // the rest of the access point is all zero
};
const std::vector<HttpConfig> &http_configs();
size_t http_children_alive();
size_t http_children_created();
size_t http_outstanding_tokens(); // Request/Response tokens not completed or cancelled
size_t http_cancels();
size_t http_response_calls();
// The BodyLength each Response call offered, in order.
const std::vector<UINTN> &http_response_offers();

struct SetDataCall {
	bool ipv6;
	UINT32 type;
	std::vector<uint8_t> data;
};
const std::vector<SetDataCall> &set_data_calls();
// Makes SetData of that type fail with `status` (EFI_SUCCESS clears it).
void fail_set_data(bool ipv6, UINT32 type, EFI_STATUS status);

} // namespace fw::net
