// SPDX-License-Identifier: BSD-2-Clause
// The stand-in's network (see network.h). The HTTP children play the script that was
// set when they were created; a token completes on the Poll call its chunk names,
// and its event is signalled as firmware does.

#include "host/firmware/network.h"

#include "host/firmware/internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace fw::net {
namespace {

// Plays a PXE device with its TFTP server, and network cards whose service binding creates HTTP
// children, as structs of function pointers that lead back here. A service that needs its record
// finds it by comparing the self pointer with the protocol structs held in N, then answers from
// settings made beforehand through the functions in the lower half. HTTP works in two steps:
// Request and Response queue a token on the child, and a later Poll completes it and moves the
// child on through its script. N is built by the reset hook, so fw::reset() has to run before
// anything that touches it. Records sit behind unique_ptr because the protocol database keeps
// their addresses while the vectors grow.
constexpr EFI_GUID http_sb_guid = EFI_HTTP_SERVICE_BINDING_PROTOCOL_GUID;
constexpr EFI_GUID http_guid = EFI_HTTP_PROTOCOL_GUID;
constexpr EFI_GUID ip4_config2_guid = EFI_IP4_CONFIG2_PROTOCOL_GUID;
constexpr EFI_GUID ip6_config_guid = EFI_IP6_CONFIG_PROTOCOL_GUID;

// One PXE interface. The address of proto is its identity: pxe_of compares it with the self
// pointer of a call.
struct Pxe {
	EFI_PXE_BASE_CODE_PROTOCOL proto{};
	EFI_PXE_BASE_CODE_MODE mode{};
	EFI_HANDLE device = nullptr;
	EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL *callback = nullptr; // as SetParameters found it
};

// A file the TFTP server holds: `data`, then zeros up to `size` (a sparse file).
struct TftpFile {
	std::vector<uint8_t> data;
	// Never below data.size(): both functions that add files see to that, and tftp_send ends the
	// transfer by this number alone.
	uint64_t size = 0;
};

struct Device {
	// The installed Device Path protocol points straight into this buffer, so it must not be
	// resized after add_device.
	std::vector<uint8_t> path;
};

// A token the caller handed in and that has not completed yet. The token and its message stay the
// caller's and must live until Poll or Cancel signals the event.
struct Pending {
	EFI_HTTP_TOKEN *token = nullptr;
	bool is_request = false;
	std::optional<EFI_HTTP_STATUS_CODE> interim; // an interim answer, before the final one
	// Poll calls still to be let pass: with 2, the first two only count down and the third
	// completes the token; with 0 the first Poll does.
	unsigned polls = 0;
	// A hanging token is passed over by Poll and leaves the queue only through Cancel or with its
	// child.
	bool hang = false;
	EFI_STATUS status = EFI_SUCCESS;
	bool first_response = false;
	size_t chunk = 0; // index into the script's body; SIZE_MAX after the end
};

// One HTTP instance and its place in the script. next_chunk and chunk_offset move when a token
// completes, not when it is queued, with one exception: a Response call that fails outright uses
// up its chunk at once.
struct Child {
	EFI_HTTP_PROTOCOL proto{};
	EFI_HANDLE handle = nullptr;
	Script script;
	size_t next_chunk = 0;
	size_t chunk_offset = 0; // bytes of next_chunk already handed out
	size_t interims_done = 0;
	// Set by the first Response past the interim answers; that one alone carries the final status
	// code and the headers.
	bool first_done = false;
	std::vector<Pending> pending;
};

struct Nic {
	EFI_SERVICE_BINDING binding{};
	EFI_IP4_CONFIG2_PROTOCOL ip4{};
	EFI_IP6_CONFIG_PROTOCOL ip6{};
	std::vector<uint8_t> path;
};

struct State {
	std::vector<std::unique_ptr<Device>> devices;
	std::vector<std::unique_ptr<Pxe>> pxes;
	std::map<std::string, TftpFile> tftp_files;
	uint64_t tftp_block_us = 100;
	uint64_t tftp_sent = 0;
	size_t tftp_callbacks = 0;
	EFI_STATUS set_parameters_status = EFI_SUCCESS;
	TooSmall too_small = TooSmall::file_size;
	EFI_STATUS mtftp_status = EFI_SUCCESS;
	// When set, a successful read reports this size instead of the number of bytes received.
	std::optional<uint64_t> claimed_size;
	// When set, the size query answers this instead of the file's real size; the read itself is
	// not affected.
	std::optional<uint64_t> announced_size;
	EFI_STATUS file_size_status = EFI_SUCCESS;
	std::vector<MtftpCall> mtftp_calls;

