// SPDX-License-Identifier: BSD-2-Clause
// What the stand-in's own source files share with each other and nobody else: the
// handle database record, the allocation counter, the reset hooks and device-path
// building. Tests use firmware.h and testing.h.
#pragma once

#include "host/firmware/testing.h"

#include <list>
#include <vector>

namespace fw::detail {

// One handle of the protocol database. A std::list keeps every entry (and so the GUID
// that ProtocolsPerHandle hands out) at a fixed address while others come and go.
struct Handle {
	std::list<std::pair<EFI_GUID, void *>> protocols;
};

Handle *as_handle(EFI_HANDLE h);
void *find_protocol(Handle *h, const EFI_GUID &guid);

// Counts an allocation attempt and answers whether failure injection makes it fail.
bool should_fail_allocation();

// The tables as reset() built them, for code that wants the stand-in's own entries.
EFI_BOOT_SERVICES &boot_services();
EFI_RUNTIME_SERVICES &runtime_services();

// Functions run by every reset(), after the core machine is rebuilt, in the order they
// were registered. Each source file of the stand-in that keeps state registers one
// through a static ResetHook object.
struct ResetHook {
	explicit ResetHook(void (*fn)());
};
void run_reset_hooks();

// Device paths as byte strings (nodes are 1-byte aligned records).
using DevicePathBytes = std::vector<uint8_t>;
void append_node(DevicePathBytes &path, UINT8 type, UINT8 subtype, const void *body, size_t body_size);
void append_file_node(DevicePathBytes &path, const std::u16string &name);
void append_end_node(DevicePathBytes &path);
// Bytes of a device path up to and including its end-of-entire-path node.
DevicePathBytes device_path_bytes(const EFI_DEVICE_PATH *path);

} // namespace fw::detail
