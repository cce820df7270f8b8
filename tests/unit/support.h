// SPDX-License-Identifier: BSD-2-Clause
// Small helpers the unit tests share: reading the image's error log, signature lists
// of one entry, joining byte strings and capturing a command's output.
#pragma once

#include "base/efi.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// The error log holds two strings an entry: the location ("file:line func() "), then
// the message.
// The messages alone, joined in the order they were logged.
std::string error_log_messages();
// Every string of the log, locations and messages, joined.
std::string error_log_text();
// Every string of the log, one element each.
std::vector<std::string> error_log_entries();
// `text` without its carriage returns (the log's messages end in "\r\n" where a format
// asked for "\n").
std::string without_cr(const std::string &text);

// `a` followed by `b`; all `parts` one after the other.
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t> &b);
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts);
// The 16 bytes of a GUID as they lie in memory.
std::vector<uint8_t> guid_bytes(const EFI_GUID &g);

bool contains(const std::string &haystack, const std::string &needle);
// An 8-bit text for the gnu-efi and network calls that take CHAR8 *.
inline CHAR8 *c8(const char *s) { return reinterpret_cast<CHAR8 *>(const_cast<char *>(s)); }

// Non-volatile, boot-service and runtime access, time-authenticated writes: a variable
// the running system can create under any name, signed with a key of its own, which
// nothing but that key can change or delete (the stand-in refuses every other write).
inline constexpr UINT32 TIME_AUTH = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
				    EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;

// Puts `lists` in force as the data the key-state entry `name` holds after an import:
// "MokList" (what the allow lookups search as "MokListRT") or "MokListX", for lookups
// made without an import. The bytes are the helper's own, not a pool buffer: no import
// may follow in the same test (SetUp's reset of vorn's globals forgets them).
void set_imported_lists(const char16_t *name, const std::vector<uint8_t> &lists);

// What a shell command writes on its standard output (its standard error is left as it
// is); empty when it cannot be started.
std::string command_output(const std::string &command);

// 4f0d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5f, the owner of the list entries the tests make.
inline constexpr EFI_GUID TEST_OWNER = {0x4f0d2c1e, 0x7a3b, 0x4c5d, {0x9e, 0x8f, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}};
inline constexpr const char *TEST_OWNER_TEXT = "4f0d2c1e-7a3b-4c5d-9e8f-0a1b2c3d4e5f";
// A signature list with one entry, by the project's builder.
std::vector<uint8_t> builder_list(const EFI_GUID &type, const std::vector<uint8_t> &data,
				  const EFI_GUID &owner = TEST_OWNER);
// A list with one SHA-256 entry: the Authenticode digest of an image file, as db or
// dbx hold it to allow or refuse that image by its digest.
std::vector<uint8_t> image_digest_list(std::vector<uint8_t> file);
// The same list made by sbsiglist, the independent encoder ("x509" or "sha256").
std::vector<uint8_t> sbsiglist(const std::string &type, const std::vector<uint8_t> &data);