	std::vector<std::unique_ptr<Nic>> nics;
	std::vector<std::unique_ptr<Child>> children;
	// Template for children still to be created; each child takes its own copy.
	Script script;
	size_t children_created = 0;
	// Tokens that were still pending when their child was destroyed, kept so that
	// http_outstanding_tokens can go on counting them.
	size_t abandoned = 0;
	size_t cancels = 0;
	size_t response_calls = 0;
	std::vector<UINTN> offers;
	std::vector<HttpRequest> requests;
	std::vector<HttpConfig> configs;
	std::vector<SetDataCall> set_data;
	// Keyed by (is IPv6, data type); fail_set_data keeps at most one entry per key.
	std::vector<std::pair<std::pair<bool, UINT32>, EFI_STATUS>> set_data_failures;
};
State *N = nullptr;

// Frees the structs that installed protocols point at. That works because reset hooks run after
// the core machine, with its handles, has been rebuilt, so no handle refers to them any more.
void reset_network()
{
	delete N;
	N = new State;
}
detail::ResetHook reset_hook(reset_network);

// Throws instead of returning a status, since a protocol that cannot be installed is a broken
// set-up, not a condition the code under test should handle.
void install(EFI_HANDLE *handle, const EFI_GUID &guid, void *iface)
{
	if (EFI_ERROR(install_protocol(handle, guid, iface)))
		throw std::logic_error("firmware stand-in: cannot install a network protocol");
}

// ---- PXE ---------------------------------------------------------------------------------

Pxe *pxe_of(EFI_PXE_BASE_CODE_PROTOCOL *self)
{
	for (auto &p : N->pxes)
		if (&p->proto == self)
			return p.get();
	return nullptr;
}

// The server sends the file in blocks, one every tftp_block_us of the clock, to its
// end, as firmware reads: bytes that fit the buffer are kept, the rest is received
// and dropped. With callbacks on, each data packet goes to the callback first, and an
// answer other than CONTINUE aborts the read (EFI_ABORTED). A TFTP server answers each
// block only after the last one was acknowledged, which OVMF does after the callback. Answers how many bytes
// the file holds, or nothing when the read was aborted.
std::optional<uint64_t> tftp_send(Pxe *pxe, const TftpFile &file, UINTN block_size, uint8_t *buffer, uint64_t room)
{
	EFI_PXE_BASE_CODE_PACKET packet{};
	// The packet has 4 header bytes before the data, so a larger block would run past Raw.
	block_size = std::min<UINTN>(block_size, sizeof(packet.Raw) - 4);
	for (uint64_t at = 0, block = 1;; at += block_size, block++) {
		// A file whose size is a multiple of the block size ends with an empty block: 1024 bytes
		// at 512 go out as 512, 512 and 0, while 1000 bytes go out as 512 and 488. The inner min
		// keeps the subtraction from wrapping below zero.
		const uint64_t n = std::min<uint64_t>(block_size, file.size - std::min(at, file.size));
		detail::boot_services().Stall(N->tftp_block_us);
		// Counted before the callback is asked, so an aborted read includes the block that was
		// refused.
		N->tftp_sent += n;
		packet.Raw[0] = 0;
		packet.Raw[1] = 3; // DATA
		// The block number is 16 bits, high byte first, and wraps on long files: block 65536 is
		// sent as 0.
		packet.Raw[2] = static_cast<uint8_t>(block >> 8);
		packet.Raw[3] = static_cast<uint8_t>(block);
		// Past the data the packet stays zero: a sparse file costs no copying.
		if (at < file.data.size() + block_size)
			std::memset(packet.Raw + 4, 0, n);
		// A block that straddles the end of the stored data takes what is there and keeps zeros
		// for the rest. With 700 bytes stored, a size of 2000 and 512-byte blocks, the second
		// block copies 188 bytes and leaves 324 zeros.
		if (at < file.data.size())
			std::memcpy(packet.Raw + 4, file.data.data() + at, std::min<uint64_t>(n, file.data.size() - at));
		if (pxe->mode.MakeCallbacks && pxe->callback) {
			N->tftp_callbacks++;
			// The function named is the last one that set it, as on OVMF: the DHCP
			// that started the PXE boot, not this read.
			if (pxe->callback->Callback(pxe->callback, EFI_PXE_BASE_CODE_FUNCTION_DHCP, TRUE,
						    static_cast<UINT32>(4 + n),
						    &packet) != EFI_PXE_BASE_CODE_CALLBACK_STATUS_CONTINUE)
				return std::nullopt;
		}
		// A block is kept whole or not at all. With room for 1000 bytes and 512-byte blocks, the
		// second block would end at 1024 and is dropped, so the buffer holds 512 bytes.
		if (buffer && at + n <= room)
			std::memcpy(buffer + at, packet.Raw + 4, n);
		// A block shorter than the block size ends the file.
		if (n < block_size)
			return file.size;
	}
}

// Copies the arguments into the call record first, because *buffer_size may be overwritten below
// and the record must show what the caller passed in. Injected failures come before the look at
// operation and file name, so they hit size queries and reads alike.
EFI_STATUS EFIAPI mtftp(EFI_PXE_BASE_CODE_PROTOCOL *self, EFI_PXE_BASE_CODE_TFTP_OPCODE operation, VOID *buffer,
			BOOLEAN overwrite, UINT64 *buffer_size, UINTN *block_size, EFI_IP_ADDRESS *server,
			UINT8 *filename, EFI_PXE_BASE_CODE_MTFTP_INFO *info, BOOLEAN dont_use_buffer)
{
	MtftpCall call{};
	call.operation = operation;
	call.had_buffer = buffer != nullptr;
	call.overwrite = overwrite;
	call.buffer_size = buffer_size ? *buffer_size : 0;
	if (block_size)
		call.block_size = *block_size;
	if (server)
		std::memcpy(call.server.data(), server, 16);
	if (filename)
		call.filename = reinterpret_cast<const char *>(filename);
	call.had_info = info != nullptr;
	call.dont_use_buffer = dont_use_buffer;

	// Every return goes through here, so refused calls are recorded too, with the status they got.
	auto answer = [&](EFI_STATUS status) {
		call.status = status;
		N->mtftp_calls.push_back(call);
		return status;
	};
	if (!buffer_size || !server || !filename)
		return answer(EFI_INVALID_PARAMETER);
	if (N->mtftp_status != EFI_SUCCESS)
		return answer(N->mtftp_status);
	if (operation != EFI_PXE_BASE_CODE_TFTP_READ_FILE && operation != EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE)
		return answer(EFI_UNSUPPORTED);
	// Names must match exactly, including case and any leading slash.
	auto it = N->tftp_files.find(call.filename);
	if (it == N->tftp_files.end())
		return answer(EFI_TFTP_ERROR);
	const TftpFile &file = it->second;
	if (operation == EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE) {
		// The server's answer to the size option; the buffer is not used.
		if (N->file_size_status != EFI_SUCCESS)
			return answer(N->file_size_status);
		*buffer_size = N->announced_size ? *N->announced_size : file.size;
		return answer(EFI_SUCCESS);
	}
	// A missing or zero block size means 512, the TFTP default.
	const UINTN blocks = block_size && *block_size ? *block_size : 512;
	// Without a buffer there is no room, so a read of a non-empty file still runs through to its
	// end and then answers EFI_BUFFER_TOO_SMALL.
	const uint64_t room = buffer ? *buffer_size : 0;
	const std::optional<uint64_t> got = tftp_send(pxe_of(self), file, blocks, static_cast<uint8_t *>(buffer), room);
	if (!got)
		return answer(EFI_ABORTED);
	if (*got > room) {
		// Firmware received the whole file, kept what fits, then reports the shortage.
		switch (N->too_small) {
		case TooSmall::file_size:
			*buffer_size = *got;
			break;
		// The caller gets its own number back and cannot learn the needed size from it.
		case TooSmall::unchanged:
			break;
		case TooSmall::zero:
			*buffer_size = 0;
			break;
		}
		return answer(EFI_BUFFER_TOO_SMALL);
	}
	*buffer_size = N->claimed_size ? *N->claimed_size : *got;
	return answer(EFI_SUCCESS);
}

// As firmware: switching callbacks on takes the callback protocol installed on the
// PXE device at that time, and fails without one.
EFI_STATUS EFIAPI pxe_set_parameters(EFI_PXE_BASE_CODE_PROTOCOL *self, BOOLEAN *, BOOLEAN *, UINT8 *, UINT8 *,
				     BOOLEAN *make_callback)
{
	Pxe *p = pxe_of(self);
	if (!p)
		return EFI_INVALID_PARAMETER;
	if (N->set_parameters_status != EFI_SUCCESS)
		return N->set_parameters_status;
	if (!p->mode.Started)
		return EFI_NOT_STARTED;
	// A null pointer means no change to the callback setting.
	if (make_callback) {
		if (*make_callback) {
			void *found = nullptr;
			EFI_GUID guid = EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL_GUID;
			if (EFI_ERROR(detail::boot_services().HandleProtocol(p->device, &guid, &found)) || !found ||
			    !static_cast<EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL *>(found)->Callback)
				return EFI_INVALID_PARAMETER;
			// Looked up once, here: a callback protocol installed or replaced later is not used
			// until SetParameters is called again.
			p->callback = static_cast<EFI_PXE_BASE_CODE_CALLBACK_PROTOCOL *>(found);
		} else {
			p->callback = nullptr;
		}
		// Written after the lookup has succeeded, so a failed attempt to switch callbacks on
		// leaves the former setting in force.
		p->mode.MakeCallbacks = *make_callback;
	}
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pxe_unsupported() { return EFI_UNSUPPORTED; }

// The members of proto not set here stay null. The mode starts out as after a finished DHCP
// exchange, so SetParameters does not answer EFI_NOT_STARTED unless a test clears Started.
Pxe &new_pxe(EFI_HANDLE device)
{
	N->pxes.push_back(std::make_unique<Pxe>());
	Pxe &p = *N->pxes.back();
	auto unsupported = reinterpret_cast<void *>(pxe_unsupported);
	p.proto.Revision = EFI_PXE_BASE_CODE_PROTOCOL_REVISION;
	p.proto.Start = reinterpret_cast<EFI_PXE_BASE_CODE_START>(unsupported);
	p.proto.Mtftp = mtftp;
	p.proto.SetParameters = pxe_set_parameters;
	p.proto.Mode = &p.mode;
	p.device = device;
	p.mode.Started = TRUE;
	p.mode.DhcpAckReceived = TRUE;
	// Passes the address of a non-null handle, which adds the protocol to that device instead of
	// making a new handle.
	install(&device, PxeBaseCodeProtocol, &p.proto);
	return p;
}

// ---- HTTP -----------------------------------------------------------------------------

Child *child_of(EFI_HTTP_PROTOCOL *self)
{
	for (auto &c : N->children)
		if (&c->proto == self)
			return c.get();
	return nullptr;
}

EFI_STATUS EFIAPI http_get_mode_data(EFI_HTTP_PROTOCOL *, EFI_HTTP_CONFIG_DATA *) { return EFI_UNSUPPORTED; }

// Keeps a summary of the configuration, not the pointer, since the access point node belongs to
// the caller. The script's status is returned after recording, so a Configure that fails is seen
// as well.
EFI_STATUS EFIAPI http_configure(EFI_HTTP_PROTOCOL *self, EFI_HTTP_CONFIG_DATA *config)
{
	Child *c = child_of(self);
	if (!c || !config)
		return EFI_INVALID_PARAMETER;
	HttpConfig rec{config->HttpVersion, config->TimeOutMillisec, config->LocalAddressIsIPv6 != 0, false, false};
	if (!config->LocalAddressIsIPv6 && config->AccessPoint.IPv4Node) {
		const auto *ap = config->AccessPoint.IPv4Node;
		rec.use_default_address = ap->UseDefaultAddress;
		static const uint8_t zero[8] = {};
		rec.access_point_zero = std::memcmp(&ap->LocalAddress, zero, 4) == 0 &&
					std::memcmp(&ap->LocalSubnet, zero, 4) == 0 && ap->LocalPort == 0;
	} else if (config->LocalAddressIsIPv6 && config->AccessPoint.IPv6Node) {
		const auto *ap = config->AccessPoint.IPv6Node;
		static const uint8_t zero[16] = {};
		rec.access_point_zero = std::memcmp(&ap->LocalAddress, zero, 16) == 0 && ap->LocalPort == 0;
	}
	N->configs.push_back(rec);
	return c->script.configure_status;
}

EFI_STATUS EFIAPI http_request(EFI_HTTP_PROTOCOL *self, EFI_HTTP_TOKEN *token)
{
	Child *c = child_of(self);
	if (!c || !token || !token->Message || !token->Message->Data.Request)
		return EFI_INVALID_PARAMETER;
	const EFI_HTTP_MESSAGE *m = token->Message;
	// URL and headers are copied now, because the caller may change or free its message after the
	// token completes.
	HttpRequest r{};
	r.method = m->Data.Request->Method;
	for (const CHAR16 *u = m->Data.Request->Url; u && *u; u++)
		r.url.push_back(static_cast<char16_t>(*u));
	for (UINTN i = 0; i < m->HeaderCount; i++)
		r.headers.emplace_back(reinterpret_cast<const char *>(m->Headers[i].FieldName),
				       reinterpret_cast<const char *>(m->Headers[i].FieldValue));
	r.had_body = m->BodyLength != 0 || m->Body != nullptr;
	N->requests.push_back(r);
	// A call that fails at once queues nothing, so its event is never signalled; the request is
	// already on record.
	if (EFI_ERROR(c->script.request_call_status))
		return c->script.request_call_status;
	Pending p;
	p.token = token;
	p.is_request = true;
	p.polls = c->script.request_polls;
	p.hang = c->script.request_hang;
	p.status = c->script.request_token_status;
	c->pending.push_back(p);
	return EFI_SUCCESS;
}

// Decides at the time of the call what the token will bring: an interim answer, a chunk of the
// body or the end. The message itself is filled in by complete, on a later Poll.
EFI_STATUS EFIAPI http_response(EFI_HTTP_PROTOCOL *self, EFI_HTTP_TOKEN *token)
{
	Child *c = child_of(self);
	if (!c || !token || !token->Message)
		return EFI_INVALID_PARAMETER;
	N->response_calls++;
	// The room offered for the body, noted before complete overwrites BodyLength with the number
	// of bytes delivered.
	N->offers.push_back(token->Message->BodyLength);
	Pending p;
	p.token = token;
	// The interim answers come first, to Responses that ask for a status: each is a
	// whole message without headers or body.
	if (token->Message->Data.Response && c->interims_done < c->script.interim.size()) {
		p.interim = c->script.interim[c->interims_done++];
		p.polls = c->script.interim_polls;
		c->pending.push_back(p);
		return EFI_SUCCESS;
	}
	p.first_response = !c->first_done;
	c->first_done = true;
	if (c->next_chunk < c->script.body.size()) {
		const Chunk &k = c->script.body[c->next_chunk];
		if (EFI_ERROR(k.call_status)) {
			// The failed call uses up its chunk, so a retry meets the next one instead of failing
			// forever.
			c->next_chunk++;
			c->chunk_offset = 0;
			return k.call_status;
		}
		// A chunk larger than the room offered is named again by the following Response, and its
		// polls, hang and status then apply anew.
		p.chunk = c->next_chunk;
		p.polls = k.polls;
		p.hang = k.hang;
		p.status = k.token_status;
		// Offered room for the body, firmware completes the first Response only once
		// a body byte is in: a message whose body is empty has none to send, and on
		// a connection kept open that Response never completes.
		if (p.first_response && token->Message->BodyLength && c->script.after_end_hangs) {
			// A chunk with a claimed length counts as a body even without data, because its token
			// will report bytes.
			bool empty = true;
			for (const Chunk &each : c->script.body)
				empty = empty && each.data.empty() && !each.claim_length;
			p.hang = p.hang || empty;
		}
	} else {
		// Past the last chunk: SIZE_MAX keeps complete from indexing the body, and the script's
		// after_end settings decide the outcome.
		p.chunk = SIZE_MAX;
		p.status = c->script.after_end;
		p.hang = c->script.after_end_hangs;
	}
	c->pending.push_back(p);
	return EFI_SUCCESS;
}

// The headers as firmware hands them out: one pool block holding the array and the
// strings, which the caller frees.
EFI_HTTP_HEADER *pool_headers(const std::vector<std::pair<std::string, std::string>> &headers)
{
	// Space for the array plus each string with its terminating zero. One header "A: bc" needs
	// sizeof(EFI_HTTP_HEADER) + 1 + 2 + 2 bytes.
	size_t size = headers.size() * sizeof(EFI_HTTP_HEADER);
	for (auto &[n, v] : headers)
		size += n.size() + v.size() + 2;
	void *p = nullptr;
	// At least one byte is asked for, so an empty header list still gives a block and null means
	// that the allocation failed.
	if (EFI_ERROR(detail::boot_services().AllocatePool(EfiBootServicesData, size ? size : 1, &p)))
		return nullptr;
	auto *array = static_cast<EFI_HTTP_HEADER *>(p);
	// The strings follow the array because they need no alignment, while the array gets that of
	// the pool block.
	char *text = static_cast<char *>(p) + headers.size() * sizeof(EFI_HTTP_HEADER);
	for (size_t i = 0; i < headers.size(); i++) {
		array[i].FieldName = reinterpret_cast<CHAR8 *>(text);
		std::memcpy(text, headers[i].first.c_str(), headers[i].first.size() + 1);
		text += headers[i].first.size() + 1;
		array[i].FieldValue = reinterpret_cast<CHAR8 *>(text);
		std::memcpy(text, headers[i].second.c_str(), headers[i].second.size() + 1);
		text += headers[i].second.size() + 1;
	}
	return array;
}

// Fills in the caller's message and signals its event. The child's place in the body moves on
// here, after a failed chunk as well as a delivered one.
void complete(Child *c, Pending &p)
{
	EFI_HTTP_TOKEN *t = p.token;
	EFI_HTTP_MESSAGE *m = t->Message;
	EFI_STATUS status = p.status;
	// An interim answer leaves first_done alone, so the real status code and headers are still to
	// come with a later Response.
	if (p.interim) {
		if (m->Data.Response)
			m->Data.Response->StatusCode = *p.interim;
		m->HeaderCount = 0;
		m->Headers = nullptr;
		m->BodyLength = 0;
	} else if (!p.is_request) {
		// BodyLength goes both ways: room offered on entry, bytes delivered on return. It has to
		// be read before it is zeroed.
		const UINTN offered = m->BodyLength;
		m->BodyLength = 0;
		// A 4xx or 5xx answer completes with EFI_HTTP_ERROR, its status code and
		// headers filled in, as on firmware.
		if (p.first_response && (!EFI_ERROR(status) || status == EFI_HTTP_ERROR)) {
			if (m->Data.Response)
				m->Data.Response->StatusCode = c->script.status_code;
			m->Headers = pool_headers(c->script.headers);
			// If the pool is exhausted the count is 0 along with the null array, and the token
			// fails with EFI_OUT_OF_RESOURCES.
			m->HeaderCount = m->Headers ? c->script.headers.size() : 0;
			if (!m->Headers)
				status = EFI_OUT_OF_RESOURCES;
		}
		if (p.chunk != SIZE_MAX && !EFI_ERROR(status)) {
			const Chunk &k = c->script.body[p.chunk];
			const size_t left = k.data.size() - c->chunk_offset;
			// A 1000-byte chunk read with room for 600 gives 600 bytes, then 400, and then the
			// next chunk is due. With no room offered nothing is taken, so a first Response can
			// fetch the headers alone and leave the body for the next.
			const size_t n = std::min<size_t>(left, offered);
			if (n && m->Body)
				std::memcpy(m->Body, k.data.data() + c->chunk_offset, n);
			// The claimed length changes the report, not the copy: n bytes are written whatever it
			// says.
			m->BodyLength = k.claim_length ? *k.claim_length : n;
			c->chunk_offset += n;
			if (c->chunk_offset >= k.data.size()) {
				c->next_chunk = p.chunk + 1;
				c->chunk_offset = 0;
			}
		} else if (p.chunk != SIZE_MAX) {
			// A failed token drops what was left of its chunk, so the next Response starts on a
			// fresh one.
			c->next_chunk = p.chunk + 1;
			c->chunk_offset = 0;
		}
	}
	// The status must be in place before the event is signalled, since whoever waits on the event
	// reads it next.
	t->Status = status;
	detail::boot_services().SignalEvent(t->Event);
}

// Goes through the queue once, completing the tokens that are due and counting down the others.
// Several tokens may complete in one call.
EFI_STATUS EFIAPI http_poll(EFI_HTTP_PROTOCOL *self)
{
	Child *c = child_of(self);
	if (!c)
		return EFI_INVALID_PARAMETER;
	for (size_t i = 0; i < c->pending.size();) {
		Pending &p = c->pending[i];
		if (p.hang) {
			i++;
			continue;
		}
		if (p.polls) {
			p.polls--;
			i++;
			continue;
		}
		// p refers into the vector, so it is copied before the erase. The token is then off the
		// queue when its event fires. i stays as it is, because the next entry has moved into this
		// position.
		Pending done = p;
		c->pending.erase(c->pending.begin() + static_cast<long>(i));
		complete(c, done);
	}
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI http_cancel(EFI_HTTP_PROTOCOL *self, EFI_HTTP_TOKEN *token)
{
	Child *c = child_of(self);
	if (!c)
		return EFI_INVALID_PARAMETER;
	// Counts attempts, including those that find no matching token.
	N->cancels++;
	for (size_t i = 0; i < c->pending.size(); i++)
		if (!token || c->pending[i].token == token) {
			EFI_HTTP_TOKEN *t = c->pending[i].token;
			c->pending.erase(c->pending.begin() + static_cast<long>(i));
			// The message is left untouched and the body position does not move, so a chunk whose
			// Response was cancelled is delivered by the next one.
			t->Status = EFI_ABORTED;
			detail::boot_services().SignalEvent(t->Event);
			return EFI_SUCCESS;
		}
	return EFI_NOT_FOUND;
}

Nic *nic_of_binding(EFI_SERVICE_BINDING *self)
{
	for (auto &n : N->nics)
		if (&n->binding == self)
			return n.get();
	return nullptr;
}

EFI_STATUS EFIAPI create_child(EFI_SERVICE_BINDING *self, EFI_HANDLE *child_handle)
{
	if (!nic_of_binding(self) || !child_handle)
		return EFI_INVALID_PARAMETER;
	// Refused before a child exists, so neither the created nor the alive count changes.
	if (EFI_ERROR(N->script.create_child_status))
		return N->script.create_child_status;
	auto c = std::make_unique<Child>();
	// A copy, so a script set later does not alter children already at work.
	c->script = N->script;
	// Positional: the order must follow the members of EFI_HTTP_PROTOCOL, where Cancel stands
	// between Request and Response.
	c->proto = {http_get_mode_data, http_configure, http_request, http_cancel, http_response, http_poll};
	c->handle = nullptr;
	// The child then gets a handle with some protocol on it, but a search for HTTP on that handle
	// finds nothing.
	if (c->script.child_without_http)
		install(&c->handle, DevicePathProtocol, nullptr);
	else
		install(&c->handle, http_guid, &c->proto);
	*child_handle = c->handle;
	N->children.push_back(std::move(c));
	N->children_created++;
	return EFI_SUCCESS;
}

// Uninstalls the protocol before erasing the child, because the database entry points into the
// child's own memory.
EFI_STATUS EFIAPI destroy_child(EFI_SERVICE_BINDING *self, EFI_HANDLE child_handle)
{
	if (!nic_of_binding(self))
		return EFI_INVALID_PARAMETER;
	auto it = std::find_if(N->children.begin(), N->children.end(), [&](auto &c) { return c->handle == child_handle; });
	if (it == N->children.end())
		return EFI_INVALID_PARAMETER;
	Child *c = it->get();
	N->abandoned += c->pending.size();
	if (c->script.child_without_http)
		detail::boot_services().UninstallProtocolInterface(c->handle,
								   const_cast<EFI_GUID *>(&DevicePathProtocol), nullptr);
	else
		detail::boot_services().UninstallProtocolInterface(c->handle, const_cast<EFI_GUID *>(&http_guid),
								   &c->proto);
	// Read before the erase frees the child. The child is gone even when this status is an error.
	const EFI_STATUS status = c->script.destroy_child_status;
	N->children.erase(it);
	return status;
}

// ---- IP configuration ------------------------------------------------------------------

EFI_STATUS set_data(bool ipv6, UINT32 type, UINTN size, const VOID *data)
{
	SetDataCall call{ipv6, type, {}};
	if (data)
		call.data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
	// Recorded before the failure list is consulted, so refused settings show up in the log too.
	N->set_data.push_back(call);
	for (auto &[key, status] : N->set_data_failures)
		if (key.first == ipv6 && key.second == type)
			return status;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ip4_set_data(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE type, UINTN size, VOID *data)
{
	return set_data(false, type, size, data);
}

EFI_STATUS EFIAPI ip6_set_data(EFI_IP6_CONFIG_PROTOCOL *, EFI_IP6_CONFIG_DATA_TYPE type, UINTN size, VOID *data)
{
	return set_data(true, type, size, data);
}

} // namespace

// ---- Device paths ------------------------------------------------------------------------

PathBuilder &PathBuilder::node(UINT8 type, UINT8 subtype, const std::vector<uint8_t> &body)
{
	detail::append_node(bytes, type, subtype, body.data(), body.size());
	return *this;
}

PathBuilder &PathBuilder::pci(UINT8 device, UINT8 function)
{
	// The root bridge node is added once, in front of the first PCI node; a second pci() call in
	// the chain appends just its own node.
	if (bytes.empty()) {
		std::vector<uint8_t> acpi = {0xd0, 0x41, 0x03, 0x0a, 0, 0, 0, 0}; // PNP0A03, UID 0
		node(ACPI_DEVICE_PATH, ACPI_DP, acpi);
	}
	// The node stores the function before the device, the reverse of the parameter order.
	return node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device});
}

PathBuilder &PathBuilder::mac(const std::vector<uint8_t> &address)
{
	// A 32-byte address field and one byte of interface type. A 6-byte MAC leaves 26 zero bytes
	// behind it; input beyond 32 bytes is cut off.
	std::vector<uint8_t> body(33, 0);
	std::copy_n(address.begin(), std::min<size_t>(address.size(), 32), body.begin());
	body[32] = 1;
	return node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, body);
}

