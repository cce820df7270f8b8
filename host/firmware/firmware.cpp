// SPDX-License-Identifier: BSD-2-Clause
// The firmware stand-in's services. Everything is kept in one State object that
// reset() replaces; the UEFI tables themselves are static so their addresses never
// change within a process.

#include "host/firmware/internal.h"

#include "lib/console_control.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace fw {
namespace {

// Emulates a UEFI machine inside the test process. Code under test calls through the firmware
// tables, whose pointers lead to the static functions here, while tests steer and inspect the same
// machine through the plain functions of namespace fw. Both sides meet in the object behind S, so
// reset() has to run first: it creates that object and fills the tables. Time is virtual and
// changes when code stalls or waits for an event, which makes timers and queued keys come due in a
// repeatable order. Allocations and variable calls are counted, and failures can be scheduled
// against those counts.
constexpr UINT32 UEFI_2_70 = (2u << 16) | 70;

using detail::as_handle;
using detail::find_protocol;
using detail::Handle;
using detail::should_fail_allocation;

// The address of one of these is the EFI_EVENT that callers hold. as_event() finds it again by
// comparing addresses, so a closed event is refused without being read. trigger_us is an absolute
// time on the virtual clock, not a delay.
struct Event {
	UINT32 type;
	EFI_EVENT_NOTIFY notify;
	void *context;
	uint64_t trigger_us; // UINT64_MAX: not armed
	bool signalled;
	// Set by reset() on the event published as conin.WaitForKey. Its readiness then comes from the
	// key queue, and trigger_us is not looked at.
	bool is_wait_for_key;
};

// proto is the interface that callers get. The callbacks ignore their protocol argument and work
// on S->concon, so there is one console control per machine.
struct ConsoleControl {
	EFI_CONSOLE_CONTROL_PROTOCOL proto;
	UINT32 mode;
	bool get_mode_fails;
	size_t set_mode_calls;
};

// The initialisers are the power-on state of the machine. reset() builds a new object instead of
// clearing fields, so a field added here needs an initialiser but no line in reset().
struct State {
	// allocation
	uint64_t alloc_count = 0;
	// Both are absolute values of alloc_count, with 0 meaning off. After 10 attempts,
	// fail_allocation(1) stores 11, so the next attempt fails.
	uint64_t fail_nth = 0;
	uint64_t fail_from = 0;
	// Maps a buffer to the size the caller asked for, which may be 0. free_pool() lowers
	// held_bytes by this figure, so it must be the one that was added.
	std::map<void *, size_t> pool;
	UINTN largest_pool_request = 0; // the largest size AllocatePool was asked for
	// Start address to page count. page_types has the same keys, and the two maps are changed
	// together.
	std::map<EFI_PHYSICAL_ADDRESS, UINTN> pages;
	std::map<EFI_PHYSICAL_ADDRESS, EFI_MEMORY_TYPE> page_types;
	// Bytes of pool buffers and pages held now, and the most held at once since the
	// last reset_allocation_high_water().
	uint64_t held_bytes = 0;
	uint64_t held_bytes_high_water = 0;
	// variables
	std::vector<Variable> vars;
	// The Variable is just a key here: name and GUID are compared, while attributes and data stay
	// empty.
	std::vector<std::pair<Variable, EFI_STATUS>> set_failures;
	uint64_t set_variable_calls = 0;
	uint64_t get_next_variable_name_calls = 0;
	uint64_t get_variable_calls = 0;
	// While grow_reads is above 0, each read of this variable first lengthens it by grow_bytes.
	// That imitates a variable changing between a caller's size query and its read.
	std::u16string grow_name;
	EFI_GUID grow_guid{};
	size_t grow_bytes = 0;
	unsigned grow_reads = 0;
	uint64_t set_fail_nth = 0; // counted from set_variable_calls at the time it was set
	EFI_STATUS set_fail_nth_status = EFI_SUCCESS;
	bool set_fail_onwards = false; // every call from set_fail_nth on fails: a power cut
	// Both limits count the name with its terminating NUL as well as the data. The volatile and
	// the non-volatile store each get the full max_storage.
	UINT64 max_storage = 64 * 1024;
	UINT64 max_variable_size = 32 * 1024;
	EFI_STATUS query_variable_info_status = EFI_SUCCESS;
	// console
	std::vector<OutputEvent> events;
	// Accepted strings joined in order, carriage returns included; console_text() drops those when
	// it converts.
	std::u16string transcript;
	// Columns and rows, indexed by mode number. conout_mode.MaxMode has to be updated whenever the
	// length of this list changes.
	std::vector<std::pair<UINTN, UINTN>> modes = {{80, 25}, {80, 50}, {100, 31}};
	// Indexed as grid[row][column], with grid_attr in the same shape. Both must have the
	// dimensions of the current mode, because put_char() takes its limits from the mode and
	// indexes without a further check.
	std::vector<std::u16string> grid;
	std::vector<std::vector<UINTN>> grid_attr;
	std::vector<std::pair<char16_t, EFI_STATUS>> rejected;
	// Taken from the front. A key whose at_us lies in the future holds back the ones queued behind
	// it, even if those have earlier times.
	std::vector<Key> keys;
	std::unique_ptr<ConsoleControl> concon;
	// time and events
	uint64_t clock = 0;
	// Held by pointer so that an event keeps its address, which callers use as its identity, when
	// the vector grows.
	std::vector<std::unique_ptr<Event>> event_list;
	// protocols
	std::vector<std::unique_ptr<Handle>> handles;
	// task priority, memory map, watchdog, monotonic count
	EFI_TPL tpl = TPL_APPLICATION;
	// Goes up on each allocation attempt that reaches should_fail_allocation() and on each
	// successful free, so a key fetched before such a call no longer matches.
	UINTN map_key = 1;
	UINTN watchdog = 5 * 60; // firmware arms five minutes before starting an image
	UINT64 monotonic = 0;
	// configuration tables
	std::vector<EFI_CONFIGURATION_TABLE> config;
	std::vector<ConfigurationTableCall> config_calls;
	EFI_STATUS config_status = EFI_SUCCESS;
	// reset
	bool reset_done = false;
	ResetRequested reset_info{};
	// debugger pause
	uint64_t spin = 0;
	// Number of spin iterations after which the pause is ended; 0 stands for no debugger.
	uint64_t clear_after = 0;
};

// Null until the first reset(). The services and most of the test functions use it without a
// check.
State *S = nullptr;

EFI_SYSTEM_TABLE st;
EFI_BOOT_SERVICES bs;
EFI_RUNTIME_SERVICES rt;
SIMPLE_TEXT_OUTPUT_INTERFACE conout;
SIMPLE_TEXT_OUTPUT_MODE conout_mode;
SIMPLE_INPUT_INTERFACE conin;
EFI_LOADED_IMAGE image_record;
// Copy of bs made at the end of reset(), for comparing with a table whose services were replaced
// afterwards.
EFI_BOOT_SERVICES original_bs;
// Owned by S->handles. reset() points it at the new machine's handle.
Handle *image = nullptr;

} // namespace