PathBuilder &PathBuilder::ipv4(const std::array<uint8_t, 4> &local, const std::array<uint8_t, 4> &gateway,
			       const std::array<uint8_t, 4> &mask)
{
	// Body of the IPv4 node: local address at 0, remote address at 4, the two ports at 8 and 10,
	// protocol at 12, static flag at 14, gateway at 15, subnet mask at 19. Remote address and
	// ports stay zero.
	std::vector<uint8_t> body(23, 0);
	std::copy(local.begin(), local.end(), body.begin());
	body[12] = 6; // TCP
	body[14] = 1; // static
	std::copy(gateway.begin(), gateway.end(), body.begin() + 15);
	std::copy(mask.begin(), mask.end(), body.begin() + 19);
	return node(MESSAGING_DEVICE_PATH, MSG_IPv4_DP, body);
}

PathBuilder &PathBuilder::ipv6(const std::array<uint8_t, 16> &local, uint8_t prefix, const std::array<uint8_t, 16> &gateway)
{
	// Body of the IPv6 node: local address at 0, remote address at 16, ports at 32 and 34,
	// protocol at 36, address origin at 38, prefix length at 39, gateway at 40. What is not set
	// here stays zero.
	std::vector<uint8_t> body(56, 0);
	std::copy(local.begin(), local.end(), body.begin());
	body[36] = 6; // TCP
	body[39] = prefix;
	std::copy(gateway.begin(), gateway.end(), body.begin() + 40);
	return node(MESSAGING_DEVICE_PATH, MSG_IPv6_DP, body);
}

PathBuilder &PathBuilder::uri(const std::string &text, bool terminate)
{
	std::vector<uint8_t> body(text.begin(), text.end());
	if (terminate)
		body.push_back(0);
	return node(MESSAGING_DEVICE_PATH, MSG_URI_DP, body);
}

// Separates the instances of a multi-instance path; unlike end(), it does not finish the path.
PathBuilder &PathBuilder::end_instance() { return node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE, {}); }

PathBuilder &PathBuilder::end() { return node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {}); }

// The path must already carry its end node, as nothing is added here. The stored copy backs the
// protocol until the next reset.
EFI_HANDLE add_device(const std::vector<uint8_t> &path)
{
	N->devices.push_back(std::make_unique<Device>(Device{path}));
	EFI_HANDLE h = nullptr;
	install(&h, DevicePathProtocol, N->devices.back()->path.data());
	return h;
}

// ---- PXE ---------------------------------------------------------------------------------

EFI_PXE_BASE_CODE_PACKET dhcpv4_packet(const std::array<uint8_t, 4> &next_server, const std::string &boot_file)
{
	EFI_PXE_BASE_CODE_PACKET p{};
	std::memcpy(p.Dhcpv4.BootpSiAddr, next_server.data(), 4);
	// The field holds 128 bytes. A shorter name is followed by zeros from the initialisation; one
	// of 128 bytes or more fills the field and has no terminating zero.
	std::memcpy(p.Dhcpv4.BootpBootFile, boot_file.data(), std::min<size_t>(boot_file.size(), 128));
	return p;
}