namespace detail {

// Counts the attempt before deciding, so refused attempts count too. With 7 attempts made,
// fail_allocation(2) stores 9: attempt 8 succeeds, 9 fails and 10 succeeds.
// fail_allocations_from(2) stores 9 in fail_from instead, and 9 and all later ones fail.
bool should_fail_allocation()
{
	S->alloc_count++;
	// Every allocation attempt changes the memory map, as far as ExitBootServices's
	// map key is concerned.
	S->map_key++;
	if (S->fail_nth && S->alloc_count == S->fail_nth)
		return true;
	return S->fail_from && S->alloc_count >= S->fail_from;
}

// Compares addresses and never reads through h, so a handle that has been removed gives nullptr
// instead of an access to freed memory.
Handle *as_handle(EFI_HANDLE h)
{
	if (!h)
		return nullptr;
	for (auto &p : S->handles)
		if (p.get() == h)
			return p.get();
	return nullptr;
}

// Returns the interface of the first entry with this GUID. Null means either that the GUID is
// absent or that it was installed with a null interface.
void *find_protocol(Handle *h, const EFI_GUID &guid)
{
	for (auto &[g, iface] : h->protocols)
		if (guid_equal(g, guid))
			return iface;
	return nullptr;
}

// Hands out the live table, not a copy, so that other code can swap services.
// use_executable_pages() does so for AllocatePages and FreePages.
EFI_BOOT_SERVICES &boot_services() { return bs; }
EFI_RUNTIME_SERVICES &runtime_services() { return rt; }

namespace {
std::vector<void (*)()> &reset_hooks()
{
	// A static inside the function is built on first use. ResetHook objects in other files may be
	// constructed before this file's own globals, so a plain global vector might not exist yet
	// when they register.
	static std::vector<void (*)()> hooks; // filled by static objects of other files
	return hooks;
}
} // namespace

// Defining a static ResetHook is all the registration needed. fn then runs in each reset(), after
// the tables are filled and the image handle exists.
ResetHook::ResetHook(void (*fn)()) { reset_hooks().push_back(fn); }

void run_reset_hooks()
{
	for (auto fn : reset_hooks())
		fn();
}

// Writes the four header bytes (type, subtype, 16-bit little-endian length) and then the body. The
// length includes the header: a body of 300 bytes gives 304, or 0x130, stored as 0x30 0x01. body
// may be null when body_size is 0.
void append_node(DevicePathBytes &path, UINT8 type, UINT8 subtype, const void *body, size_t body_size)
{
	size_t length = 4 + body_size;
	// The length field has 16 bits, so the longest body is 65531 bytes. A larger one would be cut
	// to a wrong length and break the walk over the path.
	if (length > 0xffff)
		throw std::length_error("firmware stand-in: device path node too long");
	path.push_back(type);
	path.push_back(subtype);
	path.push_back(static_cast<uint8_t>(length & 0xff));
	path.push_back(static_cast<uint8_t>(length >> 8));
	auto *b = static_cast<const uint8_t *>(body);
	path.insert(path.end(), b, b + body_size);
}

void append_file_node(DevicePathBytes &path, const std::u16string &name)
{
	// The extra zeroed character is the terminating NUL. A five-character name gives a 12-byte
	// body and so a 16-byte node.
	std::vector<uint8_t> body((name.size() + 1) * 2, 0);
	std::memcpy(body.data(), name.data(), name.size() * 2);
	append_node(path, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, body.data(), body.size());
}

void append_end_node(DevicePathBytes &path)
{
	append_node(path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0);
}

// Copies the path up to and including its final end node. An end-of-instance node has another
// subtype and does not stop the copy, so a multi-instance path comes out whole. A null path gives
// an empty result.
DevicePathBytes device_path_bytes(const EFI_DEVICE_PATH *path)
{
	DevicePathBytes out;
	if (!path)
		return out;
	auto *p = reinterpret_cast<const uint8_t *>(path);
	for (;;) {
		size_t length = p[2] | (static_cast<size_t>(p[3]) << 8);
		// A node is at least its header. Without this check a length of 0 would keep p in place
		// and the loop would append nothing forever.
		if (length < 4)
			throw std::runtime_error("firmware stand-in: device path node shorter than its header");
		out.insert(out.end(), p, p + length);
		if (p[0] == END_DEVICE_PATH_TYPE && p[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
			return out;
		p += length;
	}
}

} // namespace detail

namespace {

// The pointer leads into S->vars and is dead after the next insertion or removal there. Callers
// also subtract S->vars.data() from it to get the variable's index.
Variable *find_var(const CHAR16 *name, const EFI_GUID &guid)
{
	std::u16string n(reinterpret_cast<const char16_t *>(name));
	for (auto &v : S->vars)
		if (v.name == n && guid_equal(v.guid, guid))
			return &v;
	return nullptr;
}

// ---- Boot services --------------------------------------------------------------------

void hold(uint64_t bytes)
{
	S->held_bytes += bytes;
	// Only growth can set a new peak, so the places that lower held_bytes leave this value alone.
	S->held_bytes_high_water = std::max(S->held_bytes_high_water, S->held_bytes);
}

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE, UINTN size, VOID **buffer)
{
	if (!buffer)
		return EFI_INVALID_PARAMETER;
	// Noted before the failure check, so an oversized request shows up in largest_pool_request()
	// even when it is refused.
	if (size > S->largest_pool_request)
		S->largest_pool_request = size;
	if (should_fail_allocation())
		return EFI_OUT_OF_RESOURCES;
	// malloc(0) may return null, which would look like exhausted memory. Asking for one byte gives
	// a zero-size request an address of its own to serve as key in the pool map.
	void *p = std::malloc(size ? size : 1);
	if (!p)
		return EFI_OUT_OF_RESOURCES;
	S->pool[p] = size;
	hold(size);
	*buffer = p;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(VOID *buffer)
{
	// A null buffer is never in the map either, so freeing null ends in the abort below, as does
	// freeing a buffer twice.
	auto it = S->pool.find(buffer);
	if (it == S->pool.end()) {
		// Freeing what the pool never handed out is a bug in the code under test.
		std::fprintf(stderr, "firmware stand-in: FreePool(%p) of an unknown buffer\n", buffer);
		std::abort();
	}
	// Has to come before the erase, which invalidates the iterator holding the size.
	S->held_bytes -= it->second;
	S->pool.erase(it);
	std::free(buffer);
	S->map_key++;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
				 EFI_PHYSICAL_ADDRESS *memory)
{
	// Placement at or below a given address is not offered, and one request is limited to 2^20
	// pages, which is 4 GiB. A call refused here does not count as an allocation attempt.
	if (!memory || type != AllocateAnyPages || pages == 0 || pages > (1u << 20))
		return EFI_INVALID_PARAMETER;
	if (should_fail_allocation())
		return EFI_OUT_OF_RESOURCES;
	void *p = std::aligned_alloc(4096, pages * 4096);
	if (!p)
		return EFI_OUT_OF_RESOURCES;
	std::memset(p, 0xcc, pages * 4096); // firmware pages come uninitialised
	*memory = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(p);
	S->pages[*memory] = pages;
	S->page_types[*memory] = memory_type;
	hold(uint64_t{pages} * 4096);
	return EFI_SUCCESS;
}

// A range goes back whole: after allocating 4 pages, freeing 2 of them returns EFI_NOT_FOUND and
// changes nothing.
EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages)
{
	auto it = S->pages.find(memory);
	if (it == S->pages.end() || it->second != pages)
		return EFI_NOT_FOUND;
	S->held_bytes -= uint64_t{pages} * 4096;
	S->pages.erase(it);
	S->page_types.erase(memory);
	std::free(reinterpret_cast<void *>(memory));
	S->map_key++;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI stall(UINTN usecs)
{
	// No real time passes. Timers that fall due on the way are noticed at the next check or wait;
	// their notify functions are not called from here.
	S->clock += usecs;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, VOID *context, EFI_EVENT *event)
{
	if (!event)
		return EFI_INVALID_PARAMETER;
	// Starts unarmed and unsignalled, so it is not ready until set_timer() or signal_event() acts
	// on it. notify is called by signal_event() alone, not when a timer runs out.
	auto e = std::make_unique<Event>(Event{type, notify, context, UINT64_MAX, false, false});
	*event = e.get();
	S->event_list.push_back(std::move(e));
	return EFI_SUCCESS;
}

Event *as_event(EFI_EVENT e)
{
	for (auto &p : S->event_list)
		if (p.get() == e)
			return p.get();
	return nullptr;
}

EFI_STATUS EFIAPI set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time)
{
	Event *e = as_event(event);
	if (!e)
		return EFI_INVALID_PARAMETER;
	// Any type other than TimerCancel arms a single shot, counted from the present virtual time.
	// With the clock at 500, a trigger_time of 10,000,000 units is 1,000,000 microseconds and
	// gives 1,000,500.
	if (type == TimerCancel)
		e->trigger_us = UINT64_MAX;
	else
		e->trigger_us = S->clock + trigger_time / 10; // 100 ns units
	// Drops an earlier signal, which would otherwise make the newly armed timer ready at once.
	e->signalled = false;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI close_event(EFI_EVENT event)
{
	auto it = std::find_if(S->event_list.begin(), S->event_list.end(), [&](auto &p) { return p.get() == event; });
	if (it == S->event_list.end())
		return EFI_INVALID_PARAMETER;
	// Destroys the Event. A later call with the same pointer finds no entry and gets
	// EFI_INVALID_PARAMETER.
	S->event_list.erase(it);
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI signal_event(EFI_EVENT event)
{
	Event *e = as_event(event);
	if (!e)
		return EFI_INVALID_PARAMETER;
	// Set before the callback runs, so the callback already finds the event signalled. The
	// callback runs inside this call, whatever the current TPL, and e is not used after it
	// returns.
	e->signalled = true;
	if (e->notify)
		e->notify(event, e->context);
	return EFI_SUCCESS;
}

// When an event becomes ready on the virtual clock; UINT64_MAX: never.
uint64_t ready_at(Event *e)
{
	// A signal counts as due now, even if a timer on the same event is set for later.
	if (e->signalled)
		return S->clock;
	// With an empty queue no key can arrive during the wait, hence never. A key queued for an
	// earlier time counts as due now.
	if (e->is_wait_for_key)
		return S->keys.empty() ? UINT64_MAX : std::max(S->clock, S->keys.front().at_us);
	return e->trigger_us;
}

// Chooses the event that is ready first and sets the clock to that moment instead of sleeping. At
// clock 0, with a timer at 3000 and a key at 2000, it returns the key's index with the clock at
// 2000, and the timer stays armed.
EFI_STATUS EFIAPI wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index)
{
	if (!count || !events || !index)
		return EFI_INVALID_PARAMETER;
	uint64_t best = UINT64_MAX;
	UINTN which = 0;
	for (UINTN i = 0; i < count; i++) {
		Event *e = as_event(events[i]);
		if (!e)
			return EFI_INVALID_PARAMETER;
		uint64_t t = ready_at(e);
		// The strict comparison lets the lowest index win when several events are ready at the
		// same time.
		if (t < best) {
			best = t;
			which = i;
		}
	}
	// Nothing else moves the clock or signals an event during the call, so waiting on would hang
	// the test. The exception makes it fail with a message instead.
	if (best == UINT64_MAX)
		throw std::runtime_error("firmware stand-in: WaitForEvent would wait forever");
	S->clock = best;
	Event *e = as_event(events[which]);
	// The key event is left alone because its state is the queue: it stays ready until
	// read_key_stroke() has taken the keys that are due.
	if (!e->is_wait_for_key) {
		e->signalled = false;
		// A timer that has fired is disarmed, so it reports once. An event signalled by hand
		// before its timer was due keeps the timer.
		if (e->trigger_us <= S->clock)
			e->trigger_us = UINT64_MAX;
	}
	*index = which;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI check_event(EFI_EVENT event)
{
	Event *e = as_event(event);
	if (!e)
		return EFI_INVALID_PARAMETER;
	// Looks without consuming: neither the signal nor the timer is cleared, so a second check
	// gives the same answer.
	return ready_at(e) <= S->clock ? EFI_SUCCESS : EFI_NOT_READY;
}

EFI_STATUS EFIAPI install_protocol_interface(EFI_HANDLE *handle, EFI_GUID *guid, EFI_INTERFACE_TYPE type, VOID *iface)
{
	if (!handle || !guid || type != EFI_NATIVE_INTERFACE)
		return EFI_INVALID_PARAMETER;
	Handle *h = nullptr;
	if (*handle) {
		h = as_handle(*handle);
		if (!h)
			return EFI_INVALID_PARAMETER;
		// A handle carries a GUID at most once through this service, which is what lets
		// find_protocol() stop at the first match.
		if (find_protocol(h, *guid))
			return EFI_INVALID_PARAMETER;
	} else {
		// A null *handle asks for a new one. The Handle is allocated separately, so its address
		// stays valid while the list grows.
		S->handles.push_back(std::make_unique<Handle>());
		h = S->handles.back().get();
		*handle = h;
	}
	h->protocols.emplace_back(*guid, iface);
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI uninstall_protocol_interface(EFI_HANDLE handle, EFI_GUID *guid, VOID *iface)
{
	Handle *h = as_handle(handle);
	if (!h || !guid)
		return EFI_INVALID_PARAMETER;
	// GUID and interface pointer must both match. The right GUID with another interface gives
	// EFI_NOT_FOUND and removes nothing.
	auto it = std::find_if(h->protocols.begin(), h->protocols.end(),
			       [&](auto &p) { return guid_equal(p.first, *guid) && p.second == iface; });
	if (it == h->protocols.end())
		return EFI_NOT_FOUND;
	h->protocols.erase(it);
	// A handle without protocols no longer exists (the image handle always stays).
	if (h->protocols.empty() && h != image) {
		// Erasing the entry destroys the Handle, so h must not be used from here on. as_handle()
		// then no longer finds the old address.
		auto hit = std::find_if(S->handles.begin(), S->handles.end(), [&](auto &p) { return p.get() == h; });
		S->handles.erase(hit);
	}
	return EFI_SUCCESS;
}

// *iface is written on success alone; on an error the caller's pointer keeps its old value.
EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, EFI_GUID *guid, VOID **iface)
{
	Handle *h = as_handle(handle);
	if (!h || !guid || !iface)
		return EFI_INVALID_PARAMETER;
	void *p = find_protocol(h, *guid);
	if (!p)
		return EFI_UNSUPPORTED;
	*iface = p;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI open_protocol(EFI_HANDLE handle, EFI_GUID *guid, VOID **iface, EFI_HANDLE, EFI_HANDLE, UINT32 attributes)
{
	// A test open only asks whether the protocol is there, so iface may be null. The other
	// attributes act like HandleProtocol, and no record of openers is kept, which leaves
	// close_protocol() nothing to undo.
	if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
		Handle *h = as_handle(handle);
		if (!h || !guid)
			return EFI_INVALID_PARAMETER;
		return find_protocol(h, *guid) ? EFI_SUCCESS : EFI_UNSUPPORTED;
	}
	return handle_protocol(handle, guid, iface);
}

EFI_STATUS EFIAPI close_protocol(EFI_HANDLE handle, EFI_GUID *guid, EFI_HANDLE, EFI_HANDLE)
{
	Handle *h = as_handle(handle);
	if (!h || !guid)
		return EFI_INVALID_PARAMETER;
	return find_protocol(h, *guid) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Handles come out in order of creation. AllHandles ignores guid; any other type needs one, and a
// null guid matches nothing.
std::vector<EFI_HANDLE> matching_handles(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *guid)
{
	std::vector<EFI_HANDLE> out;
	for (auto &h : S->handles)
		if (type == AllHandles || (guid && find_protocol(h.get(), *guid)))
			out.push_back(h.get());
	return out;
}

EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *guid, VOID *, UINTN *size, EFI_HANDLE *buffer)
{
	if (!size || (type == ByProtocol && !guid) || type == ByRegisterNotify)
		return EFI_INVALID_PARAMETER;
	auto found = matching_handles(type, guid);
	if (found.empty())
		return EFI_NOT_FOUND;
	UINTN need = found.size() * sizeof(EFI_HANDLE);
	// Checked before the buffer, so the usual first call with size 0 and a null buffer learns the
	// size needed. Three handles take 24 bytes with 64-bit pointers.
	if (*size < need) {
		*size = need;
		return EFI_BUFFER_TOO_SMALL;
	}
	if (!buffer)
		return EFI_INVALID_PARAMETER;
	std::copy(found.begin(), found.end(), buffer);
	*size = need;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, EFI_GUID *guid, VOID *, UINTN *count, EFI_HANDLE **buffer)
{
	if (!count || !buffer || (type == ByProtocol && !guid) || type == ByRegisterNotify)
		return EFI_INVALID_PARAMETER;
	auto found = matching_handles(type, guid);
	if (found.empty())
		return EFI_NOT_FOUND;
	void *p = nullptr;
	// Going through allocate_pool() makes this call subject to injected failures and to the leak
	// count. The caller has to release the array with FreePool.
	EFI_STATUS status = allocate_pool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &p);
	if (EFI_ERROR(status))
		return status;
	std::copy(found.begin(), found.end(), static_cast<EFI_HANDLE *>(p));
	*buffer = static_cast<EFI_HANDLE *>(p);
	*count = found.size();
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_protocol(EFI_GUID *guid, VOID *, VOID **iface)
{
	if (!guid || !iface)
		return EFI_INVALID_PARAMETER;
	// When several handles carry the protocol, the one created first answers.
	for (auto &h : S->handles)
		if (void *p = find_protocol(h.get(), *guid)) {
			*iface = p;
			return EFI_SUCCESS;
		}
	*iface = nullptr;
	return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI reinstall_protocol_interface(EFI_HANDLE handle, EFI_GUID *guid, VOID *old_iface, VOID *new_iface)
{
	Handle *h = as_handle(handle);
	if (!h || !guid)
		return EFI_INVALID_PARAMETER;
	for (auto &[g, iface] : h->protocols)
		if (guid_equal(g, *guid) && iface == old_iface) {
			iface = new_iface;
			return EFI_SUCCESS;
		}
	return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI protocols_per_handle(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count)
{
	Handle *h = as_handle(handle);
	if (!h || !buffer || !count)
		return EFI_INVALID_PARAMETER;
	if (h->protocols.empty())
		return EFI_INVALID_PARAMETER; // a handle without protocols does not exist
	void *p = nullptr;
	EFI_STATUS status = allocate_pool(EfiBootServicesData, h->protocols.size() * sizeof(EFI_GUID *), &p);
	if (EFI_ERROR(status))
		return status;
	auto **out = static_cast<EFI_GUID **>(p);
	size_t i = 0;
	// The array is the caller's to free, but its entries point at the GUIDs stored inside the
	// handle. Adding or removing a protocol on that handle can make them dangle.
	for (auto &entry : h->protocols)
		out[i++] = &entry.first;
	*buffer = out;
	*count = h->protocols.size();
	return EFI_SUCCESS;
}

// The device path of a handle without its end node, or nullopt when it has none.
std::optional<detail::DevicePathBytes> path_of(Handle *h)
{
	auto *dp = static_cast<EFI_DEVICE_PATH *>(find_protocol(h, DevicePathProtocol));
	if (!dp)
		return std::nullopt;
	auto bytes = detail::device_path_bytes(dp);
	// Without its end node a path can be compared as a plain prefix of a longer one.
	bytes.resize(bytes.size() - END_DEVICE_PATH_LENGTH);
	return bytes;
}

EFI_STATUS EFIAPI locate_device_path(EFI_GUID *guid, EFI_DEVICE_PATH **path, EFI_HANDLE *device)
{
	if (!guid || !path || !*path || !device)
		return EFI_INVALID_PARAMETER;
	// Only the first instance of a multi-instance path is matched.
	std::vector<uint8_t> source;
	for (auto *p = reinterpret_cast<const uint8_t *>(*path); p[0] != END_DEVICE_PATH_TYPE;) {
		size_t length = p[2] | (static_cast<size_t>(p[3]) << 8);
		if (length < 4)
			return EFI_INVALID_PARAMETER;
		source.insert(source.end(), p, p + length);
		p += length;
	}
	// The handle whose whole device path is the longest prefix of the given one.
	Handle *best = nullptr;
	// Suppose the given path has nodes of 12, 6 and 20 bytes, and two handles have the paths made
	// of its first 12 and first 18 bytes. The second handle wins, and *path moves on 18 bytes to
	// the last node.
	size_t best_size = 0;
	for (auto &h : S->handles) {
		if (!find_protocol(h.get(), *guid))
			continue;
		auto mine = path_of(h.get());
		if (!mine || mine->size() > source.size())
			continue;
		if (!std::equal(mine->begin(), mine->end(), source.begin()))
			continue;
		// The test for no best yet is needed for a handle whose path is just an end node: its size
		// is 0 and would never exceed best_size.
		if (!best || mine->size() > best_size) {
			best = h.get();
			best_size = mine->size();
		}
	}
	if (!best)
		return EFI_NOT_FOUND;
	*device = best;
	*path = reinterpret_cast<EFI_DEVICE_PATH *>(reinterpret_cast<uint8_t *>(*path) + best_size);
	return EFI_SUCCESS;
}

// Installs the (GUID, interface) pairs of a list ending in a null GUID; on a failure
// removes those this call installed. A device path already present on another handle
// is refused with EFI_ALREADY_STARTED, as the UEFI specification requires.
EFI_STATUS install_pairs(EFI_HANDLE *handle, const std::vector<std::pair<EFI_GUID *, void *>> &pairs)
{
	if (!handle)
		return EFI_INVALID_PARAMETER;
	// Goes through the whole list before anything is installed, so a refusal leaves nothing to
	// undo. The comparison covers all path bytes, end node included, and *handle itself is among
	// the handles searched.
	for (auto &[guid, iface] : pairs) {
		if (!guid_equal(*guid, DevicePathProtocol) || !iface)
			continue;
		auto wanted = detail::device_path_bytes(static_cast<EFI_DEVICE_PATH *>(iface));
		for (auto &h : S->handles) {
			auto *dp = static_cast<EFI_DEVICE_PATH *>(find_protocol(h.get(), DevicePathProtocol));
			if (dp && detail::device_path_bytes(dp) == wanted)
				return EFI_ALREADY_STARTED;
		}
	}
	// Installing on a null handle writes the new handle into *handle, so the caller's value has to
	// be kept for the undo.
	EFI_HANDLE original = *handle;
	size_t done = 0;
	EFI_STATUS status = EFI_SUCCESS;
	for (auto &[guid, iface] : pairs) {
		status = install_protocol_interface(handle, guid, EFI_NATIVE_INTERFACE, iface);
		if (EFI_ERROR(status))
			break;
		done++;
	}
	if (!EFI_ERROR(status))
		return EFI_SUCCESS;
	// Removes newest first: with done at 2 it visits 1, then 0. If the handle was created by this
	// call, removing its last protocol destroys it, which is why *handle must then go back to its
	// old value.
	for (size_t i = done; i-- > 0;)
		uninstall_protocol_interface(*handle, pairs[i].first, pairs[i].second);
	*handle = original;
	return status;
}

// EFIAPI functions receive their variable arguments by the Microsoft convention, which the host's
// ordinary va_list would misread. Reading stops at the null GUID, after which no interface
// argument follows.
std::vector<std::pair<EFI_GUID *, void *>> take_pairs(__builtin_ms_va_list &args)
{
	std::vector<std::pair<EFI_GUID *, void *>> pairs;
	for (;;) {
		auto *guid = __builtin_va_arg(args, EFI_GUID *);
		if (!guid)
			return pairs;
		void *iface = __builtin_va_arg(args, void *);
		pairs.emplace_back(guid, iface);
	}
}

EFI_STATUS EFIAPI install_multiple_protocol_interfaces(EFI_HANDLE *handle, ...)
{
	__builtin_ms_va_list args;
	__builtin_ms_va_start(args, handle);
	auto pairs = take_pairs(args);
	__builtin_ms_va_end(args);
	return install_pairs(handle, pairs);
}

EFI_STATUS EFIAPI uninstall_multiple_protocol_interfaces(EFI_HANDLE handle, ...)
{
	__builtin_ms_va_list args;
	__builtin_ms_va_start(args, handle);
	auto pairs = take_pairs(args);
	__builtin_ms_va_end(args);
	// Rejects an unknown handle before the checks below read its protocol list.
	if (!as_handle(handle))
		return EFI_INVALID_PARAMETER;
	// All or nothing: check first, so that a failure leaves every interface in place.
	// The handle must survive until the last pair, so it is checked before removing.
	Handle *h = as_handle(handle);
	for (const auto &pair : pairs) {
		// Not a structured binding: clang 14 (the fuzz build) cannot capture one.
		bool present = std::any_of(h->protocols.begin(), h->protocols.end(), [&](auto &p) {
			return guid_equal(p.first, *pair.first) && p.second == pair.second;
		});
		if (!present)
			return EFI_INVALID_PARAMETER;
	}
	for (auto &[guid, iface] : pairs)
		uninstall_protocol_interface(handle, guid, iface);
	return EFI_SUCCESS;
}

EFI_TPL EFIAPI raise_tpl(EFI_TPL tpl)
{
	EFI_TPL old = S->tpl;
	// RaiseTPL has no status to return, so a wrong level stops the test run here. Raising to the
	// level already in force is allowed. The level is only recorded: no service here is held back
	// by it.
	if (tpl < old || tpl > TPL_HIGH_LEVEL) {
		std::fprintf(stderr, "firmware stand-in: RaiseTPL(%llu) below the current %llu\n",
			     static_cast<unsigned long long>(tpl), static_cast<unsigned long long>(old));
		std::abort();
	}
	S->tpl = tpl;
	return old;
}

VOID EFIAPI restore_tpl(EFI_TPL tpl)
{
	// Mirrors the check in raise_tpl(): going down or staying level is accepted, going up is not.
	if (tpl > S->tpl) {
		std::fprintf(stderr, "firmware stand-in: RestoreTPL(%llu) above the current %llu\n",
			     static_cast<unsigned long long>(tpl), static_cast<unsigned long long>(S->tpl));
		std::abort();
	}
	S->tpl = tpl;
}

// A small fixed map: what matters to callers is the size protocol and the key.
struct MapEntry {
	EFI_MEMORY_TYPE type;
	EFI_PHYSICAL_ADDRESS start;
	UINT64 pages;
	UINT64 attribute;
};
// The entries adjoin: 0x9f pages from address 0 end at 0x9f000, where the next one starts.
// Allocations never alter this table; they show up in the map key alone.
constexpr MapEntry memory_map[] = {
	{EfiConventionalMemory, 0x0, 0x9f, EFI_MEMORY_WB},
	{EfiReservedMemoryType, 0x9f000, 0x61, EFI_MEMORY_UC},
	{EfiLoaderCode, 0x100000, 0x100, EFI_MEMORY_WB},
	{EfiBootServicesData, 0x200000, 0x800, EFI_MEMORY_WB},
	{EfiConventionalMemory, 0xa00000, 0x7000, EFI_MEMORY_WB},
	{EfiRuntimeServicesCode, 0x7a00000, 0x80, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
	{EfiRuntimeServicesData, 0x7a80000, 0x80, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
	{EfiACPIReclaimMemory, 0x7b00000, 0x10, EFI_MEMORY_WB},
};
// Larger than sizeof(EFI_MEMORY_DESCRIPTOR) (40), as on real firmware, so that a caller
// stepping by sizeof instead of DescriptorSize goes wrong.
constexpr UINTN descriptor_size = 48;

EFI_STATUS EFIAPI get_memory_map(UINTN *map_size, EFI_MEMORY_DESCRIPTOR *map, UINTN *map_key, UINTN *desc_size,
				 UINT32 *desc_version)
{
	if (!map_size)
		return EFI_INVALID_PARAMETER;
	// Eight entries of 48 bytes make 384 bytes.
	UINTN need = std::size(memory_map) * descriptor_size;
	// The size query fills in the size and, if asked, the descriptor layout, but not the key. A
	// caller that now allocates its buffer changes the key, so it has to use the one from the
	// later successful call.
	if (*map_size < need) {
		*map_size = need;
		if (desc_size)
			*desc_size = descriptor_size;
		if (desc_version)
			*desc_version = EFI_MEMORY_DESCRIPTOR_VERSION;
		return EFI_BUFFER_TOO_SMALL;
	}
	if (!map || !map_key || !desc_size || !desc_version)
		return EFI_INVALID_PARAMETER;
	auto *out = reinterpret_cast<uint8_t *>(map);
	std::memset(out, 0, need);
	for (const MapEntry &e : memory_map) {
		EFI_MEMORY_DESCRIPTOR d{};
		d.Type = e.type;
		d.PhysicalStart = e.start;
		d.VirtualStart = 0;
		d.NumberOfPages = e.pages;
		d.Attribute = e.attribute;
		// Copies the structure itself; the rest of each 48-byte slot keeps the zeros written by
		// the memset above.
		std::memcpy(out, &d, sizeof(d));
		out += descriptor_size;
	}
	*map_size = need;
	*map_key = S->map_key;
	*desc_size = descriptor_size;
	*desc_version = EFI_MEMORY_DESCRIPTOR_VERSION;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_watchdog_timer(UINTN timeout, UINT64, UINTN data_size, CHAR16 *data)
{
	if (data_size && !data)
		return EFI_INVALID_PARAMETER;
	// Just stored for watchdog_timeout(). Moving the virtual clock past it resets nothing.
	S->watchdog = timeout;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_next_monotonic_count(UINT64 *count)
{
	if (!count)
		return EFI_INVALID_PARAMETER;
	*count = S->monotonic++;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI calculate_crc32(VOID *data, UINTN size, UINT32 *crc)
{
	if (!data || !size || !crc)
		return EFI_INVALID_PARAMETER;
	// The usual CRC-32: start with all ones, take bits lowest first and invert at the end. The
	// nine ASCII characters 123456789 give 0xcbf43926.
	UINT32 c = 0xffffffffu;
	auto *p = static_cast<const uint8_t *>(data);
	for (UINTN i = 0; i < size; i++) {
		c ^= p[i];
		// Does one bit per round without a table. Subtracting the low bit from 0 gives a mask of
		// all ones or all zeros, so the polynomial is applied only when the bit shifted out was 1.
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
	}
	*crc = ~c;
	return EFI_SUCCESS;
}

// UEFI's CopyMem permits overlapping buffers, so memmove is needed here rather than memcpy.
VOID EFIAPI copy_mem(VOID *dst, VOID *src, UINTN size) { std::memmove(dst, src, size); }
VOID EFIAPI set_mem(VOID *buffer, UINTN size, UINT8 value) { std::memset(buffer, value, size); }

EFI_STATUS EFIAPI install_configuration_table(EFI_GUID *guid, VOID *table)
{
	if (!guid)
		return EFI_INVALID_PARAMETER;
	// Logged before the outcome, so refused calls are listed too. The status noted is the injected
	// one; removing a table that is not installed returns EFI_NOT_FOUND but is logged with
	// config_status.
	S->config_calls.push_back({*guid, table, S->config_status});
	if (S->config_status != EFI_SUCCESS)
		return S->config_status;
	auto it = std::find_if(S->config.begin(), S->config.end(),
			       [&](auto &t) { return guid_equal(t.VendorGuid, *guid); });
	if (!table) {
		if (it == S->config.end())
			return EFI_NOT_FOUND;
		S->config.erase(it);
	} else if (it != S->config.end()) {
		it->VendorTable = table;
	} else {
		S->config.push_back({*guid, table});
	}
	// Adding an entry may move the vector's storage, so the system table's pointer and count must
	// be set again after each change.
	st.NumberOfTableEntries = S->config.size();
	st.ConfigurationTable = S->config.empty() ? nullptr : S->config.data();
	return EFI_SUCCESS;
}

// ---- Runtime services -------------------------------------------------------------------

EFI_STATUS EFIAPI get_variable(CHAR16 *name, EFI_GUID *guid, UINT32 *attributes, UINTN *size, VOID *data)
{
	if (!name || !guid || !size)
		return EFI_INVALID_PARAMETER;
	S->get_variable_calls++;
	// Size 0 with null data is the normal size query and passes.
	if (*size != 0 && !data)
		return EFI_INVALID_PARAMETER;
	Variable *v = find_var(name, *guid);
	if (!v)
		return EFI_NOT_FOUND;
	// Growth happens before the size check. With 10 bytes stored, grow_bytes 4 and grow_reads 2, a
	// size query reports 14, a read with 14 bytes fails and reports 18, and a read with 18
	// succeeds.
	if (S->grow_reads && v->name == S->grow_name && guid_equal(v->guid, S->grow_guid)) {
		S->grow_reads--;
		v->data.insert(v->data.end(), S->grow_bytes, 0x5a);
	}
	// Since UEFI 2.8 the attributes are returned with EFI_BUFFER_TOO_SMALL as well.
	if (attributes)
		*attributes = v->attributes;
	if (*size < v->data.size()) {
		*size = v->data.size();
		return EFI_BUFFER_TOO_SMALL;
	}
	// An empty variable can be read with null data, which must not be handed to memcpy.
	if (!v->data.empty())
		std::memcpy(data, v->data.data(), v->data.size());
	*size = v->data.size();
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_next_variable_name(UINTN *size, CHAR16 *name, EFI_GUID *guid)
{
	S->get_next_variable_name_calls++;
	if (!size || !name || !guid)
		return EFI_INVALID_PARAMETER;
	size_t next = 0;
	// An empty name starts the enumeration. Otherwise name and GUID must belong to a variable that
	// still exists: if it was deleted since the last call, the caller gets EFI_INVALID_PARAMETER
	// and not the end of the list.
	if (name[0]) {
		Variable *v = find_var(name, *guid);
		if (!v)
			return EFI_INVALID_PARAMETER;
		next = static_cast<size_t>(v - S->vars.data()) + 1;
	}
	if (next >= S->vars.size())
		return EFI_NOT_FOUND;
	const Variable &v = S->vars[next];
	UINTN need = (v.name.size() + 1) * sizeof(CHAR16);
	// The size is in bytes and includes the NUL, so an eight-character name needs 18. On a short
	// buffer the name is left as it was, and the caller can repeat the call from the same
	// position.
	if (*size < need) {
		*size = need;
		return EFI_BUFFER_TOO_SMALL;
	}
	std::memcpy(name, v.name.c_str(), need);
	*guid = v.guid;
	*size = need;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_variable(CHAR16 *name, EFI_GUID *guid, UINT32 attributes, UINTN size, VOID *data)
{
	if (!name || !name[0] || !guid)
		return EFI_INVALID_PARAMETER;
	std::u16string n(reinterpret_cast<const char16_t *>(name));
	S->set_variable_calls++;
	// Injected failures come before the store's own rules, so a scheduled error replaces whatever
	// the call would have returned. This count takes precedence over the failures set by name
	// below.
	if (S->set_fail_nth && (S->set_variable_calls == S->set_fail_nth ||
				(S->set_fail_onwards && S->set_variable_calls > S->set_fail_nth)))
		return S->set_fail_nth_status;
	for (auto &[f, status] : S->set_failures)
		if (f.name == n && guid_equal(f.guid, *guid))
			return status;

	Variable *v = find_var(name, *guid);
	// A time-authenticated variable changes (and goes) only with a payload signed by
	// its own key, which no caller here has: every other write is refused.
	if (v && (v->attributes & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS))
		return EFI_SECURITY_VIOLATION;
	// Appending is a way of writing, not a property of the variable. It is split off so that it is
	// neither stored nor compared with the existing attributes.
	bool append = attributes & EFI_VARIABLE_APPEND_WRITE;
	UINT32 attrs = attributes & ~static_cast<UINT32>(EFI_VARIABLE_APPEND_WRITE);

	if (size && !data)
		return EFI_INVALID_PARAMETER;
	if ((attrs & EFI_VARIABLE_RUNTIME_ACCESS) && !(attrs & EFI_VARIABLE_BOOTSERVICE_ACCESS))
		return EFI_INVALID_PARAMETER;
	// The count-based authenticated writes are deprecated; time-based ones need a
	// signed payload this store does not check.
	if (attrs & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS)
		return EFI_UNSUPPORTED;
	if (attrs & EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS)
		return EFI_SECURITY_VIOLATION;
	// A preexisting variable keeps its attributes: a write with other ones (apart from
	// APPEND_WRITE) is refused, deletion by size 0 included. Only a write without any
	// attributes deletes whatever the variable carries (as EDK2 does).
	if (v && attrs != 0 && attrs != v->attributes)
		return EFI_INVALID_PARAMETER;
	bool no_access = (attrs & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0;
	if (no_access || (size == 0 && !append)) {
		if (!v)
			return EFI_NOT_FOUND;
		// v points into the vector, so its distance from the start gives the position to erase.
		S->vars.erase(S->vars.begin() + (v - S->vars.data()));
		return EFI_SUCCESS;
	}
	if (append && size == 0)
		return EFI_SUCCESS; // nothing to append; a missing variable is not created

	UINT64 name_size = (n.size() + 1) * sizeof(CHAR16);
	// An append adds to what is there, while a plain write replaces it. With 100 bytes stored and
	// 20 written, the new size is 120 when appending and 20 otherwise.
	UINT64 new_size = (v && append ? v->data.size() : 0) + size;
	if (name_size + new_size > S->max_variable_size)
		return EFI_OUT_OF_RESOURCES;
	UINT64 used = 0;
	// The variable being written is left out because its new size is added separately; counting it
	// would charge a rewrite twice. The exclusive-or is 0 in the non-volatile bit when both belong
	// to the same store.
	for (auto &other : S->vars)
		if (&other != v && ((other.attributes ^ attrs) & EFI_VARIABLE_NON_VOLATILE) == 0)
			used += other.data.size() + (other.name.size() + 1) * sizeof(CHAR16);
	if (used + name_size + new_size > S->max_storage)
		return EFI_OUT_OF_RESOURCES;

	auto *bytes = static_cast<const uint8_t *>(data);
	if (v && append) {
		v->data.insert(v->data.end(), bytes, bytes + size);
	} else if (v) {
		v->data.assign(bytes, bytes + size);
	} else {
		S->vars.push_back({n, *guid, attrs, std::vector<uint8_t>(bytes, bytes + size)});
	}
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI query_variable_info(UINT32 attributes, UINT64 *max_storage, UINT64 *remaining, UINT64 *max_size)
{
	if (!max_storage || !remaining || !max_size)
		return EFI_INVALID_PARAMETER;
	if (S->query_variable_info_status != EFI_SUCCESS)
		return S->query_variable_info_status;
	if ((attributes & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0 ||
	    ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)))
		return EFI_INVALID_PARAMETER;
	// Non-volatile and volatile variables live in separate stores.
	UINT64 used = 0;
	// Uses the same sum as set_variable(), names included. Usage can exceed the limit, since
	// put_variable() does not check it and the limits can be lowered later; the remaining space is
	// then reported as 0.
	for (auto &v : S->vars)
		if (((v.attributes ^ attributes) & EFI_VARIABLE_NON_VOLATILE) == 0)
			used += v.data.size() + (v.name.size() + 1) * 2;
	*max_storage = S->max_storage;
	*remaining = used < S->max_storage ? S->max_storage - used : 0;
	*max_size = S->max_variable_size;
	return EFI_SUCCESS;
}

// The wall clock: 2024-01-01 00:00:00 UTC plus the virtual clock.
EFI_STATUS EFIAPI get_time(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities)
{
	if (!time)
		return EFI_INVALID_PARAMETER;
	uint64_t seconds = S->clock / 1000000;
	uint64_t days = seconds / 86400;
	uint64_t rest = seconds % 86400;
	int year = 2024, month = 1;
	auto leap = [](int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
	// days counts from 0 at 1 January of the year in hand. A value of 366 uses up the leap year
	// 2024 and becomes day 0 of 2025.
	for (;;) {
		int in_year = leap(year) ? 366 : 365;
		if (days < static_cast<uint64_t>(in_year))
			break;
		days -= in_year;
		year++;
	}
	static constexpr int month_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	// Day 59 of 2024 leaves 28 after January, which is less than February's 29, so the date is 29
	// February.
	for (;;) {
		int d = month_days[month - 1] + (month == 2 && leap(year) ? 1 : 0);
		if (days < static_cast<uint64_t>(d))
			break;
		days -= d;
		month++;
	}
	*time = EFI_TIME{};
	time->Year = static_cast<UINT16>(year);
	time->Month = static_cast<UINT8>(month);
	time->Day = static_cast<UINT8>(days + 1);
	time->Hour = static_cast<UINT8>(rest / 3600);
	time->Minute = static_cast<UINT8>(rest / 60 % 60);
	time->Second = static_cast<UINT8>(rest % 60);
	// Microseconds within the second times 1000 reach at most 999,999,000, which fits 32 bits.
	time->Nanosecond = static_cast<UINT32>(S->clock % 1000000 * 1000);
	time->TimeZone = EFI_UNSPECIFIED_TIMEZONE;
	if (capabilities) {
		capabilities->Resolution = 1;
		capabilities->Accuracy = 50000000; // 50 ppm; the unit is 10^-6 ppm
		capabilities->SetsToZero = FALSE;
	}
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI reset_system(EFI_RESET_TYPE type, EFI_STATUS status, UINTN, CHAR16 *)
{
	// Recorded before the throw, so reset_requested() and last_reset() still answer after the
	// exception has been caught.
	S->reset_done = true;
	S->reset_info = {type, status};
	// ResetSystem does not return on a real machine. The exception keeps the caller's next
	// statement from running and carries control back to the test.
	throw ResetRequested{type, status};
}

// ---- Console output ---------------------------------------------------------------------

std::pair<UINTN, UINTN> current_mode() { return S->modes[static_cast<size_t>(conout_mode.Mode)]; }

// Sizes the grid from the current mode and homes the cursor. It has to follow any change of
// conout_mode.Mode or S->modes, or put_char() would index a grid of the old size.
void clear_grid()
{
	auto [cols, rows] = current_mode();
	S->grid.assign(rows, std::u16string(cols, u' '));
	S->grid_attr.assign(rows, std::vector<UINTN>(cols, static_cast<UINTN>(conout_mode.Attribute)));
	conout_mode.CursorColumn = 0;
	conout_mode.CursorRow = 0;
}

void put_char(char16_t c)
{
	const UINTN cols = current_mode().first, rows = current_mode().second;
	INT32 &col = conout_mode.CursorColumn;
	INT32 &row = conout_mode.CursorRow;
	// A cursor below the last row scrolls the screen up one row.
	auto scroll_past_bottom = [&] {
		// Removing one row is enough, because row grows by at most one between two calls of this
		// lambda.
		if (static_cast<UINTN>(row) >= rows) {
			S->grid.erase(S->grid.begin());
			S->grid.push_back(std::u16string(cols, u' '));
			S->grid_attr.erase(S->grid_attr.begin());
			S->grid_attr.push_back(std::vector<UINTN>(cols, 0));
			row = static_cast<INT32>(rows) - 1;
		}
	};
	if (c == u'\r') {
		col = 0;
	} else if (c == u'\n') {
		// A line feed moves down and keeps the column; returning to column 0 takes a carriage
		// return as well.
		row++;
	} else if (c == u'\b') {
		if (col > 0)
			col--;
	} else {
		// Wrapping waits for the next printable character. After 80 characters in an 80-column
		// mode the cursor rests at column 80, so a following CR LF starts the next row without
		// leaving an empty one.
		if (static_cast<UINTN>(col) >= cols) {
			col = 0;
			row++;
		}
		scroll_past_bottom();
		S->grid[row][col] = c;
		S->grid_attr[row][col] = static_cast<UINTN>(conout_mode.Attribute);
		col++;
	}
	scroll_past_bottom();
}

EFI_STATUS EFIAPI output_string(SIMPLE_TEXT_OUTPUT_INTERFACE *, CHAR16 *str)
{
	std::u16string s(reinterpret_cast<const char16_t *>(str));
	// The whole string is searched before any of it is shown, so a rejected string leaves no trace
	// in the events, the transcript or the grid.
	for (auto &[ch, status] : S->rejected)
		if (s.find(ch) != std::u16string::npos)
			return status;
	// Taken before the characters are placed: position and attribute are those at the start of the
	// string.
	S->events.push_back({s, static_cast<UINTN>(conout_mode.Attribute), conout_mode.CursorColumn, conout_mode.CursorRow});
	S->transcript += s;
	for (char16_t c : s)
		put_char(c);
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI test_string(SIMPLE_TEXT_OUTPUT_INTERFACE *, CHAR16 *str)
{
	std::u16string s(reinterpret_cast<const char16_t *>(str));
	for (auto &[ch, status] : S->rejected)
		if (s.find(ch) != std::u16string::npos)
			return EFI_UNSUPPORTED;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI conout_reset(SIMPLE_TEXT_OUTPUT_INTERFACE *, BOOLEAN)
{
	clear_grid();
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI query_mode(SIMPLE_TEXT_OUTPUT_INTERFACE *, UINTN mode, UINTN *cols, UINTN *rows)
{
	if (mode >= S->modes.size())
		return EFI_UNSUPPORTED;
	*cols = S->modes[mode].first;
	*rows = S->modes[mode].second;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_mode(SIMPLE_TEXT_OUTPUT_INTERFACE *, UINTN mode)
{
	if (mode >= S->modes.size())
		return EFI_UNSUPPORTED;
	// Must be set before the grid is cleared, since clear_grid() reads the new dimensions through
	// it.
	conout_mode.Mode = static_cast<INT32>(mode);
	clear_grid();
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_attribute(SIMPLE_TEXT_OUTPUT_INTERFACE *, UINTN attribute)
{
	conout_mode.Attribute = static_cast<INT32>(attribute);
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI clear_screen(SIMPLE_TEXT_OUTPUT_INTERFACE *)
{
	clear_grid();
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_cursor_position(SIMPLE_TEXT_OUTPUT_INTERFACE *, UINTN col, UINTN row)
{
	auto [cols, rows] = current_mode();
	if (col >= cols || row >= rows)
		return EFI_UNSUPPORTED;
	conout_mode.CursorColumn = static_cast<INT32>(col);
	conout_mode.CursorRow = static_cast<INT32>(row);
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI enable_cursor(SIMPLE_TEXT_OUTPUT_INTERFACE *, BOOLEAN visible)
{
	conout_mode.CursorVisible = visible;
	return EFI_SUCCESS;
}

// ---- Console input ----------------------------------------------------------------------

EFI_STATUS EFIAPI conin_reset(SIMPLE_INPUT_INTERFACE *, BOOLEAN) { return EFI_SUCCESS; }

EFI_STATUS EFIAPI read_key_stroke(SIMPLE_INPUT_INTERFACE *, EFI_INPUT_KEY *key)
{
	if (!key)
		return EFI_INVALID_PARAMETER;
	// Polling does not move the clock. A loop that reads keys without a stall or a wait in between
	// never reaches a key scheduled for later.
	if (S->keys.empty() || S->keys.front().at_us > S->clock)
		return EFI_NOT_READY;
	key->ScanCode = S->keys.front().scan_code;
	key->UnicodeChar = S->keys.front().unicode_char;
	S->keys.erase(S->keys.begin());
	return EFI_SUCCESS;
}

// ---- Console control ----------------------------------------------------------------------

EFI_STATUS EFIAPI concon_get_mode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE *mode, BOOLEAN *,
				  BOOLEAN *)
{
	// Even with a working mode, the two BOOLEAN outputs are not written, so a caller sees its own
	// initial values there.
	if (S->concon->get_mode_fails)
		return EFI_DEVICE_ERROR;
	if (mode)
		*mode = static_cast<EFI_CONSOLE_CONTROL_SCREEN_MODE>(S->concon->mode);
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI concon_set_mode(EFI_CONSOLE_CONTROL_PROTOCOL *, EFI_CONSOLE_CONTROL_SCREEN_MODE mode)
{
	S->concon->set_mode_calls++;
	S->concon->mode = mode;
	return EFI_SUCCESS;
}

EFI_STATUS EFIAPI concon_lock(EFI_CONSOLE_CONTROL_PROTOCOL *, CHAR16 *) { return EFI_UNSUPPORTED; }

} // namespace

// ---- The public face of the stand-in ----------------------------------------------------

void reset()
{
	// The old machine's memory goes with it: what the code under test still held (by
	// design, like records kept for the whole boot, or by a leak that a test's own
	// expect_no_leaks() reports) is released, so that it is not reported again as a
	// process-wide leak. Globals still pointing there are reset by the test fixture.
	if (S) {
		for (auto &[p, size] : S->pool)
			std::free(p);
		for (auto &[addr, pages] : S->pages)
			std::free(reinterpret_cast<void *>(addr));
	}
	delete S;
	// The old handles and events went with the old object, so any EFI_HANDLE or EFI_EVENT kept
	// from before is no longer valid.
	S = new State();

	// Zeroing drops service pointers patched in since the last reset and the old configuration
	// table pointer. A service not assigned below stays null.
	std::memset(&st, 0, sizeof(st));
	std::memset(&bs, 0, sizeof(bs));
	std::memset(&rt, 0, sizeof(rt));
	std::memset(&conout, 0, sizeof(conout));
	std::memset(&conin, 0, sizeof(conin));
	std::memset(&conout_mode, 0, sizeof(conout_mode));
	std::memset(&image_record, 0, sizeof(image_record));

	st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
	st.Hdr.Revision = UEFI_2_70; // what current firmware reports; gnu-efi's own is 1.02
	st.Hdr.HeaderSize = sizeof(st);
	st.FirmwareVendor = W(u"vorn test firmware");
	st.BootServices = &bs;
	st.RuntimeServices = &rt;
	st.ConOut = &conout;
	st.StdErr = &conout;
	st.ConIn = &conin;

	bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
	bs.Hdr.Revision = UEFI_2_70;
	bs.Hdr.HeaderSize = sizeof(bs);
	bs.AllocatePool = allocate_pool;
	bs.FreePool = free_pool;
	bs.AllocatePages = allocate_pages;
	bs.FreePages = free_pages;
	bs.Stall = stall;
	bs.CreateEvent = create_event;
	bs.SetTimer = set_timer;
	bs.WaitForEvent = wait_for_event;
	bs.SignalEvent = signal_event;
	bs.CloseEvent = close_event;
	bs.CheckEvent = check_event;
	bs.InstallProtocolInterface = install_protocol_interface;
	bs.UninstallProtocolInterface = uninstall_protocol_interface;
	bs.HandleProtocol = handle_protocol;
	bs.LocateHandle = locate_handle;
	bs.LocateHandleBuffer = locate_handle_buffer;
	bs.LocateProtocol = locate_protocol;
	bs.OpenProtocol = open_protocol;
	bs.CloseProtocol = close_protocol;
	bs.InstallConfigurationTable = install_configuration_table;
	bs.RaiseTPL = raise_tpl;
	bs.RestoreTPL = restore_tpl;
	bs.GetMemoryMap = get_memory_map;
	bs.ReinstallProtocolInterface = reinstall_protocol_interface;
	bs.LocateDevicePath = locate_device_path;
	bs.ProtocolsPerHandle = protocols_per_handle;
	bs.InstallMultipleProtocolInterfaces = install_multiple_protocol_interfaces;
	bs.UninstallMultipleProtocolInterfaces = uninstall_multiple_protocol_interfaces;
	bs.SetWatchdogTimer = set_watchdog_timer;
	bs.GetNextMonotonicCount = get_next_monotonic_count;
	bs.CalculateCrc32 = calculate_crc32;
	bs.CopyMem = copy_mem;
	bs.SetMem = set_mem;

	rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
	rt.Hdr.Revision = UEFI_2_70;
	rt.Hdr.HeaderSize = sizeof(rt);
	rt.GetVariable = get_variable;
	rt.GetNextVariableName = get_next_variable_name;
	rt.SetVariable = set_variable;
	rt.QueryVariableInfo = query_variable_info;
	rt.ResetSystem = reset_system;
	rt.GetTime = get_time;

	conout.Reset = conout_reset;
	conout.OutputString = output_string;
	conout.TestString = test_string;
	conout.QueryMode = query_mode;
	conout.SetMode = set_mode;
	conout.SetAttribute = set_attribute;
	conout.ClearScreen = clear_screen;
	conout.SetCursorPosition = set_cursor_position;
	conout.EnableCursor = enable_cursor;
	conout.Mode = &conout_mode;
	conout_mode.MaxMode = static_cast<INT32>(S->modes.size());
	conout_mode.Attribute = EFI_LIGHTGRAY | EFI_BACKGROUND_BLACK;
	conout_mode.CursorVisible = TRUE;
	// Comes after the attribute is set, because the blank grid is filled with it. Mode is 0 from
	// the memset, so the first text mode applies.
	clear_grid();

	conin.Reset = conin_reset;
	conin.ReadKeyStroke = read_key_stroke;
	EFI_EVENT key_event = nullptr;
	create_event(EVT_NOTIFY_WAIT, TPL_NOTIFY, nullptr, nullptr, &key_event);
	as_event(key_event)->is_wait_for_key = true;
	conin.WaitForKey = key_event;

	// The image handle, with its loaded-image record.
	S->handles.push_back(std::make_unique<Handle>());
	image = S->handles.back().get();
	image_record.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
	image_record.ParentHandle = nullptr;
	image_record.SystemTable = &st;
	image_record.ImageCodeType = EfiLoaderCode;
	image_record.ImageDataType = EfiLoaderData;
	EFI_GUID lip = LOADED_IMAGE_PROTOCOL;
	image->protocols.emplace_back(lip, &image_record);

	// The file system, the images and whatever else keeps state of its own.
	detail::run_reset_hooks();
	// Copied after the hooks have run, so a service that a hook installs counts as original.
	original_bs = bs;
}

EFI_SYSTEM_TABLE *system_table() { return &st; }
EFI_HANDLE image_handle() { return image; }
EFI_LOADED_IMAGE *loaded_image() { return &image_record; }

// nth counts from 1, the next attempt. The failure happens once, and later attempts succeed again.
void fail_allocation(uint64_t nth) { S->fail_nth = S->alloc_count + nth; }
void fail_allocations_from(uint64_t nth) { S->fail_from = S->alloc_count + nth; }
void stop_failing_allocations()
{
	S->fail_nth = 0;
	S->fail_from = 0;
}
uint64_t allocation_count() { return S->alloc_count; }
size_t live_pool_allocations() { return S->pool.size(); }
UINTN largest_pool_request() { return S->largest_pool_request; }
size_t live_page_allocations() { return S->pages.size(); }
uint64_t allocation_high_water() { return S->held_bytes_high_water; }
void reset_allocation_high_water() { S->held_bytes_high_water = S->held_bytes; }
void count_held_elsewhere(int64_t bytes)
{
	// Adds memory that is in neither map to the same total and peak. A negative amount lowers the
	// total but stops at 0: taking 50 from 30 leaves 0.
	if (bytes >= 0)
		hold(uint64_t(bytes));
	else
		S->held_bytes -= std::min(S->held_bytes, uint64_t(-bytes));
}

// Counts allocations, not pages: one range of 16 pages adds 1.
size_t live_page_allocations(EFI_MEMORY_TYPE type)
{
	size_t n = 0;
	for (auto &[address, t] : S->page_types)
		n += t == type;
	return n;
}

// address must be the start of a range. An address inside one, or one already freed, gives
// EfiMaxMemoryType.
EFI_MEMORY_TYPE page_memory_type(const void *address)
{
	auto it = S->page_types.find(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(address));
	return it == S->page_types.end() ? EfiMaxMemoryType : it->second;
}

size_t page_count(const void *address)
{
	auto it = S->pages.find(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(address));
	return it == S->pages.end() ? 0 : it->second;
}

// Writes straight to the store: no limits, attribute rules, call counts or injected failures
// apply. A test can thus prepare a variable that set_variable() would refuse to create, such as a
// time-authenticated one.
void put_variable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, const std::vector<uint8_t> &data)
{
	for (auto &v : S->vars)
		if (v.name == name && guid_equal(v.guid, guid)) {
			v.attributes = attributes;
			v.data = data;
			return;
		}
	S->vars.push_back({name, guid, attributes, data});
}

// The pointer is good until variables are next added or removed.
const Variable *find_variable(const std::u16string &name, const EFI_GUID &guid)
{
	for (auto &v : S->vars)
		if (v.name == name && guid_equal(v.guid, guid))
			return &v;
	return nullptr;
}

const std::vector<Variable> &variables() { return S->vars; }

void fail_set_variable(const std::u16string &name, const EFI_GUID &guid, EFI_STATUS status)
{
	auto &f = S->set_failures;
	// Drops any earlier entry for the variable first, so the newest status applies and EFI_SUCCESS
	// lifts the failure.
	f.erase(std::remove_if(f.begin(), f.end(),
			       [&](auto &p) { return p.first.name == name && guid_equal(p.first.guid, guid); }),
		f.end());
	if (status != EFI_SUCCESS)
		f.push_back({Variable{name, guid, 0, {}}, status});
}

void fail_nth_set_variable(uint64_t nth, EFI_STATUS status)
{
	// Turned into an absolute call number: after 5 calls, nth 2 stores 7. An nth of 0 or a status
	// of EFI_SUCCESS switches the failure off.
	S->set_fail_nth = nth && status != EFI_SUCCESS ? S->set_variable_calls + nth : 0;
	S->set_fail_nth_status = status;
	S->set_fail_onwards = false;
}

void fail_set_variables_from(uint64_t nth, EFI_STATUS status)
{
	fail_nth_set_variable(nth, status);
	// Has to follow the call above, which clears this flag. If that call switched the failure off,
	// the flag stays false as well.
	S->set_fail_onwards = S->set_fail_nth != 0;
}

uint64_t set_variable_calls() { return S->set_variable_calls; }
uint64_t get_next_variable_name_calls() { return S->get_next_variable_name_calls; }

uint64_t get_variable_calls() { return S->get_variable_calls; }

void grow_variable_on_reads(const std::u16string &name, const EFI_GUID &guid, size_t bytes, unsigned reads)
{
	S->grow_name = name;
	S->grow_guid = guid;
	S->grow_bytes = bytes;
	S->grow_reads = reads;
}

void set_runtime_revision(UINT32 revision) { rt.Hdr.Revision = revision; }

void set_variable_limits(UINT64 max_storage, UINT64 max_variable_size)
{
	S->max_storage = max_storage;
	S->max_variable_size = max_variable_size;
}

void fail_query_variable_info(EFI_STATUS status) { S->query_variable_info_status = status; }

std::string console_text()
{
	std::u16string s;
	for (char16_t c : S->transcript)
		if (c != u'\r')
			s += c;
	return utf8(s);
}

const std::vector<OutputEvent> &console_events() { return S->events; }

// Empties the logs only; the screen grid, the cursor and the attribute keep their state.
void clear_console_log()
{
	S->events.clear();
	S->transcript.clear();
}

std::u16string screen_row(INT32 row)
{
	if (row < 0 || static_cast<size_t>(row) >= S->grid.size())
		return {};
	return S->grid[static_cast<size_t>(row)];
}

UINTN screen_attribute(INT32 column, INT32 row)
{
	// A position outside the grid throws std::out_of_range, negative ones included since they turn
	// into huge indexes. screen_row() returns an empty string instead.
	return S->grid_attr.at(static_cast<size_t>(row)).at(static_cast<size_t>(column));
}

void reject_character(char16_t ch, EFI_STATUS status) { S->rejected.push_back({ch, status}); }

void set_text_modes(const std::vector<std::pair<UINTN, UINTN>> &modes)
{
	S->modes = modes;
	conout_mode.MaxMode = static_cast<INT32>(modes.size());
	// The old mode number may not exist in the new list. modes needs at least one entry, because
	// clear_grid() reads entry 0.
	conout_mode.Mode = 0;
	clear_grid();
}

void remove_console_out()
{
	st.ConOut = nullptr;
	st.StdErr = nullptr;
}

void remove_console_in() { st.ConIn = nullptr; }

void push_key(Key key) { S->keys.push_back(key); }
size_t pending_keys() { return S->keys.size(); }

void install_console_control(UINT32 initial_mode, bool get_mode_fails)
{
	S->concon = std::make_unique<ConsoleControl>();
	S->concon->proto = {concon_get_mode, concon_set_mode, concon_lock};
	S->concon->mode = initial_mode;
	S->concon->get_mode_fails = get_mode_fails;
	S->concon->set_mode_calls = 0;
	EFI_HANDLE h = nullptr;
	// h is null, so the protocol lands on a new handle of its own.
	install_protocol(&h, EFI_CONSOLE_CONTROL_GUID, &S->concon->proto);
}

UINT32 console_control_mode() { return S->concon ? S->concon->mode : UINT32_MAX; }
size_t console_control_set_mode_calls() { return S->concon ? S->concon->set_mode_calls : 0; }

uint64_t clock_us() { return S->clock; }

size_t protocol_count(EFI_HANDLE handle)
{
	Handle *h = as_handle(handle);
	return h ? h->protocols.size() : 0;
}

std::vector<uint8_t> device_path_bytes(const EFI_DEVICE_PATH *path) { return detail::device_path_bytes(path); }

std::string device_path_text(const EFI_DEVICE_PATH *path)
{
	CHAR16 *text = DevicePathToStr(const_cast<EFI_DEVICE_PATH *>(path));
	if (!text)
		return {};
	std::string out = utf8(reinterpret_cast<const char16_t *>(text));
	// Returned to this machine's pool, so that formatting a path does not show up in
	// live_pool_allocations(). free_pool() aborts if the text came from anywhere else.
	free_pool(text);
	return out;
}

EFI_TPL current_tpl() { return S->tpl; }
UINTN watchdog_timeout() { return S->watchdog; }
UINTN memory_map_key() { return S->map_key; }
const EFI_BOOT_SERVICES &original_boot_services() { return original_bs; }

EFI_HANDLE new_handle()
{
	// Creates a handle without any protocol. as_handle() accepts it, while protocols_per_handle()
	// refuses it until something is installed.
	S->handles.push_back(std::make_unique<Handle>());
	return S->handles.back().get();
}

EFI_STATUS install_protocol(EFI_HANDLE *handle, const EFI_GUID &guid, void *iface)
{
	EFI_GUID g = guid;
	if (*handle) {
		Handle *h = as_handle(*handle);
		if (!h)
			return EFI_INVALID_PARAMETER;
		// Appends without looking for the same GUID on the handle, unlike the boot service. If
		// there is one, find_protocol() keeps returning the earlier entry.
		h->protocols.emplace_back(g, iface);
		return EFI_SUCCESS;
	}
	return install_protocol_interface(handle, &g, EFI_NATIVE_INTERFACE, iface);
}

std::vector<EFI_HANDLE> handles_with(const EFI_GUID &guid)
{
	EFI_GUID g = guid;
	return matching_handles(ByProtocol, &g);
}

void *protocol_on(EFI_HANDLE handle, const EFI_GUID &guid)
{
	Handle *h = as_handle(handle);
	return h ? find_protocol(h, guid) : nullptr;
}

void *configuration_table(const EFI_GUID &guid)
{
	for (auto &t : S->config)
		if (guid_equal(t.VendorGuid, guid))
			return t.VendorTable;
	return nullptr;
}

const std::vector<ConfigurationTableCall> &configuration_table_calls() { return S->config_calls; }

void set_install_configuration_table_status(EFI_STATUS status) { S->config_status = status; }

bool reset_requested() { return S->reset_done; }
ResetRequested last_reset() { return S->reset_info; }

uint64_t debug_spin_iterations() { return S->spin; }
// Measured against the iterations since reset(), not since this call.
void clear_debug_counter_after(uint64_t iterations) { S->clear_after = iterations; }

std::u16string u16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string utf8(const std::u16string &s)
{
	std::string out;
	for (char16_t c : s) {
		// Picks the shortest form for each 16-bit unit: U+00E9 becomes c3 a9 and U+2500 becomes e2
		// 94 80.
		if (c < 0x80) {
			out += static_cast<char>(c);
		} else if (c < 0x800) {
			out += static_cast<char>(0xc0 | (c >> 6));
			out += static_cast<char>(0x80 | (c & 0x3f));
		} else {
			out += static_cast<char>(0xe0 | (c >> 12));
			out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
			out += static_cast<char>(0x80 | (c & 0x3f));
		}
	}
	return out;
}

// An EFI_GUID is 16 bytes without padding, so comparing the raw bytes compares exactly its fields.
bool guid_equal(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// Called by the debugger pause in the code under test, once per spin iteration.
void spin_once(volatile UINT64 *counter)
{
	S->spin++;
	if (!counter)
		return;
	// With clear_after at 3, the first two iterations leave the counter alone and the third sets
	// it to 0.
	if (S->clear_after && S->spin >= S->clear_after) {
		*counter = 0; // what a debugger does to end the pause
	} else if (!S->clear_after) {
		// No debugger: jump to the end of the bounded spin instead of running
		// four billion iterations on the host.
		*counter = 4294967294ULL;
	}
}

} // namespace fw