EFI_PXE_BASE_CODE_PACKET dhcpv6_packet(const std::vector<uint8_t> &options)
{
	EFI_PXE_BASE_CODE_PACKET p{};
	if (options.size() > sizeof(p.Dhcpv6.DhcpOptions))
		throw std::length_error("firmware stand-in: DHCPv6 options beyond 1024 bytes");
	p.Dhcpv6.MessageType = 7; // reply
	if (!options.empty())
		std::memcpy(p.Dhcpv6.DhcpOptions, options.data(), options.size());
	return p;
}

std::vector<uint8_t> dhcpv6_option(uint16_t code, const std::vector<uint8_t> &data)
{
	// Sized once and filled: growing a four-byte vector by insert draws a false
	// -Warray-bounds from GCC 12.
	std::vector<uint8_t> o(4 + data.size());
	// Code and length are big-endian, and the length leaves out these 4 bytes: code 59 with 300
	// bytes of data starts 0, 59, 1, 44.
	o[0] = static_cast<uint8_t>(code >> 8);
	o[1] = static_cast<uint8_t>(code);
	o[2] = static_cast<uint8_t>(data.size() >> 8);
	o[3] = static_cast<uint8_t>(data.size());
	std::copy(data.begin(), data.end(), o.begin() + 4);
	return o;
}

// Returns the live mode record, so a test can fill in packets or clear flags after installing.
EFI_PXE_BASE_CODE_MODE *install_pxe(EFI_HANDLE device) { return &new_pxe(device).mode; }

// Hides the mode from users of the protocol only; mtftp and SetParameters go on reading the record
// inside Pxe.
void install_pxe_without_mode(EFI_HANDLE device) { new_pxe(device).proto.Mode = nullptr; }

void add_tftp_file(const std::string &name, const std::vector<uint8_t> &data)
{
	N->tftp_files[name] = TftpFile{data, data.size()};
}
void add_sparse_tftp_file(const std::string &name, const std::vector<uint8_t> &data, uint64_t size)
{
	N->tftp_files[name] = TftpFile{data, std::max<uint64_t>(size, data.size())};
}
void set_tftp_block_time(uint64_t us) { N->tftp_block_us = us; }
uint64_t tftp_bytes_sent() { return N->tftp_sent; }
size_t tftp_callbacks() { return N->tftp_callbacks; }
void fail_set_parameters(EFI_STATUS status) { N->set_parameters_status = status; }

void set_too_small_answer(TooSmall how) { N->too_small = how; }
void fail_mtftp(EFI_STATUS status) { N->mtftp_status = status; }
void claim_size_on_success(std::optional<uint64_t> size) { N->claimed_size = size; }
void announce_file_size(std::optional<uint64_t> size) { N->announced_size = size; }
void fail_file_size(EFI_STATUS status) { N->file_size_status = status; }
const std::vector<MtftpCall> &mtftp_calls() { return N->mtftp_calls; }

// ---- HTTP ------------------------------------------------------------------------------

Script ok_response(const std::vector<uint8_t> &body, size_t piece)
{
	Script s;
	s.headers = {{"Content-Type", "application/efi"}, {"Content-Length", std::to_string(body.size())}};
	// piece must be above 0, or the loop would not advance. Ten bytes in pieces of 4 give chunks
	// of 4, 4 and 2.
	for (size_t at = 0; at < body.size(); at += piece) {
		Chunk k;
		k.data.assign(body.begin() + static_cast<long>(at),
			      body.begin() + static_cast<long>(std::min(body.size(), at + piece)));
		s.body.push_back(k);
	}
	// An empty body still gets one empty chunk, so the first Response completes through the chunk
	// path and not through the after_end settings.
	if (s.body.empty())
		s.body.push_back(Chunk{});
	return s;
}

EFI_HANDLE add_nic(const std::vector<uint8_t> &mac, UINT8 pci_device, const NicOptions &options)
{
	N->nics.push_back(std::make_unique<Nic>());
	Nic &n = *N->nics.back();
	PathBuilder b;
	b.pci(pci_device, 0).mac(mac).end();
	n.path = b.bytes;
	n.binding = {create_child, destroy_child};
	n.ip4.SetData = ip4_set_data;
	n.ip6.SetData = ip6_set_data;
	EFI_HANDLE h = nullptr;
	// h is null here, so this call creates the handle; the installs below add their protocols to
	// the same one.
	install(&h, DevicePathProtocol, n.path.data());
	if (options.http)
		install(&h, http_sb_guid, &n.binding);
	if (options.ip4_config)
		install(&h, ip4_config2_guid, &n.ip4);
	if (options.ip6_config)
		install(&h, ip6_config_guid, &n.ip6);
	return h;
}

void set_http_script(const Script &script) { N->script = script; }
const std::vector<HttpRequest> &http_requests() { return N->requests; }
const std::vector<HttpConfig> &http_configs() { return N->configs; }
size_t http_children_alive() { return N->children.size(); }
size_t http_children_created() { return N->children_created; }
// Tokens whose events were never signalled: those waiting on living children and those lost with
// destroyed ones. Zero means that each queued token was completed or cancelled.
size_t http_outstanding_tokens()
{
	size_t n = N->abandoned;
	for (auto &c : N->children)
		n += c->pending.size();
	return n;
}
size_t http_cancels() { return N->cancels; }
size_t http_response_calls() { return N->response_calls; }
const std::vector<UINTN> &http_response_offers() { return N->offers; }

const std::vector<SetDataCall> &set_data_calls() { return N->set_data; }

void fail_set_data(bool ipv6, UINT32 type, EFI_STATUS status)
{
	auto &f = N->set_data_failures;
	// The old entry goes first, so a new status replaces it, and EFI_SUCCESS simply removes the
	// failure.
	f.erase(std::remove_if(f.begin(), f.end(),
			       [&](auto &e) { return e.first.first == ipv6 && e.first.second == type; }),
		f.end());
	if (status != EFI_SUCCESS)
		f.push_back({{ipv6, type}, status});
}

} // namespace fw::net
